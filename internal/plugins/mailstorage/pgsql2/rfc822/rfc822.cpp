#include "internal/plugins/mailstorage/pgsql2/rfc822/rfc822.h"

#include <algorithm>
#include <tuple>

#include "internal/common/rawmessage/charset.h"
#include "internal/common/rawmessage/encoding.h"
#include "internal/common/trace/trace.h"

namespace orvo::plugins::mailstorage::pgsql2::rfc822 {

namespace {

namespace rm = common::rawmessage;
namespace trace = common::trace;

using EntityPtr = std::shared_ptr<rm::RawEntity>;

// A cursor over header fields; it keeps the entity alive, whose header the
// field iterator points into.
class rawRfc822headerFields : public types::ImapMessageHeaderFields {
 public:
  rawRfc822headerFields(EntityPtr owner, rm::HeaderFields it)
      : owner_(std::move(owner)), it_(std::move(it)) {}

  std::string Key() override { return it_.Key(); }
  bool Next() override { return it_.Next(); }
  orvo::Result<std::string> Raw() override { return it_.Raw(); }
  orvo::Result<std::string> Text() override {
    auto [text, err] = it_.Text();
    if (err) return orvo::Fail(err);
    return text;
  }
  std::string Value() override { return it_.Value(); }

 private:
  EntityPtr owner_;
  rm::HeaderFields it_;
};

// A view over the entity's header: the fields are shared, never copied.
class rawRfc822header : public types::ImapMessageHeader {
 public:
  explicit rawRfc822header(EntityPtr e) : e_(std::move(e)) {}

  std::pair<MediaType, orvo::Error> ContentType() override {
    rm::MediaType mt = e_->Header.ContentType();
    return {MediaType{std::move(mt.type), std::move(mt.params)}, mt.err};
  }
  std::shared_ptr<types::ImapMessageHeaderFields> FieldsByKey(const std::string& key) override {
    return std::make_shared<rawRfc822headerFields>(e_, e_->Header.FieldsByKey(key));
  }
  std::string Get(const std::string& key) override { return e_->Header.Get(key); }
  std::shared_ptr<types::ImapMessageHeaderFields> GetFields() override {
    return std::make_shared<rawRfc822headerFields>(e_, e_->Header.Fields());
  }
  orvo::Result<std::string> Text(const std::string& key) override { return e_->Header.Get(key); }

 private:
  EntityPtr e_;
};

class rawRfc822multipartReader : public types::ImapMessageMultipartReader {
 public:
  rawRfc822multipartReader(std::shared_ptr<types::ImapMsgInfo> info,
                           std::shared_ptr<rm::MultipartReader> reader)
      : info(std::move(info)), reader(std::move(reader)) {}

  orvo::Result<std::shared_ptr<types::ImapMessage>> NextPart() override {
    auto part = reader->NextPart();
    if (!part) return orvo::Fail(part.error());
    return std::make_shared<RawRfc822message>(
        info, std::make_shared<rm::RawEntity>(std::move(*part)), nullptr);
  }

  std::shared_ptr<types::ImapMsgInfo> info;
  std::shared_ptr<rm::MultipartReader> reader;
};

bool isMultipart(const rm::RawEntity& e) { return e.mediaType.starts_with("multipart/"); }

// The value of the last Content-Transfer-Encoding field; one field is the
// normal case, and the last one is what decoders of other mail software use.
std::string lastTransferEncoding(const rm::Header& h) {
  auto values = h.Values("Content-Transfer-Encoding");
  return values.empty() ? std::string() : values.back();
}

}  // namespace

orvo::Error RawRfc822message::Close() {
  if (!Rw) return nullptr;
  return trace::Trace(Rw->Close());
}

std::string RawRfc822message::GetAsBytes() {
  rm::StringOutput out;
  // What was written before a failure is still the best rendering there is.
  std::ignore = Msg->WriteTo(out);
  return std::move(out.str());
}

BodyBytes RawRfc822message::ReadBody() {
  BodyBytes b;
  b.err = rm::ReadAll(*Msg->Body, b.bytes);
  return b;
}

orvo::Result<std::string> RawRfc822message::GetBody() {
  BodyBytes b = ReadBody();
  if (b.err) return trace::Failure(b.err);
  return std::move(b.bytes);
}

orvo::Result<std::string> RawRfc822message::GetDecoded() {
  if (!Msg->Header.Has("Content-Transfer-Encoding"))
    return orvo::Fail(trace::Error("no encoded data"));
  auto r = rm::TransferEncodingReader(lastTransferEncoding(Msg->Header), Msg->Body);
  if (!r)
    return orvo::Fail(trace::Errorf("read body transfer encoding failed: {}", orvo::W(r.error())));
  std::string out;
  if (orvo::Error e = rm::ReadAll(**r, out)) return trace::Failure(e);
  return out;
}

orvo::Result<std::string> RawRfc822message::GetDecodedText() {
  rm::MediaType mt = Msg->Header.ContentType();
  if (!mt.type.starts_with("text/")) return orvo::Fail(trace::Error("not a text"));
  auto cs = mt.params.find("charset");
  std::string charset = cs == mt.params.end() ? "us-ascii" : cs->second;
  std::string cte = lastTransferEncoding(Msg->Header);
  if (cte.empty()) cte = "7bit";
  rm::TextReader r = rm::TextBodyReader(cte, charset, Msg->Body);
  if (r.err) return orvo::Fail(trace::Errorf("read body text failed: {}", orvo::W(r.err)));
  std::string out;
  if (orvo::Error e = rm::ReadAll(*r.r, out)) return trace::Failure(e);
  return out;
}

std::shared_ptr<types::ImapMessageHeader> RawRfc822message::GetHeader() {
  return std::make_shared<rawRfc822header>(Msg);
}

std::shared_ptr<types::ImapMessage> RawRfc822message::GetPartBySectionNum(
    const std::vector<int>& section) {
  EntityPtr cur = Msg;
  for (int n : section) {
    if (!isMultipart(*cur)) return nullptr;
    auto reader = cur->MultipartReader();
    for (int k = 1;; k++) {
      auto part = reader->NextPart();
      if (!part) return nullptr;
      if (k >= std::max(n, 1)) {
        cur = std::make_shared<rm::RawEntity>(std::move(*part));
        break;
      }
    }
  }
  return std::make_shared<RawRfc822message>(info, cur, nullptr);
}

bool RawRfc822message::IsMultipart() { return isMultipart(*Msg); }

std::shared_ptr<types::ImapMessageMultipartReader> RawRfc822message::MultipartReader() {
  if (!isMultipart(*Msg)) return nullptr;
  return std::make_shared<rawRfc822multipartReader>(info, Msg->MultipartReader());
}

orvo::Result<std::int64_t> RawRfc822message::SeekBody(std::int64_t offset, int whence) {
  if (!Rw) return orvo::Fail(trace::Error("message part has no file to seek"));
  auto pos = Rw->Seek(offset, whence);
  if (!pos) return trace::Failure(pos);
  return *pos;
}

BodyBytes ReadBody(types::ImapMessage& msg) {
  if (auto* raw = dynamic_cast<RawRfc822message*>(&msg)) return raw->ReadBody();
  auto body = msg.GetBody();
  if (!body) return {{}, body.error()};
  return {std::move(*body), nullptr};
}

}  // namespace orvo::plugins::mailstorage::pgsql2::rfc822
