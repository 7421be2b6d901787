// Transfer encodings of bodies (RFC 2045): base64 and quoted-printable
// decoding readers and encoding outputs, and base64 of texts in memory.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/common/rawmessage/io.h"
#include "internal/common/trace/error.h"

namespace orvo::common::rawmessage {

enum class Base64Alphabet { Std, URL };

// Padded base64 of the bytes, on one line.
std::string Base64Encode(std::string_view in, Base64Alphabet a = Base64Alphabet::Std);

// Decodes padded base64; CR and LF are skipped. On an error ("illegal base64
// data at input byte N") out keeps the bytes of the groups before it.
orvo::Error Base64Decode(std::string_view in, std::string& out,
                         Base64Alphabet a = Base64Alphabet::Std);

// A reader that decodes r from the named transfer encoding (compared in
// lower case, not trimmed): r itself for "", "7bit", "8bit" and "binary".
// Any other unknown name fails with "unhandled encoding %q".
orvo::Result<std::shared_ptr<Reader>> TransferEncodingReader(std::string_view enc,
                                                             std::shared_ptr<Reader> r);

// An output that encodes into w: base64 in lines of 76 characters with CRLF
// between them, or quoted-printable with soft breaks at 76 characters and
// CRLF line ends. Close completes the encoding; w itself is not closed.
orvo::Result<std::shared_ptr<OutputCloser>> transferEncodingWriter(std::string_view enc,
                                                                   std::shared_ptr<Output> w);

}  // namespace orvo::common::rawmessage
