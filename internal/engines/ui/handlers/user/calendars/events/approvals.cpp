/*
 * Keeps the approvals in rows, one per outside participant and cycle: createAndSendApprovalData
 * stores a row and hands it to sendApprovalEmail, which builds a page and a plain text around the
 * link made from its token. GetEventApprovalStatus later sorts the same rows by whether Timezone
 * is filled. CheckApprovalEvents goes through the storages, has each one close its ended cycles
 * and mails the creators. The scheduled run reaches its check through a shared variable, so
 * SetApprovalCheck has to come before RunApprovalCheck for anything to happen.
 */
#include "internal/engines/ui/handlers/user/calendars/events/approvals.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "internal/common/helpers/builders.h"
#include "internal/common/helpers/sets/sets.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/html/html.h"
#include "internal/common/util/mailnet/pages.h"
#include "internal/common/util/tools/tools.h"
#include "internal/engines/ui/tools/query.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/engines/web/dav/caldav/calendar_mail.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/settings_v2/pages.h"

namespace orvo::engines::ui::handlers::user::calendars::events {

namespace trace = common::trace;
namespace journal = common::journal;
namespace html = common::util::html;
namespace ms = plugins::mailstorage;
namespace caldav = web::dav::caldav;

namespace {

// Guards approvalCheck: shared while a run copies it, exclusive while it is replaced.
std::shared_mutex checkMx;
ApprovalCheck approvalCheck;

std::string Join(const std::vector<std::string>& list, std::string_view sep) {
  return fmt::format("{}", fmt::join(list, sep));
}

// The one-address set that SendMessage takes as its last argument.
common::helpers::sets::Set<std::string> Only(const std::string& address) {
  common::helpers::sets::Set<std::string> set;
  set.Extend(std::vector<std::string>{address});
  return set;
}

// {0} recipient, {1} creator, {2} subject, {3} agenda, {4} the participants'
// list items, {5} link, {6} mail domain; every value already HTML text.
constexpr std::string_view kApprovalHTML =
    R"(<table width="100%" cellpadding="0" cellspacing="0" border="0">
<tr><td align="center" bgcolor="#c7c7c7">
<table width="640" cellpadding="20" cellspacing="0" border="0">
<tr><td align="center" bgcolor="#2a4861"><font color="#ffffff" size="+1"><br>&nbsp;Согласование времени мероприятия&nbsp;<br></font></td></tr>
<tr><td bgcolor="#ffffff">
<p align="center"><font color="#000000" size="+1">Уважаемый участник мероприятия {0}!</font></p>
<p>Организатор встречи {1} планирует пригласить вас на мероприятие:</p>
<p align="center"><font size="+1">{2}</font></p>
<p>Повестка мероприятия:</p>
<p>{3}</p>
<p>Участники встречи:</p>
<ul>
{4}
</ul>
<p>Для согласования времени вашего участия заполните, пожалуйста, форму, перейдя по <a href="{5}">ссылке</a></p>
</td></tr>
<tr><td align="center" bgcolor="#2a4861"><font color="#ffffff" size="+1"><br>&nbsp;Почтовый сервер {6}&nbsp;<br></font></td></tr>
</table>
</td></tr>
</table>)";

// Takes {0} to {5} in the same order as the page, but as raw text and without the mail domain. The
// tab before {4} indents just the first participant, so the list must be joined with "\n\t" to
// keep the others in line.
constexpr std::string_view kApprovalPlain =
    "Уважаемый участник мероприятия {0}!\n\nОрганизатор встречи {1} планирует пригласить вас на "
    "встречу:\n\n\t{2}\n\nПовестка встречи:\n\n\t{3}\n\nУчастники встречи:\n\n\t{4}\n\nДля "
    "согласования даты и времени встречи, пожалуйста, перейдите по предложенной ссылке и "
    "заполните возможное для вас время:\n\n{5}";

}  // namespace

// Replaces the check installed before; an empty function turns the job into a no-op. A run that
// has already taken its copy finishes with the old check.
void SetApprovalCheck(ApprovalCheck check) {
  std::unique_lock lk(checkMx);
  approvalCheck = std::move(check);
}

void RunApprovalCheck(const common::Context& ctx) {
  ApprovalCheck check;
  {
    // Copied under the lock and called outside it: a check that walks storages and sends mail can
    // take long, and holding the lock would block SetApprovalCheck, or deadlock a check that calls
    // it.
    std::shared_lock lk(checkMx);
    check = approvalCheck;
  }
  if (check) check(ctx);
}

