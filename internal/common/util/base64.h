// Base64 (RFC 4648) of texts in memory, in the standard and the URL-safe
// alphabet, and a decoder fed piece by piece for the transfer-encoding
// readers of the mail code.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/common/trace/error.h"

namespace orvo::common::util {

enum class Base64Alphabet { Std, URL };

// The 64 letters of the alphabet in value order.
const char* Base64Letters(Base64Alphabet a);

// Padded base64 of the bytes, on one line.
std::string Base64Encode(std::string_view in, Base64Alphabet a = Base64Alphabet::Std);

// Decodes padded base64; CR and LF are skipped. On an error ("illegal base64
// data at input byte N") out keeps the bytes of the groups before it.
orvo::Error Base64Decode(std::string_view in, std::string& out,
                         Base64Alphabet a = Base64Alphabet::Std);

// Decodes base64 piece by piece; shared by the text and the stream forms.
class Base64Decoder {
 public:
  explicit Base64Decoder(Base64Alphabet a);

  // Appends the bytes of every group completed by in to out.
  orvo::Error Feed(std::string_view in, std::string& out);

  // Whether the input ended between groups.
  bool Complete() const { return n_ == 0 || done_; }
  uint64_t Offset() const { return offset_; }

 private:
  void flushPartial(std::string& out);

  const std::array<int8_t, 256>& table_;
  uint32_t q_ = 0;
  int n_ = 0;
  bool halfPad_ = false;
  bool done_ = false;
  uint64_t offset_ = 0;
};

}  // namespace orvo::common::util
