// Byte streams for the MIME layer: a reader and an output interface in the
// manner of Go's io package, a buffered reader, and readers and outputs over
// memory. Streams report failures as values; ErrEOF marks the normal end.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/common/trace/error.h"

namespace orvo::common::rawmessage {

extern const orvo::Error ErrEOF;            // "EOF"
extern const orvo::Error ErrUnexpectedEOF;  // "unexpected EOF"
extern const orvo::Error ErrBufferFull;     // "bufio: buffer full"

struct ReadResult {
  size_t n = 0;
  orvo::Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to p.size() bytes into p. At the end of the stream it returns
  // ErrEOF; bytes may come together with an error (the bytes read before it).
  virtual ReadResult Read(std::span<char> p) = 0;
};

class Output {
 public:
  virtual ~Output() = default;
  // Writes all of p, or returns the error that stopped it.
  virtual orvo::Error Write(std::string_view p) = 0;
};

class OutputCloser : public Output {
 public:
  // Completes what the output still holds; never closes a stream below it.
  virtual orvo::Error Close() = 0;
};

// A buffered reader over another stream (Go's bufio.Reader).
class BufReader : public Reader {
 public:
  static constexpr size_t kDefaultSize = 4096;

  // lineLimit (the size when 0) bounds the lines ReadSlice gives, so that a
  // larger buffer for bulk reading keeps the line rule of the default one.
  explicit BufReader(std::shared_ptr<Reader> src, size_t size = kDefaultSize, size_t lineLimit = 0);

  size_t Size() const { return buf_.size(); }
  const std::shared_ptr<Reader>& Source() const { return src_; }

  ReadResult Read(std::span<char> p) override;

  // Appends the bytes up to and including the next LF to line; a line may be
  // of any length. At the end of the stream the last bytes come without LF
  // and with ErrEOF, and ErrEOF alone when nothing was left.
  orvo::Error ReadLine(std::string& line);

  // The bytes up to and including the next LF, as a view into the buffer
  // that is valid until the next call. A line longer than the line limit
  // gives that many bytes and ErrBufferFull.
  std::pair<std::string_view, orvo::Error> ReadSlice();

  // What is buffered and not yet read.
  std::string_view Buffered() const { return {buf_.data() + r_, w_ - r_}; }
  // Reads more from the source into the free space (moving the unread bytes
  // to the front first); returns the source's error, if any, once the buffer
  // is full or the source fails.
  orvo::Error Fill();
  // Marks n buffered bytes as read.
  void Discard(size_t n) { r_ += n; }
  // The error the source has reported, kept until the buffer is drained.
  const orvo::Error& SourceErr() const { return err_; }

 private:
  std::shared_ptr<Reader> src_;
  std::string buf_;
  size_t lineLimit_;
  size_t r_ = 0, w_ = 0;
  orvo::Error err_;
};

// Reads a text held in memory. The view form does not own the bytes.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string s) : own_(std::move(s)), s_(own_) {}
  static std::shared_ptr<StringReader> View(std::string_view s) {
    auto r = std::make_shared<StringReader>(std::string());
    r->s_ = s;
    return r;
  }
  ReadResult Read(std::span<char> p) override;
  size_t Remaining() const { return s_.size() - pos_; }

 private:
  std::string own_;
  std::string_view s_;
  size_t pos_ = 0;
};

// Appends everything written to a text.
class StringOutput : public Output {
 public:
  StringOutput() : out_(&own_) {}
  explicit StringOutput(std::string* target) : out_(target) {}
  orvo::Error Write(std::string_view p) override {
    out_->append(p);
    return nullptr;
  }
  std::string& str() { return *out_; }

 private:
  std::string own_;
  std::string* out_;
};

// A reader that makes its bytes a piece at a time, as decoding stages do.
class ChunkReader : public Reader {
 public:
  ReadResult Read(std::span<char> p) final;

 protected:
  // Appends the next piece to out (which may stay empty); the error, ErrEOF
  // at the end, is returned once the piece has been read.
  virtual orvo::Error Next(std::string& out) = 0;

 private:
  std::string out_;
  size_t pos_ = 0;
  orvo::Error err_;
};

// Makes an Output whose Close does nothing.
std::shared_ptr<OutputCloser> NopCloser(std::shared_ptr<Output> out);

// Appends the rest of r to out; returns the first error other than ErrEOF.
// The bytes read before an error stay in out.
orvo::Error ReadAll(Reader& r, std::string& out);

// Copies the rest of src to dst; returns the first error other than ErrEOF.
orvo::Error Copy(Output& dst, Reader& src);

}  // namespace orvo::common::rawmessage
