// The calendar resource tree behind the WebDAV core: what kind of resource
// a path names, and what OPTIONS, GET, PROPFIND, PUT and DELETE make of it.
#include <fmt/format.h>

#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/engines/web/dav/webdav/caldav/caldav.h"
#include "internal/engines/web/dav/webdav/caldav/elements.h"
#include "internal/engines/web/dav/webdav/tree.h"

namespace orvo::engines::web::dav::webdav::caldav {

namespace http = boost::beast::http;
namespace ical = common::ical;
namespace util = common::util;
using internal::NewHTTPError;

namespace {

// Connects a calendar backend to the generic WebDAV tree. CollectionTree supplies the frame and
// Tree the calendar side: paths, listings and property answers, with the caldav::Backend in b_ as
// the one piece of state. A property answer starts as a table from property name to a function
// that yields the value, and NewPropFindResponse turns that table and the resource path into the
// response. GET and PUT convert between stored components and iCalendar text, and backend errors
// travel back unchanged. Backend paths are plain strings and become Href values through this
// helper.
Href PathHref(std::string path) { return Href::FromPath(std::move(path)); }

// The principal of whoever owns a calendar shared with the caller: the
// caller's principal with its segment that names a user replaced.
std::string OwnerPrincipal(const std::string& principal, const std::string& owner) {
  // Copies the path segment by segment. With principal "/p/u@h/" and owner "v@h" the segments are
  // "", "p", "u@h" and "", which gives "/p/v@h/", so leading and trailing slashes survive.
  std::string out;
  size_t start = 0;
  bool replaced = false;
  for (;;) {
    size_t slash = principal.find('/', start);
    std::string seg =
        principal.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // The first segment containing '@' counts as the user name and later ones are kept. A
    // principal without such a segment comes back unchanged.
    if (!replaced && seg.find('@') != std::string::npos) {
      seg = owner;
      replaced = true;
    }
    out += seg;
    if (slash == std::string::npos) break;
    out += '/';
    // After a trailing slash, start equals the length of the string; find and substr both accept
    // that and yield one last empty segment.
    start = slash + 1;
  }
  return out;
}

// Tree passes itself to its base as a template argument, so the base can call the methods not
// marked override by name. The compiler does not check those against a virtual declaration, so
// keep their names and signatures in step with CollectionTree.
class Tree : public CollectionTree<Tree, Calendar, CalendarObject> {
 public:
  Tree(std::shared_ptr<caldav::Backend> b, std::string prefix)
      : CollectionTree(std::move(prefix)), b_(std::move(b)) {}

  std::vector<std::string> Caps() const {
    // Clients look for these tokens in the DAV header of an OPTIONS answer before they use
    // calendar or scheduling features. The scheduling ones go with the inbox and outbox that
    // PrincipalAnswer publishes.
    return {"calendar-access", "calendar-schedule", "calendar-auto-schedule"};
  }
  orvo::Result<std::string> PrincipalPath(const Context& ctx) {
    return b_->CurrentUserPrincipal(ctx);
  }
  orvo::Result<std::string> HomeSetPath(const Context& ctx) { return b_->CalendarHomeSetPath(ctx); }
  orvo::Result<std::vector<Calendar>> Collections(const Context& ctx) { return b_->Calendars(ctx); }
  orvo::Result<std::vector<CalendarObject>> Objects(const Context& ctx, const Calendar& cal) {
    // The default request does not set AllProps as a GET does. PropFindCalendarObject copes with
    // objects that arrive without Data.
    return b_->ListCalendarObjects(ctx, CalendarCompRequest{}, cal);
  }
  orvo::Result<CalendarObject> ObjectAt(const Context& ctx, const std::string& path) {
    return b_->GetCalendarObject(ctx, path, CalendarCompRequest{});
  }
  orvo::Result<internal::Response> RootAnswer(const Context& ctx, const webdav::PropFind& pf) {
    return RootOf(ctx, pf, {internal::CollectionName, internal::PrincipalName});
  }
  orvo::Result<internal::Response> ObjectAnswer(const Context& ctx, const webdav::PropFind& pf,
                                                const CalendarObject& co) {
    return PropFindCalendarObject(ctx, *b_, pf, co);
  }

