// IMAP modified UTF-7 (folder names on the wire and in storage), as a pair
// of stream transformers. The decoder is strict: anything RFC 3501 does not
// allow fails with ErrInvalidUTF7.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/common/trace/error.h"

namespace orvo::common::helpers::utf7 {

extern const orvo::Error ErrInvalidUTF7;  // "utf7: invalid UTF-7"
// The transformer contract's requests for more room and more input.
extern const orvo::Error ErrShortDst;  // "transform: short destination buffer"
extern const orvo::Error ErrShortSrc;  // "transform: short source buffer"

struct TransformResult {
  size_t nDst = 0;  // bytes written to dst
  size_t nSrc = 0;  // bytes of src consumed
  orvo::Error err;
};

class Transformer {
 public:
  virtual ~Transformer() = default;
  // Converts as much of src as fits into dst. A unit cut at the end of src
  // asks for more input (ErrShortSrc) unless atEOF; a dst too small for the
  // next unit asks for more room (ErrShortDst).
  virtual TransformResult Transform(std::span<char> dst, std::string_view src, bool atEOF) = 0;
  virtual void Reset() = 0;
};

// UTF-8 to modified UTF-7. Stateless.
class encoder : public Transformer {
 public:
  TransformResult Transform(std::span<char> dst, std::string_view src, bool atEOF) override;
  void Reset() override {}
};

// Modified UTF-7 to UTF-8.
class decoder : public Transformer {
 public:
  TransformResult Transform(std::span<char> dst, std::string_view src, bool atEOF) override;
  void Reset() override { ascii_ = true; }

 private:
  // True after a direct character or "&-", false right after a shift
  // sequence: two sequences back to back are not allowed.
  bool ascii_ = true;
};

struct enc {
  std::unique_ptr<Transformer> NewEncoder() const { return std::make_unique<encoder>(); }
  std::unique_ptr<Transformer> NewDecoder() const { return std::make_unique<decoder>(); }
};

inline constexpr enc Encoding{};

// Runs t over the whole of s.
orvo::Result<std::string> TransformString(Transformer& t, std::string_view s);

}  // namespace orvo::common::helpers::utf7
