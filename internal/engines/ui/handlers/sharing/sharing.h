// Sharing of calendars, address books and resource calendars through the web
// API: the collections of the acting account (the administrator account on
// the administrator's routes, the logged-in user on the user's routes), their
// grants to users and groups with the mail notice of every change, and the
// lists of what a user reaches through grants.
//
// Every access route finds what it acts on first: a calendar or book by the
// acting account's ownership, a resource's calendar by the resource. Nothing
// is read or changed when that step refuses.
#pragma once

#include <cstdint>
#include <string>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/engines/router/router.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/types/directory.h"

namespace orvo::engines::ui::handlers::sharing {

using router::Ctx;

// Where a route takes its domain from: the path's ":domain" on the
// administrator's routes, the user's own domain on the user's routes.
enum class Side { Admin, User };

// The collection routes of calendars (shared_calendars, my_calendars).
template <Side S>
struct Calendars {
  static orvo::Error Get(Ctx& c);
  static orvo::Error GetDefault(Ctx& c);
  static orvo::Error Add(Ctx& c);
  static orvo::Error Update(Ctx& c);
  static orvo::Error Delete(Ctx& c);
  static orvo::Error GetGroups(Ctx& c);
  static orvo::Error GetAccess(Ctx& c);
  static orvo::Error AddAccess(Ctx& c);
  static orvo::Error UpdateAccess(Ctx& c);
  static orvo::Error DeleteAccess(Ctx& c);
};

// The collection routes of address books (shared_address_books, my_books).
template <Side S>
struct Books {
  static orvo::Error Get(Ctx& c);
  static orvo::Error Add(Ctx& c);
  static orvo::Error Update(Ctx& c);
  static orvo::Error Delete(Ctx& c);
  static orvo::Error GetGroups(Ctx& c);
  static orvo::Error GetAccess(Ctx& c);
  static orvo::Error AddAccess(Ctx& c);
  static orvo::Error UpdateAccess(Ctx& c);
  static orvo::Error DeleteAccess(Ctx& c);
};

// The group grants on a resource's calendar (administrator's routes).
struct ResourceAccess {
  static orvo::Error GetAccess(Ctx& c);
  static orvo::Error AddAccess(Ctx& c);
  static orvo::Error DeleteAccess(Ctx& c);
};

// GET calendars/with_access and address_books/with_access: everything the
// user reaches, own collections included.
orvo::Error CalendarsWithAccess(Ctx& c);
orvo::Error BooksWithAccess(Ctx& c);

// The sorted group names of the route's domain.
template <Side S>
orvo::Error GetGroups(Ctx& c);

// The domain of the route and the acting account.
template <Side S>
std::string Domain(const Ctx& c);
std::string Acting(const Ctx& c);

// A list as the pages read it: null when there is nothing.
template <class T>
orvo::Error ServeList(Ctx& c, const std::vector<T>& items, std::int64_t total = 0) {
  if (items.empty()) return tools::ServeJSONData(c, nullptr, total);
  return tools::ServeData(c, items, total);
}

// The "search", "page" and "size" query parameters.
types::Pagination Paging(const Ctx& c);

// The owner name and the name of resource id's calendar ("resource_17").
std::string ResourceCalendarOwner(std::int64_t id);

// Creates the calendar of a new resource.
orvo::Error AddResourceCalendar(const common::Context& ctx, plugins::mailstorage::Calendars& p,
                                const std::string& domain, std::int64_t resourceId);

// Deletes every calendar the resource's calendar owner holds; nothing when
// there is none.
orvo::Error DeleteResourceCalendars(const common::Context& ctx, plugins::mailstorage::Calendars& p,
                                    const std::string& domain, std::int64_t resourceId);

}  // namespace orvo::engines::ui::handlers::sharing
