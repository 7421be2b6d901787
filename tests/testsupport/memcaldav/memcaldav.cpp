#include "tests/testsupport/memcaldav/memcaldav.h"

#include <fmt/format.h>

#include "internal/engines/web/dav/webdav/internal/elements.h"
#include "internal/types/errors.h"

namespace orvo::testsupport::memcaldav {

namespace ical = common::ical;
using engines::web::dav::webdav::internal::NewHTTPError;

namespace {

// A context without a user gives an empty name, which Parse and CurrentUserPrincipal refuse and
// EnsureOwn skips.
std::string User(const Context& ctx) { return ctx.ValueAs<std::string>("user").value_or(""); }

std::string Prefix(const std::string& user) { return "/caldav/" + user + "/"; }

}  // namespace

Context WithUser(const Context& parent, const std::string& user) {
  Context ctx = common::WithValue(parent, "user", user);
  ctx = common::WithValue(ctx, "master_user", std::string());
  return common::WithValue(ctx, "domain", user.substr(user.find('@') + 1));
}

int64_t MemCalDAV::AddCalendar(CalendarFields fields) {
  std::lock_guard lk(mu_);
  int64_t id = nextId_++;
  cals_[id].fields = std::move(fields);
  return id;
}

void MemCalDAV::Share(int64_t id, const std::string& user, const std::string& permission) {
  std::lock_guard lk(mu_);
  // The id must come from AddCalendar or Calendars: for an unknown one, operator[] would create a
  // calendar without an owner.
  cals_[id].access[user] = permission;
}

void MemCalDAV::PutRaw(int64_t id, const std::string& name, ical::Component data, Time modTime) {
  std::lock_guard lk(mu_);
  // Storing under an existing name replaces the object and takes a new version, so its ETag
  // changes even when the data does not.
  cals_[id].objects[name] = Obj{std::move(data), modTime, nextVersion_++};
}

std::optional<ical::Component> MemCalDAV::Object(int64_t id, const std::string& name) const {
  std::lock_guard lk(mu_);
  auto c = cals_.find(id);
  if (c == cals_.end()) return std::nullopt;
  auto o = c->second.objects.find(name);
  if (o == c->second.objects.end()) return std::nullopt;
  return o->second.data;
}

std::optional<caldav::CalendarQuery> MemCalDAV::LastQuery() const {
  std::lock_guard lk(mu_);
  return lastQuery_;
}

std::vector<caldav::CalendarCompRequest> MemCalDAV::GetRequests() const {
  std::lock_guard lk(mu_);
  return getRequests_;
}

// The caller holds mu_, which the same thread cannot lock twice. Only ownership counts here: a
// user who merely has calendars shared with them still gets one of their own.
void MemCalDAV::EnsureOwn(const std::string& user) {
  if (!defaults_ || user.empty()) return;
  for (const auto& [id, c] : cals_)
    if (c.fields.Owner == user) return;
  CalendarFields fields;
  fields.Owner = user;
  fields.Name = "Personal";
  cals_[nextId_++].fields = std::move(fields);
}

// The owner has "all" whatever the access map says. An empty string means no access, which Parse
// answers with 404.
std::string MemCalDAV::Permission(const Cal& c, const std::string& user) const {
  if (c.fields.Owner == user) return "all";
  auto it = c.access.find(user);
  return it == c.access.end() ? std::string() : it->second;
}

// The caller holds mu_. A malformed path, an unknown id and a calendar closed to the user give the
// same 404, so the answer does not reveal which it was. Only the calendar is looked up; whether
// the object exists is left to the caller.
orvo::Result<MemCalDAV::Target> MemCalDAV::Parse(const std::string& user,
                                                 const std::string& path) const {
  std::string base = Prefix(user) + "calendars/";
  auto notFound = [&] { return Fail(NewHTTPError(404, Wrapf("no calendar object at {}", path))); };
  if (user.empty() || !path.starts_with(base)) return notFound();
  std::string rest = path.substr(base.size());
  // "3/a.ics" splits at 1 into id 3 and object "a.ics"; "3/" gives an empty object, the calendar
  // itself. A bare "3" has no slash and is refused.
  size_t slash = rest.find('/');
  if (slash == std::string::npos || slash == 0) return notFound();
  Target t;
  // stoll throws when the text holds no number or one out of range; both end as 404.
  try {
    size_t used = 0;
    t.id = std::stoll(rest.substr(0, slash), &used);
    // stoll stops at the first character that is no digit: "3x/" reads 3 with used 1 while slash
    // is 2, so it is refused.
    if (used != slash) return notFound();
  } catch (...) {
    return notFound();
  }
  t.object = rest.substr(slash + 1);
  if (t.object.find('/') != std::string::npos) return notFound();
  auto c = cals_.find(t.id);
  if (c == cals_.end() || Permission(c->second, user).empty()) return notFound();
  return t;
}

caldav::CalendarObject MemCalDAV::ObjectOf(const std::string& user, int64_t id,
                                           const std::string& name, const Obj& o,
                                           bool withData) const {
  caldav::CalendarObject co;
  co.Path = fmt::format("{}calendars/{}/{}", Prefix(user), id, name);
  co.ModTime = o.modTime;
  // PutCalendarObject compares If-Match with this same decimal text of the version.
  co.ETag = std::to_string(o.version);
  // The component is copied while the lock is held, so the result stays usable after a later PUT
  // replaces the object.
  if (withData) co.Data = std::make_shared<ical::Component>(o.data);
  return co;
}

std::string MemCalDAV::CalendarHomeSetPath(const Context& ctx) {
  return Prefix(User(ctx)) + "calendars/";
}

orvo::Result<std::vector<caldav::Calendar>> MemCalDAV::Calendars(const Context& ctx) {
  std::string user = User(ctx);
  std::lock_guard lk(mu_);
  EnsureOwn(user);
  std::vector<caldav::Calendar> out;
  for (const auto& [id, c] : cals_) {
    std::string perm = Permission(c, user);
    // Leaves out the calendars that Parse would answer with 404 for this user.
    if (perm.empty()) continue;
    caldav::Calendar cal;
    cal.Path = fmt::format("{}calendars/{}/", Prefix(user), id);
    cal.Name = c.fields.Name;
    cal.Description = c.fields.Description;
    cal.MaxResourceSize = c.fields.MaxResourceSize;
    cal.SupportedComponentSet = c.fields.SupportedComponentSet;
    auto shared = std::make_shared<types::SharedCalendar>();
    shared->Calendar.Id = id;
    shared->Calendar.Name = c.fields.Name;
    shared->Calendar.Color = c.fields.Color;
    shared->Calendar.UpdatedAt = c.fields.UpdatedAt;
    shared->Owner = c.fields.Owner;
    shared->Permissions = perm;
    cal.Internal = std::move(shared);
    out.push_back(std::move(cal));
  }
  return out;
}

orvo::Result<std::string> MemCalDAV::CurrentUserPrincipal(const Context& ctx) {
  std::string user = User(ctx);
  if (user.empty()) return Fail(NewError("no authenticated user"));
  return Prefix(user);
}

orvo::Error MemCalDAV::DeleteCalendarObject(const Context& ctx, const std::string& path) {
  std::lock_guard lk(mu_);
  std::string user = User(ctx);
  EnsureOwn(user);
  auto t = Parse(user, path);
  if (!t) return t.error();
  Cal& c = cals_[t->id];
  // Parse lets readers through as well, so each writing call needs this check of its own.
  if (Permission(c, user) != "all") return NewHTTPError(403, NewError("read-only calendar"));
  if (c.objects.erase(t->object) == 0)
    return NewHTTPError(404, Wrapf("no calendar object at {}", path));
  return nullptr;
}

orvo::Result<caldav::CalendarObject> MemCalDAV::GetCalendarObject(
    const Context& ctx, const std::string& path, const caldav::CalendarCompRequest& req) {
  std::lock_guard lk(mu_);
  // Recorded before the path is parsed, so requests that end in 404 are in the list too.
  getRequests_.push_back(req);
  std::string user = User(ctx);
  EnsureOwn(user);
  auto t = Parse(user, path);
  if (!t) return Fail(t.error());
  const Cal& c = cals_.at(t->id);
  auto o = c.objects.find(t->object);
  if (o == c.objects.end()) return Fail(NewHTTPError(404, Wrapf("no calendar object at {}", path)));
  // The whole object is returned whatever parts req asks for.
  return ObjectOf(user, t->id, o->first, o->second, true);
}

orvo::Result<std::vector<caldav::CalendarObject>> MemCalDAV::ListCalendarObjects(
    const Context& ctx, const caldav::CalendarCompRequest&, const caldav::Calendar& cal) {
  std::lock_guard lk(mu_);
  std::string user = User(ctx);
  EnsureOwn(user);
  auto t = Parse(user, cal.Path);
  if (!t) return Fail(t.error());
  std::vector<caldav::CalendarObject> out;
  for (const auto& [name, o] : cals_.at(t->id).objects)
    out.push_back(ObjectOf(user, t->id, name, o, false));
  return out;
}

orvo::Result<std::vector<caldav::CalendarObject>> MemCalDAV::QueryCalendarObjects(
    const Context& ctx, const std::string& path, const caldav::CalendarQuery& query) {
  std::lock_guard lk(mu_);
  // The query is recorded but not evaluated: every object of the calendar is returned, in name
  // order and without data.
  lastQuery_ = query;
  std::string user = User(ctx);
  EnsureOwn(user);
  auto t = Parse(user, path);
  if (!t) return Fail(t.error());
  std::vector<caldav::CalendarObject> out;
  for (const auto& [name, o] : cals_.at(t->id).objects)
    out.push_back(ObjectOf(user, t->id, name, o, false));
  return out;
}

orvo::Result<std::string> MemCalDAV::PutCalendarObject(
    const Context& ctx, const std::string& path, const ical::Component& cal,
    const caldav::PutCalendarObjectOptions& opts) {
  std::lock_guard lk(mu_);
  std::string user = User(ctx);
  EnsureOwn(user);
  auto t = Parse(user, path);
  if (!t) return Fail(t.error());
  // Parse accepts the calendar's own path with an empty object name, which cannot be the target of
  // a PUT.
  if (t->object.empty() || !t->object.ends_with(".ics"))
    return Fail(NewHTTPError(400, Wrapf("not an object path: {}", path)));
  Cal& c = cals_[t->id];
  if (Permission(c, user) != "all") return Fail(NewHTTPError(403, NewError("read-only calendar")));
  auto existing = c.objects.find(t->object);
  // If-None-Match with a wildcard means create only, so an existing object fails the call.
  if (opts.IfNoneMatch.IsWildcard() && existing != c.objects.end()) return Fail(types::EtagError);
  // If-Match needs an existing object. A wildcard takes any version; otherwise the tag must equal
  // the stored one, "7" for version 7. The lock is held from this check to the store below, so no
  // other write comes between.
  if (opts.IfMatch.IsSet()) {
    if (existing == c.objects.end()) return Fail(types::EtagError);
    if (!opts.IfMatch.IsWildcard()) {
      auto tag = opts.IfMatch.ETag();
      if (!tag || *tag != std::to_string(existing->second.version)) return Fail(types::EtagError);
    }
  }
  c.objects[t->object] =
      Obj{cal, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()),
          nextVersion_++};
  return path;
}

