// The queued message view: a message taken from the queue (or received) read
// through the message interface of the rules, before it is in any mailbox.
#include "internal/plugins/smtpqueue/pgsql/message_view.h"

#include <tuple>

#include "internal/common/rawmessage/charset.h"
#include "internal/common/rawmessage/encoding.h"
#include "internal/common/trace/trace.h"
#include "internal/types/imapview/imapview.h"

namespace orvo::plugins::smtpqueue::pgsql {

namespace {

namespace rm = common::rawmessage;
namespace trace = common::trace;

namespace view = types::imapview;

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

orvo::Result<std::string> rfc822message::GetDecoded() { return view::Decoded(*msg); }

orvo::Result<std::string> rfc822message::GetDecodedText() {
  rm::MediaType mt = msg->Header.ContentType();
  if (!mt.type.starts_with("text/")) return orvo::Fail(trace::Error("not a text"));
  auto cs = mt.params.find("charset");
  std::string charset = cs == mt.params.end() ? "us-ascii" : cs->second;
  std::string cte = view::LastTransferEncoding(msg->Header);
  if (cte.empty()) cte = "7bit";
  rm::TextReader r = rm::TextBodyReader(cte, charset, msg->Body);
  if (r.err) return orvo::Fail(r.err);
  std::string out;
  if (orvo::Error e = rm::ReadAll(*r.r, out)) return orvo::Fail(e);
  return out;
}

std::shared_ptr<types::ImapMessageHeader> rfc822message::GetHeader() {
  return std::make_shared<view::Header>(msg);
}

std::shared_ptr<types::ImapMessage> rfc822message::GetPartBySectionNum(
    const std::vector<int>& section) {
  auto part = view::PartBySection(msg, section);
  if (!part) return nullptr;
  return std::make_shared<rfc822message>(part, rw);
}

bool rfc822message::IsMultipart() { return view::IsMultipart(*msg); }

std::shared_ptr<types::ImapMessageMultipartReader> rfc822message::MultipartReader() {
  if (!view::IsMultipart(*msg)) return nullptr;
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