// The flag true selects the DAV server's address, where PlannerLink passes false for the web
// interface; with the flags swapped the links would lead to the wrong port.
std::string ApprovalLink(const common::Context& ctx, const std::string& token) {
  return fmt::format("{}/sh/ev/ap/{}", settings_v2::GetServerHostname(ctx, true), token);
}

std::string PlannerLink(const common::Context& ctx, std::int64_t eventId) {
  return fmt::format("{}/user/calendars/events_planner/{}/edit?approvalDone=true",
                     settings_v2::GetServerHostname(ctx, false), eventId);
}

std::string ApprovalHTML(const ApprovalText& t) {
  std::vector<std::string> items;
  // MailtoLink returns finished markup, so the joined items go into the page unescaped; escaping
  // them again would show the tags as text.
  for (const auto& p : t.Participants) items.push_back("<li>" + caldav::MailtoLink(p) + "</li>");
  // With fmt::runtime the template is parsed on each call: a placeholder without an argument
  // throws instead of failing to compile, and a literal brace added to the template must be
  // doubled.
  return fmt::format(fmt::runtime(kApprovalHTML), html::EscapeText(t.Recipient),
                     html::EscapeText(t.Creator), html::EscapeText(t.Subject),
                     html::EscapeText(t.Message), Join(items, "\n"), html::EscapeText(t.Link),
                     html::EscapeText(t.Domain));
}

std::string ApprovalPlain(const ApprovalText& t) {
  // Nothing is escaped, since a plain text reader would show "&lt;" as typed. Domain has no place
  // in this text.
  return fmt::format(fmt::runtime(kApprovalPlain), t.Recipient, t.Creator, t.Subject, t.Message,
                     Join(t.Participants, "\n\t"), t.Link);
}

orvo::Error sendApprovalEmail(const common::Context& ctx, const std::string& domain,
                              const types::Event& event,
                              const types::EventExternalApprovalData& approval) {
  auto sender = caldav::GetCalendarsSender(domain);
  if (!sender) return trace::Trace(sender.error());
  // Filled by position, and the first six members are all strings: reordering them in ApprovalText
  // would still compile and put values in the wrong places.
  ApprovalText t{approval.Email,
                 event.Creator,
                 event.Subject,
                 event.Message,
                 ApprovalLink(ctx, approval.Token),
                 domain,
                 {}};
  // The list shows everyone invited, also those who get no approval mail: with IncludeCreator,
  // creator alice, mandatory bob and optional erin give alice, bob, erin.
  if (event.IncludeCreator) t.Participants.push_back(event.Creator);
  t.Participants.insert(t.Participants.end(), event.MandatoryParticipants.begin(),
                        event.MandatoryParticipants.end());
  t.Participants.insert(t.Participants.end(), event.OptionalParticipants.begin(),
                        event.OptionalParticipants.end());
  const std::string subject = fmt::format("Согласование времени мероприятия '{}'", event.Subject);
  auto msg = common::helpers::NewHTMLMessage(*sender, {approval.Email}, subject, ApprovalHTML(t),
                                             ApprovalPlain(t), std::chrono::system_clock::now());
  return trace::Trace(
      caldav::SendMessage(ctx, domain, *sender, std::move(msg), Only(approval.Email)));
}

orvo::Error createAndSendApprovalData(const common::Context& ctx, const std::string& domain,
                                      const types::Event& event) {
  auto plugin = ms::GetPlugin<ms::Events>(domain);
  if (!plugin) return trace::Trace(plugin.error());
  // Optional participants never take part in an approval cycle.
  for (const auto& participant : event.MandatoryParticipants) {
    if (ms::DomainIsLocal(common::util::tools::SplitEmail(participant).Domain)) continue;
    types::EventExternalApprovalData row;
    // The token is made from the event's own domain, while the row gets the domain the storage was
    // opened by; the two differ when domains share a storage.
    row.Token = common::util::mailnet::NewSharedPageToken(event.Domain);
    row.Domain = domain;
    row.EventId = event.Id;
    row.Email = participant;
    // Stored before mailing, so a failed insert never leaves a participant with a link whose token
    // has no row.
    if (auto err = (*plugin)->CreateEventsExternalApprovalData(ctx, domain, row))
      return trace::Trace(err);
    if (auto err = sendApprovalEmail(ctx, domain, event, row)) return trace::Trace(err);
  }
  return {};
}

