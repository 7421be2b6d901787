/*
 * Serves calendars and address books and the grants that share them with accounts and groups. The
 * grant routes are templates over a side, administrator or user, and a finder that ties the way to
 * locate a collection to the storage calls for its kind, so calendars, books and resource
 * calendars share one path. A grant change binds the body, finds the target, checks it, stores the
 * change, moves the change tag and sends the notices, and stops at the first error. The acting
 * account and, on the user's side, the domain are read from values set on the request earlier.
 */
#include "internal/engines/ui/handlers/sharing/sharing.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/engines/mail/extensions/notify/notify.h"
#include "internal/engines/router/binder.h"
#include "internal/engines/ui/tools/query.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/engines/web/dav/caldav/backend.h"
#include "internal/plugins/userdb/fanout.h"
#include "internal/settings_v2/settings.h"
#include "internal/types/groupware.h"
#include "internal/types/rule_size.h"

namespace orvo::engines::ui::handlers::sharing {

namespace ms = plugins::mailstorage;
namespace trace = common::trace;
namespace util = common::util;
namespace notify = mail::extensions::notify;
namespace udb = plugins::userdb;

namespace {

// Access names the account or group of the grant. RevokeRoute does not use Perm and takes an empty
// Access as the whole page of grants.
struct accessBody {
  std::string Access;
  std::string Perm;
};
BOOST_DESCRIBE_STRUCT(accessBody, (), (Access, Perm))

struct deleteBody {
  // Optional, because a missing id is not the same as 0: without one, DeleteRoute deletes by
  // Search.
  std::optional<std::int64_t> Id;
  // Bound from the query string, as the line below the struct declares, not from the body.
  std::string Search;
};
BOOST_DESCRIBE_STRUCT(deleteBody, (), (Id, Search))
ORVO_BIND(deleteBody, {"Search", router::Query, "search"})

struct bookBody {
  // Add uses the name alone; Update needs the id as well to find the book.
  std::int64_t Id = 0;
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(bookBody, (), (Id, Name))

// What an access route acts on: the calendar or book (its id and name in
// notices) and its owner.
struct Target {
  std::int64_t Id = 0;
  // CheckNotOwner compares this with the name in the request to protect the owner's row.
  std::string Owner;
  // Used in notices only, so the administrator's listing, which sends none, may leave it empty.
  std::string Name;
};

// A static inside the function is built on first use, so it does not depend on the order in which
// globals are initialized.
const orvo::Error& ErrResourceNotFound() {
  static const orvo::Error e = orvo::NewError("Resource not found");
  return e;
}

// A grant names "all" or "read": any other text would be stored as sent and
// announced without a label, which the notice service takes for a
// revocation.
orvo::Error CheckPerm(const std::string& perm) {
  // The match is exact, so "All" or an empty text is refused too.
  if (perm == types::CalsPermissionAll || perm == types::CalsPermissionRead) return {};
  return trace::Errorf("Perm must be \"all\" or \"read\", not {}", util::GoQuote(perm));
}

// Every collection needs its owner row: a personal grant change naming the
// owner would weaken or remove it.
orvo::Error CheckNotOwner(const Target& t, const std::string& access, bool isGroup) {
  if (isGroup || util::ToLower(util::TrimSpace(access)) != util::ToLower(t.Owner)) return {};
  return trace::Error("The owner's own access cannot be changed");
}

// GrantRoute passes the description of the permission as the label, RevokeRoute an empty one.
orvo::Error Notice(Ctx& c, const std::string& domain, const std::string& access, bool isGroup,
                   std::string_view kind, const std::string& name, const std::string& label) {
  return trace::Trace(notify::NotifySharedAccess(c.Context(), domain, Acting(c), access, isGroup,
                                                 std::string(kind), name, label));
}

// The storage calls of the grants of calendars and of books; books move
// their change tag with every grant change, calendars do not.
struct CalendarStore {
  using Facet = ms::Calendars;
  // The Russian word for "calendar", handed to the notice as the kind of collection.
  static constexpr std::string_view kKind = "календарь";
  // Two kinds of failure are told apart: the outer result carries a storage error, while an empty
  // inner value means that this user has no such calendar. Both become errors, so callers can use
  // the Target without further tests.
  static orvo::Result<Target> Owned(const common::Context& ctx, Facet& p, const std::string& domain,
                                    const std::string& user, std::int64_t id) {
    auto cal = p.GetUserCalendar(ctx, domain, user, id);
    if (!cal) return trace::Failure(cal);
    if (!*cal) return Fail(trace::Trace(ms::ErrCalendarNotFound));
    return Target{id, user, (*cal)->Name};
  }
  static orvo::Result<ms::Page<types::CalendarAccess>> Grants(const common::Context& ctx, Facet& p,
                                                              const std::string& domain,
                                                              std::int64_t id, bool isGroup,
                                                              const types::Pagination& pagi) {
    return p.GetCalendarAccess(ctx, domain, id, isGroup, false, pagi);
  }
  static orvo::Error Grant(const common::Context& ctx, Facet& p, const std::string& domain,
                           std::int64_t id, const std::string& access, const std::string& perm,
                           bool isGroup) {
    return p.AddCalendarAccess(ctx, domain, id, access, perm, isGroup);
  }
  static orvo::Error Change(const common::Context& ctx, Facet& p, const std::string& domain,
                            std::int64_t id, const std::string& access, const std::string& perm,
                            bool isGroup) {
    // Mind the order: isGroup comes before perm here but after it in AddCalendarAccess. The store
    // hides this, so GrantRoute passes the same arguments either way.
    return p.UpdateCalendarAccess(ctx, domain, id, access, isGroup, perm);
  }
  // A single storage call takes the name and the page and returns the names removed; BookStore has
  // to build the same answer from single deletions.
  static orvo::Result<std::vector<std::string>> Revoke(const common::Context& ctx, Facet& p,
                                                       const std::string& domain, std::int64_t id,
                                                       const std::string& access, bool isGroup,
                                                       const types::Pagination& pagi) {
    return p.DeleteCalendarAccess(ctx, domain, id, access, isGroup, pagi);
  }
  // Does nothing but has the signature of BookStore's Touch, so the routes can call it without
  // asking which store they have.
  static orvo::Error Touch(const common::Context&, Facet&, const std::string&, std::int64_t) {
    return {};
  }
};

struct BookStore {
  using Facet = ms::Books;
  static constexpr std::string_view kKind = "адресная книга";
  static orvo::Result<Target> Owned(const common::Context& ctx, Facet& p, const std::string& domain,
                                    const std::string& user, std::int64_t id) {
    auto book = p.GetUserBook(ctx, domain, user, id);
    if (!book) return trace::Failure(book);
    if (!*book) return Fail(trace::Trace(ms::ErrBookNotFound));
    return Target{id, user, (*book)->Name};
  }
  static orvo::Result<ms::Page<types::BookAccess>> Grants(const common::Context& ctx, Facet& p,
                                                          const std::string& domain,
                                                          std::int64_t id, bool isGroup,
                                                          const types::Pagination& pagi) {
    return p.GetBookAccess(ctx, domain, id, isGroup, pagi);
  }
  static orvo::Error Grant(const common::Context& ctx, Facet& p, const std::string& domain,
                           std::int64_t id, const std::string& access, const std::string& perm,
                           bool isGroup) {
    return p.AddBookAccess(ctx, domain, id, access, perm, isGroup);
  }
  static orvo::Error Change(const common::Context& ctx, Facet& p, const std::string& domain,
                            std::int64_t id, const std::string& access, const std::string& perm,
                            bool isGroup) {
    // As with calendars, perm and isGroup change places between the add and the update call.
    return p.UpdateBookAccess(ctx, domain, id, access, isGroup, perm);
  }
  // The names removed, in order; a name without a grant is none of them.
  static orvo::Result<std::vector<std::string>> Revoke(const common::Context& ctx, Facet& p,
                                                       const std::string& domain, std::int64_t id,
                                                       const std::string& access, bool isGroup,
                                                       const types::Pagination& pagi) {
    std::vector<std::string> names;
    // A named grant that does not exist is no error: the list stays empty, so the route sends no
    // notice and still answers with success.
    if (!access.empty()) {
      auto err = p.DeleteBookAccess(ctx, domain, id, access, isGroup);
      if (err && !trace::Is(err, ms::ErrAccessNotFound)) return Fail(trace::Trace(err));
      if (!err) names.push_back(access);
      return names;
    }
    // Without a name, the page of grants is read first and then deleted one by one. If the page
    // holds A, B and C and another request removes B in between, the result is A and C, and only
    // those two are announced. Any other error ends the loop at once.
    auto grants = p.GetBookAccess(ctx, domain, id, isGroup, pagi);
    if (!grants) return trace::Failure(grants);
    for (const auto& g : grants->Items) {
      auto err = p.DeleteBookAccess(ctx, domain, id, g.AccessTo, isGroup);
      if (err && !trace::Is(err, ms::ErrAccessNotFound)) return Fail(trace::Trace(err));
      if (!err) names.push_back(g.AccessTo);
    }
    return names;
  }
  // DAV clients commonly compare this tag to decide whether a collection has to be synchronized
  // again.
  static orvo::Error Touch(const common::Context& ctx, Facet& p, const std::string& domain,
                           std::int64_t id) {
    return p.UpdateBookCtag(ctx, domain, id);
  }
};

// The calendars and books of the acting account: its ownership finds them.
// The administrator lists the grants of any collection of the domain.
template <class St, Side S>
struct OwnedTarget {
  using Store = St;
  static constexpr std::string_view kKind = St::kKind;
  // Only the exact value "group" selects group grants; any other value, or none, means grants to
  // accounts.
  static bool Group(const Ctx& c) { return c.QueryParam("type") == "group"; }
  static orvo::Result<Target> Find(Ctx& c, typename St::Facet& p, const std::string& domain,
                                   std::int64_t id, bool listing) {
    // The one case without an ownership lookup: the id is taken as sent and the name stays empty.
    // Changes by the administrator do not come this way; they must find the collection under the
    // acting account, like a user's.
    if (listing && S == Side::Admin) return Target{id, Acting(c), ""};
    return St::Owned(c.Context(), p, domain, Acting(c), id);
  }
};

// A resource's calendar, found through the resource; its grants are group
// grants only.
struct ResourceTarget {
  using Store = CalendarStore;
  // Resource calendars are announced without a kind word, by their readable name alone.
  static constexpr std::string_view kKind = "";
  // The "type" parameter is not read here. Since this is always true, CheckNotOwner lets each
  // resource request pass.
  static bool Group(const Ctx&) { return true; }
  static orvo::Result<Target> Find(Ctx& c, ms::Calendars& p, const std::string& domain,
                                   std::int64_t id, bool) {
    // Resources are kept in the events storage, their calendars in the plugin passed in, so both
    // are needed.
    auto events = ms::GetPlugin<ms::Events>(domain);
    if (!events) return trace::Failure(events);
    // The id of the request is the resource's, not the calendar's. The search is limited to that
    // one id, so the first item found is the resource.
    auto res =
        (*events)->GetResourcesResources(c.Context(), domain, std::nullopt, std::nullopt, {id}, {});
    if (!res) return trace::Failure(res);
    if (res->Items.empty()) return Fail(trace::Trace(ErrResourceNotFound()));
    // The calendar is found through its made-up owner: resource 7 is looked up under "resource_7".
    // From here on the Target carries the calendar's own id, which the storage calls for grants
    // need.
    const std::string owner = ResourceCalendarOwner(id);
    auto cals = p.GetUserCalendars(c.Context(), domain, owner, {});
    if (!cals) return trace::Failure(cals);
    // A resource without a calendar is reported just like a missing resource.
    if (cals->Items.empty()) return Fail(trace::Trace(ErrResourceNotFound()));
    return Target{cals->Items.front().Id, owner,
                  web::dav::caldav::GetResourceCalReadableName(res->Items.front())};
  }
};

// The first steps of every route that names a collection: the domain's
// plugin, the "id" query parameter and what it names.
template <class Facet>
struct Found {
  std::string Domain;
  // Shared ownership keeps the plugin alive for the rest of the route, after FindTarget has
  // returned.
  std::shared_ptr<Facet> Plugin;
  Target T;
};

// The plugin type follows from the finder F, so a route names only its side and its finder. Pass
// listing as true only from routes that read: in OwnedTarget it lets the administrator past the
// ownership lookup.
template <Side S, class F>
orvo::Result<Found<typename F::Store::Facet>> FindTarget(Ctx& c, bool listing) {
  Found<typename F::Store::Facet> f{Domain<S>(c), nullptr, {}};
  auto p = ms::GetPlugin<typename F::Store::Facet>(f.Domain);
  if (!p) return trace::Failure(p);
  f.Plugin = *p;
  // An id that is not a number ends the route here, before the storage is asked for anything.
  auto id = types::Atoi(c.QueryParam("id"));
  if (!id) return trace::Failure(id);
  auto t = F::Find(c, *f.Plugin, f.Domain, *id, listing);
  if (!t) return trace::Failure(t);
  f.T = std::move(*t);
  return f;
}

template <Side S, class F>
orvo::Error GetAccessRoute(Ctx& c) {
  auto f = FindTarget<S, F>(c, true);
  if (!f) return tools::ServeError(c, f.error());
  // Uses the id of the Target, not the one from the query, because for a resource the two differ.
  auto page = F::Store::Grants(c.Context(), *f->Plugin, f->Domain, f->T.Id, F::Group(c), Paging(c));
  if (!page) return tools::ServeError(c, page.error());
  return ServeList(c, page->Items, page->Total);
}

// Grants, or changes the permission of a grant, and announces it.
template <Side S, class F, bool change>
orvo::Error GrantRoute(Ctx& c) {
  accessBody in;
  if (auto err = router::Bind(c, in)) return tools::ServeError(c, err);
  auto f = FindTarget<S, F>(c, false);
  if (!f) return tools::ServeError(c, f.error());
  const bool group = F::Group(c);
  // Tested before anything is stored, because the same text is turned into the label of the notice
  // further down.
  if (auto err = CheckPerm(in.Perm)) return tools::ServeError(c, err);
  const auto& ctx = c.Context();
  orvo::Error err;
  // Decided at compile time, so each version of the route holds only one of the two storage calls.
  // Resource calendars use only the version that adds a grant.
  if constexpr (change) {
    if ((err = CheckNotOwner(f->T, in.Access, group))) return tools::ServeError(c, err);
    err = F::Store::Change(ctx, *f->Plugin, f->Domain, f->T.Id, in.Access, in.Perm, group);
  } else {
    err = F::Store::Grant(ctx, *f->Plugin, f->Domain, f->T.Id, in.Access, in.Perm, group);
  }
  if (err) return tools::ServeError(c, err);
  // The grant is stored by now. An error from here on is reported to the client, but the grant
  // stays in place, so a client that sees an error should read the list again.
  if ((err = F::Store::Touch(ctx, *f->Plugin, f->Domain, f->T.Id)))
    return tools::ServeError(c, err);
  if ((err = Notice(c, f->Domain, in.Access, group, F::kKind, f->T.Name,
                    types::GetCalsPermissionDesc(in.Perm))))
    return tools::ServeError(c, err);
  return tools::ServeData(c);
}

// Revokes one grant, or those of the page, and announces each.
template <Side S, class F>
orvo::Error RevokeRoute(Ctx& c) {
  accessBody in;
  if (auto err = router::Bind(c, in)) return tools::ServeError(c, err);
  auto f = FindTarget<S, F>(c, false);
  if (!f) return tools::ServeError(c, f.error());
  const bool group = F::Group(c);
  if (auto err = CheckNotOwner(f->T, in.Access, group)) return tools::ServeError(c, err);
  const auto& ctx = c.Context();
  // Returns the names whose grants were really removed, which is what the notices need; the
  // request itself may have named none.
  auto names = F::Store::Revoke(ctx, *f->Plugin, f->Domain, f->T.Id, in.Access, group, Paging(c));
  if (!names) return tools::ServeError(c, names.error());
  if (auto err = F::Store::Touch(ctx, *f->Plugin, f->Domain, f->T.Id))
    return tools::ServeError(c, err);
  // An empty list sends no notices and still answers with success. The change tag has been moved
  // before this, whether or not anything was removed.
  for (const auto& name : *names)
    if (auto err = Notice(c, f->Domain, name, group, F::kKind, f->T.Name, ""))
      return tools::ServeError(c, err);
  return tools::ServeData(c);
}

// For routes that work without an "id" parameter; the others get their plugin from FindTarget.
template <Side S, class Facet>
orvo::Result<std::shared_ptr<Facet>> PluginOf(const Ctx& c) {
  auto p = ms::GetPlugin<Facet>(Domain<S>(c));
  if (!p) return trace::Failure(p);
  return p;
}

// Deletes the collection of the body's id (the acting account's own on the
// user's routes), or those of the acting account that match "search".
template <Side S, class St, class Del>
orvo::Error DeleteRoute(Ctx& c, Del del) {
  deleteBody in;
  if (auto err = router::Bind(c, in)) return tools::ServeError(c, err);
  const std::string domain = Domain<S>(c);
  auto p = PluginOf<S, typename St::Facet>(c);
  if (!p) return tools::ServeError(c, p.error());
  // Turns an id that the acting account does not own into a not-found error before the deletion.
  // Without an id there is nothing to look up, and the deletion goes by the account and the search
  // text.
  if (in.Id && S == Side::User) {
    auto t = St::Owned(c.Context(), **p, domain, Acting(c), *in.Id);
    if (!t) return tools::ServeError(c, t.error());
  }
  // del points to a member function of the plugin, so one route serves calendars and books; both
  // deletion functions must therefore accept these same arguments. The double dereference goes
  // from the result to the shared pointer to the plugin.
  if (auto err = ((**p).*del)(c.Context(), domain, Acting(c), in.Id, types::Pagination{in.Search}))
    return tools::ServeError(c, err);
  return tools::ServeData(c);
}

}  // namespace

// The administrator names the domain in the path of the route. A user's domain is read from the
// request values instead, so a user cannot choose another one through the path. A missing value
// gives an empty string, not an error.
template <Side S>
std::string Domain(const Ctx& c) {
  if constexpr (S == Side::Admin)
    return c.Param("domain");
  else
    return c.GetAs<std::string>("domain").value_or("");
}
// The template's body is in this source file, so other sources can link only to the sides listed
// here; a new side needs its own line.
template std::string Domain<Side::Admin>(const Ctx&);
template std::string Domain<Side::User>(const Ctx&);

// Names the three query parameters that the list routes share, so paging works alike in each of
// them.
types::Pagination Paging(const Ctx& c) {
  return types::Pagination{c.QueryParam("search"), tools::IntQuery(c, "page"),
                           tools::IntQuery(c, "size")};
}

// A missing value gives an empty account, not an error, so these routes must sit behind a guard
// that sets "user".
std::string Acting(const Ctx& c) { return c.GetAs<std::string>("user").value_or(""); }

// The result holds no '@', and CalendarsWithAccess relies on that to tell such an owner from a
// mailbox. Resource 42 gives "resource_42". Creating, finding and deleting all go through this
// function, so a change of the form would cut off the calendars stored before.
std::string ResourceCalendarOwner(std::int64_t id) { return fmt::format("resource_{}", id); }

orvo::Error AddResourceCalendar(const common::Context& ctx, ms::Calendars& p,
                                const std::string& domain, std::int64_t resourceId) {
  const std::string owner = ResourceCalendarOwner(resourceId);
  // The owner also serves as the calendar's name; CalendarsWithAccess later passes that name on to
  // get a readable one. Read against Calendars::Add, the other arguments mean 0 weeks in both
  // directions, free/busy allowed, no color and no notice to everybody with access.
  return trace::Trace(p.AddUserCalendar(ctx, domain, owner, owner, 0, 0, true, "", false));
}

orvo::Error DeleteResourceCalendars(const common::Context& ctx, ms::Calendars& p,
                                    const std::string& domain, std::int64_t resourceId) {
  // No id and no search text are given, so the owner alone selects what is deleted.
  return trace::Trace(
      p.DeleteUserCalendar(ctx, domain, ResourceCalendarOwner(resourceId), std::nullopt, {}));
}

// Both Calendars and Books hand their GetGroups route to this function, as the list depends only
// on the domain.
template <Side S>
orvo::Error GetGroups(Ctx& c) {
  auto names = udb::GetDomainGroupsNames(c.Context(), Domain<S>(c));
  if (!names) return tools::ServeError(c, names.error());
  return ServeList(c, *names);
}
template orvo::Error GetGroups<Side::Admin>(Ctx&);
template orvo::Error GetGroups<Side::User>(Ctx&);

// Calendars.

template <Side S>
orvo::Error Calendars<S>::Get(Ctx& c) {
  auto p = PluginOf<S, ms::Calendars>(c);
  if (!p) return tools::ServeError(c, p.error());
  auto page = (*p)->GetUserCalendars(c.Context(), Domain<S>(c), Acting(c), Paging(c));
  if (!page) return tools::ServeError(c, page.error());
  return ServeList(c, page->Items, page->Total);
}

template <Side S>
orvo::Error Calendars<S>::GetDefault(Ctx& c) {
  // The handler stores nothing; it only offers starting values for a new calendar. Add passes on
  // what it receives without filling in these values, so the client has to send them back.
  const auto s = settings_v2::S.get();
  types::Calendar cal;
  cal.ShowFromNWeeks = s->Cals.ShowFromNWeeks.Get();
  cal.ShowToNWeeks = s->Cals.ShowToNWeeks.Get();
  cal.AllowFreebusy = s->Cals.AllowFreebusy.Get();
  cal.Color = "#007bff";
  return tools::ServeData(c, cal);
}

template <Side S>
orvo::Error Calendars<S>::Add(Ctx& c) {
  types::Calendar in;
  if (auto err = router::Bind(c, in)) return tools::ServeError(c, err);
  auto p = PluginOf<S, ms::Calendars>(c);
  if (!p) return tools::ServeError(c, p.error());
  if (auto err = (*p)->AddUserCalendar(c.Context(), Domain<S>(c), Acting(c), in.Name,
                                       in.ShowFromNWeeks, in.ShowToNWeeks, in.AllowFreebusy,
                                       in.Color, in.NotifyAllWithAccess))
    return tools::ServeError(c, err);
  return tools::ServeData(c);
}

template <Side S>
orvo::Error Calendars<S>::Update(Ctx& c) {
  types::Calendar in;
  if (auto err = router::Bind(c, in)) return tools::ServeError(c, err);
  // Refused with 422 before the storage is asked; an update needs both the id and a name.
  if (in.Id == 0 || in.Name.empty()) return tools::ServeStatus(c, 422, "Id or name can't be empty");
  const std::string domain = Domain<S>(c);
  auto p = PluginOf<S, ms::Calendars>(c);
  if (!p) return tools::ServeError(c, p.error());
  // On the user's side a calendar that the acting account does not own ends as not found here,
  // before the update call. The administrator's version is compiled without this lookup.
  if constexpr (S == Side::User) {
    auto t = CalendarStore::Owned(c.Context(), **p, domain, Acting(c), in.Id);
    if (!t) return tools::ServeError(c, t.error());
  }
  if (auto err = (*p)->UpdateUserCalendar(c.Context(), domain, Acting(c), in))
    return tools::ServeError(c, err);
  return tools::ServeData(c);
}

template <Side S>
orvo::Error Calendars<S>::Delete(Ctx& c) {
  return DeleteRoute<S, CalendarStore>(c, &ms::Calendars::DeleteUserCalendar);
}

template <Side S>
orvo::Error Calendars<S>::GetGroups(Ctx& c) {
  // The namespace is needed: inside the class, plain GetGroups means this member, which takes no
  // template argument of its own.
  return sharing::GetGroups<S>(c);
}

template <Side S>
orvo::Error Calendars<S>::GetAccess(Ctx& c) {
  return GetAccessRoute<S, OwnedTarget<CalendarStore, S>>(c);
}

template <Side S>
orvo::Error Calendars<S>::AddAccess(Ctx& c) {
  // The false selects the route that adds a grant; UpdateAccess passes true, which changes one and
  // also protects the owner's row.
  return GrantRoute<S, OwnedTarget<CalendarStore, S>, false>(c);
}

template <Side S>
orvo::Error Calendars<S>::UpdateAccess(Ctx& c) {
  return GrantRoute<S, OwnedTarget<CalendarStore, S>, true>(c);
}

template <Side S>
orvo::Error Calendars<S>::DeleteAccess(Ctx& c) {
  return RevokeRoute<S, OwnedTarget<CalendarStore, S>>(c);
}

// Generates the members for both sides here, as their definitions are not visible to other
// sources.
template struct Calendars<Side::Admin>;
template struct Calendars<Side::User>;

// Address books.

template <Side S>
orvo::Error Books<S>::Get(Ctx& c) {
  auto p = PluginOf<S, ms::Books>(c);
  if (!p) return tools::ServeError(c, p.error());
  auto page = (*p)->GetUserBooks(c.Context(), Domain<S>(c), Acting(c), Paging(c));
  if (!page) return tools::ServeError(c, page.error());
  return ServeList(c, page->Items, page->Total);
}

template <Side S>
orvo::Error Books<S>::Add(Ctx& c) {
  bookBody in;
  if (auto err = router::Bind(c, in)) return tools::ServeError(c, err);
  auto p = PluginOf<S, ms::Books>(c);
  if (!p) return tools::ServeError(c, p.error());
  if (auto err = (*p)->AddUserBook(c.Context(), Domain<S>(c), Acting(c), in.Name))
    return tools::ServeError(c, err);
  return tools::ServeData(c);
}

template <Side S>
orvo::Error Books<S>::Update(Ctx& c) {
  bookBody in;
  if (auto err = router::Bind(c, in)) return tools::ServeError(c, err);
  const std::string domain = Domain<S>(c);
  auto p = PluginOf<S, ms::Books>(c);
  if (!p) return tools::ServeError(c, p.error());
  // Runs on both sides, unlike the lookup in Calendars::Update, so the administrator's route too
  // renames only books of the acting account.
  auto t = BookStore::Owned(c.Context(), **p, domain, Acting(c), in.Id);
  if (!t) return tools::ServeError(c, t.error());
  // Only the id and the name are taken from the request; the other fields of the book keep their
  // defaults and cannot be set by a client.
  types::Book book;
  book.Id = in.Id;
  book.Name = in.Name;
  if (auto err = (*p)->UpdateUserBook(c.Context(), domain, Acting(c), book))
    return tools::ServeError(c, err);
  return tools::ServeData(c);
}

template <Side S>
orvo::Error Books<S>::Delete(Ctx& c) {
  return DeleteRoute<S, BookStore>(c, &ms::Books::DeleteUserBook);
}

template <Side S>
orvo::Error Books<S>::GetGroups(Ctx& c) {
  return sharing::GetGroups<S>(c);
}

template <Side S>
orvo::Error Books<S>::GetAccess(Ctx& c) {
  return GetAccessRoute<S, OwnedTarget<BookStore, S>>(c);
}

template <Side S>
orvo::Error Books<S>::AddAccess(Ctx& c) {
  return GrantRoute<S, OwnedTarget<BookStore, S>, false>(c);
}

template <Side S>
orvo::Error Books<S>::UpdateAccess(Ctx& c) {
  return GrantRoute<S, OwnedTarget<BookStore, S>, true>(c);
}

template <Side S>
orvo::Error Books<S>::DeleteAccess(Ctx& c) {
  return RevokeRoute<S, OwnedTarget<BookStore, S>>(c);
}

template struct Books<Side::Admin>;
template struct Books<Side::User>;

// Resource calendars.

orvo::Error ResourceAccess::GetAccess(Ctx& c) {
  // The side is fixed, so the domain comes from the path. ResourceTarget ignores the listing flag,
  // which means that even reading the grants looks up the resource and its calendar first.
  return GetAccessRoute<Side::Admin, ResourceTarget>(c);
}

orvo::Error ResourceAccess::AddAccess(Ctx& c) {
  return GrantRoute<Side::Admin, ResourceTarget, false>(c);
}

orvo::Error ResourceAccess::DeleteAccess(Ctx& c) {
  // An empty Access revokes a page of the resource's group grants, just as it does for other
  // calendars.
  return RevokeRoute<Side::Admin, ResourceTarget>(c);
}

// What a user reaches.

orvo::Error CalendarsWithAccess(Ctx& c) {
  const std::string domain = Domain<Side::User>(c), user = Acting(c);
  auto p = PluginOf<Side::User, ms::Calendars>(c);
  if (!p) return tools::ServeError(c, p.error());
  // Needed only for the loop below, which looks up the names of resources.
  auto events = PluginOf<Side::User, ms::Events>(c);
  if (!events) return tools::ServeError(c, events.error());
  // Read before the calendars, because a calendar can be shared with one of the user's groups and
  // not with the account itself.
  auto groups = udb::GetUserGroups(c.Context(), user);
  if (!groups) return tools::ServeError(c, groups.error());
  auto page = (*p)->GetSharedCalendars(c.Context(), domain, user, *groups, 0, Paging(c));
  if (!page) return tools::ServeError(c, page.error());
  for (auto& cal : page->Items) {
    // An owner that is no mailbox: the administrator account, or a
    // resource's calendar, which shows under the resource's name as the
    // administrator's.
    if (cal.Owner.find('@') != std::string::npos) continue;
    // The status describes a mailbox, and this owner is none.
    cal.OwnerStatus.clear();
    std::string name =
        web::dav::caldav::GetResourceCalendarName(c.Context(), **events, domain, cal.Calendar.Name);
    // A changed name is the sign of a resource's calendar. One stored as "resource_7" comes back
    // under the resource's readable name, and its owner becomes the administrator; a calendar
    // whose name comes back as it was keeps its owner.
    if (name != cal.Calendar.Name) cal.Owner = std::string(notify::AdminAccountName);
    // Must follow the comparison, which still needs the stored name.
    cal.Calendar.Name = std::move(name);
  }
  return ServeList(c, page->Items, page->Total);
}

// Takes the same steps as CalendarsWithAccess but leaves the owners as they are, since the
// resources handled here have calendars and no books.
orvo::Error BooksWithAccess(Ctx& c) {
  const std::string domain = Domain<Side::User>(c), user = Acting(c);
  auto p = PluginOf<Side::User, ms::Books>(c);
  if (!p) return tools::ServeError(c, p.error());
  auto groups = udb::GetUserGroups(c.Context(), user);
  if (!groups) return tools::ServeError(c, groups.error());
  auto page = (*p)->GetSharedBooks(c.Context(), domain, user, *groups, 0, Paging(c));
  if (!page) return tools::ServeError(c, page.error());
  return ServeList(c, page->Items, page->Total);
}

}  // namespace orvo::engines::ui::handlers::sharing
