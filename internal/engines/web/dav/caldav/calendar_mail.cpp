#include "internal/engines/web/dav/caldav/calendar_mail.h"

#include <memory>
#include <set>

#include <fmt/format.h>

#include "internal/common/littlelang/littlelang.h"
#include "internal/common/noerrors/noerrors.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/mail/extensions/rules/outgoing_rules/outgoing_rules.h"
#include "internal/engines/mail/queue/message/message.h"
#include "internal/settings_v2/mailutil.h"
#include "internal/settings_v2/settings.h"
#include "internal/types/payload.h"

namespace orvo::engines::web::dav::caldav {

namespace trace = common::trace;

orvo::Result<std::string> GetCalendarsSender(std::string_view domain) {
  std::string lp;
  if (auto err = common::noerrors::PanicToError([&] { lp = settings_v2::CalendarSenderLP(); }))
    return trace::Failure(err);
  return fmt::format("{}@{}", lp, domain);
}

orvo::Error SendMessage(const common::Context& ctx, std::string_view, std::string_view sender,
                        std::string message, const common::helpers::sets::Set<std::string>& rcpts) {
  auto payload = std::make_shared<types::Payload>();
  if (auto err = payload->WriteAll(message)) return trace::Trace(err);
  auto msg =
      mail::queue::message::NewMessage(payload, "127.0.0.1", settings_v2::S->Srv.ServerName.Get(),
                                       std::string(sender), false, rcpts, {});
  if (!msg) return trace::Trace(msg.error());
  (*msg)->Meta->IsCalendarSender = true;
  return trace::Trace(mail::extensions::rules::outgoing_rules::ProcessAndSendMessage(ctx, **msg));
}

void RegisterScriptMail() {
  common::littlelang::SetMailHost(common::littlelang::MailHost{
      [](std::string_view domain) { return GetCalendarsSender(domain); },
      [](const common::Context& ctx, std::string_view domain, std::string_view sender,
         std::string message, std::set<std::string> rcpts) {
        common::helpers::sets::Set<std::string> set;
        set.Extend(rcpts);
        return SendMessage(ctx, domain, sender, std::move(message), set);
      }});
}

}  // namespace orvo::engines::web::dav::caldav
