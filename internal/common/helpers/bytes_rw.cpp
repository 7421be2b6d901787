/*
 * Keeps a message as one string with a single position, which Read, ReadAll, Seek and Write share.
 * Writing leaves the position at the end, so a caller that wants to read back what it wrote must
 * first call ReOpen or Seek.
 */
#include "internal/common/helpers/bytes_rw.h"

#include <cstring>

namespace orvo::common::helpers {

namespace {
const orvo::Error ErrInvalidWhence = orvo::NewError("bytesReaderWriter.Seek: invalid whence");
const orvo::Error ErrNegativePosition = orvo::NewError("bytesReaderWriter.Seek: negative position");
}  // namespace

std::shared_ptr<rawmessage::MessageReaderWriter> NewBytesReaderWriter(std::string bytes) {
  return std::make_shared<bytesReaderWriter>(std::move(bytes));
}

orvo::Error bytesReaderWriter::Close() {
  // Swapping with an empty temporary gives the memory back, which clear() need not do. Flags,
  // parameters and position stay.
  std::string().swap(s_);
  return {};
}

orvo::Error bytesReaderWriter::Destroy() { return Close(); }

orvo::Error bytesReaderWriter::ReOpen() {
  i_ = 0;
  return {};
}

rawmessage::ReadResult bytesReaderWriter::Read(std::span<char> p) {
  // Must come before the subtraction below, which would wrap around for a position past the end.
  // The read that takes the last bytes reports no error; the next one reports the end.
  if (i_ >= static_cast<std::int64_t>(s_.size())) return {0, rawmessage::ErrEOF};
  size_t n = std::min(p.size(), s_.size() - static_cast<size_t>(i_));
  std::memcpy(p.data(), s_.data() + i_, n);
  i_ += static_cast<std::int64_t>(n);
  return {n, {}};
}

orvo::Result<std::string> bytesReaderWriter::ReadAll() {
  i_ = static_cast<std::int64_t>(s_.size());
  return s_;
}

orvo::Result<std::int64_t> bytesReaderWriter::Seek(std::int64_t offset, int whence) {
  std::int64_t base;
  switch (whence) {
    case 0:
      base = 0;
      break;
    case 1:
      base = i_;
      break;
    case 2:
      base = static_cast<std::int64_t>(s_.size());
      break;
    default:
      return Fail(ErrInvalidWhence);
  }
  std::int64_t pos;
  // Past the largest position the sum wraps below zero.
  if (__builtin_add_overflow(base, offset, &pos) || pos < 0) return Fail(ErrNegativePosition);
  // Reached only by a valid target, so a failed Seek leaves the position where it was.
  i_ = pos;
  return pos;
}

bytesReaderWriter::CountResult bytesReaderWriter::Write(std::string_view p) {
  s_.append(p);
  i_ = static_cast<std::int64_t>(s_.size());
  return {p.size(), {}};
}

}  // namespace orvo::common::helpers
