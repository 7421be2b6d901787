// Local delivery of one message into a mailbox as the incoming rules decided,
// the answers to invitations that come as calendar attachments of mail sent to
// the calendar sender address, and the mailbox's personal rules.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/rawmessage/encoding.h"
#include "internal/common/rawmessage/entity.h"
#include "internal/common/rawmessage/io.h"
#include "internal/common/rawmessage/rfc2047.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/engines/mail/mbox/mbox.h"
#include "internal/engines/web/dav/caldav/calendar_mail.h"
#include "internal/settings_v2/mailutil.h"

namespace orvo::engines::mail::mbox {

namespace trace = common::trace;
namespace rawmessage = common::rawmessage;
namespace util = common::util;

namespace {

// The file name a part is shown under: the disposition's filename, else the
// content type's name, with encoded words decoded.
std::string fileName(const rawmessage::RawEntity& e) {
  auto disp = e.Header.ContentDisposition().params;
  if (auto it = disp.find("filename"); it != disp.end() && !it->second.empty())
    return rawmessage::DecodeRFC2047(it->second);
  if (auto it = e.mediaParams.find("name"); it != e.mediaParams.end())
    return rawmessage::DecodeRFC2047(it->second);
  return "";
}

// Every leaf part counts as an attachment except a text body: plain text or
// HTML that is neither named nor marked as an attachment.
bool isAttachment(const rawmessage::RawEntity& e, const std::string& name) {
  if (!name.empty()) return true;
  if (e.Header.ContentDisposition().type == "attachment") return true;
  return e.mediaType != "text/plain" && e.mediaType != "text/html";
}

// The raw content type, split at ";" with every piece trimmed, has a piece
// "application/ics"; the file name, lower-cased, ends in ".ics".
bool isIcs(const rawmessage::RawEntity& e, const std::string& name) {
  if (util::ToLower(name).ends_with(".ics")) return true;
  const std::string header = e.Header.Get("Content-Type");
  std::string_view ct = header;
  for (size_t start = 0;;) {
    size_t semi = ct.find(';', start);
    if (util::TrimSpace(ct.substr(start, semi - start)) == "application/ics") return true;
    if (semi == std::string_view::npos) return false;
    start = semi + 1;
  }
}

orvo::Result<std::string> decodedContent(const rawmessage::RawEntity& e) {
  auto r = rawmessage::TransferEncodingReader(
      util::ToLower(util::TrimSpace(e.Header.Get("Content-Transfer-Encoding"))), e.Body);
  if (!r) return trace::Failure(r);
  std::string out;
  if (auto err = rawmessage::ReadAll(**r, out)) return Fail(trace::Trace(err));
  return out;
}

// Walks the parts depth first in message order and reads the content of the
// first calendar attachment.
orvo::Result<std::optional<std::string>> findIcs(const rawmessage::RawEntity& e) {
  if (auto parts = e.MultipartReader()) {
    for (;;) {
      auto part = parts->NextPart();
      if (!part) {
        if (trace::Is(part.error(), rawmessage::ErrEOF)) return std::nullopt;
        return trace::Failure(part);
      }
      auto found = findIcs(*part);
      if (!found || *found) return found;
    }
  }
  std::string name = fileName(e);
  if (!isAttachment(e, name) || !isIcs(e, name)) return std::nullopt;
  auto content = decodedContent(e);
  if (!content) return trace::Failure(content);
  return std::optional<std::string>(std::move(*content));
}

}  // namespace

orvo::Result<std::optional<std::string>> FindIcsAttachment(std::string_view message) {
  auto msg = rawmessage::Read(rawmessage::StringReader::View(message));
  if (!msg) return trace::Failure(msg);
  auto found = findIcs(*msg);
  if (!found) return trace::Failure(found);
  return found;
}

orvo::Error MBox::Deliver(const common::Context& ctx, const types::DeliveryItem& item,
                          const types::DeliveryState& state) {
  auto calendar = settings_v2::IsCalendarSender(item.Rcpt);
  if (!calendar) return trace::Trace(calendar.error());
  if (*calendar) return trace::Trace(importCalendar(ctx, item));
  // The rules rejected or redirected the message.
  if (!state.Store) return {};
  if (auto err = deliverInto(ctx, state.DestDir, item, state.AddFlags)) return trace::Trace(err);
  for (const auto& dir : state.CopyToDir)
    if (auto err = deliverInto(ctx, dir, item, state.AddFlags)) return trace::Trace(err);
  return {};
}

orvo::Error MBox::deliverInto(const common::Context& ctx, const std::string& name,
                              const types::DeliveryItem& item,
                              const std::vector<std::string>& flags) {
  auto target = openTarget(ctx, name);
  if (!target) return trace::Trace(target.error());
  auto& folder = *target;
  TargetCloser closer{*this, ctx, folder};

  auto rw = folder->GetReaderWriterForNewMessage(ctx);
  if (!rw) return trace::Trace(rw.error());
  (*rw)->SetFlags(flags);
  // A writer that failed is destroyed; a failing destroy is what the caller
  // hears about.
  auto destroyed = [&](orvo::Error cause) {
    if (auto err = (*rw)->Destroy()) return trace::Trace(err);
    return trace::Trace(cause);
  };
  if (auto w = (*rw)->Write(item.Body); w.err) return destroyed(w.err);
  if (auto added = folder->AddMsg(ctx, *rw, std::chrono::system_clock::now()); !added)
    return destroyed(added.error());
  return trace::Trace((*rw)->Close());
}

orvo::Error MBox::importCalendar(const common::Context& ctx, const types::DeliveryItem& item) {
  std::string domain = item.Rcpt.substr(item.Rcpt.find('@') + 1);
  auto ics = FindIcsAttachment(item.Body);
  if (!ics) return trace::Trace(ics.error());
  if (!*ics) return {};
  return trace::Trace(web::dav::caldav::PutIcsFromEmail(ctx, domain, item.Sender, **ics));
}

orvo::Result<std::vector<std::shared_ptr<types::RuleStruct>>> MBox::GetParsedRules(
    const common::Context& ctx) {
  if (!Inbox) return Fail(trace::Error("inbox is nil"));
  auto rules = Inbox->GetParsedRules(ctx);
  if (!rules) return trace::Failure(rules);
  return rules;
}

orvo::Error MBox::SaveRules(const common::Context& ctx,
                            const std::vector<std::shared_ptr<types::RuleStruct>>& rules) {
  if (!Inbox) return trace::Error("inbox is null");
  return trace::Trace(Inbox->SaveRules(ctx, rules));
}

}  // namespace orvo::engines::mail::mbox