orvo::Result<caldav::OutboxReply> MemCalDAV::PostOutboxObject(const Context&,
                                                              const ical::Component& cal) {
  const ical::Component* request = nullptr;
  // Without a break, the last VFREEBUSY wins when there are several.
  for (const auto& child : cal.Children)
    if (child.Name == "VFREEBUSY") request = &child;
  if (!request) return Fail(NewError("no VFREEBUSY in the request"));
  const ical::Prop* attendee = request->First("ATTENDEE");
  if (!attendee || !attendee->Value.starts_with("mailto:"))
    return Fail(NewError("no attendee in the request"));
  caldav::OutboxReply out;
  out.Recipient = attendee->Value.substr(7);
  ical::Component reply{"VCALENDAR", {}, {}};
  reply.Add({"VERSION", {}, "2.0"});
  reply.Add({"PRODID", {}, "-//Orvo tests//memcaldav//EN"});
  reply.Add({"METHOD", {}, "REPLY"});
  ical::Component fb{"VFREEBUSY", {}, {}};
  // Copies every occurrence of these properties from the request, skipping absent ones. No
  // FREEBUSY property is added, so the reply lists no busy time.
  for (const char* name : {"UID", "DTSTAMP", "DTSTART", "DTEND", "ORGANIZER", "ATTENDEE"})
    if (const auto* ps = request->Get(name))
      for (const auto& p : *ps) fb.Add(p);
  reply.Children.push_back(std::move(fb));
  out.Reply = std::move(reply);
  return out;
}

std::string MemCalDAV::UserAddressSetPath(const Context& ctx) { return "mailto:" + User(ctx); }

std::pair<std::string, std::string> MemCalDAV::UserOutboxInboxPath(const Context& ctx) {
  return {Prefix(User(ctx)) + "outbox/", Prefix(User(ctx)) + "inbox/"};
}

}  // namespace orvo::testsupport::memcaldav
