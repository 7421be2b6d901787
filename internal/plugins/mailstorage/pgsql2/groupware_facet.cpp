/*
 * Gives the storage its groupware methods, most of them thin: they take the connection pool from
 * Ready() and pass it with the domain to a function in sql, which does the database work.
 * trace::WithValue hands the pool to a lambda, hence *p there and **p where a method unwraps the
 * Result by hand. Books and calendars share the templates at the top, with BookKind or
 * CalendarKind supplying types and statements. Outcomes to keep apart are a failed call, a null
 * pointer for a collection the user does not own, and a grant change that touched no row.
 */
#include <chrono>
#include <memory>
#include <optional>
#include <source_location>
#include <string_view>
#include <tuple>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/plugins/mailstorage/pgsql2/plugin.h"
#include "internal/plugins/mailstorage/pgsql2/sql/book_books.h"
#include "internal/plugins/mailstorage/pgsql2/sql/cal_calendars.h"
#include "internal/plugins/mailstorage/pgsql2/sql/cal_objects.h"
#include "internal/plugins/mailstorage/pgsql2/sql/event_events.h"
#include "internal/plugins/mailstorage/pgsql2/sql/freetime_settings.h"
#include "internal/plugins/mailstorage/pgsql2/sql/resource_resources.h"

// The calendar, address-book, planner, resource and free-time operations of
// the storage, over the groupware statements of the domain's main database.
//
// Update and delete of a user's book or calendar by id act only on what the
// user owns; the callers that act for a user (DAV, the groupware API) still
// check ownership themselves before they read or change anything else.

