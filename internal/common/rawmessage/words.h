// RFC 2047 encoded words in header texts.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/common/trace/error.h"

namespace orvo::common::rawmessage {

// Converts the bytes of an encoded word from its charset (given in lower
// case) to UTF-8.
using WordCharsetDecoder =
    std::function<orvo::Result<std::string>(std::string_view charset, std::string_view bytes)>;

// Decodes the encoded words of a header text; white space between two
// encoded words is dropped. UTF-8, US-ASCII and ISO-8859-1 are decoded
// here; any other charset goes to conv, and without conv fails with
// "mime: unhandled charset %q". A malformed word stays as it is; a failed
// charset conversion fails the whole text.
orvo::Result<std::string> DecodeWords(std::string_view text, const WordCharsetDecoder& conv = {});

// Encodes a text as encoded words of at most 75 characters separated by
// blanks, enc 'b' or 'q'; in UTF-8 no character is split between words.
std::string EncodeWords(char enc, std::string_view charset, std::string_view text);

}  // namespace orvo::common::rawmessage
