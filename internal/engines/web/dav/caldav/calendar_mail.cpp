/*
 * Turns calendar objects into invitation and notification mail, and takes in the answers that come
 * back by mail. Outgoing mail runs through SendCalObjectMessage, which fills one InviteText from
 * the event, renders it as HTML and as plain text, and passes the finished message to SendMessage
 * and the outgoing rules. Notifications to people with calendar access take the same path with
 * their own recipient set. Incoming mail goes through PutIcsFromEmail, which records replies only
 * and logs the rest. The sender lookup and SendMessage are also offered to the littlelang scripts
 * through a registered mail host.
 */
#include "internal/engines/web/dav/caldav/calendar_mail.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <cctype>
#include <memory>
#include <set>

#include "internal/common/helpers/builders.h"
#include "internal/common/journal/journal.h"
#include "internal/common/littlelang/littlelang.h"
#include "internal/common/noerrors/noerrors.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/html/html.h"
#include "internal/common/util/text.h"
#include "internal/engines/mail/extensions/rules/outgoing_rules/outgoing_rules.h"
#include "internal/engines/mail/queue/message/message.h"
#include "internal/engines/web/dav/caldav/backend.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/userdb/fanout.h"
#include "internal/settings_v2/mailutil.h"
#include "internal/settings_v2/settings.h"
#include "internal/types/payload.h"

