// The ordered message header: fields top to bottom, each with the bytes it
// was received as, so that a parsed header is written back byte for byte.
// Fields the system adds go to the top and are formatted when written.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/rawmessage/io.h"
#include "internal/common/rawmessage/mediatype.h"
#include "internal/common/trace/error.h"

namespace orvo::common::rawmessage {

// Bounds of one header block. Real mail stays far below them; they stop a
// crafted message from making the parsed header many times its own size.
inline constexpr size_t kMaxHeaderBytes = 10 << 20;
inline constexpr size_t kMaxHeaderFields = 10000;

// The canonical form of a field name: "Message-Id", "Mime-Version". A name
// with a blank or another byte that is no token character stays as it is.
std::string CanonicalKey(std::string_view name);

struct Field {
  std::string key;    // canonical
  std::string value;  // unfolded
  std::string raw;    // the received lines, each ending in CRLF; empty when added
};

class HeaderFields;

class Header {
 public:
  std::string Get(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  size_t Len() const { return fields_.size(); }
  // The i-th field from the top.
  const Field& At(size_t i) const { return *fields_[fields_.size() - 1 - i]; }

  void Add(std::string_view key, std::string value);
  void Set(std::string_view key, std::string value);
  void Del(std::string_view key);

  // The topmost field with that key as the header writer writes it; empty
  // when there is none.
  orvo::Result<std::string> Raw(std::string_view key) const;
  std::map<std::string, std::vector<std::string>> Map() const;
  // An independent field list over the same fields (a plain copy of a
  // Header is the same thing: fields are never changed in place).
  Header Copy() const { return *this; }

  HeaderFields Fields();
  HeaderFields FieldsByKey(std::string_view key);

  // The media type of the topmost Content-Type ("text/plain" when empty); on
  // a parse error the raw value, no parameters and the error.
  MediaType ContentType() const;
  void SetContentType(std::string_view type, const Params& params);
  MediaType ContentDisposition() const;
  void SetContentDisposition(std::string_view disp, const Params& params);

  std::string Text(std::string_view key) const { return Get(key); }
  void SetText(std::string_view key, std::string value) { Set(key, std::move(value)); }

  // Appends parsed fields, given top to bottom, below all others.
  void AppendParsed(std::vector<Field> topDown);

 private:
  friend class HeaderFields;
  // Bottom first, so that adding at the top is an append.
  std::vector<std::shared_ptr<const Field>> fields_;
};

// Walks fields top to bottom; Key, Value, Raw, Text and Del refer to the
// field of the last Next that returned true.
class HeaderFields {
 public:
  HeaderFields(Header* h, std::string key, bool byKey)
      : h_(h), key_(std::move(key)), byKey_(byKey), cur_(h->fields_.size()) {}

  bool Next();
  const std::string& Key() const { return field().key; }
  const std::string& Value() const { return field().value; }
  orvo::Result<std::string> Raw() const;
  // The value with encoded words decoded (UTF-8, US-ASCII and ISO-8859-1
  // only); another charset gives the undecoded value and the error.
  std::pair<std::string, orvo::Error> Text() const;
  void Del();
  size_t Len() const;

 private:
  // After Del, or before the first Next, there is no current field: an
  // empty one stands in.
  const Field& field() const {
    static const Field none;
    return deleted_ || cur_ >= h_->fields_.size() ? none : *h_->fields_[cur_];
  }

  Header* h_;
  std::string key_;
  bool byKey_;
  size_t cur_;
  bool deleted_ = true;  // nothing current until Next
};

// Reads one header block: lines up to an empty line or the end of the
// input, CRLF or bare LF. On an error `out` keeps the fields read before it.
orvo::Error ReadHeader(BufReader& r, Header& out);

// The bytes of a field as the header writer writes it: the received bytes,
// or for an added field "Key: value" folded at 76 characters (998 at most)
// with CRLF line ends. pos (from the top) names the field in the error.
orvo::Result<std::string> FormatField(const Field& f, size_t pos);

// Writes every field top to bottom and the empty line, in one write, or
// nothing when a field cannot be written.
orvo::Error WriteHeader(Output& w, const Header& h);

}  // namespace orvo::common::rawmessage
