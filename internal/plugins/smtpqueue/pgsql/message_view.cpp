// The queued message view: a message taken from the queue (or received) read
// through the message interface of the rules, before it is in any mailbox.
#include "internal/plugins/smtpqueue/pgsql/message_view.h"

#include <algorithm>
#include <tuple>

#include "internal/common/rawmessage/charset.h"
#include "internal/common/rawmessage/encoding.h"
#include "internal/common/trace/trace.h"

namespace orvo::plugins::smtpqueue::pgsql {

namespace {

namespace rm = common::rawmessage;
namespace trace = common::trace;

using EntityPtr = std::shared_ptr<rm::RawEntity>;

// A cursor over header fields; it keeps the entity alive, whose header the
// field iterator points into.
class rfc822headerFields : public types::ImapMessageHeaderFields {
 public:
  rfc822headerFields(EntityPtr owner, rm::HeaderFields it)
      : owner_(std::move(owner)), fieldsIter(std::move(it)) {}

  std::string Key() override { return fieldsIter.Key(); }
  bool Next() override { return fieldsIter.Next(); }
  orvo::Result<std::string> Raw() override { return fieldsIter.Raw(); }
  orvo::Result<std::string> Text() override {
    auto [text, err] = fieldsIter.Text();
    if (err) return orvo::Fail(err);
    return text;
  }
  std::string Value() override { return fieldsIter.Value(); }

 private:
  EntityPtr owner_;
  rm::HeaderFields fieldsIter;
};

// The entity's header; the fields are shared, never copied.
class rfc822header : public types::ImapMessageHeader {
 public:
  explicit rfc822header(EntityPtr e) : header(std::move(e)) {}

  std::pair<MediaType, orvo::Error> ContentType() override {
    rm::MediaType mt = header->Header.ContentType();
    return {MediaType{std::move(mt.type), std::move(mt.params)}, mt.err};
  }
  std::shared_ptr<types::ImapMessageHeaderFields> FieldsByKey(const std::string& key) override {
    return std::make_shared<rfc822headerFields>(header, header->Header.FieldsByKey(key));
  }
  std::string Get(const std::string& key) override { return header->Header.Get(key); }
  std::shared_ptr<types::ImapMessageHeaderFields> GetFields() override {
    return std::make_shared<rfc822headerFields>(header, header->Header.Fields());
  }
  // Encoded words stay as they are: the rules match the raw value here.
  orvo::Result<std::string> Text(const std::string& key) override {
    return header->Header.Get(key);
  }

 private:
  EntityPtr header;
};

class rfc822multipartReader : public types::ImapMessageMultipartReader {
 public:
  explicit rfc822multipartReader(std::shared_ptr<rm::MultipartReader> r) : reader(std::move(r)) {}

  orvo::Result<std::shared_ptr<types::ImapMessage>> NextPart() override {
    auto part = reader->NextPart();
    if (!part) return orvo::Fail(part.error());
    return std::make_shared<rfc822message>(std::make_shared<rm::RawEntity>(std::move(*part)),
                                           nullptr);
  }

 private:
  std::shared_ptr<rm::MultipartReader> reader;
};

bool isMultipart(const rm::RawEntity& e) { return e.mediaType.starts_with("multipart/"); }

// The value of the last Content-Transfer-Encoding field.
std::string lastTransferEncoding(const rm::Header& h) {
  auto values = h.Values("Content-Transfer-Encoding");
  return values.empty() ? std::string() : values.back();
}

}  // namespace

std::string rfc822message::GetAsBytes() {
  rm::StringOutput out;
  // What was written before a failure is still the best rendering there is.
  std::ignore = msg->WriteTo(out);
  return std::move(out.str());
}

orvo::Result<std::string> rfc822message::GetBody() {
  std::string out;
  if (orvo::Error e = rm::ReadAll(*msg->Body, out)) return trace::Failure(e);
  return out;
}

orvo::Result<std::string> rfc822message::GetDecoded() {
  if (!msg->Header.Has("Content-Transfer-Encoding"))
    return orvo::Fail(trace::Error("no encoded data"));
  auto r = rm::TransferEncodingReader(lastTransferEncoding(msg->Header), msg->Body);
  if (!r)
    return orvo::Fail(trace::Errorf("read body transfer encoding failed: {}", orvo::W(r.error())));
  std::string out;
  if (orvo::Error e = rm::ReadAll(**r, out)) return trace::Failure(e);
  return out;
}

orvo::Result<std::string> rfc822message::GetDecodedText() {
  rm::MediaType mt = msg->Header.ContentType();
  if (!mt.type.starts_with("text/")) return orvo::Fail(trace::Error("not a text"));
  auto cs = mt.params.find("charset");
  std::string charset = cs == mt.params.end() ? "us-ascii" : cs->second;
  std::string cte = lastTransferEncoding(msg->Header);
  if (cte.empty()) cte = "7bit";
  rm::TextReader r = rm::TextBodyReader(cte, charset, msg->Body);
  if (r.err) return orvo::Fail(r.err);
  std::string out;
  if (orvo::Error e = rm::ReadAll(*r.r, out)) return orvo::Fail(e);
  return out;
}

std::shared_ptr<types::ImapMessageHeader> rfc822message::GetHeader() {
  return std::make_shared<rfc822header>(msg);
}

std::shared_ptr<types::ImapMessage> rfc822message::GetPartBySectionNum(
    const std::vector<int>& section) {
  EntityPtr cur = msg;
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
  return std::make_shared<rfc822message>(cur, rw);
}

bool rfc822message::IsMultipart() { return isMultipart(*msg); }

std::shared_ptr<types::ImapMessageMultipartReader> rfc822message::MultipartReader() {
  if (!isMultipart(*msg)) return nullptr;
  return std::make_shared<rfc822multipartReader>(msg->MultipartReader());
}

orvo::Result<std::int64_t> rfc822message::SeekBody(std::int64_t offset, int whence) {
  // A part from the part reader reads its bytes from the message's stream
  // through the reader and has none of its own to move.
  if (!rw) return orvo::Fail(trace::Error("message part has no stream to seek"));
  auto pos = rw->Seek(offset, whence);
  if (!pos) return trace::Failure(pos);
  return *pos;
}

orvo::Result<std::shared_ptr<types::ImapMessage>> NewMessageView(
    std::shared_ptr<types::MessageReaderWriter> rw) {
  if (!rw) return orvo::Fail(trace::Error("no message to read"));
  auto e = rm::Read(rw);
  if (!e) return trace::Failure(e);
  return std::shared_ptr<types::ImapMessage>(
      std::make_shared<rfc822message>(std::make_shared<rm::RawEntity>(std::move(*e)), rw));
}

}  // namespace orvo::plugins::smtpqueue::pgsql
