/*
 * Writes a mail entity as a header followed by its body, nesting multiparts through a chain of
 * outputs. The header is first adjusted to the media type, then written, and only then do body
 * bytes or parts follow. All parts share the output of their parent, so they must be written one
 * after another, and the parent's Close comes last.
 */
#include "internal/common/rawmessage/writer.h"

#include <openssl/rand.h>

#include <fmt/format.h>

namespace orvo::common::rawmessage {

// The delimiters of one multipart body and the part being written.
class multipartWriter {
 public:
  multipartWriter(std::shared_ptr<Output> w, std::string boundary)
      : w_(std::move(w)), boundary_(std::move(boundary)) {}

  // The stream a part's body is written to; it refuses bytes once the next
  // part has begun.
  class partStream : public Output {
   public:
    explicit partStream(std::shared_ptr<Output> w) : w_(std::move(w)) {}
    orvo::Error Write(std::string_view p) override {
      if (finished_) return orvo::NewError("multipart: can't write to finished part");
      return w_->Write(p);
    }
    // Set by the multipartWriter when the next part begins or the multipart is closed.
    bool finished_ = false;

   private:
    std::shared_ptr<Output> w_;
  };

  // Apart from BeginPart, because createWriter needs the stream first and may still change the
  // header that BeginPart writes.
  std::shared_ptr<partStream> NewPartStream() { return std::make_shared<partStream>(w_); }

  orvo::Error BeginPart(const std::shared_ptr<partStream>& next, const Header& h) {
    // The line break before a delimiter belongs to the delimiter, not to the part before it; the
    // first one has no part before it and starts with "--".
    std::string out = (current_ ? "\r\n--" : "--") + boundary_ + "\r\n";
    StringOutput header(&out);
    // Formatted in memory, so a failure here leaves the output and the open part as they were.
    if (orvo::Error e = WriteHeader(header, h)) return e;
    if (current_) current_->finished_ = true;
    current_ = next;
    return w_->Write(out);
  }

  orvo::Error Close() {
    if (current_) current_->finished_ = true;
    return w_->Write(fmt::format("\r\n--{}--\r\n", boundary_));
  }

 private:
  std::shared_ptr<Output> w_;
  std::string boundary_;
  std::shared_ptr<partStream> current_;
};

std::string RandomBoundary() {
  unsigned char b[30];
  RAND_bytes(b, sizeof b);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

orvo::Error Writer::Write(std::string_view p) { return w_->Write(p); }

orvo::Error Writer::Close() {
  // A multipart body copied through Write brings its own delimiters, so none is added unless
  // CreatePart was called.
  if (closesMultipart_) return mw_->Close();
  return nullptr;
}

orvo::Result<std::shared_ptr<Writer>> Writer::CreatePart(const Header& h) {
  if (!mw_) return orvo::Fail(orvo::NewError("cannot create a part in a non-multipart message"));
  closesMultipart_ = true;
  // createWriter may set a boundary and drop a field; the caller's header must not change.
  Header ph = h.Copy();
  auto stream = mw_->NewPartStream();
  auto part = createWriter(stream, ph);
  if (!part) return part;
  if (orvo::Error e = mw_->BeginPart(stream, ph)) return orvo::Fail(e);
  return part;
}

orvo::Result<std::shared_ptr<Writer>> createWriter(std::shared_ptr<Output> w, Header& h) {
  auto wr = std::shared_ptr<Writer>(new Writer());
  MediaType mt = h.ContentType();
  wr->w_ = w;
  // A Content-Type that cannot be parsed stays as it was received, body
  // and all: formatting it again would empty the field and give the body a
  // boundary it does not have.
  if (!mt.err && mt.type.starts_with("multipart/")) {
    std::string boundary;
    if (auto it = mt.params.find("boundary"); it != mt.params.end() && !it->second.empty()) {
      boundary = it->second;
    } else {
      boundary = RandomBoundary();
      mt.params["boundary"] = boundary;
      // Only a fresh boundary rewrites the field; otherwise it keeps its received bytes.
      h.SetContentType(mt.type, mt.params);
    }
    h.Del("Content-Transfer-Encoding");
    wr->mw_ = std::make_shared<multipartWriter>(std::move(w), std::move(boundary));
  }
  return wr;
}

orvo::Result<std::shared_ptr<Writer>> CreateWriter(std::shared_ptr<Output> w, const Header& h) {
  Header copy = h.Copy();
  // Set here and not in createWriter, so that parts do not get the field.
  copy.Set("MIME-Version", "1.0");
  auto wr = createWriter(w, copy);
  if (!wr) return wr;
  if (orvo::Error e = WriteHeader(*w, copy)) return orvo::Fail(e);
  return wr;
}

}  // namespace orvo::common::rawmessage
