// For the tests of this package: bodies read at once or a byte at a time.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "internal/common/rawmessage/io.h"

namespace orvo::common::rawmessage::testing {

// Hands out one byte per read, so that every piece boundary is crossed.
class trickle : public Reader {
 public:
  explicit trickle(std::string s) : s_(std::move(s)) {}
  ReadResult Read(std::span<char> p) override {
    if (pos_ == s_.size()) return {0, ErrEOF};
    p[0] = s_[pos_++];
    return {1, nullptr};
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// A reader of s, a byte at a time when slow.
inline std::shared_ptr<Reader> Source(std::string s, bool slow) {
  if (slow) return std::make_shared<trickle>(std::move(s));
  return std::make_shared<StringReader>(std::move(s));
}

}  // namespace orvo::common::rawmessage::testing
