// Reading command lines and literals from a client connection with a time
// limit per line or literal, and writing reply lines. One reader belongs to
// one connection's session.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "internal/common/context.h"
#include "internal/common/rawmessage/io.h"

namespace orvo::common::helpers {

// A connection as the reader needs it: reads, and a point in time after
// which a read fails.
class DeadlineReader : public rawmessage::Reader {
 public:
  virtual orvo::Error SetReadDeadline(Clock::time_point t) = 0;
};

class NetReader {
 public:
  NetReader(std::shared_ptr<DeadlineReader> conn, size_t bufSize, Clock::duration timeout);

  struct Line {
    std::string bytes;
    bool tooLong = false;
  };

  // One line, read a byte at a time and never past its line feed, within
  // one timeout. The line comes without the line feed and without trailing
  // carriage returns. When bufSize bytes are held and one more byte arrives
  // (a line feed too), the held bytes come back with tooLong set: that byte
  // is consumed, the rest of the line is left unread. A failed read gives
  // the traced error and no line.
  orvo::Result<Line> ReadLine();

  // Exactly n bytes, within one timeout. A failed read returns the n-byte
  // buffer, filled as far as it got, with the read error (ErrUnexpectedEOF
  // when the stream ended part-way). The caller bounds n.
  std::pair<std::string, orvo::Error> ReadSize(size_t n);

  // Reads from another connection from now on (after STARTTLS).
  void Reset(std::shared_ptr<DeadlineReader> conn);

 private:
  size_t bufSize_;
  std::string buf_;
  char byteBuf_[1];
  std::shared_ptr<DeadlineReader> conn_;
  Clock::duration timeout_;
};

NetReader NewNetReader(std::shared_ptr<DeadlineReader> conn, size_t bufSize,
                       Clock::duration timeout);

// A buffered writer (Go's bufio.Writer): writes collect until the buffer is
// full or Flush is called. The first error of the output sticks.
class BufWriter : public rawmessage::Output {
 public:
  static constexpr size_t kDefaultSize = 4096;
  explicit BufWriter(std::shared_ptr<rawmessage::Output> out, size_t size = kDefaultSize)
      : out_(std::move(out)), size_(size) {}

  orvo::Error Write(std::string_view p) override;
  orvo::Error Flush();
  // Writes to another output from now on; what is buffered is dropped.
  void Reset(std::shared_ptr<rawmessage::Output> out);

 private:
  std::shared_ptr<rawmessage::Output> out_;
  size_t size_;
  std::string buf_;
  orvo::Error err_;
};

// Writes text followed by CR LF and flushes; the write error if any, else
// the flush error.
orvo::Error SendMsg(BufWriter& w, std::string_view text);

}  // namespace orvo::common::helpers
