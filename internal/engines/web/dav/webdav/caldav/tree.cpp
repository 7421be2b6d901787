// The calendar resource tree behind the WebDAV core: what kind of resource
// a path names, and what OPTIONS, GET, PROPFIND, PUT and DELETE make of it.
#include <fmt/format.h>

#include "internal/common/rawmessage/mediatype.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/engines/router/static.h"
#include "internal/engines/web/dav/webdav/caldav/caldav.h"
#include "internal/engines/web/dav/webdav/caldav/elements.h"

namespace orvo::engines::web::dav::webdav::caldav {

namespace http = boost::beast::http;
namespace ical = common::ical;
namespace util = common::util;
using internal::NewHTTPError;

namespace {

enum class ResourceKind {
  Root = 0,
  UserPrincipal,
  CalendarHomeSet,
  Calendar,
  CalendarObject,
  None
};

// PropFindFunc of a value known in advance.
template <class T>
PropFindFunc Value(T v) {
  return [v = std::move(v)](const RawXMLValue&) -> orvo::Result<RawXMLValue> {
    return internal::EncodeRawXMLElement(v);
  };
}

PropFindFunc Raw(RawXMLValue v) {
  return [v = std::move(v)](const RawXMLValue&) -> orvo::Result<RawXMLValue> { return v; };
}

Href PathHref(std::string path) { return Href::FromPath(std::move(path)); }

// The principal of whoever owns a calendar shared with the caller: the
// caller's principal with its segment that names a user replaced.
std::string OwnerPrincipal(const std::string& principal, const std::string& owner) {
  std::string out;
  size_t start = 0;
  bool replaced = false;
  for (;;) {
    size_t slash = principal.find('/', start);
    std::string seg =
        principal.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!replaced && seg.find('@') != std::string::npos) {
      seg = owner;
      replaced = true;
    }
    out += seg;
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

class Tree : public webdav::Backend {
 public:
  Tree(std::shared_ptr<caldav::Backend> b, std::string prefix)
      : b_(std::move(b)), prefix_(std::move(prefix)) {}

  ResourceKind KindAt(const std::string& p) const {
    std::string path = router::CleanPath(p);
    if (path != "/" && path.ends_with('/')) path.pop_back();
    if (path.starts_with(prefix_)) path = path.substr(prefix_.size());
    if (path.empty() || path[0] != '/') path = "/" + path;
    if (path == "/") return ResourceKind::Root;
    size_t n = 0;
    for (char c : path)
      if (c == '/') n++;
    if (n > 4) return ResourceKind::None;
    return ResourceKind(n);
  }

  orvo::Result<OptionsResult> Options(const Request& r) override {
    OptionsResult out;
    out.Caps = {"calendar-access", "calendar-schedule", "calendar-auto-schedule"};
    if (KindAt(r.Path()) == ResourceKind::CalendarObject) {
      auto co = b_->GetCalendarObject(r.Context(), r.Path(), CalendarCompRequest{});
      if (!co) {
        const auto* he = co.error().Kind<internal::HTTPError>();
        if (!he || he->Code != 404) return Fail(co.error());
        out.Allow = {"OPTIONS", "PUT"};
        return out;
      }
      out.Allow = {"OPTIONS", "HEAD", "GET", "PUT", "DELETE", "PROPFIND"};
      return out;
    }
    out.Allow = {"OPTIONS", "PROPFIND", "REPORT", "DELETE", "MKCOL"};
    return out;
  }

  orvo::Error HeadGet(engines::Response& w, const Request& r) override {
    bool head = r.Message().method() == http::verb::head;
    CalendarCompRequest req;
    req.AllProps = !head;
    auto co = b_->GetCalendarObject(r.Context(), r.Path(), req);
    if (!co) return co.error();
    // The text is made whole before anything is answered, so that an object
    // that cannot be written answers 500 and never a cut 200.
    std::string body;
    if (!head) {
      if (!co->Data) return NewError("caldav: the calendar object has no data");
      auto text = ical::Write(*co->Data);
      if (!text) return text.error();
      body = std::move(*text);
    }
    w.set(http::field::content_type, "text/calendar");
    if (co->ContentLength > 0)
      w.set(http::field::content_length, std::to_string(co->ContentLength));
    if (!co->ETag.empty()) w.set(http::field::etag, internal::ETag{co->ETag}.MarshalText());
    if (co->ModTime != Time{})
      w.set(http::field::last_modified, internal::Time{co->ModTime}.MarshalText());
    w.result(200);
    w.body() = std::move(body);
    return nullptr;
  }

  orvo::Result<MultiStatus> PropFind(const Request& r, const webdav::PropFind& pf,
                                     Depth depth) override {
    const Context& ctx = r.Context();
    const std::string& path = r.Path();
    std::vector<internal::Response> out;
    auto add = [&](orvo::Result<internal::Response> resp) -> orvo::Error {
      if (!resp) return resp.error();
      out.push_back(std::move(*resp));
      return nullptr;
    };
    switch (KindAt(path)) {
      case ResourceKind::Root:
        if (auto err = add(PropFindRoot(ctx, pf))) return Fail(err);
        break;
      case ResourceKind::UserPrincipal: {
        auto principal = b_->CurrentUserPrincipal(ctx);
        if (!principal) return Fail(principal.error());
        if (path != *principal) break;
        if (auto err = add(PropFindUserPrincipal(ctx, pf))) return Fail(err);
        if (depth != Depth::Zero) {
          if (auto err = add(PropFindHomeSet(ctx, pf))) return Fail(err);
          if (depth == Depth::Infinity)
            if (auto err = PropFindAllCalendars(ctx, pf, true, out)) return Fail(err);
        }
        break;
      }
      case ResourceKind::CalendarHomeSet: {
        if (path != b_->CalendarHomeSetPath(ctx)) break;
        if (auto err = add(PropFindHomeSet(ctx, pf))) return Fail(err);
        if (depth != Depth::Zero)
          if (auto err = PropFindAllCalendars(ctx, pf, depth == Depth::Infinity, out))
            return Fail(err);
        break;
      }
      case ResourceKind::Calendar: {
        auto cals = b_->Calendars(ctx);
        if (!cals) return Fail(cals.error());
        for (const auto& cal : *cals) {
          if (cal.Path != path) continue;
          if (auto err = add(PropFindCalendar(ctx, pf, cal))) return Fail(err);
          if (depth != Depth::Zero)
            if (auto err = PropFindAllCalendarObjects(ctx, pf, cal, out)) return Fail(err);
        }
        break;
      }
      case ResourceKind::CalendarObject: {
        auto co = b_->GetCalendarObject(ctx, path, CalendarCompRequest{});
        if (!co) return Fail(co.error());
        if (auto err = add(PropFindCalendarObject(ctx, *b_, pf, *co))) return Fail(err);
        break;
      }
      case ResourceKind::None:
        break;
    }
    return internal::NewMultiStatus(std::move(out));
  }

  orvo::Result<internal::Response> PropPatch(const Request&, const PropertyUpdate&) override {
    return Fail(NotSupported());
  }

  orvo::Result<std::optional<Href>> Put(const Request& r) override {
    PutCalendarObjectOptions opts;
    opts.IfNoneMatch.Value = std::string(r.Header("If-None-Match"));
    opts.IfMatch.Value = std::string(r.Header("If-Match"));
    auto mt = common::rawmessage::ParseMediaType(r.Header("Content-Type"));
    if (mt.err)
      return Fail(NewHTTPError(400, Wrapf("caldav: malformed Content-Type: {}", W(mt.err))));
    if (mt.type != "text/calendar")
      return Fail(
          NewHTTPError(400, Wrapf("caldav: unsupported Content-Type {}", util::GoQuote(mt.type))));
    auto cal = ical::Read(r.Body());
    if (!cal)
      return Fail(
          NewHTTPError(400, Wrapf("caldav: failed to parse iCalendar: {}", W(cal.error()))));
    auto stored = b_->PutCalendarObject(r.Context(), r.Path(), *cal, opts);
    if (!stored) return Fail(stored.error());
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
  static orvo::Error NotSupported() { return NewHTTPError(400, NewError("caldav: not supported")); }

  orvo::Result<internal::Response> PropFindRoot(const Context& ctx, const webdav::PropFind& pf) {
    auto principal = b_->CurrentUserPrincipal(ctx);
    if (!principal) return Fail(principal.error());
    PropFindTable t;
    t[internal::CurrentUserPrincipalName] =
        Value(internal::CurrentUserPrincipal{PathHref(*principal), std::nullopt});
    t[internal::ResourceTypeName] =
        Value(internal::NewResourceType({internal::CollectionName, internal::PrincipalName}));
    return NewPropFindResponse(*principal, pf, t);
  }

  orvo::Result<internal::Response> PropFindUserPrincipal(const Context& ctx,
                                                         const webdav::PropFind& pf) {
    auto principal = b_->CurrentUserPrincipal(ctx);
    if (!principal) return Fail(principal.error());
    std::string home = b_->CalendarHomeSetPath(ctx);
    std::string address = b_->UserAddressSetPath(ctx);
    auto [outbox, inbox] = b_->UserOutboxInboxPath(ctx);
    PropFindTable t;
    t[internal::CurrentUserPrincipalName] =
        Value(internal::CurrentUserPrincipal{PathHref(*principal), std::nullopt});
    t[CalendarHomeSetName] = Value(CalendarHomeSet{PathHref(home)});
    t[internal::ResourceTypeName] =
        Value(internal::NewResourceType({internal::CollectionName, internal::PrincipalName}));
    t[CalendarUserAddressSetName] = Value(CalendarUserAddressSet{
        {internal::RawHref{PathHref(*principal).String()}, internal::RawHref{address}}});
    t[ScheduleInboxURLName] = Value(ScheduleInboxURL{PathHref(inbox)});
    t[ScheduleOutboxURLName] = Value(ScheduleOutboxURL{PathHref(outbox)});
    return NewPropFindResponse(*principal, pf, t);
  }

  orvo::Result<internal::Response> PropFindHomeSet(const Context& ctx, const webdav::PropFind& pf) {
    auto principal = b_->CurrentUserPrincipal(ctx);
    if (!principal) return Fail(principal.error());
    std::string home = b_->CalendarHomeSetPath(ctx);
    PropFindTable t;
    t[internal::CurrentUserPrincipalName] =
        Value(internal::CurrentUserPrincipal{PathHref(*principal), std::nullopt});
    t[internal::ResourceTypeName] = Value(internal::NewResourceType({internal::CollectionName}));
    return NewPropFindResponse(home, pf, t);
  }

  orvo::Result<internal::Response> PropFindCalendar(const Context& ctx, const webdav::PropFind& pf,
                                                    const Calendar& cal) {
    auto principal = b_->CurrentUserPrincipal(ctx);
    if (!principal) return Fail(principal.error());
    types::SharedCalendar shared = cal.Internal ? *cal.Internal : types::SharedCalendar{};
    bool all = shared.Permissions == types::CalsPermissionAll;

    PropFindTable t;
    t[internal::CurrentUserPrincipalName] =
        Value(internal::CurrentUserPrincipal{PathHref(*principal), std::nullopt});
    t[internal::ResourceTypeName] =
        Value(internal::NewResourceType({internal::CollectionName, CalendarName}));
    t[internal::DisplayNameName] = Value(internal::DisplayName{cal.Name});
    t[CalendarColorName] = Value(CalendarColor{shared.Calendar.Color});
    t[CalendarDescriptionName] = Value(CalendarDescription{cal.Description});
    t[SupportedCalendarDataName] = Raw(internal::NewRawXMLElement(
        SupportedCalendarDataName, {},
        {internal::NewRawXMLElement(
            CalendarDataName, {{{"", "content-type"}, "text/calendar"}, {{"", "version"}, "2.0"}},
            {})}));
    std::vector<RawXMLValue> comps;
    std::vector<std::string> names = cal.SupportedComponentSet;
    if (names.empty()) names = {std::string(ical::CompEvent)};
    for (const auto& n : names)
      comps.push_back(internal::NewRawXMLElement(CompName, {{{"", "name"}, n}}, {}));
    t[SupportedCalendarComponentSetName] =
        Raw(internal::NewRawXMLElement(SupportedCalendarComponentSetName, {}, std::move(comps)));
    std::vector<Name> privileges = {internal::PrivilegeRead, ReadFreeBusyName,
                                    internal::PrivilegeReadCurrentUserPrivilegeSet};
    if (all)
      privileges.insert(
          privileges.end(),
          {internal::PrivilegeWrite, internal::PrivilegeWriteContent,
           internal::PrivilegeWriteProperties, internal::PrivilegeBind, internal::PrivilegeUnbind});
    t[internal::CurrentUserPrivilegeSetName] =
        Value(internal::CurrentUserPrivilegeSet{internal::NewPrivilegeType(privileges)});
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    shared.Calendar.UpdatedAt.time_since_epoch())
                    .count();
    t[CalendarGetCtagName] = Value(CalendarGetCtag{std::to_string(secs)});
    t[internal::OwnerName] = Value(
        internal::Owner{PathHref(all ? *principal : OwnerPrincipal(*principal, shared.Owner))});
    if (cal.MaxResourceSize > 0)
      t[MaxResourceSizeName] = Value(MaxResourceSize{cal.MaxResourceSize});
    return NewPropFindResponse(cal.Path, pf, t);
  }

  orvo::Error PropFindAllCalendars(const Context& ctx, const webdav::PropFind& pf, bool recurse,
                                   std::vector<internal::Response>& out) {
    auto cals = b_->Calendars(ctx);
    if (!cals) return cals.error();
    for (const auto& cal : *cals) {
      auto resp = PropFindCalendar(ctx, pf, cal);
      if (!resp) return resp.error();
      out.push_back(std::move(*resp));
      if (recurse)
        if (auto err = PropFindAllCalendarObjects(ctx, pf, cal, out)) return err;
    }
    return nullptr;
  }

  orvo::Error PropFindAllCalendarObjects(const Context& ctx, const webdav::PropFind& pf,
                                         const Calendar& cal,
                                         std::vector<internal::Response>& out) {
    auto objs = b_->ListCalendarObjects(ctx, CalendarCompRequest{}, cal);
    if (!objs) return objs.error();
    for (const auto& co : *objs) {
      auto resp = PropFindCalendarObject(ctx, *b_, pf, co);
      if (!resp) return resp.error();
      out.push_back(std::move(*resp));
    }
    return nullptr;
  }

  std::shared_ptr<caldav::Backend> b_;
  std::string prefix_;
};

}  // namespace

orvo::Result<internal::Response> PropFindCalendarObject(const Context& ctx,
                                                        caldav::Backend& backend,
                                                        const webdav::PropFind& pf,
                                                        const CalendarObject& co) {
  PropFindTable t;
  t[internal::CurrentUserPrincipalName] =
      [&ctx, &backend](const RawXMLValue&) -> orvo::Result<RawXMLValue> {
    auto principal = backend.CurrentUserPrincipal(ctx);
    if (!principal) return Fail(principal.error());
    return internal::EncodeRawXMLElement(
        internal::CurrentUserPrincipal{PathHref(*principal), std::nullopt});
  };
  t[internal::GetContentTypeName] = Value(internal::GetContentType{"text/calendar"});
  if (co.Data)
    t[CalendarDataName] = [data = co.Data](const RawXMLValue&) -> orvo::Result<RawXMLValue> {
      auto text = ical::Write(*data);
      if (!text) return Fail(text.error());
      return internal::EncodeRawXMLElement(CalendarDataResp{std::move(*text)});
    };
  if (co.ContentLength > 0)
    t[internal::GetContentLengthName] = Value(internal::GetContentLength{co.ContentLength});
  if (co.ModTime != Time{})
    t[internal::GetLastModifiedName] = Value(internal::GetLastModified{internal::Time{co.ModTime}});
  if (!co.ETag.empty())
    t[internal::GetETagName] = Value(internal::GetETag{internal::ETag{co.ETag}});
  return NewPropFindResponse(co.Path, pf, t);
}

std::shared_ptr<webdav::Backend> NewTreeBackend(std::shared_ptr<caldav::Backend> backend,
                                                std::string prefix) {
  return std::make_shared<Tree>(std::move(backend), std::move(prefix));
}

}  // namespace orvo::engines::web::dav::webdav::caldav