namespace orvo::engines::web::dav::caldav {

namespace trace = common::trace;

orvo::Result<std::string> GetCalendarsSender(std::string_view domain) {
  std::string lp;
  // A panic while the setting is read becomes an ordinary error here, so callers have one failure
  // path to check.
  if (auto err = common::noerrors::PanicToError([&] { lp = settings_v2::CalendarSenderLP(); }))
    return trace::Failure(err);
  return fmt::format("{}@{}", lp, domain);
}

// The domain argument is unnamed because it goes unused: the message is built from the sender, the
// recipients and the server name in the settings. It stays in the signature so that the script
// callback can pass its arguments straight through.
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

// Installs both callbacks in one MailHost value. The second one converts between set types, since
// scripts deliver a std::set while SendMessage takes the helper set.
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

namespace {

namespace ical = common::ical;
namespace html = common::util::html;
namespace util = common::util;
namespace journal = common::journal;
namespace mailstorage = plugins::mailstorage;

// An address as the target of a mailto link: everything but letters,
// digits, "@" and "-._~+" percent-encoded, so that no address reads as more
// than one target or carries a query.
std::string MailtoTarget(std::string_view address) {
  std::string out = "mailto:";
  for (unsigned char c : address) {
    if (std::isalnum(c) || c == '@' || c == '-' || c == '.' || c == '_' || c == '~' || c == '+')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty: find would then match at every position and the
// loop would not end. Both callers pass a fixed two-character pattern.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
  return s;
}

void SetMethod(ical::Component& cal, std::string method) {
  // Existing METHOD entries go first, so that Add cannot leave the object with two methods.
  std::erase_if(cal.Props, [](const ical::PropList& l) { return l.Name == "METHOD"; });
  cal.Add({"METHOD", {}, std::move(method)});
}

}  // namespace

// The address is treated differently in its two places: percent-encoded and then HTML-escaped
// inside the href, but only HTML-escaped in the visible text, so the reader sees it unencoded.
std::string MailtoLink(std::string_view address) {
  return fmt::format("<a href=\"{}\">{}</a>", html::EscapeText(MailtoTarget(address)),
                     html::EscapeText(address));
}

// Formats the event's time span, or gives an empty string when no start and end can be read. An
// event within one day names the date once, as in "05 Mar 2024 10:00 - 11:30 UTC"; a longer one
// repeats the date at the end. The zone is written only after the end time.
std::string InviteTime(const ical::Component& cal) {
  auto times = GetEventStartEnd(cal);
  if (!times) return "";
  // Whole seconds are required by date::zoned_seconds below, which does not accept a finer time
  // point implicitly.
  const auto start = std::chrono::floor<std::chrono::seconds>(times->first);
  const auto end = std::chrono::floor<std::chrono::seconds>(times->second);
  const date::time_zone* zone = LocalZone();
  if (!zone) {
    // A server without a zone of its own shows UTC.
    const bool sameDay = date::floor<date::days>(start) == date::floor<date::days>(end);
    return sameDay ? fmt::format("{} - {}", date::format("%d %b %Y %H:%M", start),
                                 date::format("%H:%M UTC", end))
                   : fmt::format("{} -{}", date::format("%d %b %Y %H:%M", start),
                                 date::format("%d %b %Y %H:%M UTC", end));
  }
  const date::zoned_seconds s(zone, start), e(zone, end);
  // The days are compared in local time, not UTC. An event from 23:30 to 00:30 UTC crosses
  // midnight there, but in a zone three hours ahead it runs from 02:30 to 03:30 and counts as one
  // day.
  const bool sameDay =
      date::floor<date::days>(s.get_local_time()) == date::floor<date::days>(e.get_local_time());
  return sameDay ? fmt::format("{} - {}", date::format("%d %b %Y %H:%M", s),
                               date::format("%H:%M %Z", e))
                 : fmt::format("{} -{}", date::format("%d %b %Y %H:%M", s),
                               date::format("%d %b %Y %H:%M %Z", e));
}

std::string InviteHTML(const InviteText& t) {
  std::string participants;
  for (const auto& p : t.Participants) participants += "<div>" + MailtoLink(p) + "</div>";
  // Escaping comes before the replacement, otherwise the inserted br tags would be escaped too and
  // show up as text. The pattern is a backslash followed by the letter n, not a real line break.
  const std::string description = ReplaceAll(html::EscapeText(t.Description), "\\n", "<br>");
  // The row inserts its value as raw HTML, because some values carry links or tags. Whoever calls
  // it must escape plain text first.
  auto row = [](std::string_view label, std::string_view value) {
    return fmt::format(
        "<tr><td bgcolor=\"#d9d9d9\" width=\"35%\">{}</td><td align=\"center\">{}</td></tr>", label,
        value);
  };
  return fmt::format(
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>"
      "<table width=\"100%\" bgcolor=\"#c7c7c7\" align=\"center\"><tr><td align=\"center\">"
      "<table width=\"640\" cellpadding=\"20\">"
      "<tr><td bgcolor=\"#2a4861\"><font color=\"#ffffff\" size=\"+1\"><br>{}<br><br></font>"
      "</td></tr>"
      "<tr><td bgcolor=\"#ffffff\"><table width=\"100%\">{}{}{}{}{}</table></td></tr>"
      "<tr><td bgcolor=\"#2a4861\"><font color=\"#ffffff\">Почтовый сервер {}</font></td></tr>"
      "</table></td></tr></table></body></html>",
      html::EscapeText(t.Subject), row("Название события:", html::EscapeText(t.Name)),
      row("Время проведения:", html::EscapeText(t.Time)),
      row("Организатор:", MailtoLink(t.Organizer)), row("Описание:", description),
      row("Участники:", participants), html::EscapeText(t.Domain));
}

// Plain text needs no HTML escaping, so the values go in as they are. Participants are joined with
// a line break and a tab, which lines up the later ones with the first, already indented by the
// template.
std::string InvitePlain(const InviteText& t) {
  std::string participants;
  for (const auto& p : t.Participants) {
    if (!participants.empty()) participants += "\n\t";
    participants += p;
  }
  return fmt::format(
      "{}\n\nНазвание события:\n\n\t{}\n\nДата:\n\n\t{}\n\nОписание:\n\n\t{}\n\nОрганизатор:"
      "\n\n\t{}\n\nУчастники:\n\n\t{}\n",
      t.Subject, t.Name, t.Time, ReplaceAll(t.Description, "\\n", "\n"), t.Organizer, participants);
}

// Mails the event to its attendees, or to overrideRcpts when that is given. The calendar object is
// taken by value, so setting its method leaves the caller's copy untouched.
orvo::Error SendCalObjectMessage(const common::Context& ctx, std::string_view domain,
                                 std::string_view subject,
                                 const std::optional<std::string>& creatorToExclude,
                                 ical::Component cal, bool sendItip,
                                 const common::helpers::StringSet* overrideRcpts) {
  SetMethod(cal, "REQUEST");
  auto text = ical::Write(cal);
  if (!text) return {};
  auto sender = GetCalendarsSender(domain);
  if (!sender) return trace::Trace(sender.error());

  InviteText t;
  t.Subject = subject;
  t.Name = GetEventTitle(cal);
  t.Time = InviteTime(cal);
  t.Description = GetEventDescription(cal);
  t.Domain = domain;
  auto [organizer, attendees] = GetOrganizerAndAttendees(cal, "");
  t.Organizer = organizer;
  common::helpers::StringSet rcpts;
  for (const auto& a : attendees) {
    t.Participants.push_back(a.Attendee);
    // Participants shown in the text and recipients of the mail are separate lists. With attendees
    // A and B and A as creatorToExclude, both are shown but only B receives the mail. With an
    // override set no attendee is added here.
    if (!overrideRcpts && (!creatorToExclude || a.Attendee != *creatorToExclude))
      rcpts.Add(a.Attendee);
  }
  if (overrideRcpts) rcpts = *overrideRcpts;
  // Having nobody to write to counts as success, for instance when the excluded creator is the
  // only attendee.
  if (rcpts.Len() == 0) return {};

  // Without sendItip the builder gets an empty calendar text, and the event is described only by
  // the HTML and plain bodies.
  std::string message = common::helpers::NewCalendarInviteMessage(subject, *sender, rcpts.Get(),
                                                                  sendItip ? *text : std::string(),
                                                                  InviteHTML(t), InvitePlain(t));
  return trace::Trace(SendMessage(ctx, domain, *sender, std::move(message), rcpts));
}

// Tells people who have access to a calendar, but are not attendees, that one of its events was
// created, changed or deleted. Does nothing unless the calendar has NotifyAllWithAccess set. Any
// failed lookup ends the call before mail is sent, so there is no partial delivery from an
// incomplete list.
orvo::Error SendTextNotifyToUsersWithAccess(const common::Context& ctx, std::string_view domain,
                                            std::int64_t calId, const ical::Component& cal,
                                            const std::vector<types::CalendarAttendee>& attendees,
                                            NotificationType kind) {
  const std::string dom(domain);
  auto p = mailstorage::GetPlugin<mailstorage::Calendars>(dom);
  if (!p) return trace::Trace(p.error());
  auto calendar = (*p)->GetCalendar(ctx, dom, calId);
  if (!calendar) return trace::Trace(calendar.error());
  if (!calendar->NotifyAllWithAccess) return {};

  auto personal = (*p)->GetCalendarAccess(ctx, dom, calId, false, true, {});
  if (!personal) return trace::Trace(personal.error());
  auto groups = (*p)->GetCalendarAccess(ctx, dom, calId, true, false, {});
  if (!groups) return trace::Trace(groups.error());
  common::helpers::StringSet rcpts;
  for (const auto& a : personal->Items) rcpts.Add(util::ToLower(a.AccessTo));
  for (const auto& g : groups->Items) {
    auto members = plugins::userdb::GetGroupMembers(ctx, dom, g.AccessTo);
    if (!members) return trace::Trace(members.error());
    for (const auto& m : *members) rcpts.Add(util::ToLower(m));
  }
  // This must follow the group expansion, or an attendee who is also a group member would be added
  // back.
  for (const auto& a : attendees) rcpts.Del(util::ToLower(a.Attendee));
  if (rcpts.Len() == 0) return {};

  std::string subject;
  switch (kind) {
    case NotificationType::Created:
      subject = fmt::format("Создано новое событие в календаре \"{}\"", calendar->Name);
      break;
    case NotificationType::Changed:
      subject = fmt::format("Изменено событие в календаре \"{}\"", calendar->Name);
      break;
    case NotificationType::Deleted:
      subject = fmt::format("Удалено событие в календаре \"{}\"", calendar->Name);
      break;
    default:
      return trace::Trace(
          orvo::NewError(fmt::format("unknown notification type: {}", static_cast<int>(kind))));
  }
  // The override set replaces the attendees as recipients, while the body still lists them as
  // participants. No calendar text is attached to the builder call, since sendItip is false.
  return trace::Trace(SendCalObjectMessage(ctx, domain, subject, std::nullopt, cal, false, &rcpts));
}

// Records an attendee's answer that arrived by mail. Mail that does not qualify is logged and
// reported as success, while a parse or storage failure is returned as an error.
orvo::Error PutIcsFromEmail(const common::Context& ctx, std::string_view domain,
                            std::string_view senderAddress, std::string_view ics) {
  const std::string sender = util::ToLower(util::TrimSpace(senderAddress));
  auto cal = ical::Read(ics);
  if (!cal) return trace::Trace(cal.error());
  auto drop = [&](std::string_view why) {
    journal::DAVInfo(sender, fmt::format("Calendar mail for {} dropped: {}", domain, why));
    return orvo::Error();
  };
  const ical::Prop* method = cal->First("METHOD");
  // Trimming and uppercasing let " reply " pass as REPLY. A missing METHOD gives an empty string
  // and is dropped like any other method.
  const std::string m = method ? util::ToUpper(util::TrimSpace(method->Value)) : "";
  if (m != "REPLY")
    return drop(fmt::format("the method is {:?}, only replies are read", method ? m : ""));
  const std::string uid = GetUid(*cal);
  if (uid.empty()) return drop("the reply names no UID");
  // The object is moved away here, so neither it nor the method pointer into it may be used
  // afterwards. The UID was copied out earlier and stays valid for the log lines below.
  auto stored = StoreOwnAnswer(ctx, std::string(domain), uid, sender, std::move(*cal));
  if (!stored) return trace::Trace(stored.error());
  // The result has two levels: an error means storing failed, while a false value means there was
  // no answer to record.
  if (!*stored)
    return drop(fmt::format("the sender is no attendee of the event {:?} or gives no answer", uid));
  journal::DAVInfo(sender, fmt::format("Recorded the answer by mail to the event \"{}\"", uid));
  return {};
}

}  // namespace orvo::engines::web::dav::caldav