  orvo::Error HeadGet(engines::Response& w, const Request& r) override {
    bool head = r.Message().method() == http::verb::head;
    CalendarCompRequest req;
    // HEAD needs only the header fields, so the full object is requested for GET alone.
    req.AllProps = !head;
    auto co = b_->GetCalendarObject(r.Context(), r.Path(), req);
    if (!co) return co.error();
    // The text is made whole before anything is answered, so that an object
    // that cannot be written answers 500 and never a cut 200.
    std::string body;
    if (!head) {
      // Only GET reaches this check; HEAD can still answer for an object whose Data is null.
      if (!co->Data) return NewError("caldav: the calendar object has no data");
      auto text = ical::Write(*co->Data);
      if (!text) return text.error();
      body = std::move(*text);
    }
    SetObjectHeaders(w, {"text/calendar", co->ContentLength, co->ModTime, co->ETag});
    w.result(200);
    w.body() = std::move(body);
    return nullptr;
  }

  orvo::Result<internal::Response> PropPatch(const Request&, const PropertyUpdate&) override {
    return Fail(NotSupported());
  }

  orvo::Result<std::optional<Href>> Put(const Request& r) override {
    PutCalendarObjectOptions opts;
    // Both conditions are passed on as received; comparing them with the stored object is left to
    // the backend.
    opts.IfNoneMatch.Value = std::string(r.Header("If-None-Match"));
    opts.IfMatch.Value = std::string(r.Header("If-Match"));
    // Checked before parsing, so that a wrong media type gets its own error instead of a parse
    // failure.
    if (auto err =
            CheckBodyType(r.Header("Content-Type"), "text/calendar", "caldav", "unsupported"))
      return Fail(err);
    auto cal = ical::Read(r.Body());
    if (!cal)
      return Fail(
          NewHTTPError(400, Wrapf("caldav: failed to parse iCalendar: {}", W(cal.error()))));
    auto stored = b_->PutCalendarObject(r.Context(), r.Path(), *cal, opts);
    if (!stored) return Fail(stored.error());
    // The href is built from the path the backend reports, not from the request path, so the
    // caller learns where the object was stored.
    return std::optional<Href>(PathHref(*stored));
  }

  orvo::Error Delete(const Request& r) override {
    return b_->DeleteCalendarObject(r.Context(), r.Path());
  }

  orvo::Error Mkcol(const Request&) override { return NotSupported(); }
  orvo::Result<bool> Copy(const Request&, const Href&, bool, bool) override {
    return Fail(NotSupported());
  }
  orvo::Result<bool> Move(const Request&, const Href&, bool) override {
    return Fail(NotSupported());
  }

 private:
  // Lets the base reach PrincipalAnswer and CollectionAnswer, which are private here.
  friend CollectionTree;

  // The shared refusal for PROPPATCH, MKCOL, COPY and MOVE; it answers 400 without touching the
  // backend.
  static orvo::Error NotSupported() { return NewHTTPError(400, NewError("caldav: not supported")); }

  orvo::Result<internal::Response> PrincipalAnswer(const Context& ctx, const webdav::PropFind& pf) {
    auto principal = b_->CurrentUserPrincipal(ctx);
    if (!principal) return Fail(principal.error());
    std::string home = b_->CalendarHomeSetPath(ctx);
    std::string address = b_->UserAddressSetPath(ctx);
    // The outbox comes first in the pair. Both end up as hrefs, so swapping the names would still
    // compile but publish each path under the wrong property.
    auto [outbox, inbox] = b_->UserOutboxInboxPath(ctx);
    PropFindTable t;
    t[internal::CurrentUserPrincipalName] = PrincipalValue(*principal);
    t[CalendarHomeSetName] = PropValue(CalendarHomeSet{PathHref(home)});
    t[internal::ResourceTypeName] =
        PropValue(internal::NewResourceType({internal::CollectionName, internal::PrincipalName}));
    // The user is known by two addresses: the principal path, encoded through Href, and the
    // backend's address, written as it stands.
    t[CalendarUserAddressSetName] = PropValue(CalendarUserAddressSet{
        {internal::RawHref{PathHref(*principal).String()}, internal::RawHref{address}}});
    t[ScheduleInboxURLName] = PropValue(ScheduleInboxURL{PathHref(inbox)});
    t[ScheduleOutboxURLName] = PropValue(ScheduleOutboxURL{PathHref(outbox)});
    return NewPropFindResponse(*principal, pf, t);
  }

