/*
 * Serves a stored message and its parts through one class. The top message keeps the file it was
 * parsed from; parts, reached by section path or by walking a multipart, get a null file and carry
 * the same info object as their message. Header and structure questions go to the imapview
 * helpers. The body operations draw on the one stream in Msg->Body, so the first to run uses up
 * what the next would read.
 */
#include "internal/plugins/mailstorage/pgsql2/rfc822/rfc822.h"

#include <tuple>

#include "internal/common/rawmessage/charset.h"
#include "internal/common/rawmessage/encoding.h"
#include "internal/common/trace/trace.h"
#include "internal/types/imapview/imapview.h"

namespace orvo::plugins::mailstorage::pgsql2::rfc822 {

namespace {

namespace rm = common::rawmessage;
namespace trace = common::trace;

namespace view = types::imapview;

class rawRfc822multipartReader : public types::ImapMessageMultipartReader {
 public:
  rawRfc822multipartReader(std::shared_ptr<types::ImapMsgInfo> info,
                           std::shared_ptr<rm::MultipartReader> reader)
      : info(std::move(info)), reader(std::move(reader)) {}

  // The end of the parts comes as an error too, and it goes out untraced so that it still compares
  // equal to rm::ErrEOF.
  orvo::Result<std::shared_ptr<types::ImapMessage>> NextPart() override {
    auto part = reader->NextPart();
    if (!part) return orvo::Fail(part.error());
    return std::make_shared<RawRfc822message>(
        info, std::make_shared<rm::RawEntity>(std::move(*part)), nullptr);
  }

  std::shared_ptr<types::ImapMsgInfo> info;
  std::shared_ptr<rm::MultipartReader> reader;
};

}  // namespace

orvo::Error RawRfc822message::Close() {
  // A part holds no file, so closing it succeeds and leaves the file of its message open.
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

// All or nothing: bytes read before an error are dropped here, while ReadBody hands them over
// beside the error.
orvo::Result<std::string> RawRfc822message::GetBody() {
  BodyBytes b = ReadBody();
  if (b.err) return trace::Failure(b.err);
  return std::move(b.bytes);
}

orvo::Result<std::string> RawRfc822message::GetDecoded() { return view::Decoded(*Msg); }

orvo::Result<std::string> RawRfc822message::GetDecodedText() {
  rm::MediaType mt = Msg->Header.ContentType();
  // The type is checked before the stream is touched, so a refusal leaves the body unread.
  if (!mt.type.starts_with("text/")) return orvo::Fail(trace::Error("not a text"));
  auto cs = mt.params.find("charset");
  std::string charset = cs == mt.params.end() ? "us-ascii" : cs->second;
  std::string cte = view::LastTransferEncoding(Msg->Header);
  // A missing encoding is taken as 7bit here, whereas GetDecoded fails on such a message.
  if (cte.empty()) cte = "7bit";
  rm::TextReader r = rm::TextBodyReader(cte, charset, Msg->Body);
  if (r.err) return orvo::Fail(trace::Errorf("read body text failed: {}", orvo::W(r.err)));
  std::string out;
  if (orvo::Error e = rm::ReadAll(*r.r, out)) return trace::Failure(e);
  return out;
}

std::shared_ptr<types::ImapMessageHeader> RawRfc822message::GetHeader() {
  return std::make_shared<view::Header>(Msg);
}

std::shared_ptr<types::ImapMessage> RawRfc822message::GetPartBySectionNum(
    const std::vector<int>& section) {
  auto part = view::PartBySection(Msg, section);
  if (!part) return nullptr;
  return std::make_shared<RawRfc822message>(info, part, nullptr);
}

bool RawRfc822message::IsMultipart() { return view::IsMultipart(*Msg); }

std::shared_ptr<types::ImapMessageMultipartReader> RawRfc822message::MultipartReader() {
  if (!view::IsMultipart(*Msg)) return nullptr;
  return std::make_shared<rawRfc822multipartReader>(info, Msg->MultipartReader());
}

orvo::Result<std::int64_t> RawRfc822message::SeekBody(std::int64_t offset, int whence) {
  if (!Rw) return orvo::Fail(trace::Error("message part has no file to seek"));
  auto pos = Rw->Seek(offset, whence);
  if (!pos) return trace::Failure(pos);
  return *pos;
}

// GetBody can give either bytes or an error but not both, so the concrete type is tried first to
// reach the method that keeps both.
BodyBytes ReadBody(types::ImapMessage& msg) {
  if (auto* raw = dynamic_cast<RawRfc822message*>(&msg)) return raw->ReadBody();
  auto body = msg.GetBody();
  if (!body) return {{}, body.error()};
  return {std::move(*body), nullptr};
}

}  // namespace orvo::plugins::mailstorage::pgsql2::rfc822
