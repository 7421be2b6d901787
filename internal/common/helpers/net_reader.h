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
    // The carriage returns taken off the end of the line: 0 for a line
    // that ended in a bare line feed, 1 for CR LF.
    size_t crs = 0;
  };

  // One line within one timeout. The connection is read in blocks: what
  // arrived behind the line stays held for the next ReadLine or ReadSize
  // until Reset drops it. The line comes without the line feed and without
  // trailing carriage returns. When bufSize bytes are held and one more
  // byte arrives (a line feed too), the held bytes come back with tooLong
  // set: that byte is consumed, the rest of the line is left for the next
  // read. A failed read gives the traced error and no line.
  orvo::Result<Line> ReadLine() { return ReadLine(bufSize_); }
  // The same with a limit of its own for this one line.
  orvo::Result<Line> ReadLine(size_t limit);

  // Exactly n bytes, within one timeout. A failed read returns the bytes
  // that did arrive with the read error (ErrUnexpectedEOF when the stream
  // ended part-way). The buffer grows as bytes arrive, so memory follows
  // what was received, not n; the caller still bounds n.
  std::pair<std::string, orvo::Error> ReadSize(size_t n);

  // Reads from another connection from now on (after STARTTLS); whatever
  // was read from the old one and not yet handed out is dropped, so that
  // nothing a client pipelined behind STARTTLS counts as said inside TLS.
  void Reset(std::shared_ptr<DeadlineReader> conn);
  // The bytes read from the connection that no call has handed out yet.
  size_t Buffered() const { return ahead_.size() - aheadPos_; }

 private:
  // One read of the connection takes at most this much.
  static constexpr size_t kReadAhead = 4096;
  // Reads once into ahead_ when it is used up.
  orvo::Error Fill();

  size_t bufSize_;
  std::string buf_;
  std::string ahead_;
  size_t aheadPos_ = 0;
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
  // The error that stuck, if any: nothing more gets out.
  const orvo::Error& Err() const { return err_; }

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
