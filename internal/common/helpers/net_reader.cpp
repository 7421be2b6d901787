/*
 * Cuts lines and sized literals out of a connection, and buffers output. ReadLine and ReadSize
 * both take from ahead_ first, where aheadPos_ marks what is already handed out; ReadLine refills
 * it through Fill, while ReadSize reads the remainder straight into its result. Both set the
 * deadline once at their start, so bytes trickling in do not extend it. BufWriter keeps its first
 * output error, and SendMsg reports it.
 */
#include "internal/common/helpers/net_reader.h"

#include <algorithm>

#include "internal/common/trace/trace.h"

namespace orvo::common::helpers {

namespace trace = orvo::common::trace;

namespace {
// How much one read of a literal asks for at most.
constexpr size_t kReadChunk = 64 * 1024;
}  // namespace

NetReader::NetReader(std::shared_ptr<DeadlineReader> c, size_t size, Clock::duration t)
    : bufSize_(size), conn_(std::move(c)), timeout_(t) {
  buf_.reserve(bufSize_);
}

NetReader NewNetReader(std::shared_ptr<DeadlineReader> conn, size_t bufSize,
                       Clock::duration timeout) {
  return NetReader(std::move(conn), bufSize, timeout);
}

// Returns only with bytes in ahead_ or with an error; a read that gives neither is repeated. Bytes
// win over an error that came with them.
orvo::Error NetReader::Fill() {
  ahead_.resize(kReadAhead);
  aheadPos_ = 0;
  for (;;) {
    rawmessage::ReadResult r = conn_->Read(std::span<char>(ahead_.data(), ahead_.size()));
    ahead_.resize(r.n);
    if (r.n > 0) return {};
    if (r.err) return r.err;
    ahead_.resize(kReadAhead);
  }
}

orvo::Result<NetReader::Line> NetReader::ReadLine(size_t limit) {
  buf_.clear();
  if (orvo::Error err = conn_->SetReadDeadline(Clock::now() + timeout_)) return trace::Failure(err);
  // Each way out hands over the bytes and leaves the buffer empty.
  auto take = [&](bool tooLong, size_t crs = 0) {
    Line l{std::move(buf_), tooLong, crs};
    // A moved-from string has unspecified contents, so a new one takes its place and gets the
    // capacity back.
    buf_ = std::string();
    buf_.reserve(bufSize_);
    return l;
  };
  for (;;) {
    if (aheadPos_ == ahead_.size()) {
      if (orvo::Error err = Fill()) {
        ahead_.clear();
        aheadPos_ = 0;
        buf_.clear();
        return trace::Failure(err);
      }
    }
    std::string_view avail(ahead_.data() + aheadPos_, ahead_.size() - aheadPos_);
    // Up to the line feed, or to the byte that makes the line too long.
    size_t room = limit - buf_.size();
    // Searching only room bytes makes a line feed just past the limit count as excess: with limit
    // 4, abcd and a line feed come back as abcd, too long.
    size_t lf = avail.substr(0, room).find('\n');
    if (lf != std::string_view::npos) {
      buf_.append(avail.substr(0, lf));
      aheadPos_ += lf + 1;
      size_t crs = 0;
      for (; !buf_.empty() && buf_.back() == '\r'; ++crs) buf_.pop_back();
      return take(false, crs);
    }
    size_t n = std::min(room, avail.size());
    buf_.append(avail.substr(0, n));
    aheadPos_ += n;
    // When the block ends exactly at the limit, the loop goes round again: room is then 0, nothing
    // is appended, and the next byte to arrive marks the line too long.
    if (buf_.size() >= limit && aheadPos_ < ahead_.size()) {
      ++aheadPos_;  // the byte past the limit goes with the too-long line
      return take(true);
    }
  }
}

std::pair<std::string, orvo::Error> NetReader::ReadSize(size_t n) {
  if (orvo::Error err = conn_->SetReadDeadline(Clock::now() + timeout_))
    return {std::string(), trace::Trace(err)};
  // The buffer grows with what has arrived, never ahead of it to the size
  // the peer announced: an announcement alone costs nothing.
  size_t got = std::min(n, ahead_.size() - aheadPos_);
  std::string out(ahead_.data() + aheadPos_, got);
  aheadPos_ += got;
  while (got < n) {
    size_t want = std::min(n - got, kReadChunk);
    // Doubling keeps reallocations few: with n 300000, 7001 bytes received and 65536 allocated,
    // got + want is 72537 and doubling gives 131072. The cap at n leaves the size exactly n on
    // success.
    if (out.size() < got + want) out.resize(std::min(n, std::max(got + want, out.size() * 2)));
    rawmessage::ReadResult r = conn_->Read(std::span<char>(out.data() + got, want));
    got += r.n;
    if (got < n && r.err) {
      orvo::Error err = r.err;
      if (err == rawmessage::ErrEOF && got > 0) err = rawmessage::ErrUnexpectedEOF;
      out.resize(got);
      return {std::move(out), err};
    }
  }
  return {std::move(out), {}};
}

void NetReader::Reset(std::shared_ptr<DeadlineReader> c) {
  conn_ = std::move(c);
  buf_.clear();
  ahead_.clear();
  aheadPos_ = 0;
}

orvo::Error BufWriter::Write(std::string_view p) {
  if (err_) return err_;
  if (buf_.size() + p.size() > size_) {
    // Flushing first keeps the output in order; a piece of at least size_ bytes then skips the
    // buffer.
    if (orvo::Error err = Flush()) return err;
    if (p.size() >= size_) return err_ = out_->Write(p);
  }
  buf_.append(p);
  return {};
}

orvo::Error BufWriter::Flush() {
  if (err_) return err_;
  if (buf_.empty()) return {};
  err_ = out_->Write(buf_);
  buf_.clear();
  return err_;
}

void BufWriter::Reset(std::shared_ptr<rawmessage::Output> out) {
  out_ = std::move(out);
  buf_.clear();
  err_ = {};
}

orvo::Error SendMsg(BufWriter& w, std::string_view text) {
  orvo::Error werr = w.Write(text);
  if (!werr) werr = w.Write("\r\n");
  orvo::Error ferr = w.Flush();
  return werr ? werr : ferr;
}

}  // namespace orvo::common::helpers