namespace orvo::plugins::mailstorage::pgsql2 {

namespace trace = common::trace;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;

namespace {

// A personal grantee as grants store it: trimmed and in lower case; a group
// name stays as the user directory gives it.
std::string Grantee(const std::string& accessTo, bool isGroup) {
  if (isGroup) return accessTo;
  // "  Team.Lead " becomes "team.lead". Adding, changing and deleting a grant all build their row
  // through GrantRow and so through this function, which keeps the three in agreement on how one
  // grantee is spelled.
  return common::util::ToLower(common::util::TrimSpace(accessTo));
}

Time Now() { return std::chrono::system_clock::now(); }

// The result as it is, its failure traced at the call site.
template <class T>
orvo::Result<T> Traced(orvo::Result<T> r,
                       std::source_location loc = std::source_location::current()) {
  // The default argument is evaluated where Traced is called, so loc names the calling method.
  // Without passing it on, the trace would point at this template.
  if (!r) return trace::Failure(r.error(), loc);
  return r;
}

// Books and calendars are held by their owners and shared by grants the
// same way; a kind names the statements of one of them.
struct BookKind {
  using Item = types::Book;
  using Access = types::BookAccess;
  // A pointer to member, because the two access types name their collection id differently, BookId
  // here and CalId for calendars. GrantRow writes through it without knowing which one it has.
  static constexpr auto kId = &types::BookAccess::BookId;
  // Owned takes the user, a collection id and a page. OwnedOne passes a real id to get one
  // collection; listings pass 0 to leave the id open.
  static constexpr auto Owned = &sql::BooksGetUserBooks;
  static constexpr auto Update = &sql::BooksUpdateBook;
  static constexpr auto Delete = &sql::BooksDeleteBook;
  static constexpr auto SetUpdatedAt = &sql::BooksUpdateBookUpdatedAt;
  // A function returning a reference, so the error object is read when it is needed and not while
  // static objects are still being set up.
  static const orvo::Error& NotFound() { return ErrBookNotFound; }
};

// Must offer the same member names and call shapes as BookKind. The templates below use them
// through K, so a missing or differing one shows up as a compile error where the template is used
// with this kind.
struct CalendarKind {
  using Item = types::Calendar;
  using Access = types::CalendarAccess;
  static constexpr auto kId = &types::CalendarAccess::CalId;
  static constexpr auto Owned = &sql::CalsGetUserCalendars;
  static constexpr auto Update = &sql::CalsUpdateCalendar;
  static constexpr auto Delete = &sql::CalsDeleteCalendar;
  static constexpr auto SetUpdatedAt = &sql::CalsUpdateCalendarUpdatedAt;
  static const orvo::Error& NotFound() { return ErrCalendarNotFound; }
};

// The owner row of a new collection of user.
template <class K>
typename K::Access OwnerRow(const std::string& domain, const std::string& user,
                            std::string_view perm) {
  // The collection id stays at its default, since a new collection has none yet. The user is
  // stored exactly as passed, without the trimming and lower-casing that Grantee applies to
  // grants.
  typename K::Access own;
  own.Domain = domain;
  own.AccessTo = user;
  own.IsOwner = true;
  own.Permissions = std::string(perm);
  return own;
}

// A grant on collection id, its grantee as grants store it.
template <class K>
typename K::Access GrantRow(const std::string& domain, std::int64_t id, const std::string& accessTo,
                            bool isGroup, const std::string& perm = "") {
  typename K::Access a;
  // Sets BookId or CalId, whichever the kind names. IsOwner is not touched, unlike in OwnerRow, so
  // a row built here does not claim ownership. Deletions leave perm out, as they identify a grant
  // by collection, grantee and group flag.
  a.*K::kId = id;
  a.Domain = domain;
  a.AccessTo = Grantee(accessTo, isGroup);
  a.Permissions = perm;
  a.IsGroup = isGroup;
  return a;
}

// The collection id of user, null when user owns none of that id.
template <class K>
orvo::Result<std::shared_ptr<typename K::Item>> OwnedOne(const Context& ctx, pool::Pool& p,
                                                         const std::string& domain,
                                                         const std::string& user, std::int64_t id) {
  // The owned listing narrowed to one id, so ownership is decided by the same statement that
  // serves the user's list. The page is left at its defaults because at most the first item is
  // used.
  auto page = K::Owned(ctx, p, domain, user, id, {});
  if (!page) return trace::Failure(page);
  // A null pointer inside a successful Result: not owning the collection is an answer here, not a
  // failure. Callers have to test the Result first and the pointer second.
  if (page->Items.empty()) return std::shared_ptr<typename K::Item>();
  return std::make_shared<typename K::Item>(page->Items.front());
}

// The kind's not-found error unless user owns the collection id.
template <class K>
orvo::Error CheckOwned(const Context& ctx, pool::Pool& p, const std::string& domain,
                       const std::string& user, std::int64_t id) {
  // Two tests in a fixed order: own itself tells whether the query worked, *own whether it found
  // anything. A collection that does not exist and one that belongs to somebody else give the same
  // error, so the caller cannot tell the two apart.
  auto own = OwnedOne<K>(ctx, p, domain, user, id);
  if (!own) return trace::Trace(own.error());
  if (!*own) return trace::Trace(K::NotFound());
  return {};
}

template <class K>
orvo::Error UpdateOwned(const Context& ctx, pool::Pool& p, const std::string& domain,
                        const std::string& user, const typename K::Item& item) {
  // K::Update is not told the user, so this check is what ties the change to the owner. The
  // collection is chosen by item.Id, which must be filled in by the caller.
  if (auto err = CheckOwned<K>(ctx, p, domain, user, item.Id)) return trace::Trace(err);
  return trace::Trace(K::Update(ctx, p, domain, item));
}

// The collection id when given (it must be user's), else the page of
// user's collections.
template <class K>
orvo::Error DeleteOwned(const Context& ctx, pool::Pool& p, const std::string& domain,
                        const std::string& user, std::optional<std::int64_t> id,
                        const types::Pagination& pagi) {
  // With an id, pagi plays no part and exactly one collection is deleted. K::Delete gets no user,
  // so the ownership check has to come first.
  if (id) {
    if (auto err = CheckOwned<K>(ctx, p, domain, user, *id)) return trace::Trace(err);
    return trace::Trace(K::Delete(ctx, p, domain, *id));
  }
  // Only the collections on the requested page are deleted, and no ownership check is needed since
  // the listing holds just the user's own. The page is read completely before the first deletion,
  // so removing items cannot shift what the loop still has to visit.
  auto owned = K::Owned(ctx, p, domain, user, 0, pagi);
  if (!owned) return trace::Trace(owned.error());
  // The first failure stops the loop and is returned; the items after it are not tried.
  for (const auto& item : owned->Items)
    if (auto err = K::Delete(ctx, p, domain, item.Id)) return trace::Trace(err);
  return {};
}

// A new change tag for the collection id.
template <class K>
orvo::Error Touch(const Context& ctx, pool::Pool& p, const std::string& domain, std::int64_t id) {
  // Only the id and the time are filled in, the rest of the item stays at its defaults. It must
  // therefore go to SetUpdatedAt and not to K::Update, which takes a whole item.
  typename K::Item item;
  item.Id = id;
  item.UpdatedAt = Now();
  return trace::Trace(K::SetUpdatedAt(ctx, p, domain, item));
}

// ErrAccessNotFound when a grant change touched no row.
orvo::Error Changed(const orvo::Result<std::int64_t>& n,
                    std::source_location loc = std::source_location::current()) {
  // The failed call is tested before the count is read, since a failed Result has no count. A
  // count of 0 becomes ErrAccessNotFound; 1 or more is success, returned as an empty error.
  if (!n) return trace::Trace(n.error(), loc);
  if (*n == 0) return trace::Trace(ErrAccessNotFound, loc);
  return {};
}

}  // namespace

// Address books.

orvo::Error pgStorage::AddUserBook(const Context& ctx, const std::string& domain,
                                   const std::string& user, const std::string& name) {
  auto p = Ready();
  if (!p) return trace::Trace(p.error());
  types::Book book;
  book.Name = name;
  // The owner is itself an access row, with IsOwner set and all book permissions. It goes to
  // BooksAddBook in the same call as the book, which has no id yet that a separate call could
  // refer to.
  auto own = OwnerRow<BookKind>(domain, user, types::BooksPermissionAll);
  return trace::Trace(sql::BooksAddBook(ctx, **p, book, own));
}

orvo::Result<std::shared_ptr<types::Book>> pgStorage::GetUserBook(const Context& ctx,
                                                                  const std::string& domain,
                                                                  const std::string& user,
                                                                  std::int64_t id) {
  // Gives a null pointer, not ErrBookNotFound, when the user does not own the book; the error form
  // is kept for update and delete.
  return trace::WithValue(
      Ready(), [&](const auto& p) { return OwnedOne<BookKind>(ctx, *p, domain, user, id); });
}

orvo::Result<Page<types::Book>> pgStorage::GetUserBooks(const Context& ctx,
                                                        const std::string& domain,
                                                        const std::string& user,
                                                        const types::Pagination& pagi) {
  return trace::WithValue(Ready(), [&](const auto& p) {
    // The 0 takes the place of a book id and leaves the listing open to all books of the user, cut
    // to the page.
    return sql::BooksGetUserBooks(ctx, *p, domain, user, 0, pagi);
  });
}

orvo::Error pgStorage::UpdateUserBook(const Context& ctx, const std::string& domain,
                                      const std::string& user, const types::Book& book) {
  // book.Id selects the target. If user does not own it, the result is ErrBookNotFound and no
  // update is sent.
  return trace::WithValue(
      Ready(), [&](const auto& p) { return UpdateOwned<BookKind>(ctx, *p, domain, user, book); });
}

orvo::Error pgStorage::DeleteUserBook(const Context& ctx, const std::string& domain,
                                      const std::string& user, std::optional<std::int64_t> id,
                                      const types::Pagination& pagi) {
  // With an id, one book that must belong to the user; without, every book on the page given by
  // pagi. A caller that wants to clear more than one page has to call again.
  return trace::WithValue(Ready(), [&](const auto& p) {
    return DeleteOwned<BookKind>(ctx, *p, domain, user, id, pagi);
  });
}

orvo::Error pgStorage::UpdateBookCtag(const Context& ctx, const std::string& domain,
                                      std::int64_t bookId) {
  // Takes no user and checks no ownership, so it also serves a change made by somebody the book is
  // shared with.
  return trace::WithValue(Ready(),
                          [&](const auto& p) { return Touch<BookKind>(ctx, *p, domain, bookId); });
}

orvo::Error pgStorage::AddBookAccess(const Context& ctx, const std::string& domain, std::int64_t id,
                                     const std::string& accessTo, const std::string& perm,
                                     bool isGroup) {
  // Unlike update and delete of a grant, adding does not pass through Changed, so
  // ErrAccessNotFound is not raised here.
  return trace::WithValue(Ready(), [&](const auto& p) {
    return sql::BooksAddBookAccess(ctx, *p,
                                   GrantRow<BookKind>(domain, id, accessTo, isGroup, perm));
  });
}

orvo::Result<Page<types::BookAccess>> pgStorage::GetBookAccess(const Context& ctx,
                                                               const std::string& domain,
                                                               std::int64_t id, bool isGroup,
                                                               const types::Pagination& pagi) {
  return trace::WithValue(Ready(), [&](const auto& p) {
    // Grants to persons and to groups are asked for separately through isGroup, so a full picture
    // of one book takes two calls.
    return sql::BooksGetBookAccess(ctx, *p, domain, id, isGroup, pagi);
  });
}

orvo::Error pgStorage::UpdateBookAccess(const Context& ctx, const std::string& domain,
                                        std::int64_t id, const std::string& accessTo, bool isGroup,
                                        const std::string& perm) {
  auto p = Ready();
  if (!p) return trace::Trace(p.error());
  // The statement reports the number of rows it touched, and Changed turns a 0 into
  // ErrAccessNotFound. perm is the new value; the grantee and the group flag say which grant is
  // meant.
  return Changed(sql::BooksUpdateBookAccess(
      ctx, **p, GrantRow<BookKind>(domain, id, accessTo, isGroup, perm)));
}

orvo::Error pgStorage::DeleteBookAccess(const Context& ctx, const std::string& domain,
                                        std::int64_t id, const std::string& accessTo,
                                        bool isGroup) {
  auto p = Ready();
  if (!p) return trace::Trace(p.error());
  // The row is built without a permission. A grant that was not there gives ErrAccessNotFound,
  // whereas DeleteCalendarAccess treats that case as success with nothing removed.
  return Changed(
      sql::BooksDeleteBookAccess(ctx, **p, GrantRow<BookKind>(domain, id, accessTo, isGroup)));
}

orvo::Error pgStorage::DeleteAllSharedAccessForUserBooks(const Context& ctx,
                                                         const std::string& domain,
                                                         const std::string& user) {
  return trace::WithValue(Ready(), [&](const auto& p) {
    return sql::DeleteAllSharedAccessForUserBooks(ctx, *p, domain, user);
  });
}

orvo::Result<Page<types::SharedBook>> pgStorage::GetSharedBooks(
    const Context& ctx, const std::string& domain, const std::string& user,
    const std::vector<std::string>& groups, std::int64_t bookId, const types::Pagination& pagi) {
  // The user's groups are supplied by the caller and not looked up here, so a group left out of
  // the list is not considered.
  return trace::WithValue(Ready(), [&](const auto& p) {
    return sql::BooksGetSharedBooks(ctx, *p, domain, user, groups, bookId, pagi);
  });
}

orvo::Error pgStorage::AddBookObjectData(const Context& ctx, const std::string& domain,
                                         const std::string& user,
                                         types::BookObjectWithData& object) {
  return trace::WithValue(Ready(), [&](const auto& p) {
    // The statement takes user before domain, the reverse of this method. Both are plain strings,
    // so swapping them would still compile. The object is passed by non-const reference, which
    // lets the statement write back into it.
    return sql::BooksAddBookObjectData(ctx, *p, user, domain, object);
  });
}

orvo::Error pgStorage::UpdateBookObjectData(const Context& ctx, const std::string& domain,
                                            const std::string& user,
                                            types::BookObjectWithData& object,
                                            std::optional<Time> ifUpdatedAt) {
  return trace::WithValue(Ready(), [&](const auto& p) {
    // Again user before domain. ifUpdatedAt travels down unchanged, so any comparison with the
    // stored time is left to the statement and is not made here beforehand.
    return sql::BooksUpdateBookObjectData(ctx, *p, user, domain, object, ifUpdatedAt);
  });
}

orvo::Result<std::vector<types::BookObject>> pgStorage::GetBookObjects(const Context& ctx,
                                                                       const std::string& domain,
                                                                       const types::Book& book) {
  // The whole book is passed on, not just its id, as the statement takes a types::Book.
  // DeleteBookObject uses the same function with an object uid to find a single object.
  return trace::WithValue(
      Ready(), [&](const auto& p) { return sql::BooksGetBookObjects(ctx, *p, domain, book, ""); });
}

orvo::Result<std::shared_ptr<types::BookObjectWithData>> pgStorage::GetBookObjectData(
    const Context& ctx, const std::string& domain, std::int64_t bookId,
    const std::string& objectUid) {
  return trace::WithValue(Ready(), [&](const auto& p) {
    return sql::BooksGetBookObjectData(ctx, *p, domain, bookId, objectUid);
  });
}

orvo::Error pgStorage::DeleteBookObject(const Context& ctx, const std::string& domain,
                                        std::int64_t bookId, const std::string& objectUid) {
  auto p = Ready();
  if (!p) return trace::Trace(p.error());
  // BooksGetBookObjects wants a book, but for this lookup the id is all that gets filled in. The
  // lookup is needed because callers know the object by its uid, while the delete statement works
  // by row id.
  types::Book book;
  book.Id = bookId;
  auto found = sql::BooksGetBookObjects(ctx, **p, domain, book, objectUid);
  if (!found) return trace::Trace(found.error());
  // Deleting an object that is already gone counts as success, so a repeated delete request does
  // not fail.
  if (found->empty()) return {};
  return trace::Trace(sql::BooksDeleteBookObject(ctx, **p, domain, found->front().Id));
}

orvo::Result<std::vector<common::rawmessage::Address>> pgStorage::SearchBooksObjects(
    const Context& ctx, const std::string& domain, const std::vector<std::int64_t>& booksIds,
    const std::string& q, std::int64_t limit) {
  return trace::WithValue(Ready(), [&](const auto& p) {
    // Searches only the books listed in booksIds, without checking that the caller may read them.
    // The result holds mail addresses and not book objects.
    return sql::BooksSearchBooksObjects(ctx, *p, domain, booksIds, q, limit);
  });
}

// Calendars.

orvo::Error pgStorage::AddUserCalendar(const Context& ctx, const std::string& domain,
                                       const std::string& user, const std::string& name,
                                       std::int64_t fromWeeks, std::int64_t toWeeks, bool allowFB,
                                       const std::string& color, bool notifyAllWithAccess) {
  auto p = Ready();
  if (!p) return trace::Trace(p.error());
  // The id is left unset, since the calendar does not exist yet. As with books, the owner's access
  // row, here with all calendar permissions, goes into the same call as the calendar.
  types::Calendar cal;
  cal.Name = name;
  // The display window is counted in weeks and stored with the calendar. It travels along whenever
  // a whole types::Calendar is passed to the object listing.
  cal.ShowFromNWeeks = fromWeeks;
  cal.ShowToNWeeks = toWeeks;
  cal.AllowFreebusy = allowFB;
  cal.Color = color;
  cal.NotifyAllWithAccess = notifyAllWithAccess;
  auto own = OwnerRow<CalendarKind>(domain, user, types::CalsPermissionAll);
  return trace::Trace(sql::CalsAddCalendar(ctx, **p, cal, own));
}

orvo::Result<types::Calendar> pgStorage::GetCalendar(const Context& ctx, const std::string& domain,
                                                     std::int64_t id) {
  // Looks up by id alone and returns the calendar whoever owns it. GetUserCalendar is the variant
  // bound to an owner.
  return trace::WithValue(Ready(),
                          [&](const auto& p) { return sql::CalsGetCalendar(ctx, *p, domain, id); });
}

orvo::Result<std::shared_ptr<types::Calendar>> pgStorage::GetUserCalendar(const Context& ctx,
                                                                          const std::string& domain,
                                                                          const std::string& user,
                                                                          std::int64_t id) {
  // Null when the calendar is not the user's own, which includes calendars that are merely shared
  // with the user; those come from GetSharedCalendars.
  return trace::WithValue(
      Ready(), [&](const auto& p) { return OwnedOne<CalendarKind>(ctx, *p, domain, user, id); });
}

orvo::Result<Page<types::Calendar>> pgStorage::GetUserCalendars(const Context& ctx,
                                                                const std::string& domain,
                                                                const std::string& user,
                                                                const types::Pagination& pagi) {
  return trace::WithValue(Ready(), [&](const auto& p) {
    // As in GetUserBooks, 0 stands where a calendar id could narrow the listing.
    return sql::CalsGetUserCalendars(ctx, *p, domain, user, 0, pagi);
  });
}

orvo::Error pgStorage::UpdateUserCalendar(const Context& ctx, const std::string& domain,
                                          const std::string& user, const types::Calendar& cal) {
  // cal.Id selects the calendar, and ErrCalendarNotFound comes back before any update if user does
  // not own it.
  return trace::WithValue(Ready(), [&](const auto& p) {
    return UpdateOwned<CalendarKind>(ctx, *p, domain, user, cal);
  });
}

orvo::Error pgStorage::DeleteUserCalendar(const Context& ctx, const std::string& domain,
                                          const std::string& user, std::optional<std::int64_t> id,
                                          const types::Pagination& pagi) {
  // Follows the rules of DeleteOwned: one checked calendar when id is given, otherwise the page of
  // the user's own calendars, stopping at the first failure.
  return trace::WithValue(Ready(), [&](const auto& p) {
    return DeleteOwned<CalendarKind>(ctx, *p, domain, user, id, pagi);
  });
}

orvo::Error pgStorage::UpdateCalendarCtag(const Context& ctx, const std::string& domain,
                                          std::int64_t calId) {
  // Writes the current time as the calendar's change time, which clients can compare to see that
  // something changed. Ownership is not checked.
  return trace::WithValue(
      Ready(), [&](const auto& p) { return Touch<CalendarKind>(ctx, *p, domain, calId); });
}

orvo::Error pgStorage::AddCalendarAccess(const Context& ctx, const std::string& domain,
                                         std::int64_t calId, const std::string& accessTo,
                                         const std::string& perm, bool isGroup) {
  return trace::WithValue(Ready(), [&](const auto& p) {
    // perm comes before isGroup in this method but after it in GrantRow. The order of the
    // arguments matters here, as it does for books.
    return sql::CalsAddCalendarAccess(
        ctx, *p, GrantRow<CalendarKind>(domain, calId, accessTo, isGroup, perm));
  });
}

orvo::Result<Page<types::CalendarAccess>> pgStorage::GetCalendarAccess(
    const Context& ctx, const std::string& domain, std::int64_t calId, bool isGroup, bool withOwner,
    const types::Pagination& pagi) {
  return trace::WithValue(Ready(), [&](const auto& p) {
    // isGroup and withOwner are neighbouring flags of the same type, so a swap would go unnoticed
    // by the compiler. DeleteCalendarAccess passes false for withOwner so that it asks for grants
    // without the owner's row.
    return sql::CalsGetCalendarAccess(ctx, *p, domain, calId, isGroup, withOwner, pagi);
  });
}

orvo::Error pgStorage::UpdateCalendarAccess(const Context& ctx, const std::string& domain,
                                            std::int64_t calId, const std::string& accessTo,
                                            bool isGroup, const std::string& perm) {
  auto p = Ready();
  if (!p) return trace::Trace(p.error());
  // A change to a grant that does not exist ends in ErrAccessNotFound and does not create the
  // grant; that takes AddCalendarAccess.
  return Changed(sql::CalsUpdateCalendarAccess(
      ctx, **p, GrantRow<CalendarKind>(domain, calId, accessTo, isGroup, perm)));
}

orvo::Result<std::vector<std::string>> pgStorage::DeleteCalendarAccess(
    const Context& ctx, const std::string& domain, std::int64_t calId, const std::string& accessTo,
    bool isGroup, const types::Pagination& pagi) {
  auto p = Ready();
  if (!p) return trace::Failure(p);
  std::vector<std::string> removed;
  // One row serves both ways below. With a grantee it is complete as built; without one it is a
  // template in which the loop replaces just AccessTo, while calendar, domain and group flag stay
  // the same.
  auto a = GrantRow<CalendarKind>(domain, calId, accessTo, isGroup);
  // A named grantee means one deletion, and pagi is not used. With no grantee, the grants on the
  // requested page are removed one by one, persons or groups depending on isGroup.
  if (!accessTo.empty()) {
    auto n = sql::CalsDeleteCalendarAccess(ctx, **p, a);
    if (!n) return trace::Failure(n);
    // Only a grant that was there is reported as revoked.
    if (*n > 0) removed.push_back(a.AccessTo);
    return removed;
  }
  auto grants = sql::CalsGetCalendarAccess(ctx, **p, domain, calId, isGroup, false, pagi);
  if (!grants) return trace::Failure(grants);
  for (const auto& g : grants->Items) {
    // Taken straight from the stored row and not passed through Grantee again, so the deletion
    // uses exactly the spelling that the listing returned.
    a.AccessTo = g.AccessTo;
    auto n = sql::CalsDeleteCalendarAccess(ctx, **p, a);
    // A failure in the middle of the list returns the error alone; the names gathered so far are
    // not handed back.
    if (!n) return trace::Failure(n);
    // A grant that disappeared between the listing and this deletion gives a count of 0 and is
    // left out of the result.
    if (*n > 0) removed.push_back(g.AccessTo);
  }
  return removed;
}

orvo::Error pgStorage::DeleteAllSharedAccessForUserCalendars(const Context& ctx,
                                                             const std::string& domain,
                                                             const std::string& user) {
  return trace::WithValue(Ready(), [&](const auto& p) {
    return sql::DeleteAllSharedAccessForUserCalendars(ctx, *p, domain, user);
  });
}

orvo::Result<Page<types::SharedCalendar>> pgStorage::GetSharedCalendars(
    const Context& ctx, const std::string& domain, const std::string& user,
    const std::vector<std::string>& groups, std::int64_t calId, const types::Pagination& pagi) {
  return trace::WithValue(Ready(), [&](const auto& p) {
    // As for shared books, the groups come from the caller. calId and pagi are passed on as they
    // are.
    return sql::CalsGetSharedCalendars(ctx, *p, domain, user, groups, calId, pagi);
  });
}

orvo::Error pgStorage::AddCalendarObjectData(const Context& ctx, const std::string& domain,
                                             const std::string& user,
                                             types::CalendarObjectWithData& object) {
  return trace::WithValue(Ready(), [&](const auto& p) {
    // user precedes domain in the statement, as in the book version, and object can be written to
    // by the statement.
    return sql::CalsAddCalendarObjectData(ctx, *p, user, domain, object);
  });
}

orvo::Error pgStorage::UpdateCalendarObjectData(const Context& ctx, const std::string& domain,
                                                const std::string& user,
                                                types::CalendarObjectWithData& object,
                                                std::optional<Time> ifUpdatedAt) {
  return trace::WithValue(Ready(), [&](const auto& p) {
    // The order is user, then domain. The condition in ifUpdatedAt is left to the statement, so no
    // separate read precedes the write here.
    return sql::CalsUpdateCalendarObjectData(ctx, *p, user, domain, object, ifUpdatedAt);
  });
}

orvo::Result<std::vector<types::CalendarObject>> pgStorage::GetCalendarObjects(
    const Context& ctx, const std::string& domain, const types::Calendar& cal,
    std::optional<Time> start, std::optional<Time> end) {
  return trace::WithValue(Ready(), [&](const auto& p) {
    // The calendar is passed whole because the statement can use its display window besides its
    // id. start and end are separate, optional bounds given by the caller.
    return sql::CalsGetCalendarObjects(ctx, *p, domain, cal, "", start, end);
  });
}

orvo::Result<std::shared_ptr<types::CalendarObjectWithData>> pgStorage::GetCalendarObjectData(
    const Context& ctx, const std::string& domain, std::int64_t calId,
    const std::string& objectUid) {
  return trace::WithValue(Ready(), [&](const auto& p) {
    return sql::CalsGetCalendarObjectData(ctx, *p, domain, calId, objectUid);
  });
}

orvo::Result<std::vector<std::int64_t>> pgStorage::GetCalsObjectsIds(const Context& ctx,
                                                                     const std::string& domain,
                                                                     const std::string& objUid) {
  // No calendar id is involved: the search by uid covers the domain, and since copies of one
  // object can sit in several calendars, the answer is a list of ids.
  return trace::WithValue(
      Ready(), [&](const auto& p) { return sql::CalsGetObjectsIds(ctx, *p, domain, objUid); });
}

orvo::Error pgStorage::DeleteCalendarObject(const Context& ctx, const std::string& domain,
                                            std::int64_t calId, const std::string& objectUid) {
  auto p = Ready();
  if (!p) return trace::Trace(p.error());
  // Only the id: no display window and no time bound apply.
  types::Calendar cal;
  // Uid and calendar id together find the object, so a copy with the same uid in another calendar
  // is left alone.
  cal.Id = calId;
  auto found = sql::CalsGetCalendarObjects(ctx, **p, domain, cal, objectUid, {}, {});
  if (!found) return trace::Trace(found.error());
  // Nothing found is success, the same as in DeleteBookObject.
  if (found->empty()) return {};
  return trace::Trace(sql::CalsDeleteCalendarObject(ctx, **p, domain, found->front().Id));
}

orvo::Error pgStorage::DeleteCalendarObjectById(const Context& ctx, const std::string& domain,
                                                std::int64_t id) {
  // The direct way for a caller that already has the row id. It does no lookup and takes no
  // calendar id, so nothing here confirms which calendar the object belongs to.
  return trace::WithValue(
      Ready(), [&](const auto& p) { return sql::CalsDeleteCalendarObject(ctx, *p, domain, id); });
}

orvo::Result<std::vector<types::CalendarAttendee>> pgStorage::GetAttendees(
    const Context& ctx, const std::string& domain, const std::string& objectUid) {
  auto p = Ready();
  if (!p) return trace::Failure(p);
  // Works on a connection and a transaction of its own, because CalsGetAttendees takes a
  // transaction where the other statements here take the pool.
  auto db = (*p)->Get(ctx, domain, "");
  if (!db) return trace::Failure(db);
  auto tx = (*db)->Begin(ctx);
  if (!tx) return trace::Failure(tx);
  // PostgreSQL accepts an isolation level only before the first query of a transaction, so this
  // has to run ahead of CalsGetAttendees.
  auto err =
      pgpool::TxExec(*tx).Exec(ctx, gq::Raw("set transaction isolation level read committed"));
  // If setting the level failed, the attendees are not queried and the failure is carried on as
  // the result. Nothing returns at this point, so both cases reach the Commit below. The explicit
  // Result type gives both branches of the conditional the same type.
  orvo::Result<std::vector<types::CalendarAttendee>> list =
      err ? orvo::Result<std::vector<types::CalendarAttendee>>(trace::Failure(err))
          : sql::CalsGetAttendees(ctx, *tx, objectUid);
  // Ended on every way out; a failed end changes nothing for the reader.
  std::ignore = tx->Commit(ctx);
  // Traced only after the transaction has ended. The move avoids copying the attendee list into
  // the by-value parameter.
  return Traced(std::move(list));
}

orvo::Error pgStorage::UpdateAttendee(const Context& ctx, const std::string& domain,
                                      const std::string& objectUid,
                                      const types::CalendarAttendee& at) {
  return trace::WithValue(Ready(), [&](const auto& p) {
    // Here the statement takes objectUid before domain, the reverse of this method; both are
    // strings, so the compiler would not notice a swap.
    return sql::CalsUpdateAttendee(ctx, *p, objectUid, domain, at);
  });
}

orvo::Result<std::vector<types::CalendarObject>> pgStorage::GetBusyObjects(
    const Context& ctx, const std::string& domain, const std::string& attendee,
    const std::vector<std::string>& groups, Time start, Time end) {
  return trace::WithValue(Ready(), [&](const auto& p) {
    // Both ends of the time range are required, unlike the optional bounds of GetCalendarObjects.
    // The groups of the attendee must be supplied by the caller.
    return sql::CalsGetBusyObjects(ctx, *p, domain, attendee, groups, start, end);
  });
}

// The event planner.

orvo::Error pgStorage::CreateEvent(const Context& ctx, const std::string& domain,
                                   types::Event& event) {
  // event is a non-const reference, so the statement can fill in values of the new row for the
  // caller; UpdateEvent takes it as const.
  return trace::WithValue(Ready(),
                          [&](const auto& p) { return sql::CreateEvent(ctx, *p, domain, event); });
}

orvo::Error pgStorage::UpdateEvent(const Context& ctx, const std::string& domain,
                                   const types::Event& event) {
  return trace::WithValue(Ready(),
                          [&](const auto& p) { return sql::UpdateEvent(ctx, *p, domain, event); });
}

orvo::Error pgStorage::DeleteEvent(const Context& ctx, const std::string& domain,
                                   std::int64_t eventId) {
  // Goes by event id alone; neither the creator nor any other user is checked here.
  return trace::WithValue(
      Ready(), [&](const auto& p) { return sql::DeleteEvent(ctx, *p, domain, eventId); });
}

orvo::Result<std::shared_ptr<types::Event>> pgStorage::GetEvent(const Context& ctx,
                                                                const std::string& domain,
                                                                std::int64_t eventId) {
  return trace::WithValue(Ready(),
                          [&](const auto& p) { return sql::GetEvent(ctx, *p, domain, eventId); });
}

orvo::Result<Page<types::Event>> pgStorage::GetEvents(const Context& ctx, const std::string& domain,
                                                      const std::string& creator,
                                                      std::optional<Time> from,
                                                      std::optional<Time> to,
                                                      const types::Pagination& pagi) {
  return trace::WithValue(Ready(), [&](const auto& p) {
    // from and to are independent optionals, so a range may be open at either end. They share one
    // type and must stay in this order.
    return sql::GetEvents(ctx, *p, domain, creator, from, to, pagi);
  });
}

orvo::Error pgStorage::AddEventsResourcesCalsObjectsId(const Context& ctx,
                                                       const std::string& domain,
                                                       std::int64_t eventId,
                                                       std::int64_t resourceId,
                                                       std::int64_t calObjId, std::int64_t calId) {
  return trace::WithValue(Ready(), [&](const auto& p) {
    // Four ids of the same type in a row: event, resource, calendar object, calendar. A changed
    // order would compile and store wrong links.
    return sql::AddEventsResourcesCalsObjectsId(ctx, *p, domain, eventId, resourceId, calObjId,
                                                calId);
  });
}

orvo::Result<std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>>>
pgStorage::GetEventsResourcesCalsObjectsIds(const Context& ctx, const std::string& domain,
                                            std::int64_t eventId) {
  return trace::WithValue(Ready(), [&](const auto& p) {
    // The two lists come back as a plain pair without names, so callers depend on the order in
    // which the statement fills them.
    return sql::GetEventResourcesCalsObjectsIds(ctx, *p, domain, eventId);
  });
}

orvo::Error pgStorage::CreateEventsExternalApprovalData(
    const Context& ctx, const std::string& domain, const types::EventExternalApprovalData& ftData) {
  return trace::WithValue(Ready(), [&](const auto& p) {
    return sql::CreateEventsExternalApprovalData(ctx, *p, domain, ftData);
  });
}

orvo::Error pgStorage::UpdateEventsExternalApproval(
    const Context& ctx, const std::string& domain, const types::EventExternalApprovalData& ftData) {
  return trace::WithValue(Ready(), [&](const auto& p) {
    return sql::UpdateEventsExternalApprovalData(ctx, *p, domain, ftData);
  });
}

orvo::Error pgStorage::DeleteAllEventsExternalApprovalData(const Context& ctx,
                                                           const std::string& domain,
                                                           std::int64_t eventId) {
  return trace::WithValue(Ready(), [&](const auto& p) {
    return sql::DeleteAllEventsExternalApprovalData(ctx, *p, domain, eventId);
  });
}

orvo::Result<std::shared_ptr<types::EventExternalApprovalData>>
pgStorage::GetEventsExternalApprovalDataByEmail(const Context& ctx, const std::string& domain,
                                                std::int64_t eventId, const std::string& email) {
  return trace::WithValue(Ready(), [&](const auto& p) {
    // One statement serves two lookups, and the last argument tells it how to read the string
    // before it: true for an e-mail address, false for a token. An address is looked up within one
    // event, so the event id goes along.
    return sql::GetEventsExternalApprovalData(ctx, *p, domain, eventId, email, true);
  });
}

orvo::Result<std::shared_ptr<types::EventExternalApprovalData>>
pgStorage::GetEventsExternalApprovalDataByToken(const Context& ctx, const std::string& domain,
                                                const std::string& token) {
  return trace::WithValue(Ready(), [&](const auto& p) {
    // A token is looked up without an event id, as the caller has nothing but the token; nullopt
    // says so. The false marks the string as a token.
    return sql::GetEventsExternalApprovalData(ctx, *p, domain, std::nullopt, token, false);
  });
}

orvo::Result<std::vector<types::EventExternalApprovalData>>
pgStorage::GetEventsExternalApprovalDataByEventId(const Context& ctx, const std::string& domain,
                                                  std::int64_t eventId) {
  return trace::WithValue(Ready(), [&](const auto& p) {
    // Returns the whole list for the event, where the two lookups above return a single entry.
    return sql::GetEventsExternalApprovalDataByEventId(ctx, *p, domain, eventId);
  });
}

orvo::Result<std::vector<types::EventApprovalSummary>> pgStorage::GetReadyApprovalEvents(
    const Context& ctx, const std::string& domain) {
  return trace::WithValue(
      Ready(), [&](const auto& p) { return sql::GetReadyApprovalEvents(ctx, *p, domain); });
}

// Resources.

orvo::Error pgStorage::CreateResourcesCategory(const Context& ctx, const std::string& domain,
                                               const types::Category& cat) {
  // cat is const, so a new row's id does not reach the caller through it. CreateResourcesResource
  // differs in this and takes its argument as non-const.
  return trace::WithValue(
      Ready(), [&](const auto& p) { return sql::CreateResourcesCategory(ctx, *p, domain, cat); });
}

orvo::Error pgStorage::UpdateResourcesCategory(const Context& ctx, const std::string& domain,
                                               const types::Category& cat) {
  return trace::WithValue(
      Ready(), [&](const auto& p) { return sql::UpdateResourcesCategory(ctx, *p, domain, cat); });
}

orvo::Error pgStorage::DeleteResourcesCategory(const Context& ctx, const std::string& domain,
                                               std::int64_t catId) {
  // No check is made here for resources that still refer to the category; what becomes of them is
  // up to the statement and the database.
  return trace::WithValue(
      Ready(), [&](const auto& p) { return sql::DeleteResourcesCategory(ctx, *p, domain, catId); });
}

orvo::Result<Page<types::Category>> pgStorage::GetResourcesCategories(
    const Context& ctx, const std::string& domain, const types::Pagination& pagi) {
  return trace::WithValue(
      Ready(), [&](const auto& p) { return sql::GetResourcesCategories(ctx, *p, domain, pagi); });
}

orvo::Error pgStorage::CreateResourcesOffice(const Context& ctx, const std::string& domain,
                                             const types::Office& office) {
  return trace::WithValue(
      Ready(), [&](const auto& p) { return sql::CreateResourcesOffice(ctx, *p, domain, office); });
}

orvo::Error pgStorage::UpdateResourcesOffice(const Context& ctx, const std::string& domain,
                                             const types::Office& office) {
  return trace::WithValue(
      Ready(), [&](const auto& p) { return sql::UpdateResourcesOffice(ctx, *p, domain, office); });
}

orvo::Error pgStorage::DeleteResourcesOffice(const Context& ctx, const std::string& domain,
                                             std::int64_t officeId) {
  return trace::WithValue(Ready(), [&](const auto& p) {
    // As with categories, resources that refer to the office are not looked at before the
    // deletion.
    return sql::DeleteResourcesOffice(ctx, *p, domain, officeId);
  });
}

orvo::Result<types::Office> pgStorage::GetResourcesOffice(const Context& ctx,
                                                          const std::string& domain,
                                                          std::int64_t id) {
  return trace::WithValue(
      Ready(), [&](const auto& p) { return sql::GetResourcesOffice(ctx, *p, domain, id); });
}

orvo::Result<Page<types::Office>> pgStorage::GetResourcesOffices(const Context& ctx,
                                                                 const std::string& domain,
                                                                 const types::Pagination& pagi) {
  return trace::WithValue(
      Ready(), [&](const auto& p) { return sql::GetResourcesOffices(ctx, *p, domain, pagi); });
}

orvo::Error pgStorage::CreateResourcesResource(const Context& ctx, const std::string& domain,
                                               types::Resource& res) {
  // res can be written to by the statement, which gives the caller a way to receive values of the
  // new row.
  return trace::WithValue(
      Ready(), [&](const auto& p) { return sql::CreateResourcesResource(ctx, *p, domain, res); });
}

orvo::Error pgStorage::UpdateResourcesResource(const Context& ctx, const std::string& domain,
                                               const types::Resource& res) {
  return trace::WithValue(
      Ready(), [&](const auto& p) { return sql::UpdateResourcesResource(ctx, *p, domain, res); });
}

orvo::Error pgStorage::DeleteResourcesResource(const Context& ctx, const std::string& domain,
                                               std::int64_t resId) {
  return trace::WithValue(
      Ready(), [&](const auto& p) { return sql::DeleteResourcesResource(ctx, *p, domain, resId); });
}

orvo::Result<Page<types::Resource>> pgStorage::GetResourcesResources(
    const Context& ctx, const std::string& domain, std::optional<std::int64_t> categoryId,
    std::optional<std::int64_t> officeId, const std::vector<std::int64_t>& ids,
    const types::Pagination& pagi) {
  return trace::WithValue(Ready(), [&](const auto& p) {
    // categoryId and officeId are optionals of the same type side by side, so their order has to
    // match the statement. Either one can be left out on its own, and ids is passed on even when
    // it is empty.
    return sql::GetResourcesResources(ctx, *p, domain, categoryId, officeId, ids, pagi);
  });
}

// Free-time pages.

orvo::Result<std::shared_ptr<types::ShareFreeTimeData>> pgStorage::GetShareFreeTimeData(
    const Context& ctx, const std::string& mailDomain, const std::string& email) {
  return trace::WithValue(Ready(), [&](const auto& p) {
    // The statement takes e-mail and token as two neighbouring optionals, and each of the two
    // methods here sets exactly one. This one gives the address and leaves the token open.
    return sql::GetShareFreeTimeData(ctx, *p, mailDomain, email, std::nullopt);
  });
}

orvo::Result<std::shared_ptr<types::ShareFreeTimeData>> pgStorage::GetShareFreeTimeDataByToken(
    const Context& ctx, const std::string& mailDomain, const std::string& token) {
  return trace::WithValue(Ready(), [&](const auto& p) {
    // The counterpart by token, with the address left open. Exchanging the two arguments would
    // compile but search for the token among the addresses.
    return sql::GetShareFreeTimeData(ctx, *p, mailDomain, std::nullopt, token);
  });
}

orvo::Error pgStorage::UpdateShareFreeTimeData(const Context& ctx, const std::string& mailDomain,
                                               const types::ShareFreeTimeData& data) {
  return trace::WithValue(Ready(), [&](const auto& p) {
    // data is const, so the caller's copy stays as it was. The method takes no separate address or
    // token, so the row to change has to be named by data itself.
    return sql::UpdateShareFreeTimeData(ctx, *p, mailDomain, data);
  });
}

}  // namespace orvo::plugins::mailstorage::pgsql2
