#include "internal/common/helpers/bytes_rw.h"

#include <cstring>

namespace orvo::common::helpers {

namespace {
const orvo::Error ErrInvalidWhence = orvo::NewError("bytesReaderWriter.Seek: invalid whence");
const orvo::Error ErrNegativePosition = orvo::NewError("bytesReaderWriter.Seek: negative position");
}  // namespace

std::shared_ptr<types::MessageReaderWriter> NewBytesReaderWriter(std::string bytes) {
  return std::make_shared<bytesReaderWriter>(std::move(bytes));
}

orvo::Error bytesReaderWriter::Close() {
  std::string().swap(s);
  return {};
}

orvo::Error bytesReaderWriter::Destroy() { return Close(); }

orvo::Error bytesReaderWriter::ReOpen() {
  i = 0;
  return {};
}

rawmessage::ReadResult bytesReaderWriter::Read(std::span<char> p) {
  if (i >= static_cast<std::int64_t>(s.size())) return {0, rawmessage::ErrEOF};
  size_t n = std::min(p.size(), s.size() - static_cast<size_t>(i));
  std::memcpy(p.data(), s.data() + i, n);
  i += static_cast<std::int64_t>(n);
  return {n, {}};
}

orvo::Result<std::string> bytesReaderWriter::ReadAll() {
  i = static_cast<std::int64_t>(s.size());
  return s;
}

orvo::Result<std::int64_t> bytesReaderWriter::Seek(std::int64_t offset, int whence) {
  std::int64_t base;
  switch (whence) {
    case 0:
      base = 0;
      break;
    case 1:
      base = i;
      break;
    case 2:
      base = static_cast<std::int64_t>(s.size());
      break;
    default:
      return Fail(ErrInvalidWhence);
  }
  std::int64_t pos;
  // Past the largest position the sum wraps below zero.
  if (__builtin_add_overflow(base, offset, &pos) || pos < 0) return Fail(ErrNegativePosition);
  i = pos;
  return pos;
}

bytesReaderWriter::CountResult bytesReaderWriter::Write(std::string_view p) {
  s.append(p);
  i = static_cast<std::int64_t>(s.size());
  return {p.size(), {}};
}

}  // namespace orvo::common::helpers
