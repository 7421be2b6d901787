/*
 * Gives a mailbox its first calendar and address book in one transaction on the domain's database.
 * After taking a lock keyed by the address, it tests for each collection by name and adds the one
 * that is missing, with the address as owner. An error from any step ends the work at once and is
 * passed up through BeginFunc.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/groupware_defaults.h"

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/sql/book_books.h"
#include "internal/plugins/mailstorage/pgsql2/sql/cal_calendars.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

namespace trace = common::trace;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;

orvo::Error CreateGroupwareDefaults(const common::Context& ctx, pool::Pool& p,
                                    const std::string& domain, const std::string& address) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Trace(db.error());
  return trace::Trace(pgpool::BeginFunc(ctx, **db, [&](pgpool::Tx& tx) -> orvo::Error {
    // Several first opens of one mailbox at once (a client opening a few
    // connections) test and make the defaults one after another, so that
    // the mailbox gets one of each.
    if (auto e = pgpool::TxExec(tx).Exec(ctx, gq::Raw("select pg_advisory_xact_lock(hashtext($1))",
                                                      "groupware defaults " + address)))
      return trace::Trace(e);
    // Must come after the lock: a caller that waited then sees what the earlier one committed,
    // whereas testing first could let both find nothing and add two.
    auto hasCal = calsUserCalendarExistTx(ctx, tx, address, "Персональный");
    if (!hasCal) return trace::Trace(hasCal.error());
    if (!*hasCal) {
      types::Calendar cal;
      cal.Name = "Персональный";
      cal.AllowFreebusy = true;
      // Ownership is a grant row like any other, marked by IsOwner; gw::OwnsNamed and gw::Owned
      // match only rows with that mark.
      types::CalendarAccess own;
      own.Domain = domain;
      own.AccessTo = address;
      own.IsOwner = true;
      own.Permissions = std::string(types::CalsPermissionAll);
      if (auto e = calsAddCalendarTx(ctx, tx, cal, own)) return trace::Trace(e);
    }
    // Tested apart from the calendar, so a mailbox that has the calendar but lacks the book gets
    // just the book.
    auto hasBook = booksUserBookExistTx(ctx, tx, address, "Персональная");
    if (!hasBook) return trace::Trace(hasBook.error());
    if (!*hasBook) {
      types::Book book;
      book.Name = "Персональная";
      types::BookAccess own;
      own.Domain = domain;
      own.AccessTo = address;
      own.IsOwner = true;
      own.Permissions = std::string(types::BooksPermissionAll);
      if (auto e = booksAddBookTx(ctx, tx, book, own)) return trace::Trace(e);
    }
    return {};
  }));
}

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