CreatorMail ApprovalDoneMail(const types::Event& event, const types::EventApprovalSummary& s,
                             const std::string& link) {
  // Without ByTime the cycle ended because everyone answered, so the lists of participants are not
  // needed.
  if (!s.ByTime)
    return {fmt::format("Получено свободное время от всех участников события '{}'", event.Subject),
            "Выбрать окончательное время для события:\n\n" + link};
  std::vector<std::string> answered, silent;
  // With a and b true and c false the body names "a, b" and then "c". A side without addresses
  // leaves an empty line under its heading.
  for (const auto& [address, has] : s.ExternalParticipantsList)
    (has ? answered : silent).push_back(address);
  return {fmt::format("Истекло время согласования события '{}'", event.Subject),
          fmt::format("Участники, указавшие свободное время:\n{}\n\nУчастники, не указавшие "
                      "свободное время:\n{}\n\nВыбрать окончательное время для события или "
                      "отправить на согласование заново:\n\n{}",
                      Join(answered, ", "), Join(silent, ", "), link)};
}

void CheckApprovalEvents(const common::Context& ctx) {
  auto plugins = ms::GetPlugins();
  if (!plugins) {
    journal::Debug(trace::Trace(plugins.error()));
    return;
  }
  for (const auto& [domain, object] : *plugins) {
    auto settings = ms::As<ms::StorageSettings>(object);
    if (!settings) {
      journal::Debug(trace::Trace(settings.error()));
      continue;
    }
    // Has to precede GetReadyApprovalEvents, which changes the storage as well as reading it.
    if ((*settings)->StorageNotReady(ctx, domain)) continue;
    auto store = ms::As<ms::Events>(object);
    if (!store) {
      journal::Debug(trace::Trace(store.error()));
      continue;
    }
    // The statement closes what it returns: whatever fails from here on,
    // these cycles are not reported again.
    auto ready = (*store)->GetReadyApprovalEvents(ctx, domain);
    if (!ready) {
      journal::Debug(trace::Trace(ready.error()));
      continue;
    }
    for (const auto& summary : *ready) {
      // Looked up by the loop's domain, which opened this storage; the event's own domain is known
      // only once it is loaded.
      auto event = (*store)->GetEvent(ctx, domain, summary.EventId);
      if (!event) {
        journal::Debug(trace::Trace(event.error()));
        continue;
      }
      // No error but no event either: there is no creator to write to, so the summary is dropped
      // silently.
      if (!*event) continue;
      const auto& ev = **event;
      const auto mail = ApprovalDoneMail(ev, summary, PlannerLink(ctx, ev.Id));
      // Storages shared by several domains return the cycles of all of
      // them: each creator hears from the sender of the event's own domain.
      auto sender = caldav::GetCalendarsSender(ev.Domain);
      if (!sender) {
        journal::Debug(trace::Trace(sender.error()));
        continue;
      }
      auto msg = common::helpers::NewSimpleMessage(*sender, {ev.Creator}, mail.Subject, mail.Body,
                                                   std::chrono::system_clock::now());
      if (auto err = caldav::SendMessage(ctx, ev.Domain, *sender, std::move(msg), Only(ev.Creator)))
        journal::Debug(trace::Trace(err));
    }
  }
}

orvo::Error GetEventApprovalStatus(router::Ctx& c) {
  const auto& ctx = c.Context();
  const std::string user = c.GetAs<std::string>("user").value_or("");
  const std::string domain = c.GetAs<std::string>("domain").value_or("");
  // An id that is not a number becomes 0 and goes through the ordinary lookup, so "abc" is
  // answered like an unknown event.
  const std::int64_t id = tools::Atoi(c.Param("id")).value_or(0);
  boost::json::array approved, waiting;
  // Holds the arrays by reference, so it serves whatever was added before the call: two empty
  // lists on the early return. It moves them out and can therefore run only once per request.
  auto reply = [&] {
    return tools::ServeData(
        c, boost::json::value(boost::json::object{{"approved", std::move(approved)},
                                                  {"waiting", std::move(waiting)}}));
  };
  auto plugin = ms::GetPlugin<ms::Events>(domain);
  if (!plugin) return tools::ServeError(c, plugin.error());
  // Another user's event answers as one that does not exist.
  auto event = (*plugin)->GetEvent(ctx, domain, id);
  if (!event) return tools::ServeError(c, event.error());
  if (!*event || (*event)->Creator != user) return reply();
  auto rows = (*plugin)->GetEventsExternalApprovalDataByEventId(ctx, domain, id);
  if (!rows) return tools::ServeError(c, rows.error());
  // Rows are created with an empty Timezone, so a filled one marks an answer.
  for (const auto& row : *rows) (row.Timezone.empty() ? waiting : approved).emplace_back(row.Email);
  return reply();
}

}  // namespace orvo::engines::ui::handlers::user::calendars::events
