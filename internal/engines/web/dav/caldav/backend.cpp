/*
 * Backs the CalDAV server with the mail storage: lists the calendars shared with a user, reads,
 * queries, stores and deletes events, and answers free-busy requests posted to the outbox. Events
 * are stored without their attendees, which are kept as separate rows and put back when an event
 * is read. A single object is addressed by a path that is split into calendar id and UID, and the
 * user's permission on the calendar is checked before it is read or deleted. A full store or a
 * delete renews the calendar's ctag and then sends the notices.
 */
#include "internal/engines/web/dav/caldav/backend.h"

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <type_traits>

#include <boost/json.hpp>

#include "internal/common/helpers/helpers.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/engines/web/dav/caldav/calendar_mail.h"
#include "internal/engines/web/dav/caldav/store_steps.h"
#include "internal/engines/web/dav/webdav/internal/elements.h"
#include "internal/engines/web/middlewares/middlewares.h"
#include "internal/plugins/userdb/fanout.h"
#include "internal/types/errors.h"

namespace orvo::engines::web::dav::caldav {

namespace ical = common::ical;
namespace trace = common::trace;
namespace journal = common::journal;
namespace util = common::util;
namespace mailstorage = plugins::mailstorage;
using webdav::internal::NewHTTPError;

namespace {

orvo::Result<std::shared_ptr<mailstorage::Calendars>> Plugin(const std::string& domain) {
  return StoragePlugin<mailstorage::Calendars>(domain);
}

// Looks up the calendars by the user and the user's groups together. Calendars passes 0 as calId
// to get the whole list, GetCalendarPerm the id of one calendar.
orvo::Result<std::vector<types::SharedCalendar>> SharedCalendars(const Context& ctx,
                                                                 std::int64_t calId) {
  const std::string user = User(ctx);
  auto groups = plugins::userdb::GetUserGroups(ctx, user);
  if (!groups) return Fail(trace::Trace(groups.error()));
  auto page = mailstorage::GetSharedCalendars(ctx, Domain(ctx), user, *groups, calId, "", 0, 0);
  if (!page) return Fail(trace::Trace(page.error()));
  return std::move(page->Items);
}

// Fills only what the object's row holds and leaves Data unset. ModTime and ETag both come from
// UpdatedAt, so a store that did not move that time would be invisible to clients.
proto::CalendarObject ProtoObject(const std::string& user, const types::CalendarObject& o) {
  proto::CalendarObject co;
  co.Path = FormFullPath(user, o.CalId, o.Uid);
  co.ModTime = o.UpdatedAt;
  co.ETag = FormatETag(o.UpdatedAt);
  return co;
}

// Whether an object meets the time range of the query's VEVENT filter;
// recurring objects always do, since their instances are not expanded here.
bool InRange(const proto::CompFilter& f, const types::CalendarObject& o) {
  const proto::CompFilter* ev = nullptr;
  if (f.Name == "VCALENDAR")
    for (const auto& c : f.Comps)
      if (c.Name == "VEVENT") ev = &c;
  if (!ev || o.Scheduled) return true;
  // A default Time in the filter means that side of the range is open.
  const Time zero{};
  // The range's end is exclusive: for 10:00 to 11:00, an event starting at 11:00 is out.
  if (ev->End != zero && o.Start >= ev->End) return false;
  // An event ending exactly at the range's start is out as well, unless it also starts there. For
  // a range from 10:00, 09:00 to 10:00 is dropped, while a zero-length event at 10:00 stays.
  if (ev->Start != zero && o.End <= ev->Start && o.Start < ev->Start) return false;
  return true;
}

// end bounds the objects' start from above (inclusive) on top of the
// calendar's window.
orvo::Result<std::vector<types::CalendarObject>> StoredObjects(const Context& ctx,
                                                               const proto::Calendar& cal,
                                                               std::optional<Time> end = {}) {
  auto p = Plugin(Domain(ctx));
  if (!p) return Fail(p.error());
  types::Calendar stored;
  // The stored row travels in Internal since Calendars put it there; a calendar without one goes
  // in as a default row.
  if (cal.Internal) stored = cal.Internal->Calendar;
  auto list = (*p)->GetCalendarObjects(ctx, Domain(ctx), stored, std::nullopt, end);
  if (!list) return Fail(trace::Trace(list.error()));
  return std::move(*list);
}

// The VEVENT filter's end, when the query has one.
std::optional<Time> QueryEnd(const proto::CompFilter& f) {
  // Only narrows what the storage reads; InRange still decides. The storage bound is inclusive, so
  // an event starting exactly at the end is read here and dropped there.
  if (f.Name != "VCALENDAR") return std::nullopt;
  for (const auto& c : f.Comps)
    if (c.Name == "VEVENT" && c.End != Time{}) return c.End;
  return std::nullopt;
}

// The stored object with its data as clients see it (the attendees put
// back); null when there is none.
orvo::Result<std::optional<proto::CalendarObject>> StoredObjectWithData(const Context& ctx,
                                                                        mailstorage::Calendars& p,
                                                                        std::int64_t calId,
                                                                        const std::string& uid) {
  auto obj = p.GetCalendarObjectData(ctx, Domain(ctx), calId, uid);
  if (!obj) return Fail(trace::Trace(obj.error()));
  // An absent object is a success holding nothing, so each caller can choose between an error and
  // skipping it.
  if (!*obj) return std::optional<proto::CalendarObject>();
  const auto& stored = **obj;
  auto cal = DecodeStored(
      std::string_view(reinterpret_cast<const char*>(stored.Data.data()), stored.Data.size()));
  if (!cal) return Fail(trace::Trace(cal.error()));
  std::vector<types::CalendarAttendee> attendees;
  // The stored list holds pointers, and null entries are left out.
  for (const auto& a : stored.Attendees)
    if (a) attendees.push_back(*a);
  AddAttendees(*cal, attendees);
  auto co = ProtoObject(User(ctx), stored.CalendarObject);
  // Overrides the path built from the stored row, so the reply names the calendar and UID the
  // caller asked for.
  co.Path = FormFullPath(User(ctx), calId, uid);
  co.Data = std::make_shared<ical::Component>(std::move(*cal));
  return std::optional<proto::CalendarObject>(std::move(co));
}

// The log line of a stored or deleted object, with the calendar's name when
// it can be read.
void LogChange(const Context& ctx, mailstorage::Calendars& p, std::int64_t calId,
               std::string_view format, const std::string& uid) {
  auto cal = p.GetCalendar(ctx, Domain(ctx), calId);
  // The change is already made at this point, so an unreadable calendar costs the log line and not
  // the request.
  if (!cal) return;
  // The format arrives at run time and must take the UID, the calendar's name and its id in this
  // order; fmt reports a mismatch by throwing, not at compile time.
  journal::DAVInfo(User(ctx), fmt::format(fmt::runtime(format), uid, cal->Name, calId));
}

// The store for users whose domain lacks the calendar features: of the whole event only their own
// answer is kept. It succeeds with an empty path even when StoreOwnAnswer recorded nothing.
orvo::Result<std::string> RestrictedStore(const Context& ctx, const std::string& uid,
                                          ical::Component cal) {
  auto stored = StoreOwnAnswer(ctx, Domain(ctx), uid, User(ctx), std::move(cal));
  if (!stored) return Fail(stored.error());
  return std::string();
}

// Whether the storing user changed the attendee list (only its organizer
// can), and whether the user changed their own answer.
std::pair<bool, bool> IsAttendeesChanged(const std::string& user, const std::string& organizer,
                                         const std::vector<types::CalendarAttendee>& now,
                                         const std::vector<types::CalendarAttendee>& stored) {
  bool list = false;
  if (user == organizer) {
    // The size shows a removal, and the loop below a replacement that keeps the size, such as a, b
    // becoming a, c.
    list = now.size() != stored.size();
    for (const auto& a : now)
      if (std::none_of(stored.begin(), stored.end(),
                       [&](const auto& s) { return s.Attendee == a.Attendee; }))
        list = true;
  }
  // An answer counts as changed only when the user is in both lists with different values; a newly
  // added user is a change of the list instead.
  bool own = false;
  for (const auto& a : now) {
    if (a.Attendee != user) continue;
    for (const auto& s : stored)
      if (s.Attendee == a.Attendee && s.Partstat != a.Partstat) own = true;
  }
  return {list, own};
}

// Whether two stored forms hold the same tree: the storage hands its JSON
// back in its own normal form (keys reordered, blanks added), so the texts
// are compared as parsed values.
bool SameStored(std::string_view a, std::string_view b) {
  boost::system::error_code ea, eb;
  const boost::json::value va = boost::json::parse(a, ea), vb = boost::json::parse(b, eb);
  // Text that does not parse counts as different, so a damaged stored copy leads to a change and
  // not to silence. Boost.JSON compares objects without regard to key order.
  return !ea && !eb && va == vb;
}

// Takes the part after the last @, trimmed and lower-cased; an address without one gives an empty
// string.
std::string DomainOf(std::string_view address) {
  const auto at = address.rfind('@');
  return util::ToLower(
      util::TrimSpace(at == std::string_view::npos ? std::string_view() : address.substr(at + 1)));
}

}  // namespace

// Records the user's answer from cal and returns whether it did. False is no failure: the user is
// missing either from the attendees of cal or from those stored for the event. Nothing else in cal
// reaches the storage.
orvo::Result<bool> StoreOwnAnswer(const Context& ctx, const std::string& domain,
                                  const std::string& uid, const std::string& user,
                                  ical::Component cal) {
  auto [organizer, attendees] = GetOrganizerAndAttendees(cal, user);
  auto own = std::find_if(attendees.begin(), attendees.end(),
                          [&](const auto& a) { return a.Attendee == user; });
  if (own == attendees.end()) return false;
  auto p = Plugin(domain);
  if (!p) return Fail(p.error());
  // Only an answer the event asked for is recorded: a stranger's reply
  // leaves the event as it was, its change time included.
  auto present = (*p)->GetAttendees(ctx, domain, uid);
  if (!present) return Fail(trace::Trace(present.error()));
  if (std::none_of(present->begin(), present->end(),
                   [&](const auto& a) { return a.Attendee == user; }))
    return false;
  if (auto err = (*p)->UpdateAttendee(ctx, domain, uid, *own)) return Fail(trace::Trace(err));
  return true;
}

// Splits an object path into calendar id and UID. For /p/u/calendars/7/a/b.ics the pieces are an
// empty one, p, u, calendars, 7, a and b.ics, so the id is 7 and the UID a/b.
orvo::Result<std::pair<std::int64_t, std::string>> GetCalIdObjectUid(std::string_view path) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  while (true) {
    const auto at = path.find('/', from);
    pieces.push_back(path.substr(from, at == std::string_view::npos ? at : at - from));
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  // The leading slash yields an empty first piece, so the id is piece 4 and the UID starts at
  // piece 5. A calendar path ending in a slash has an empty sixth piece and passes with an empty
  // UID; without that slash it is refused.
  if (pieces.size() <= 5)
    return Fail(trace::Trace(orvo::NewError(fmt::format("{} {}", kBadPath, path))));
  std::int64_t id = 0;
  const auto num = pieces[4];
  const auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), id);
  // from_chars stops at the first character it cannot use, so the end is compared as well;
  // otherwise 7x would be read as 7.
  if (ec != std::errc() || end != num.data() + num.size() || num.empty())
    return Fail(trace::Trace(orvo::NewError(fmt::format(
        "strconv.ParseInt: parsing {:?}: {}", std::string(num),
        ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"))));
  std::string uid;
  // A UID may itself contain slashes, so the remaining pieces are joined again.
  for (std::size_t i = 5; i < pieces.size(); ++i) {
    if (i > 5) uid += '/';
    uid += pieces[i];
  }
  if (uid.ends_with(".ics")) uid.resize(uid.size() - 4);
  return std::pair{id, uid};
}

// An empty result means the user has no row for this calendar. The callers compare it with the
// permissions they accept, so it ends as Forbidden.
orvo::Result<std::string> GetCalendarPerm(const Context& ctx, std::int64_t calId) {
  auto rows = SharedCalendars(ctx, calId);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::string();
  return std::string(rows->front().Permissions);
}

// The inverse of GetCalIdObjectUid, which counts pieces from the left: a prefix of more than one
// segment would move the id away from piece 4. The UID goes in unescaped.
std::string FormFullPath(std::string_view user, std::int64_t calId, std::string_view uid) {
  return fmt::format("{}/{}/calendars/{}/{}.ics", Prefix, user, calId, uid);
}

std::string GetResourceCalReadableName(const types::Resource& r) {
  return fmt::format("Календарь ресурса `{}`", r.Name);
}

// Turns a stored name such as resource_12 into the readable name of resource 12. Whatever goes
// wrong, the given name is returned, since this only affects what is displayed.
std::string GetResourceCalendarName(const Context& ctx, mailstorage::Events& plugin,
                                    const std::string& domain, const std::string& name) {
  std::size_t i = 0;
  // Skips leading characters belonging to this set, not a fixed prefix; the set holds each letter
  // of resource_ once. The scan stops at the first digit.
  while (i < name.size() && std::string_view("resouc_").find(name[i]) != std::string_view::npos)
    ++i;
  std::int64_t id = 0;
  const char* b = name.data() + i;
  const char* e = name.data() + name.size();
  const auto [end, ec] = std::from_chars(b, e, id);
  // The rest must be a number to its last character: resource_12a keeps its name, and so does a
  // name with nothing left after the skipped characters.
  if (ec != std::errc() || end != e || b == e) return name;
  auto found = plugin.GetResourcesResources(ctx, domain, std::nullopt, std::nullopt, {id}, {});
  if (!found || found->Items.empty()) return name;
  return GetResourceCalReadableName(found->Items.front());
}

std::string Backend::CalendarHomeSetPath(const Context& ctx) {
  return fmt::format("{}/{}/calendars/", Prefix, User(ctx));
}

orvo::Result<std::string> Backend::CurrentUserPrincipal(const Context& ctx) {
  return fmt::format("{}/{}/", Prefix, User(ctx));
}

std::string Backend::UserAddressSetPath(const Context& ctx) { return "mailto:" + User(ctx); }

// The outbox comes first and the inbox second; both are plain strings, so the compiler would not
// notice a swap.
std::pair<std::string, std::string> Backend::UserOutboxInboxPath(const Context& ctx) {
  return {fmt::format("{}/{}/outbox/", Prefix, User(ctx)),
          fmt::format("{}/{}/inbox/", Prefix, User(ctx))};
}

orvo::Result<std::vector<proto::Calendar>> Backend::Calendars(const Context& ctx) {
  auto run = [&]() -> orvo::Result<std::vector<proto::Calendar>> {
    auto rows = SharedCalendars(ctx, 0);
    if (!rows) return Fail(rows.error());
    const std::string domain = Domain(ctx);
    std::vector<proto::Calendar> out;
    for (auto& row : *rows) {
      proto::Calendar c;
      c.Path = fmt::format("{}/{}/calendars/{}/", Prefix, User(ctx), row.Calendar.Id);
      c.Name = row.Calendar.Name;
      // Only names with this prefix cost a lookup. Without an events plugin the stored name stays.
      if (c.Name.starts_with("resource_"))
        if (auto ev = mailstorage::GetPlugin<mailstorage::Events>(domain))
          c.Name = GetResourceCalendarName(ctx, **ev, domain, c.Name);
      // The row is moved away here, so the path and the name must be taken from it before.
      c.Internal = std::make_shared<types::SharedCalendar>(std::move(row));
      out.push_back(std::move(c));
    }
    return out;
  };
  return Logged(ctx, run(), false);
}

// Needs read or full permission. The component request is not evaluated, so the whole object is
// returned.
orvo::Result<proto::CalendarObject> Backend::GetCalendarObject(const Context& ctx,
                                                               const std::string& path,
                                                               const proto::CalendarCompRequest&) {
  auto run = [&]() -> orvo::Result<proto::CalendarObject> {
    auto ids = GetCalIdObjectUid(path);
    if (!ids) return Fail(ids.error());
    const auto& [calId, uid] = *ids;
    auto perm = GetCalendarPerm(ctx, calId);
    if (!perm) return Fail(perm.error());
    // Checked before the lookup, so a user without rights gets the same answer whether or not the
    // object exists.
    if (*perm != types::CalsPermissionAll && *perm != types::CalsPermissionRead)
      return Fail(trace::Trace(Forbidden()));
    auto p = Plugin(Domain(ctx));
    if (!p) return Fail(p.error());
    auto co = StoredObjectWithData(ctx, **p, calId, uid);
    if (!co) return Fail(co.error());
    if (!*co) return Fail(trace::Trace(NotFound()));
    return std::move(**co);
  };
  return Logged(ctx, run(), true);
}

// Returns path, change time and ETag for each object, without its data.
orvo::Result<std::vector<proto::CalendarObject>> Backend::ListCalendarObjects(
    const Context& ctx, const proto::CalendarCompRequest&, const proto::Calendar& cal) {
  auto run = [&]() -> orvo::Result<std::vector<proto::CalendarObject>> {
    auto list = StoredObjects(ctx, cal);
    if (!list) return Fail(list.error());
    std::vector<proto::CalendarObject> out;
    for (const auto& o : *list) out.push_back(ProtoObject(User(ctx), o));
    return out;
  };
  return Logged(ctx, run(), false);
}

// Access is decided by the list from Calendars: a calendar missing from it is answered as not
// found, not as forbidden. Only the id is used from the path, which may therefore be the
// calendar's own path ending in a slash.
orvo::Result<std::vector<proto::CalendarObject>> Backend::QueryCalendarObjects(
    const Context& ctx, const std::string& path, const proto::CalendarQuery& query) {
  auto run = [&]() -> orvo::Result<std::vector<proto::CalendarObject>> {
    auto ids = GetCalIdObjectUid(path);
    if (!ids) return Fail(ids.error());
    auto cals = Calendars(ctx);
    if (!cals) return Fail(trace::Trace(cals.error()));
    for (const auto& c : *cals) {
      if (!c.Internal || c.Internal->Calendar.Id != ids->first) continue;
      auto list = StoredObjects(ctx, c, QueryEnd(query.CompFilter));
      if (!list) return Fail(list.error());
      // A default component request means no calendar data was asked for. The stored rows are then
      // enough, and neither the plugin nor the separate read of each object is needed.
      const bool withData = query.CompRequest != proto::CalendarCompRequest{};
      std::shared_ptr<mailstorage::Calendars> p;
      if (withData) {
        auto found = Plugin(Domain(ctx));
        if (!found) return Fail(found.error());
        p = *found;
      }
      std::vector<proto::CalendarObject> out;
      for (const auto& o : *list) {
        // Filtered before the data is read, so only matching objects cost a further storage call.
        if (!InRange(query.CompFilter, o)) continue;
        if (!withData) {
          out.push_back(ProtoObject(User(ctx), o));
          continue;
        }
        auto co = StoredObjectWithData(ctx, *p, o.CalId, o.Uid);
        if (!co) return Fail(co.error());
        // Deleted since the list was read.
        if (*co) out.push_back(std::move(**co));
      }
      return out;
    }
    return Fail(trace::Trace(NotFound()));
  };
  return Logged(ctx, run(), true);
}

orvo::Error Backend::DeleteCalendarObject(const Context& ctx, const std::string& path) {
  auto run = [&]() -> orvo::Error {
    auto ids = GetCalIdObjectUid(path);
    if (!ids) return ids.error();
    const auto& [calId, uid] = *ids;
    auto perm = GetCalendarPerm(ctx, calId);
    if (!perm) return perm.error();
    // Read permission is not enough to delete.
    if (*perm != types::CalsPermissionAll) return trace::Trace(Forbidden());
    auto p = Plugin(Domain(ctx));
    if (!p) return p.error();
    // Read before the delete, because the notice below needs the event and its attendees, which
    // are gone afterwards.
    auto stored = (*p)->GetCalendarObjectData(ctx, Domain(ctx), calId, uid);
    if (!stored) return trace::Trace(stored.error());
    if (auto err = (*p)->DeleteCalendarObject(ctx, Domain(ctx), calId, uid))
      return trace::Trace(err);
    if (auto err = (*p)->UpdateCalendarCtag(ctx, Domain(ctx), calId)) return trace::Trace(err);
    LogChange(ctx, **p, calId, "Deleted calendar object \"{}\" from calendar \"{}\" ({})", uid);
    // Nothing was stored under this UID, so there is no event to tell anyone about.
    if (!*stored) return {};
    const auto& rec = **stored;
    auto cal = DecodeStored(
        std::string_view(reinterpret_cast<const char*>(rec.Data.data()), rec.Data.size()));
    // The object is already deleted, so unreadable data only costs the notice: it is logged and
    // the delete still succeeds.
    if (!cal) {
      journal::DAVWarning(User(ctx), cal.error().Text());
      return {};
    }
    std::vector<types::CalendarAttendee> attendees;
    for (const auto& a : rec.Attendees)
      if (a) attendees.push_back(*a);
    AddAttendees(*cal, attendees);
    AddOrganizer(*cal, rec.CalendarObject.Organizer);
    // Added only after AddAttendees has run, so the organizer receives the notice without being
    // listed in the event as an attendee.
    attendees.push_back({rec.CalendarObject.Organizer, ""});
    return trace::Trace(SendTextNotifyToUsersWithAccess(ctx, Domain(ctx), calId, *cal, attendees,
                                                        NotificationType::Deleted));
  };
  return Logged(ctx, run(), true);
}

// Stores an event and returns its path. The order matters: the old attendees and the old object
// are read first, the conditions are checked against that object, then come the write, the ctag,
// the notices and last the invitation mail. A user whose domain lacks the calendar features leaves
// early through RestrictedStore.
orvo::Result<std::string> Backend::PutCalendarObject(const Context& ctx, const std::string& path,
                                                     const ical::Component& in,
                                                     const proto::PutCalendarObjectOptions& opts) {
  auto run = [&]() -> orvo::Result<std::string> {
    auto ids = GetCalIdObjectUid(path);
    if (!ids) return Fail(ids.error());
    const auto& [calId, uid] = *ids;
    const std::string user = User(ctx), domain = Domain(ctx);
    auto featured = mailstorage::GetDomainsSupportsCalsFeatures();
    if (!featured) return Fail(trace::Trace(featured.error()));
    auto p = Plugin(domain);
    if (!p) return Fail(p.error());
    // Decided by the domain of the user's own address and ahead of the permission check, so these
    // users can answer an event whatever their rights on the calendar are.
    if (std::find(featured->begin(), featured->end(), DomainOf(user)) == featured->end())
      return RestrictedStore(ctx, uid, in);

    auto perm = GetCalendarPerm(ctx, calId);
    if (!perm) return Fail(perm.error());
    if (*perm != types::CalsPermissionAll) return Fail(trace::Trace(Forbidden()));

    // A working copy: it is stripped for storing and later gets attendees back for the mail.
    ical::Component cal = in;
    RemoveXMozProps(cal);
    auto times = GetEventStartEnd(cal);
    // Times that cannot be read are the client's error, hence 400.
    if (!times) return Fail(NewHTTPError(400, trace::Trace(times.error())));
    const bool transparent = GetTransparent(cal);
    const bool scheduled = GetScheduled(cal).first;
    // Must run before DeleteAttendees removes from cal what is read here.
    auto [organizer, attendees] = GetOrganizerAndAttendees(cal, user);
    // Taken before the write, since the comparison below needs the attendees as they were.
    auto before = (*p)->GetAttendees(ctx, domain, uid);
    if (!before) return Fail(trace::Trace(before.error()));
    // The stored text carries no attendees, so a changed answer alone does not make the event
    // differ in SameStored; IsAttendeesChanged covers that part.
    DeleteAttendees(cal);
    const std::string data = EncodeStored(cal);

    auto stored = (*p)->GetCalendarObjectData(ctx, domain, calId, uid);
    if (!stored) return Fail(trace::Trace(stored.error()));
    const bool inmAny = opts.IfNoneMatch.IsWildcard();

    const auto [listChanged, ownChanged] = IsAttendeesChanged(user, organizer, attendees, *before);
    // An unchanged tree is a change only when its organizer changed the
    // attendee list; a new copy is one. Either way only the organizer
    // invites everyone: another attendee storing the event answers it.
    bool changed = true;
    if (*stored)
      changed =
          listChanged ||
          !SameStored(data, std::string_view(reinterpret_cast<const char*>((*stored)->Data.data()),
                                             (*stored)->Data.size()));
    changed = changed && user == organizer;

    types::CalendarObjectWithData rec;
    std::optional<Time> ifUpdatedAt;
    if (*stored) {
      // Starts from the stored record, so fields that are not set below keep their values through
      // the update.
      rec = **stored;
      const Time current = rec.CalendarObject.UpdatedAt;
      auto im = ConditionTime(opts.IfMatch);
      if (!im) return Fail(im.error());
      if (*im && **im != current) return Fail(trace::Trace(types::EtagError));
      // Passed on to the update, so the client's condition goes with the write and not only with
      // the copy read above. It stays unset when there is no If-Match time.
      ifUpdatedAt = *im;
      // "*" asks for a new object only.
      if (inmAny) return Fail(trace::Trace(types::EtagError));
      // A tag here refuses the store when it names the current version, the reverse of If-Match.
      auto inm = ConditionTime(opts.IfNoneMatch);
      if (!inm) return Fail(inm.error());
      if (*inm && **inm == current) return Fail(trace::Trace(types::EtagError));
    }
    auto& o = rec.CalendarObject;
    o.Uid = uid;
    o.CalId = calId;
    o.Start = times->first;
    o.End = times->second;
    // This time becomes the object's next ETag.
    o.UpdatedAt = Now();
    o.Transparent = transparent;
    o.Organizer = organizer;
    o.Scheduled = scheduled;
    rec.Data.assign(data.begin(), data.end());
    // On an update the record still holds the old attendees, which would otherwise stay next to
    // the new ones.
    rec.Attendees.clear();
    for (const auto& a : attendees)
      rec.Attendees.push_back(std::make_shared<types::CalendarAttendee>(a));

    if (*stored) {
      if (auto err = (*p)->UpdateCalendarObjectData(ctx, domain, user, rec, ifUpdatedAt))
        return Fail(trace::Trace(err));
      LogChange(ctx, **p, calId, "Updated calendar object \"{}\" in calendar \"{}\" ({})", uid);
    } else {
      // When the UID turns out to be taken, a client that sent the wildcard gets the failed
      // condition, and one that did not gets 409.
      if (auto err = (*p)->AddCalendarObjectData(ctx, domain, user, rec)) {
        // Another request stored the UID first.
        if (trace::Is(err, types::ErrCalendarObjectExists))
          return Fail(inmAny ? trace::Trace(types::EtagError)
                             : NewHTTPError(409, trace::Trace(err)));
        return Fail(trace::Trace(err));
      }
      LogChange(ctx, **p, calId, "Added calendar object \"{}\" in calendar \"{}\" ({})", uid);
    }
    // Renewed after the write, so a client that sees the new ctag also finds the new object.
    if (auto err = (*p)->UpdateCalendarCtag(ctx, domain, calId)) return Fail(trace::Trace(err));

    auto after = (*p)->GetAttendees(ctx, domain, uid);
    if (!after) return Fail(trace::Trace(after.error()));
    std::vector<types::CalendarAttendee> rcpts;
    // A change by the organizer goes to every attendee. A changed answer alone goes only to
    // attendees outside this domain: when someone accepts, colleagues in the domain get no mail
    // but an outside guest does. If neither applies, the list stays empty.
    if (changed)
      rcpts = *after;
    else if (ownChanged)
      for (const auto& a : *after)
        if (DomainOf(a.Attendee) != util::ToLower(domain)) rcpts.push_back(a);
    // The attendees were removed before encoding and only the chosen ones return. The mail call
    // gets no separate recipient list, so cal is what carries them there.
    AddAttendees(cal, rcpts);
    AddOrganizer(cal, organizer);
    // The notice covers all stored attendees and the organizer, independent of who was chosen for
    // the mail.
    std::vector<types::CalendarAttendee> noticed = *after;
    noticed.push_back({organizer, ""});
    if (auto err = SendTextNotifyToUsersWithAccess(
            ctx, domain, calId, cal, noticed,
            *stored ? NotificationType::Changed : NotificationType::Created))
      return Fail(trace::Trace(err));
    // Built before the call below, which moves cal away.
    const std::string subject = fmt::format("Приглашение: \"{}\"", GetEventTitle(cal));
    if (auto err = SendCalObjectMessage(ctx, domain, subject, user, std::move(cal), true, nullptr))
      return Fail(trace::Trace(err));
    return FormFullPath(user, calId, uid);
  };
  return Logged(ctx, run(), true);
}

namespace {

// Gives the iCalendar UTC form, such as 20240301T093000Z. The floor to seconds is needed because
// %S prints fractions for finer clocks.
std::string UTCStamp(Time t) {
  return date::format("%Y%m%dT%H%M%SZ", std::chrono::floor<std::chrono::seconds>(t));
}

// Puts dashes into 32 hex digits as 8-4-4-4-12: 0123456789abcdef0123456789abcdef becomes
// 01234567-89ab-cdef-0123-456789abcdef.
std::string NewUUID() {
  const std::string hex = common::helpers::NewHexUUID();
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

}  // namespace

// Answers a free-busy request with the busy periods of one person. Only the first VFREEBUSY and
// its first ATTENDEE are used, and a request lacking a needed property fails before the storage is
// asked.
orvo::Result<proto::OutboxReply> Backend::PostOutboxObject(const Context& ctx,
                                                           const ical::Component& in) {
  auto run = [&]() -> orvo::Result<proto::OutboxReply> {
    const ical::Component* req = nullptr;
    for (const auto& c : in.Children)
      if (c.Name == "VFREEBUSY") {
        req = &c;
        break;
      }
    if (!req) return Fail(trace::Trace(orvo::NewError("unsupported")));
    const ical::Prop* organizer = req->First("ORGANIZER");
    if (!organizer) return Fail(trace::Trace(orvo::NewError("no ORGANIZER prop")));
    const ical::Prop* attendeeProp = req->First("ATTENDEE");
    if (!attendeeProp) return Fail(trace::Trace(orvo::NewError("no ATTENDEE prop")));
    const ical::Prop* dtstart = req->First("DTSTART");
    if (!dtstart) return Fail(trace::Trace(orvo::NewError("no DTSTART prop")));
    const ical::Prop* dtend = req->First("DTEND");
    if (!dtend) return Fail(trace::Trace(orvo::NewError("no DTEND prop")));
    // As written: stored addresses are lower case, so another spelling
    // finds nothing.
    const std::string& v = attendeeProp->Value;
    // The scheme is 7 characters long; a value of just mailto: is kept as it is, because nothing
    // would remain.
    const std::string attendee = v.size() > 7 && v.starts_with("mailto:") ? v.substr(7) : v;

    // Repeats the request's organizer, attendee and times unchanged, while the stamp and the UID
    // are new.
    ical::Component fb{"VFREEBUSY", {}, {}};
    fb.Add(*organizer);
    fb.Add(*attendeeProp);
    fb.Add(*dtstart);
    fb.Add(*dtend);
    fb.Add({"DTSTAMP", {}, UTCStamp(std::chrono::system_clock::now())});
    fb.Add({"UID", {}, NewUUID()});

    auto start = ConvertToTime(*dtstart);
    if (!start) return Fail(trace::Trace(start.error()));
    auto end = ConvertToTime(*dtend);
    if (!end) return Fail(trace::Trace(end.error()));
    // The groups are those of the person asked about, not of the user who sends the request.
    auto groups = plugins::userdb::GetUserGroups(ctx, attendee);
    if (!groups) return Fail(trace::Trace(groups.error()));
    auto p = Plugin(Domain(ctx));
    if (!p) return Fail(p.error());
    auto busy = (*p)->GetBusyObjects(ctx, Domain(ctx), attendee, *groups, *start, *end);
    if (!busy) return Fail(trace::Trace(busy.error()));
    // Each period becomes a property of its own, written as start/end in UTC whatever zone the
    // request used.
    for (const auto& o : *busy)
      fb.Add({"FREEBUSY", {{"FBTYPE", {"BUSY"}}}, UTCStamp(o.Start) + "/" + UTCStamp(o.End)});

    // The reply starts as a copy of the request, so its other calendar properties carry over.
    proto::OutboxReply out{attendee, in};
    // An existing METHOD is overwritten, since adding another would leave two in the reply.
    if (auto* method = out.Reply.Get("METHOD"); method && !method->empty())
      method->front().Value = "REPLY";
    else
      out.Reply.Add({"METHOD", {}, "REPLY"});
    // Replaces all children, so time zones and the request's own VFREEBUSY are not sent back.
    out.Reply.Children = {std::move(fb)};
    return out;
  };
  return Logged(ctx, run(), false);
}

// Cut to microseconds because the value is stored, sent as an ETag and later compared for exact
// equality; digits lost on that way would make a valid If-Match fail.
Time Now() {
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// Yields the change time named by a condition header. No time means nothing to compare: the header
// is absent, is the wildcard, which PutCalendarObject tests itself for If-None-Match, or holds no
// readable tag. A tag that reads well but is not one of our times is an error.
orvo::Result<std::optional<Time>> ConditionTime(const webdav::ConditionalMatch& m) {
  if (!m.IsSet() || m.IsWildcard()) return std::optional<Time>();
  auto tag = m.ETag();
  if (!tag) return std::optional<Time>();
  auto t = ParseETag(*tag);
  if (!t) return Fail(trace::Trace(t.error()));
  return std::optional<Time>(*t);
}

}  // namespace orvo::engines::web::dav::caldav
