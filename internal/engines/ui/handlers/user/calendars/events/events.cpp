/*
 * Serves the planner's requests for one user's events, taking the user and domain from the request
 * context and not from the body. A save or a delete goes through the same stages: find the stored
 * event and check its creator, check that the named resources may be booked, run the resources'
 * scripts, then write to the store and send calendar mail. Checks and scripts come before the
 * first write, so a refusal or a failing script leaves the event as it was. Script outputs are
 * carried forward into the calendar object's description. The one piece of state shared between
 * requests is the installed approval callback, kept under a lock.
 */
#include "internal/engines/ui/handlers/user/calendars/events/events.h"

#include <fmt/format.h>

#include <date/tz.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/rawmessage/address.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/engines/router/binder.h"
#include "internal/engines/ui/handlers/user/calendars/events/booking.h"
#include "internal/engines/ui/handlers/user/calendars/events/participants.h"
#include "internal/engines/ui/tools/query.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/engines/web/dav/caldav/backend.h"
#include "internal/engines/web/dav/caldav/calendar_mail.h"
#include "internal/plugins/userdb/fanout.h"

namespace orvo::engines::ui::handlers::user::calendars::events {

namespace trace = common::trace;
namespace json = boost::json;
namespace jc = common::jsoncodec;
namespace caldav = web::dav::caldav;
namespace udb = plugins::userdb;

namespace {

using Time = std::chrono::system_clock::time_point;

// Guards approvalStart: requests copy the callback under a shared lock, and SetApprovalStart
// replaces it under an exclusive one.
std::shared_mutex startMx;
ApprovalStart approvalStart;

orvo::Error StartApproval(const common::Context& ctx, const std::string& domain,
                          const types::Event& ev) {
  // The callback is copied and the lock released before the call, so a slow approval start does
  // not hold up other requests or a concurrent SetApprovalStart.
  ApprovalStart start;
  {
    std::shared_lock lk(startMx);
    start = approvalStart;
  }
  // Calling an empty std::function would throw, so a callback that was never installed is reported
  // as an ordinary error.
  if (!start) return trace::Trace(orvo::NewError("approval requests cannot be sent"));
  return start(ctx, domain, ev);
}

std::string User(const Ctx& c) { return c.GetAs<std::string>("user").value_or(""); }
std::string Domain(const Ctx& c) { return c.GetAs<std::string>("domain").value_or(""); }

// A missing or non-numeric id becomes 0, the value that CreateUpdate takes to mean an event not
// stored yet.
std::int64_t PathId(const Ctx& c) { return tools::Atoi(c.Param("id")).value_or(0); }

// An absent or unreadable time is treated as no bound on that side; the request is not refused for
// it.
std::optional<Time> TimeQuery(const Ctx& c, std::string_view name) {
  auto t = jc::ParseTime(c.QueryParam(name));
  if (!t) return std::nullopt;
  return *t;
}

// The offset that the body's start time was written with: the scripts see
// the event's times as the user's page gave them.
ZoneOffset StartOffset(std::string_view body) {
  auto doc = jc::Parse(body);
  if (!doc || !doc->is_object()) return ZoneOffset(0);
  const json::object& o = doc->as_object();
  // The exact key is tried first, then the keys in body order without regard to case, so "start"
  // or "START" is found too.
  const json::value* v = o.if_contains("Start");
  if (!v)
    for (const auto& kv : o)
      if (common::util::ToLower(kv.key()) == "start") {
        v = &kv.value();
        break;
      }
  if (!v || !v->is_string()) return ZoneOffset(0);
  std::string_view s = v->get_string();
  if (s.size() < 6) return ZoneOffset(0);
  // Looks for a six-character "+hh:mm" ending. "2027-01-05T10:00:00+03:00" ends in "+03:00" and
  // gives 3 hours; the same time written with "Z" ends in "00:00Z", has no sign in front, and
  // gives zero.
  std::string_view tail = s.substr(s.size() - 6);
  if ((tail[0] != '+' && tail[0] != '-') || tail[3] != ':') return ZoneOffset(0);
  auto h = tools::Atoi(tail.substr(1, 2)), m = tools::Atoi(tail.substr(4, 2));
  if (!h || !m) return ZoneOffset(0);
  // Hours and minutes are added before the sign is applied, so "-03:30" is minus 210 minutes and
  // not minus 150.
  const ZoneOffset off = std::chrono::hours(*h) + std::chrono::minutes(*m);
  return tail[0] == '-' ? -off : off;
}

// The server's zone at the instant, in which a stored event's times read
// back.
ZoneOffset LocalOffset(Time t) {
  const date::time_zone* zone = caldav::LocalZone();
  if (!zone) return ZoneOffset(0);
  // The zone lookup works on whole seconds. Asking for the offset at this instant, not the current
  // one, gives the right side of a daylight saving change.
  return zone->get_info(std::chrono::floor<std::chrono::seconds>(t)).offset;
}

// The user may book every existing resource the event names one by one:
// the rule of the resources offered to the user. A resource deleted since
// has no script to run and no calendar to write into.
orvo::Result<bool> MayBook(const common::Context& ctx, ms::Events& events, ms::Calendars& cals,
                           const std::string& domain, const std::string& user,
                           const types::Event& ev) {
  std::vector<std::int64_t> named;
  // Null entries and entries that give a category but no resource are skipped, as there is no
  // particular resource to check.
  for (const auto& entry : ev.Resources)
    if (entry && entry->Id) named.push_back(*entry->Id);
  if (named.empty()) return true;
  // Asking the store for the named ids drops those that no longer exist. If none is left, the
  // answer is yes without looking up groups or calendars.
  auto existing = events.GetResourcesResources(ctx, domain, std::nullopt, std::nullopt, named, {});
  if (!existing) return Fail(trace::Trace(existing.error()));
  if (existing->Items.empty()) return true;
  auto groups = udb::GetUserGroups(ctx, user);
  if (!groups) return Fail(trace::Trace(groups.error()));
  auto ids = reachableResourceIds(ctx, cals, domain, user, *groups);
  if (!ids) return Fail(ids.error());
  // One existing resource out of the user's reach is enough to refuse the whole event.
  return std::all_of(existing->Items.begin(), existing->Items.end(),
                     [&](const types::Resource& r) { return ids->contains(r.Id); });
}

constexpr std::string_view kNoResource = "Resource not found";

}  // namespace

void SetApprovalStart(ApprovalStart start) {
  std::unique_lock lk(startMx);
  approvalStart = std::move(start);
}

orvo::Error GetEvents(Ctx& c) {
  const std::string domain = Domain(c);
  auto p = ms::GetPlugin<ms::Events>(domain);
  if (!p) return tools::ServeError(c, p.error());
  types::Pagination pagi;
  pagi.Search = c.QueryParam("search");
  pagi.PageNum = tools::IntQuery(c, "page");
  pagi.PageSize = tools::IntQuery(c, "size");
  auto page =
      (*p)->GetEvents(c.Context(), domain, User(c), TimeQuery(c, "from"), TimeQuery(c, "to"), pagi);
  if (!page) return tools::ServeError(c, page.error());
  // An empty page is sent as a null result and not as an empty array; the total still goes with
  // it.
  if (page->Items.empty()) return tools::ServeJSONData(c, nullptr, page->Total);
  return tools::ServeData(c, page->Items, page->Total);
}

orvo::Error GetEvent(Ctx& c) {
  const std::string domain = Domain(c);
  auto p = ms::GetPlugin<ms::Events>(domain);
  if (!p) return tools::ServeError(c, p.error());
  auto ev = (*p)->GetEvent(c.Context(), domain, PathId(c));
  if (!ev) return tools::ServeError(c, ev.error());
  // A missing event and one created by somebody else get the same reply, so the caller cannot tell
  // them apart.
  if (!*ev || (*ev)->Creator != User(c)) return tools::ServeStatus(c, 422, "Event not found");
  return tools::ServeData(c, **ev);
}

orvo::Error CreateUpdate(Ctx& c) {
  const auto& ctx = c.Context();
  const std::string domain = Domain(c), user = User(c);
  types::Event ev;
  if (auto err = router::Bind(c, ev)) return tools::ServeError(c, err);
  // Set after the body is bound, so a domain or creator named in the body is overwritten.
  ev.Domain = domain;
  ev.Creator = user;
  auto mandatory = clearParticipants(ev.MandatoryParticipants);
  if (!mandatory) return tools::ServeError(c, mandatory.error());
  ev.MandatoryParticipants = std::move(*mandatory);
  auto optional = clearParticipants(ev.OptionalParticipants);
  if (!optional) return tools::ServeError(c, optional.error());
  ev.OptionalParticipants = std::move(*optional);
  // Tested on the cleaned lists, since cleaning can change what the body gave. The creator alone
  // is enough when IncludeCreator is set.
  if (ev.MandatoryParticipants.empty() && ev.OptionalParticipants.empty() && !ev.IncludeCreator)
    return tools::ServeStatus(c, 422, "No valid participants");

  auto e = ms::GetPlugin<ms::Events>(domain);
  if (!e) return tools::ServeError(c, e.error());
  auto cp = ms::GetPlugin<ms::Calendars>(domain);
  if (!cp) return tools::ServeError(c, cp.error());
  auto& plugin = **e;
  auto& cals = **cp;
  const Time now = std::chrono::system_clock::now();

  // A start time for approval opens a new cycle. Whatever creation time the body carries is
  // replaced, by now for a new cycle and by nothing otherwise.
  const bool newCycle = ev.ApprovalStartTime.has_value();
  ev.ApprovalCreatedAt = newCycle ? std::optional<Time>(now) : std::nullopt;
  bool isUpdate = false;
  if (ev.Id != 0) {
    auto stored = plugin.GetEvent(ctx, domain, ev.Id);
    // A failed lookup is answered like a missing event, and so is an event of another creator.
    if (!stored || !*stored || (*stored)->Creator != user)
      return tools::ServeStatus(c, 422, "Event not found");
    // What counts is whether the stored event had a start, not whether it existed. An event first
    // saved without a time and given one later runs its scripts with "create", because nothing was
    // booked for it before.
    isUpdate = (*stored)->Start.has_value();
    // The object's UID is the stored one, whatever the body names: it ties
    // the event to its objects in the resources' calendars.
    ev.CalObjectUid = (*stored)->CalObjectUid;
  }

  // Must come before the scripts, which run on behalf of the resources named in the event.
  auto allowed = MayBook(ctx, plugin, cals, domain, user, ev);
  if (!allowed) return tools::ServeError(c, allowed.error());
  if (!*allowed) return tools::ServeStatus(c, 422, kNoResource);

  std::vector<std::string> outputs;
  // Without a start there is no slot to book: no scripts run and no calendar object is made.
  if (ev.Start) {
    auto run = runEventScripts(ctx, plugin, domain, ev, StartOffset(c.Req().body()),
                               isUpdate ? "update" : "create");
    if (!run) return tools::ServeError(c, run.error());
    // A script's own failure is answered as a success whose result describes the error. Returning
    // here, ahead of the writes below, keeps the stored event and its script contexts unchanged.
    if (run->scriptError) return tools::ServeData(c, *run->scriptError);
    outputs = std::move(run->outputs);
  }

  // The event is stored before its calendar object and approval data. For a new event CreateEvent
  // fills in ev.Id, which the approval steps below depend on.
  if (ev.Id != 0) {
    if (auto err = plugin.UpdateEvent(ctx, domain, ev)) return tools::ServeError(c, err);
  } else if (auto err = plugin.CreateEvent(ctx, domain, ev)) {
    return tools::ServeError(c, err);
  }

  if (ev.Start)
    if (auto err = saveCalObjectAndNotifyAttendees(ctx, domain, ev, isUpdate, outputs))
      return tools::ServeError(c, err);

  // Earlier approval data goes first, so that the new cycle does not mix with the old one. A save
  // without an approval start time leaves that data alone.
  if (newCycle) {
    if (auto err = plugin.DeleteAllEventsExternalApprovalData(ctx, domain, ev.Id))
      return trace::Trace(err);
    if (auto err = StartApproval(ctx, domain, ev)) return tools::ServeError(c, err);
  }
  return tools::ServeData(c);
}

orvo::Error DeleteEvent(Ctx& c) {
  const auto& ctx = c.Context();
  const std::string domain = Domain(c), user = User(c);
  auto e = ms::GetPlugin<ms::Events>(domain);
  if (!e) return tools::ServeError(c, e.error());
  auto cp = ms::GetPlugin<ms::Calendars>(domain);
  if (!cp) return tools::ServeError(c, cp.error());
  auto& plugin = **e;
  auto& cals = **cp;
  auto found = plugin.GetEvent(ctx, domain, PathId(c));
  if (!found) return tools::ServeError(c, found.error());
  // Deleting an event that is missing or belongs to someone else is answered as a success and
  // changes nothing, so a repeated delete does no harm.
  if (!*found || (*found)->Creator != user) return tools::ServeData(c);
  types::Event ev = **found;

  auto allowed = MayBook(ctx, plugin, cals, domain, user, ev);
  if (!allowed) return tools::ServeError(c, allowed.error());
  if (!*allowed) return tools::ServeStatus(c, 422, kNoResource);

  std::vector<std::string> outputs;
  if (ev.Start) {
    // There is no body here to take an offset from, so the scripts see the times in the server's
    // zone as it stands at the event's start.
    auto run = runEventScripts(ctx, plugin, domain, ev, LocalOffset(*ev.Start), "cancel");
    if (!run) return tools::ServeError(c, run.error());
    if (run->scriptError) return tools::ServeData(c, *run->scriptError);
    outputs = std::move(run->outputs);
  }
  // The resources' calendar objects are looked up by the event's id, so they are removed before
  // the event itself.
  if (auto err = deleteResourceObjects(ctx, plugin, cals, domain, ev.Id)) return err;
  if (auto err = plugin.DeleteEvent(ctx, domain, ev.Id)) return tools::ServeError(c, err);
  if (ev.Start) {
    // Built from the copy in ev, which still holds the subject, participants and times after the
    // stored row is gone. The true flag makes it a cancellation.
    auto cal = createCalObject(ev, true, getResourcesNames(ctx, plugin, domain, ev), outputs);
    // The mail is the last step, so attendees are told of a cancellation once the event has really
    // been deleted.
    if (auto err = caldav::SendCalObjectMessage(ctx, domain,
                                                fmt::format("Cобытие \"{}\" отменено", ev.Subject),
                                                std::nullopt, std::move(cal), true, nullptr))
      return trace::Trace(err);
  }
  return tools::ServeData(c);
}

namespace {

// The member names become the JSON keys of the reply, so renaming one changes what the page
// receives.
struct resourcesReply {
  std::vector<types::Resource> Resources;
  std::vector<types::Office> Offices;
  std::vector<types::Category> Categories;
};
BOOST_DESCRIBE_STRUCT(resourcesReply, (), (Resources, Offices, Categories))

}  // namespace

orvo::Error GetResources(Ctx& c) {
  const auto& ctx = c.Context();
  const std::string domain = Domain(c), user = User(c);
  auto groups = udb::GetUserGroups(ctx, user);
  if (!groups) return tools::ServeError(c, groups.error());
  auto cp = ms::GetPlugin<ms::Calendars>(domain);
  if (!cp) return tools::ServeError(c, cp.error());
  auto e = ms::GetPlugin<ms::Events>(domain);
  if (!e) return tools::ServeError(c, e.error());
  auto& plugin = **e;
  auto found = reachableResourceIds(ctx, **cp, domain, user, *groups);
  if (!found) return tools::ServeError(c, found.error());
  resourcesReply reply;
  // With nothing in reach the three queries are skipped and the reply carries three empty lists.
  if (!found->empty()) {
    const std::vector<std::int64_t> ids(found->begin(), found->end());
    auto resources = plugin.GetResourcesResources(ctx, domain, std::nullopt, std::nullopt, ids, {});
    if (!resources) return tools::ServeError(c, resources.error());
    auto offices = plugin.GetResourcesOffices(ctx, domain, {});
    if (!offices) return tools::ServeError(c, offices.error());
    auto categories = plugin.GetResourcesCategories(ctx, domain, {});
    if (!categories) return tools::ServeError(c, categories.error());
    reply.Resources = std::move(resources->Items);
    // Keeps the offices that at least one reachable resource belongs to. A resource without an
    // office matches none, because an empty optional never equals an id.
    for (auto& o : offices->Items)
      if (std::any_of(reply.Resources.begin(), reply.Resources.end(),
                      [&](const types::Resource& r) { return r.OfficeId == o.Id; }))
        reply.Offices.push_back(std::move(o));
    for (auto& cat : categories->Items)
      if (std::any_of(reply.Resources.begin(), reply.Resources.end(),
                      [&](const types::Resource& r) { return r.CategoryId == cat.Id; }))
        reply.Categories.push_back(std::move(cat));
  }
  return tools::ServeData(c, reply);
}

orvo::Error ValidateParticipants(Ctx& c) {
  std::vector<std::string> list;
  if (auto err = jc::Unmarshal(c.Req().body(), list)) return tools::ServeError(c, err);
  // The entries are joined with commas and parsed as one address list, so a single entry may hold
  // several addresses, while one malformed entry spoils the whole list.
  auto parsed = common::rawmessage::ParseAddressList(fmt::format("{}", fmt::join(list, ",")));
  // A list that does not parse is a valid question with the answer false. An error reply is kept
  // for a body that is no array of strings.
  bool verdict = parsed.has_value();
  if (parsed)
    for (const auto& a : *parsed)
      if (a.Address.empty()) verdict = false;
  json::object out;
  out["verdict"] = verdict;
  return tools::ServeData(c, json::value(std::move(out)));
}

}  // namespace orvo::engines::ui::handlers::user::calendars::events
