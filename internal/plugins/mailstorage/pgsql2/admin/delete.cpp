/*
 * Removes a mailbox with everything tied to its address, and empties a folder in bounded
 * transactions. DeleteMailbox first resolves two databases, the one that holds the prefix's tables
 * and the main one (empty prefix), and then works from the outer data inwards: calendars, books,
 * free-time sharing, grants, the table set and last the registry row. No transaction spans these
 * steps, so their order matters when one of them fails. TruncateFolder works on a single mailbox
 * database and keeps the folder's counters in step with each group of messages.
 */
#include "internal/plugins/mailstorage/pgsql2/admin/delete.h"

#include <fmt/format.h>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.h"
#include "internal/plugins/mailstorage/pgsql2/sql/book_books.h"
#include "internal/plugins/mailstorage/pgsql2/sql/cal_calendars.h"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.h"
#include "internal/plugins/mailstorage/pgsql2/sql/freetime_settings.h"
#include "internal/plugins/mailstorage/pgsql2/sql/tables.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"

namespace orvo::plugins::mailstorage::pgsql2::admin {

namespace trace = common::trace;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;

namespace {

// Upper bound of message ids in one transaction: 2500 ids make groups of 1000, 1000 and 500.
constexpr std::size_t kGroup = 1000;

// The grants the address holds in the domain: on others' calendars and
// books, in shared folders, and on other mailboxes of every database of
// the domain.
orvo::Error removeGrants(const Context& ctx, pool::Pool& pools, const std::string& domain,
                         const std::string& email, const pool::DbPool& main) {
  if (auto err = pgpool::Exec(*main).Exec(
          ctx, gq::Raw("delete from cals_calendars_access where access_to = $1", email)))
    return trace::Trace(err);
  if (auto err = pgpool::Exec(*main).Exec(
          ctx, gq::Raw("delete from books_books_access where access_to = $1", email)))
    return trace::Trace(err);
  if (auto err = pgpool::Exec(*main).Exec(
          ctx, gq::Raw("delete from shared_folder_access where domain = $1 and email_access = $2",
                       domain, email)))
    return trace::Trace(err);
  // Delegations stand beside the tables of the mailbox that gave them, so a grant to this address
  // can be in a database other than its own.
  auto dbs = pools.GetAll(ctx, domain);
  if (!dbs) return trace::Trace(dbs.error());
  for (const auto& db : *dbs) {
    // In LIKE a bare underscore matches any single character; the backslashes make it match only
    // itself.
    auto tables = pgpool::Slice<std::string>(*db).Query(
        ctx, gq::Raw("select table_name::text from information_schema.tables where table_type = "
                     "'BASE TABLE' and table_name like '%\\_mailbox\\_shared\\_access'"));
    if (!tables) return trace::Trace(tables.error());
    for (const auto& t : *tables) {
      // The prefix is the text before the first underscore: "ab12_mailbox_shared_access" gives
      // "ab12".
      auto prefix = t.substr(0, t.find('_'));
      auto names = sql::MboxTables(prefix);
      if (!names) continue;  // not a mailbox's table
      // A table name cannot be a bind parameter, so it is formatted in from MboxTables, while the
      // address stays bound as $1.
      if (auto err =
              pgpool::Exec(*db).Exec(ctx, gq::Raw(fmt::format("delete from {} where access_to = $1",
                                                              (*names)("mailbox_shared_access")),
                                                  email)))
        return trace::Trace(err);
    }
  }
  return {};
}

}  // namespace

orvo::Error DeleteMailbox(const Context& ctx, pool::Pool& pools, const std::string& domain,
                          const std::string& email,
                          common::ttlcache::Cache<std::string, bool>* inboxDefaults) {
  const auto prefix = tools::GetPrefix(email);
  // Both lookups come before the first delete; this one is what stops an unregistered address
  // while its data is still whole.
  auto db = pools.Get(ctx, domain, prefix);
  if (!db) return trace::Trace(db.error());
  auto main = pools.Get(ctx, domain, "");
  if (!main) return trace::Trace(main.error());
  // Calendars go before removeGrants: an owner is a row of cals_calendars_access too, and
  // removeGrants deletes the address's rows there without looking at ownership. The other way
  // round a calendar would lose its owner row and still stand.
  auto cals = sql::CalsGetUserCalendars(ctx, pools, domain, email, 0, {});
  if (!cals) return trace::Trace(cals.error());
  for (const auto& c : cals->Items)
    if (auto err = sql::CalsDeleteCalendar(ctx, pools, domain, c.Id)) return trace::Trace(err);
  auto books = sql::BooksGetUserBooks(ctx, pools, domain, email, 0, {});
  if (!books) return trace::Trace(books.error());
  for (const auto& b : books->Items)
    if (auto err = sql::BooksDeleteBook(ctx, pools, domain, b.Id)) return trace::Trace(err);
  if (auto err = sql::DeleteShareFreeTime(ctx, pools, domain, email)) return trace::Trace(err);
  if (auto err = removeGrants(ctx, pools, domain, email, *main)) return trace::Trace(err);
  if (auto err = migrate::MboxUnMigrate(ctx, *db, prefix)) return trace::Trace(err);
  // The registry row goes last: while it stands, a call that failed halfway can be made again and
  // still find the mailbox's database.
  if (auto err =
          pgpool::Exec(**main).Exec(ctx, gq::Raw("delete from mailboxes where email = $1;", email)))
    return trace::Trace(err);
  // The prefix follows from the address, so a mailbox made again under it would meet the old
  // entry. The cache is optional and may be null.
  if (inboxDefaults) inboxDefaults->Delete(prefix);
  pools.ResetCache(domain);
  return {};
}

orvo::Result<std::vector<std::int64_t>> TruncateFolder(const Context& ctx, pool::Pool& pools,
                                                       const std::string& domain,
                                                       const std::string& prefix,
                                                       const std::string& folder, bool bgDelete) {
  auto t = sql::MboxTables(prefix);
  if (!t) return trace::Failure(t);
  auto db = pools.Get(ctx, domain, prefix);
  if (!db) return trace::Failure(db);
  // The ids are read once, before the first transaction; a message that arrives later is left
  // alone.
  auto ids = pgpool::Slice<std::int64_t>(**db).Query(
      ctx, gq::Raw(fmt::format("select m.id from {} m join {} f on f.id = m.folder_id where "
                               "f.name = $1 and not m.deleted order by m.id",
                               (*t)("message"), (*t)("folder")),
                   folder));
  if (!ids) return trace::Failure(ids);
  std::vector<std::int64_t> handled;
  // Each group commits by itself. When a later group fails, the earlier ones stay done and the
  // caller gets the error instead of the ids.
  for (std::size_t at = 0; at < ids->size(); at += kGroup) {
    std::vector<std::int64_t> group(ids->begin() + at,
                                    ids->begin() + std::min(ids->size(), at + kGroup));
    auto err = pgpool::BeginFunc(ctx, **db, [&](pgpool::Tx& tx) -> orvo::Error {
      // "returning id" reports the rows really touched, so a message that went away after the ids
      // were read is not given as handled. Only the marking form checks the flag again; the
      // deleting form also removes a row marked in the meantime.
      auto done = pgpool::TxSlice<std::int64_t>(tx).Query(
          ctx,
          gq::Raw(
              fmt::format(fmt::runtime(bgDelete ? "update {} set deleted = true where id = any($1) "
                                                  "and not deleted returning id"
                                                : "delete from {} where id = any($1) returning id"),
                          (*t)("message")),
              group));
      if (!done) return trace::Trace(done.error());
      handled.insert(handled.end(), done->begin(), done->end());
      // The folder's numbers and counters, as after an expunge.
      if (auto e = sql::recalculateMessageNums(ctx, tx, prefix, folder)) return trace::Trace(e);
      if (auto e = sql::recalculateFolderMsgCount(ctx, tx, prefix, folder)) return trace::Trace(e);
      if (auto e = sql::RecalculateFolderUnseen(ctx, tx, prefix, folder)) return trace::Trace(e);
      return trace::Trace(sql::RecalculateFolderDeleted(ctx, tx, prefix, folder));
    });
    if (err) return trace::Failure(err);
  }
  // An unknown or empty folder gives no ids, so no transaction runs and the result is an empty
  // list, not an error.
  return handled;
}

}  // namespace orvo::plugins::mailstorage::pgsql2::admin
