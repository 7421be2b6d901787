// Character sets of text bodies: the system's own table of names, then the
// IANA registry (MIME names and aliases) and the WHATWG encoding labels;
// conversions go through iconv, UTF-8 and US-ASCII are handled here.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/rawmessage/io.h"
#include "internal/common/trace/error.h"

namespace orvo::common::rawmessage {

// A charset found by name, ready to convert.
struct Charset {
  enum class Kind { UTF8, ASCII, Iconv };
  Kind kind = Kind::UTF8;
  std::string iconvName;  // for Kind::Iconv
};

// Finds a charset by the lookup order of the system's table, the IANA
// registry, "cs" + name in it, and the WHATWG labels. Fails with
// "charset %q: %v" or "charset %q: unsupported charset".
orvo::Result<Charset> LookupCharset(std::string_view name);

// Finds a charset by a label of the WHATWG Encoding Standard alone, letter
// case and surrounding white space ignored; nothing when the label is
// unknown or names an encoding without a conversion (such as
// "replacement").
std::optional<Charset> LookupEncodingLabel(std::string_view label);

// Converts bytes in a charset found by a lookup to UTF-8 in one go.
orvo::Result<std::string> DecodeWith(const Charset& cs, std::string_view bytes);

// The charset stages alone: decoding to UTF-8 while reading, encoding from
// UTF-8 while writing. Undecodable input bytes become U+FFFD; a character
// the charset cannot hold fails the write. Close of the writer completes a
// pending sequence without closing out.
orvo::Result<std::shared_ptr<Reader>> bodyReader(std::string_view cs, std::shared_ptr<Reader> inp);
orvo::Result<std::shared_ptr<OutputCloser>> bodyWriter(std::string_view cs,
                                                       std::shared_ptr<Output> out);

// The UTF-8 text of a body with transfer encoding cte in charset cs. On
// failure the reader is inp itself, so that the raw bytes stay readable.
struct TextReader {
  std::shared_ptr<Reader> r;
  orvo::Error err;
};
TextReader TextBodyReader(std::string_view cte, std::string_view cs, std::shared_ptr<Reader> inp);

// An output taking UTF-8 text that writes it to out in charset cs and
// transfer encoding cte. Close completes the charset stage, then the
// transfer stage; out is not closed. On failure the writer writes straight
// to out.
struct TextWriter {
  std::shared_ptr<OutputCloser> w;
  orvo::Error err;
};
TextWriter TextBodyWriter(std::string_view cte, std::string_view cs, std::shared_ptr<Output> out);

// Converts bytes in charset cs to UTF-8 in one go.
orvo::Result<std::string> DecodeCharset(std::string_view cs, std::string_view bytes);

// As DecodeCharset for a name the charset detector gave: besides the names
// of the lookup it knows the detector's own (UHC, EUC-TW, MAC-CYRILLIC,
// MAC-CENTRALEUROPE, CP737, GEORGIAN-PS, GEORGIAN-ACADEMY and HZ-GB-2312).
orvo::Result<std::string> DecodeDetectedCharset(std::string_view name, std::string_view bytes);

}  // namespace orvo::common::rawmessage