  orvo::Result<internal::Response> CollectionAnswer(const Context& ctx, const webdav::PropFind& pf,
                                                    const Calendar& cal) {
    auto principal = b_->CurrentUserPrincipal(ctx);
    if (!principal) return Fail(principal.error());
    // A calendar without an Internal record uses a default one, so the lines below can read shared
    // without null checks.
    types::SharedCalendar shared = cal.Internal ? *cal.Internal : types::SharedCalendar{};
    // Computed once because it decides both the privileges and the owner further down, which have
    // to agree.
    bool all = shared.Permissions == types::CalsPermissionAll;

    PropFindTable t;
    t[internal::CurrentUserPrincipalName] = PrincipalValue(*principal);
    t[internal::ResourceTypeName] =
        PropValue(internal::NewResourceType({internal::CollectionName, CalendarName}));
    t[internal::DisplayNameName] = PropValue(internal::DisplayName{cal.Name});
    t[CalendarColorName] = PropValue(CalendarColor{shared.Calendar.Color});
    t[CalendarDescriptionName] = PropValue(CalendarDescription{cal.Description});
    // The content type and version are attributes, which the text and href property templates do
    // not express, so the element is built by hand.
    t[SupportedCalendarDataName] = RawProp(internal::NewRawXMLElement(
        SupportedCalendarDataName, {},
        {internal::NewRawXMLElement(
            CalendarDataName, {{{"", "content-type"}, "text/calendar"}, {{"", "version"}, "2.0"}},
            {})}));
    std::vector<RawXMLValue> comps;
    std::vector<std::string> names = cal.SupportedComponentSet;
    // An empty set falls back to events, so the property lists at least one component. Two names
    // would give two comp elements, each with its own name attribute.
    if (names.empty()) names = {std::string(ical::CompEvent)};
    for (const auto& n : names)
      comps.push_back(internal::NewRawXMLElement(CompName, {{{"", "name"}, n}}, {}));
    t[SupportedCalendarComponentSetName] = RawProp(
        internal::NewRawXMLElement(SupportedCalendarComponentSetName, {}, std::move(comps)));
    t[internal::CurrentUserPrivilegeSetName] = PropValue(internal::CurrentUserPrivilegeSet{
        internal::NewPrivilegeType(Privileges({internal::PrivilegeRead, ReadFreeBusyName,
                                               internal::PrivilegeReadCurrentUserPrivilegeSet},
                                              all))});
    // Clients compare the ctag with the one they saw last to decide whether to sync, so a change
    // to the calendar has to move UpdatedAt. Fractions are dropped: 1500.9 seconds after the epoch
    // gives "1500".
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    shared.Calendar.UpdatedAt.time_since_epoch())
                    .count();
    t[CalendarGetCtagName] = PropValue(CalendarGetCtag{std::to_string(secs)});
    // With full permission the caller's own principal is named as owner; otherwise it is derived
    // from the owner's name.
    t[internal::OwnerName] = PropValue(
        internal::Owner{PathHref(all ? *principal : OwnerPrincipal(*principal, shared.Owner))});
    // Zero or less means no limit is known, and the property is left out rather than announcing a
    // limit of 0.
    if (cal.MaxResourceSize > 0)
      t[MaxResourceSizeName] = PropValue(MaxResourceSize{cal.MaxResourceSize});
    return NewPropFindResponse(cal.Path, pf, t);
  }

  std::shared_ptr<caldav::Backend> b_;
};

}  // namespace

// Sits outside the unnamed namespace and takes the backend as a parameter, so it can be used
// without a Tree.
orvo::Result<internal::Response> PropFindCalendarObject(const Context& ctx,
                                                        caldav::Backend& backend,
                                                        const webdav::PropFind& pf,
                                                        const CalendarObject& co) {
  PropFindTable t;
  // The lambda holds references to ctx and backend, so the table must not outlive this call. The
  // principal is looked up only when the lambda runs.
  AddObjectProps(t, [&ctx, &backend] { return backend.CurrentUserPrincipal(ctx); },
                 {"text/calendar", co.ContentLength, co.ModTime, co.ETag});
  // Without Data the table has no calendar-data entry. With it, the text is written when the entry
  // is called, and a write error becomes the result of that entry. The requested element is
  // ignored, so the text covers everything in Data.
  if (co.Data)
    t[CalendarDataName] = [data = co.Data](const RawXMLValue&) -> orvo::Result<RawXMLValue> {
      auto text = ical::Write(*data);
      if (!text) return Fail(text.error());
      return internal::EncodeRawXMLElement(CalendarDataResp{std::move(*text)});
    };
  return NewPropFindResponse(co.Path, pf, t);
}

// Tree is local to this file, so callers obtain it here and see only the webdav::Backend
// interface.
std::shared_ptr<webdav::Backend> NewTreeBackend(std::shared_ptr<caldav::Backend> backend,
                                                std::string prefix) {
  return std::make_shared<Tree>(std::move(backend), std::move(prefix));
}

}  // namespace orvo::engines::web::dav::webdav::caldav
