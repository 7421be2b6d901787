/*
 * Moves bytes from a source through a buffer, where r_ and w_ bound the unread part and Fill is
 * what refills it. A source error is stored in err_ and reported only after the bytes before it
 * have been handed out, and the source is not read again after it. ReadAll and Copy turn ErrEOF
 * into success.
 */
#include "internal/common/rawmessage/io.h"

#include <cstring>

namespace orvo::common::rawmessage {

const orvo::Error ErrEOF = orvo::NewError("EOF");
const orvo::Error ErrUnexpectedEOF = orvo::NewError("unexpected EOF");
const orvo::Error ErrBufferFull = orvo::NewError("bufio: buffer full");

// A line limit above the buffer size is lowered to it; otherwise a full buffer without LF would
// keep ReadSlice looping. The limit reads buf_.size(), so buf_ must be declared before it.
BufReader::BufReader(std::shared_ptr<Reader> src, size_t size, size_t lineLimit)
    : src_(std::move(src)),
      buf_(size < 16 ? 16 : size, '\0'),
      lineLimit_(lineLimit == 0 || lineLimit > buf_.size() ? buf_.size() : lineLimit) {}

// Moving the unread bytes invalidates views given out by ReadSlice and Buffered.
orvo::Error BufReader::Fill() {
  if (r_ > 0) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  while (!err_ && w_ < buf_.size()) {
    ReadResult res = src_->Read(std::span<char>(buf_.data() + w_, buf_.size() - w_));
    w_ += res.n;
    if (res.err) err_ = res.err;
    // One successful read is enough; only reads of zero bytes without an error are repeated.
    if (res.n > 0) break;
  }
  return err_;
}

ReadResult BufReader::Read(std::span<char> p) {
  if (p.empty()) return {};
  if (r_ == w_) {
    if (err_) return {0, err_};
    if (p.size() >= buf_.size()) {
      // Large reads bypass the buffer.
      ReadResult res = src_->Read(p);
      // Kept as well as returned, so the next call does not touch the source.
      if (res.err) err_ = res.err;
      return res;
    }
    r_ = w_ = 0;
    std::ignore = Fill();  // a failure stays in err_, read below
    if (r_ == w_) return {0, err_};
  }
  size_t n = std::min(p.size(), w_ - r_);
  std::memcpy(p.data(), buf_.data() + r_, n);
  r_ += n;
  return {n, nullptr};
}

orvo::Error BufReader::ReadLine(std::string& line) {
  bool any = false;
  for (;;) {
    const char* b = buf_.data() + r_;
    if (const void* nl = std::memchr(b, '\n', w_ - r_)) {
      size_t n = static_cast<const char*>(nl) - b + 1;
      line.append(b, n);
      r_ += n;
      return nullptr;
    }
    if (w_ > r_) {
      line.append(b, w_ - r_);
      any = true;
      // Frees the whole buffer for Fill, which lets a line outgrow it.
      r_ = w_;
    }
    if (err_) return err_ == ErrEOF && !any ? ErrEOF : err_;
    std::ignore = Fill();  // a failure stays in err_, read below
  }
}

std::pair<std::string_view, orvo::Error> BufReader::ReadSlice() {
  size_t scanned = 0;
  for (;;) {
    const char* b = buf_.data() + r_;
    size_t avail = std::min(w_ - r_, lineLimit_);
    if (const void* nl = std::memchr(b + scanned, '\n', avail - scanned)) {
      size_t n = static_cast<const char*>(nl) - b + 1;
      r_ += n;
      return {std::string_view(b, n), nullptr};
    }
    // Counted from r_, so it still holds after Fill moves the bytes, and they are not searched
    // twice.
    scanned = avail;
    // With a limit of 16 and 20 last bytes without LF, the first call gives 16 and ErrBufferFull,
    // the second 4 and the source's error.
    if (err_ && w_ - r_ <= lineLimit_) {
      r_ = w_;
      return {std::string_view(b, scanned), err_};
    }
    if (scanned == lineLimit_) {
      r_ += scanned;
      return {std::string_view(b, scanned), ErrBufferFull};
    }
    std::ignore = Fill();  // a failure stays in err_, read below
  }
}

ReadResult StringReader::Read(std::span<char> p) {
  if (pos_ >= s_.size()) return {0, ErrEOF};
  size_t n = std::min(p.size(), s_.size() - pos_);
  std::memcpy(p.data(), s_.data() + pos_, n);
  pos_ += n;
  return {n, nullptr};
}

ReadResult ChunkReader::Read(std::span<char> p) {
  // Empty pieces are skipped, and an error waits until its piece is read.
  while (pos_ == out_.size()) {
    if (err_) return {0, err_};
    out_.clear();
    pos_ = 0;
    err_ = Next(out_);
  }
  size_t n = std::min(p.size(), out_.size() - pos_);
  std::memcpy(p.data(), out_.data() + pos_, n);
  pos_ += n;
  return {n, nullptr};
}

namespace {
class nopCloser : public OutputCloser {
 public:
  explicit nopCloser(std::shared_ptr<Output> out) : out_(std::move(out)) {}
  orvo::Error Write(std::string_view p) override { return out_->Write(p); }
  orvo::Error Close() override { return nullptr; }

 private:
  std::shared_ptr<Output> out_;
};
}  // namespace

std::shared_ptr<OutputCloser> NopCloser(std::shared_ptr<Output> out) {
  return std::make_shared<nopCloser>(std::move(out));
}

orvo::Error ReadAll(Reader& r, std::string& out) {
  char buf[8192];
  for (;;) {
    ReadResult res = r.Read(buf);
    // Appended before the error is checked, because both may arrive together.
    out.append(buf, res.n);
    if (res.err) return res.err == ErrEOF ? orvo::Error() : res.err;
  }
}

orvo::Error Copy(Output& dst, Reader& src) {
  char buf[32768];
  for (;;) {
    ReadResult res = src.Read(buf);
    if (res.n > 0) {
      // A write error wins over a read error from the same step.
      if (orvo::Error e = dst.Write(std::string_view(buf, res.n))) return e;
    }
    if (res.err) return res.err == ErrEOF ? orvo::Error() : res.err;
  }
}

}  // namespace orvo::common::rawmessage
