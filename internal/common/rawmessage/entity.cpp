#include "internal/common/rawmessage/entity.h"

#include <cstring>

#include <fmt/format.h>

#include "internal/common/rawmessage/writer.h"
#include "internal/common/util/text.h"

namespace orvo::common::rawmessage {

namespace {

// What the reader of one multipart body and its parts share.
struct multipart {
  std::shared_ptr<BufReader> br;
  std::string boundary;
  std::string nl = "\r\n";
  std::string nlDashBoundary, dashBoundary, dashBoundaryDash;
  int partsRead = 0;
  int depth = 0;  // of the parts
};

constexpr size_t kPartBuffer = 64 * 1024;

// The first place of needle in hay, or npos; memmem skips ahead on long
// needles instead of stopping at every line end as a search for the first
// byte would.
size_t findIn(std::string_view hay, std::string_view needle) {
  const void* at = ::memmem(hay.data(), hay.size(), needle.data(), needle.size());
  return at ? static_cast<size_t>(static_cast<const char*>(at) - hay.data())
            : std::string_view::npos;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

std::string_view skipBlanks(std::string_view s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
  return s;
}

// Whether what follows a delimiter prefix makes it a delimiter: +1 yes, -1
// no (it is content), 0 when more input is needed to tell.
int matchAfterPrefix(std::string_view buf, std::string_view prefix, bool srcDone) {
  if (buf.size() == prefix.size()) return srcDone ? +1 : 0;
  char c = buf[prefix.size()];
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '-' ? +1 : -1;
}

// The body of one part: the bytes up to the line end before the next
// delimiter, read through the multipart reader's buffer.
class partReader : public Reader {
 public:
  partReader(std::shared_ptr<multipart> mp) : mp_(std::move(mp)) {}

  int Depth() const { return mp_->depth; }

  ReadResult Read(std::span<char> p) override {
    BufReader& br = *mp_->br;
    while (ready_ == 0 && !err_) {
      std::string_view buf = br.Buffered();
      std::tie(ready_, err_) = scan(buf);
      if (ready_ == 0 && !err_) {
        if (buf.size() == br.Size()) {
          readErr_ = ErrBufferFull;
          continue;
        }
        orvo::Error e = br.Fill();
        if (br.Buffered().size() == buf.size() && e) readErr_ = e == ErrEOF ? ErrUnexpectedEOF : e;
      }
    }
    if (ready_ == 0 || p.empty()) return {0, ready_ == 0 ? err_ : orvo::Error()};
    size_t k = std::min(p.size(), ready_);
    std::memcpy(p.data(), br.Buffered().data(), k);
    br.Discard(k);
    total_ += k;
    ready_ -= k;
    return {k, ready_ == 0 ? err_ : orvo::Error()};
  }

 private:
  // How many buffered bytes are content, and ErrEOF when the delimiter
  // follows them.
  std::pair<size_t, orvo::Error> scan(std::string_view buf) const {
    const std::string& dash = mp_->dashBoundary;
    const std::string& nlDash = mp_->nlDashBoundary;
    bool done = readErr_ != nullptr;
    auto verdict = [&](size_t at, size_t prefix,
                       std::string_view from) -> std::pair<size_t, orvo::Error> {
      switch (matchAfterPrefix(from, from.substr(0, prefix), done)) {
        case -1:
          return {at + prefix, nullptr};
        case 0:
          return {at, nullptr};
        default:
          return {at, ErrEOF};
      }
    };
    if (total_ == 0) {
      // An empty part: the delimiter follows the header directly.
      if (startsWith(buf, dash)) return verdict(0, dash.size(), buf);
      if (startsWith(dash, buf)) return {done ? buf.size() : 0, readErr_};
    }
    if (size_t i = findIn(buf, nlDash); i != std::string_view::npos)
      return verdict(i, nlDash.size(), buf.substr(i));
    // A possible start of the delimiter waits for more input; once the input
    // has ended it is content.
    if (startsWith(nlDash, buf)) return {done ? buf.size() : 0, readErr_};
    // Everything before a possible start of the delimiter is content.
    if (size_t j = buf.rfind(nlDash[0]);
        j != std::string_view::npos && startsWith(nlDash, buf.substr(j)))
      return {j, nullptr};
    return {buf.size(), readErr_};
  }

  std::shared_ptr<multipart> mp_;
  uint64_t total_ = 0;
  size_t ready_ = 0;
  orvo::Error err_;
  orvo::Error readErr_;
};

class multipartReader : public MultipartReader {
 public:
  multipartReader(std::shared_ptr<Reader> body, std::string boundary, int depth)
      : mp_(std::make_shared<multipart>()) {
    // Part bodies are read in large pieces; lines (delimiters, part
    // headers) keep the limit of the default buffer.
    mp_->br = std::make_shared<BufReader>(std::move(body), kPartBuffer, BufReader::kDefaultSize);
    mp_->boundary = boundary;
    mp_->dashBoundary = "--" + boundary;
    mp_->dashBoundaryDash = mp_->dashBoundary + "--";
    mp_->nlDashBoundary = "\r\n" + mp_->dashBoundary;
    mp_->depth = depth + 1;
  }

  orvo::Error Close() override { return nullptr; }
  std::string GetBoundary() const override { return mp_->boundary; }

  orvo::Result<RawEntity> NextPart() override {
    if (ended_) return orvo::Fail(ended_);
    auto part = nextPart();
    if (!part) ended_ = part.error();
    return part;
  }

 private:
  orvo::Result<RawEntity> nextPart() {
    if (current_) {
      char scratch[4096];
      while (!current_->Read(scratch).err) {
      }
      current_.reset();
    }
    if (mp_->boundary.empty()) return orvo::Fail(orvo::NewError("multipart: boundary is empty"));
    if (mp_->depth > kMaxMultipartDepth)
      return orvo::Fail(orvo::NewError(
          fmt::format("multipart: nested deeper than {} levels", kMaxMultipartDepth)));
    bool expectNewPart = false;
    for (;;) {
      auto [line, err] = mp_->br->ReadSlice();
      if (err == ErrEOF && isFinalBoundary(line)) return orvo::Fail(ErrEOF);
      if (err) return orvo::Fail(orvo::Wrapf("multipart: NextPart: {}", orvo::W(err)));
      if (isDelimiterLine(line)) {
        mp_->partsRead++;
        rawmessage::Header h;
        if (orvo::Error e = ReadHeader(*mp_->br, h))
          return orvo::Fail(orvo::Wrapf("multipart: NextPart: {}", orvo::W(e)));
        current_ = std::make_shared<partReader>(mp_);
        RawEntity e = RawNew(std::move(h), current_);
        e.depth = mp_->depth;
        return e;
      }
      if (isFinalBoundary(line)) return orvo::Fail(ErrEOF);
      if (expectNewPart)
        return orvo::Fail(orvo::NewError(
            fmt::format("multipart: expecting a new Part; got line {}", util::GoQuote(line))));
      if (mp_->partsRead == 0) continue;  // the preamble
      // The line end between a part's content and the next delimiter.
      if (line == mp_->nl) {
        expectNewPart = true;
        continue;
      }
      return orvo::Fail(orvo::NewError(
          fmt::format("multipart: unexpected line in NextPart: {}", util::GoQuote(line))));
    }
  }

  bool isDelimiterLine(std::string_view line) {
    if (!startsWith(line, mp_->dashBoundary)) return false;
    std::string_view rest = skipBlanks(line.substr(mp_->dashBoundary.size()));
    // Mail with bare LF line ends is common enough: the first delimiter
    // decides the line end of the whole body.
    if (mp_->partsRead == 0 && rest == "\n") {
      mp_->nl.erase(0, 1);
      mp_->nlDashBoundary.erase(0, 1);
    }
    return rest == mp_->nl;
  }

  bool isFinalBoundary(std::string_view line) const {
    if (!startsWith(line, mp_->dashBoundaryDash)) return false;
    std::string_view rest = skipBlanks(line.substr(mp_->dashBoundaryDash.size()));
    return rest.empty() || rest == mp_->nl;
  }

  std::shared_ptr<multipart> mp_;
  std::shared_ptr<partReader> current_;
  orvo::Error ended_;
};

}  // namespace

RawEntity RawNew(rawmessage::Header h, std::shared_ptr<Reader> body) {
  RawEntity e;
  MediaType mt = h.ContentType();
  e.mediaType = std::move(mt.type);
  e.mediaParams = std::move(mt.params);
  e.Header = std::move(h);
  e.Body = std::move(body);
  return e;
}

orvo::Result<RawEntity> Read(std::shared_ptr<Reader> r) {
  auto br = std::dynamic_pointer_cast<BufReader>(r);
  if (!br || br->Size() < BufReader::kDefaultSize) br = std::make_shared<BufReader>(r);
  // A message inside a part counts the multiparts around that part.
  int depth = 0;
  const Reader* src = br.get() == r.get() ? br->Source().get() : r.get();
  if (auto* part = dynamic_cast<const partReader*>(src)) depth = part->Depth();
  rawmessage::Header h;
  if (orvo::Error e = ReadHeader(*br, h)) return orvo::Fail(e);
  RawEntity e = RawNew(std::move(h), br);
  e.depth = depth;
  return e;
}

std::shared_ptr<MultipartReader> RawEntity::MultipartReader() const {
  if (!mediaType.starts_with("multipart/")) return nullptr;
  auto it = mediaParams.find("boundary");
  return std::make_shared<multipartReader>(Body, it == mediaParams.end() ? "" : it->second, depth);
}

orvo::Error RawEntity::WriteTo(Output& w) const {
  auto out = std::shared_ptr<Output>(std::shared_ptr<Output>(), &w);
  auto mw = CreateWriter(out, Header);
  if (!mw) return mw.error();
  // A multipart without a usable boundary gets a new one in its header; its
  // body, whose delimiters cannot be told, then goes whole into one part
  // under the new boundary, so that the output is a well-formed multipart
  // that still holds every byte.
  MediaType mt = Header.ContentType();
  auto boundary = mt.params.find("boundary");
  if (!mt.err && mt.type.starts_with("multipart/") &&
      (boundary == mt.params.end() || boundary->second.empty())) {
    auto part = (*mw)->CreatePart(rawmessage::Header());
    if (!part) return part.error();
    if (orvo::Error e = Copy(**part, *Body)) return e;
    return (*mw)->Close();
  }
  if (orvo::Error e = Copy(**mw, *Body)) return e;
  return (*mw)->Close();
}

}  // namespace orvo::common::rawmessage
