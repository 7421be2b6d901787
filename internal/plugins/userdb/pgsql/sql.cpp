/*
 * Reads and writes the users, groups, redirects, memberships and e-mail addresses of one source's
 * directory in PostgreSQL. Functions that take a Pool and a source id run their work through
 * WithDB, which gets a checked connection pool from the registry; those that take a DB run on what
 * the caller already holds. The addresses of users, groups and redirects share one table, where an
 * owner column tells whose row it is and a main flag sets the primary address apart from the
 * alternates. Creating or editing an owner changes its row and its addresses in one transaction.
 * The list functions read in bulk and join by id in memory.
 */
#include "internal/plugins/userdb/pgsql/sql.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <source_location>
#include <unordered_set>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/helpers/slices/slices.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/userdb/pgsql/tables.h"
#include "internal/plugins/userdb/pgsql/tools.h"

namespace orvo::plugins::userdb::pgsql::sql {

namespace trace = common::trace;
namespace gq = common::dbi::gq;
namespace dt = common::dbi::dt;
namespace dtypes = common::dbi::types;
namespace slices = common::helpers::slices;
using gq::L;
using tables::Emails;
using tables::GroupMemberGroups;
using tables::GroupMemberUsers;
using tables::Groups;
using tables::Redirects;
using tables::Users;

namespace {

// f(the source's database) when the registry gives it, else the failure of
// getting it; either failure is traced at the caller.
template <class F>
auto WithDB(const Context& ctx, Pool& p, const std::string& sid, F&& f,
            std::source_location loc = std::source_location::current()) {
  // Get pings the pool, and may reconnect it, before f runs, so code already inside f should hand
  // its db on instead of calling WithDB again. The shared pointer lives until f returns, so a
  // Remove in another thread cannot free the pool object under it. The default loc is taken where
  // WithDB is called, which makes the trace name that place and not this helper.
  return trace::WithValue(
      p.Get(ctx, sid), [&](const std::shared_ptr<pgpool::Pool>& db) { return f(*db); }, loc);
}

// An optional single value: none when the query gives no row.
template <class T>
orvo::Result<std::optional<T>> OptionalOne(const Context& ctx, DB& db, const gq::Dataset& ds) {
  // The column must fit T: where it can be NULL on a matching row, T has to be an optional itself,
  // as in GetGroupIDByEmail.
  T v{};
  auto err = pgpool::Query(db).QueryRow(ctx, ds, v);
  // Only the missing row becomes an empty optional. Every other error stays a failure, so callers
  // can tell "not found" from "could not ask".
  if (trace::Is(err, pgpool::ErrNoRows)) return std::optional<T>();
  if (err) return trace::Failure(err);
  return std::optional<T>(std::move(v));
}

// Counts the rows that hold the address, main or alternate, under one more condition. IsEmailExist
// passes an empty Expr to count them all, the Exclude variants a condition on the owner column.
orvo::Result<bool> Exists(const Context& ctx, DB& db, gq::Expr extra, const std::string& email) {
  // An aggregate without GROUP BY gives one row even when nothing matches, so "not found" arrives
  // here as 0 and not as ErrNoRows.
  std::int64_t n = 0;
  auto ds = gq::From(Emails.T).Select(L("count(1)")).Where(Emails.Email.Eq(email), extra);
  if (auto err = pgpool::Query(db).QueryRow(ctx, ds, n)) return trace::Failure(err);
  return n > 0;
}

// Matches a column against a whole list through a single array parameter. The statement text is
// the same for 1 id or 1000, which lets the server reuse its plan, and an empty list is valid SQL
// that matches no row. The ids must be UUIDs.
gq::Expr AnyOf(const gq::Ident& col, const Items& ids) {
  return L("? = any(?)", col, dtypes::UUIDArray(ids));
}

}  // namespace

// Looks the stored password up by main address only: an alternate address finds no row and is
// answered with false, like an unknown one. A database error is a failure, not a false.
orvo::Result<bool> CheckAuth(const Context& ctx, Pool& p, const std::string& sid,
                             const std::string& email, const std::string& password) {
  return WithDB(ctx, p, sid, [&](pgpool::Pool& db) -> orvo::Result<bool> {
    auto stored =
        OptionalOne<std::string>(ctx, db,
                                 gq::From(Users.T)
                                     .Select(Users.Password)
                                     .Join(Emails.T, Users.ID.Eq(Emails.UserID))
                                     .Where(Emails.Email.Eq(email), Emails.Main.IsTrue()));
    if (!stored) return trace::Failure(stored);
    if (!*stored) {
      // The answer is false whatever this call does; it takes the place that VerifyPassword has
      // for a user who was found.
      tools::VerifyNoUser(password);
      return false;
    }
    return tools::VerifyPassword(password, **stored);
  });
}

// Gives the address back only when it is stored as a main one. An alternate address gives none,
// just as an unknown one does; GetUserMainEmailByAlternate resolves those for users.
orvo::Result<std::optional<std::string>> GetMainEmail(const Context& ctx, Pool& p,
                                                      const std::string& sid,
                                                      const std::string& email) {
  return WithDB(ctx, p, sid, [&](pgpool::Pool& db) {
    return OptionalOne<std::string>(ctx, db,
                                    gq::From(Emails.T)
                                        .Select(Emails.Email)
                                        .Where(Emails.Email.Eq(email), Emails.Main.IsTrue()));
  });
}

// The inner join drops addresses whose user column is NULL, so the main address of a group or
// redirect gives none, not a quota of 0.
orvo::Result<std::optional<std::int64_t>> GetUserQuotaByEmail(const Context& ctx, Pool& p,
                                                              const std::string& sid,
                                                              const std::string& email) {
  return WithDB(ctx, p, sid, [&](pgpool::Pool& db) {
    return OptionalOne<std::int64_t>(ctx, db,
                                     gq::From(Emails.T)
                                         .Select(Users.Quota)
                                         .Join(Users.T, Emails.UserID.Eq(Users.ID))
                                         .Where(Emails.Email.Eq(email), Emails.Main.IsTrue()));
  });
}

// Answers GetMainEmail for mainOf and GetUserQuotaByEmail for quotaOf in one round trip. The
// conditions are the same as in those two functions and have to be changed together with them.
orvo::Result<std::pair<std::optional<std::string>, std::optional<std::int64_t>>>
GetMainEmailAndQuota(const Context& ctx, Pool& p, const std::string& sid, const std::string& mainOf,
                     const std::string& quotaOf) {
  using Answer = std::pair<std::optional<std::string>, std::optional<std::int64_t>>;
  return WithDB(ctx, p, sid, [&](pgpool::Pool& db) -> orvo::Result<Answer> {
    // One row whatever is found: each look-up is a scalar subquery.
    auto main = gq::From(Emails.T)
                    .Select(Emails.Email)
                    .Where(Emails.Email.Eq(mainOf), Emails.Main.IsTrue());
    // A scalar subquery that finds nothing yields NULL, and one that finds two rows is an error in
    // PostgreSQL, so this relies on a main address being stored once.
    auto quota = gq::From(Emails.T)
                     .Select(Users.Quota)
                     .Join(Users.T, Emails.UserID.Eq(Users.ID))
                     .Where(Emails.Email.Eq(quotaOf), Emails.Main.IsTrue());
    Answer a;
    // Each NULL lands in its optional: with mainOf known and quotaOf unknown the row is (address,
    // NULL) and the answer {address, none}. No ErrNoRows handling is needed, as a select without
    // FROM gives one row.
    auto err = pgpool::Query(db).QueryRow(ctx, gq::Select(gq::Expr(main), gq::Expr(quota)), a.first,
                                          a.second);
    if (err) return trace::Failure(err);
    return a;
  });
}

// True for main and alternate addresses alike, whether a user, a group or a redirect holds them.
orvo::Result<bool> IsEmailExist(const Context& ctx, Pool& p, const std::string& sid,
                                const std::string& email) {
  return WithDB(ctx, p, sid, [&](pgpool::Pool& db) { return Exists(ctx, db, gq::Expr(), email); });
}

// Leaves the given user's own rows out of the count, so that the addresses the user already has do
// not read as taken.
orvo::Result<bool> IsEmailExistExcludeUser(const Context& ctx, Pool& p, const std::string& sid,
                                           const std::string& email,
                                           const std::string& excludeUserID) {
  return WithDB(ctx, p, sid, [&](pgpool::Pool& db) {
    return Exists(ctx, db, Emails.UserID.Neq(excludeUserID), email);
  });
}

// The same check for a group: rows that carry its own id in the group column do not count.
orvo::Result<bool> IsEmailExistExcludeGroup(const Context& ctx, Pool& p, const std::string& sid,
                                            const std::string& email,
                                            const std::string& excludeGroupID) {
  return WithDB(ctx, p, sid, [&](pgpool::Pool& db) {
    return Exists(ctx, db, Emails.GroupID.Neq(excludeGroupID), email);
  });
}

// The same check for a redirect, whose own address row does not count.
orvo::Result<bool> IsEmailExistExcludeRedirect(const Context& ctx, Pool& p, const std::string& sid,
                                               const std::string& email,
                                               const std::string& excludeRedirectID) {
  return WithDB(ctx, p, sid, [&](pgpool::Pool& db) {
    return Exists(ctx, db, Emails.RedirectID.Neq(excludeRedirectID), email);
  });
}

// Gives the empty string, not a failure, when the address is unknown, is an alternate or belongs
// to no user. Callers must test for it before using the id, as IsMemberOfGroup does.
orvo::Result<std::string> GetUserIDByEmail(const Context& ctx, DB& db, const std::string& email) {
  auto r = OptionalOne<std::string>(
      ctx, db,
      gq::From(Emails.T)
          .Select(Emails.UserID)
          .Where(Emails.Email.Eq(email), Emails.Main.IsTrue(), Emails.UserID.IsNotNull()));
  if (!r) return trace::Failure(r);
  return r->value_or("");
}

// Unlike the look-ups by address, this one expects the user to exist: an unknown id, or a user
// without a main address, comes back as a failure that wraps ErrNoRows.
orvo::Result<std::string> GetUserMainEmailByID(const Context& ctx, DB& db,
                                               const std::string& userID) {
  std::string email;
  if (auto err =
          pgpool::Query(db).QueryRow(ctx,
                                     gq::From(Emails.T)
                                         .Select(Emails.Email)
                                         .Where(Emails.UserID.Eq(userID), Emails.Main.IsTrue()),
                                     email))
    return trace::Failure(err);
  return email;
}

// Goes from alternate address to user id to main address in two queries. A main address given here
// yields none, because the first query takes alternates only; so does an alternate of a group.
orvo::Result<std::optional<std::string>> GetUserMainEmailByAlternate(
    const Context& ctx, DB& db, const std::string& alternateEmail) {
  auto uid = OptionalOne<std::string>(
      ctx, db,
      gq::From(Emails.T)
          .Select(Emails.UserID)
          .Where(Emails.Email.Eq(alternateEmail), Emails.Main.IsFalse(), Emails.UserID.IsNotNull())
          .Limit(1));
  if (!uid) return trace::Failure(uid);
  // Without a user there is no id to look up, and dereferencing the empty optional below would be
  // undefined.
  if (!*uid) return std::optional<std::string>();
  auto main = OptionalOne<std::string>(
      ctx, db,
      gq::From(Emails.T).Select(Emails.Email).Where(Emails.UserID.Eq(**uid), Emails.Main.IsTrue()));
  if (!main) return trace::Failure(main);
  return main;
}

// ---------------------------------------------------------------- users

namespace {

// The address rows of one owner: the main address first, then the
// alternates in the given order.
std::vector<gq::Record> AddressRows(const gq::Ident& owner, const std::string& id,
                                    const std::string* main, const Items& alternates) {
  // A null main leaves the main row out. Every row names the same three columns, so the list can
  // go into one multi-row insert.
  std::vector<gq::Record> rows;
  if (main) rows.push_back(gq::Record{{Emails.Email, *main}, {Emails.Main, true}, {owner, id}});
  for (const auto& a : alternates)
    rows.push_back(gq::Record{{Emails.Email, a}, {Emails.Main, false}, {owner, id}});
  return rows;
}

// Brings an owner's stored addresses to the new main address and
// alternates: the main row is renamed in place, removed alternates deleted
// and added ones inserted, each in one statement.
orvo::Error SyncAddresses(const Context& ctx, pgpool::Tx& tx, const gq::Ident& owner,
                          const std::string& id, const std::string& oldMain,
                          const std::string& newMain, const Items& oldAlternates,
                          const Items& newAlternates) {
  // Runs inside the caller's transaction. oldMain and oldAlternates must be what that transaction
  // read, since they alone decide what is written; the table is not read again here.
  auto ex = pgpool::TxExec(tx);
  // The condition names the old address, the owner and the main flag together, so the update can
  // touch only this owner's main row. Renaming keeps the row and its other columns, where a delete
  // and insert would not.
  if (newMain != oldMain)
    if (auto err =
            ex.Exec(ctx, gq::Update(Emails.T)
                             .Set(gq::Record{{Emails.Email, newMain}})
                             .Where(Emails.Email.Eq(oldMain), owner.Eq(id), Emails.Main.IsTrue())))
      return trace::Trace(err);
  // Only the differences are written. With old {a, b} and new {b, c}, removed is {a} and added is
  // {c}; the row of b is left alone.
  auto removed = slices::Difference(oldAlternates, newAlternates);
  // Columns are named bare through dt::C here, as in the other deletes of this file, and not
  // through the table's aliased identifiers. The main flag in the condition keeps the main row out
  // of reach even if its address is in the removed list.
  if (!removed.empty())
    if (auto err = ex.Exec(ctx, gq::Delete(Emails.T).Where(
                                    L("? = any(?)", dt::C("email"), dtypes::TextArray(removed)),
                                    dt::C("main").IsFalse(), dt::C(owner.Col()).Eq(id))))
      return trace::Trace(err);
  auto added = slices::Difference(newAlternates, oldAlternates);
  // An insert needs at least one row, so the statement is skipped when nothing was added.
  if (!added.empty()) {
    std::vector<gq::Record> rows;
    // The main column is not named, so new rows take the table's default for it.
    for (const auto& a : added) rows.push_back(gq::Record{{Emails.Email, a}, {owner, id}});
    if (auto err = ex.Exec(ctx, gq::Insert(Emails.T).RowList(rows))) return trace::Trace(err);
  }
  return {};
}

// The stored main address and alternates of an owner; ErrNoRows without a
// main address.
orvo::Error StoredAddresses(const Context& ctx, pgpool::Tx& tx, const gq::Ident& owner,
                            const std::string& id, std::string& main, Items& alternates) {
  // The main address is read first because its absence ends the edit: an owner id that does not
  // exist fails here before anything is written.
  if (auto err = pgpool::TxQuery(tx).QueryRow(
          ctx, gq::From(Emails.T).Select(Emails.Email).Where(owner.Eq(id), Emails.Main.IsTrue()),
          main))
    return trace::Trace(err);
  // No alternates is a normal result and leaves an empty list. The order is not fixed, which does
  // no harm because SyncAddresses compares the lists by content.
  auto alts = pgpool::TxSlice<std::string>(tx).Query(
      ctx, gq::From(Emails.T).Select(Emails.Email).Where(owner.Eq(id), Emails.Main.IsFalse()));
  if (!alts) return trace::Trace(alts.error());
  alternates = std::move(*alts);
  return {};
}

// The database's clock, not this host's. In PostgreSQL now() is the start time of the transaction,
// so all rows stamped in one transaction get the same value.
gq::Expr Now() { return L("now()"); }

}  // namespace

// Inserts the user, takes the id the database gave it and inserts the address rows under that id.
// One transaction covers both, so an address that cannot be stored does not leave a user without
// addresses behind. The password is written as it comes and must already be in the form
// VerifyPassword reads.
orvo::Error CreateUser(const Context& ctx, Pool& p, const std::string& sid, const types::User& u) {
  return WithDB(ctx, p, sid, [&](pgpool::Pool& db) -> orvo::Error {
    return trace::Trace(pgpool::BeginFunc(ctx, db, [&](pgpool::Tx& tx) -> orvo::Error {
      std::string id;
      if (auto err =
              pgpool::TxQuery(tx).QueryRow(ctx,
                                           gq::Insert(Users.T)
                                               .Rows(gq::Record{{Users.DisplayName, u.DisplayName},
                                                                {Users.Password, u.Password},
                                                                {Users.Quota, u.Quota}})
                                               .Returning(Users.ID),
                                           id))
        return trace::Trace(err);
      return trace::Trace(
          pgpool::TxExec(tx).Exec(ctx, gq::Insert(Emails.T).RowList(AddressRows(
                                           Emails.UserID, id, &u.Email, u.AlternateEmails))));
    }));
  });
}

// Reads the stored user, writes only the columns that differ, then syncs the addresses, all in one
// transaction. An unknown Uid fails at the first read with ErrNoRows instead of updating nothing
// in silence.
orvo::Error EditUser(const Context& ctx, Pool& p, const std::string& sid, const types::User& u) {
  return WithDB(ctx, p, sid, [&](pgpool::Pool& db) -> orvo::Error {
    return trace::Trace(pgpool::BeginFunc(ctx, db, [&](pgpool::Tx& tx) -> orvo::Error {
      std::string displayName, password;
      std::int64_t quota = 0;
      if (auto err = pgpool::TxQuery(tx).QueryRow(
              ctx,
              gq::From(Users.T)
                  .Select(Users.DisplayName, Users.Password, Users.Quota)
                  .Where(Users.ID.Eq(u.Uid)),
              displayName, password, quota))
        return trace::Trace(err);
      std::string main;
      Items alternates;
      if (auto err = StoredAddresses(ctx, tx, Emails.UserID, u.Uid, main, alternates))
        return trace::Trace(err);

      // Collects the changed columns for a single update. The flag is kept apart so that an edit
      // without changes sends no update and leaves the update time as it was.
      gq::Record set;
      bool changed = false;
      auto change = [&](const gq::Ident& col, gq::Expr v) {
        set.Set(col, std::move(v));
        changed = true;
      };
      if (u.DisplayName != displayName) change(Users.DisplayName, u.DisplayName);
      // An empty password means "keep the stored one", so an edit cannot clear a password. A
      // password that is given is written without comparing it with the stored one.
      if (!u.Password.empty()) change(Users.Password, u.Password);
      if (u.Quota != quota) change(Users.Quota, u.Quota);
      if (changed) {
        // Set only beside a real change of this row: raising the quota from 100 to 200 writes
        // quota and update time, while an edit of addresses alone does not touch the users row.
        set.Set(Users.UpdatedAt, Now());
        if (auto err = pgpool::TxExec(tx).Exec(
                ctx, gq::Update(Users.T).Set(set).Where(Users.ID.Eq(u.Uid))))
          return trace::Trace(err);
      }
      return trace::Trace(SyncAddresses(ctx, tx, Emails.UserID, u.Uid, main, u.Email, alternates,
                                        u.AlternateEmails));
    }));
  });
}

// The statement names the users row alone; what becomes of the user's addresses and memberships is
// up to the table definitions. An id that matches nothing deletes no row, which PostgreSQL does
// not count as an error.
orvo::Error DeleteUser(const Context& ctx, Pool& p, const std::string& sid,
                       const std::string& uid) {
  return WithDB(ctx, p, sid, [&](pgpool::Pool& db) {
    return pgpool::Exec(db).Exec(ctx, gq::Delete(Users.T).Where(dt::C("id").Eq(uid)));
  });
}

namespace {

// Hands the alternates of each listed owner to set, from one grouped
// statement for all of them.
orvo::Error FillAlternates(const Context& ctx, DB& db, const gq::Ident& owner, const Items& ids,
                           const std::function<void(const std::string&, Items)>& set) {
  // One result row per owner, with its alternates gathered into an array. An owner without
  // alternates has no row, so set is not called for it and its list stays as it was. array_agg has
  // no ORDER BY here, so the order of the addresses is not defined.
  return trace::Trace(pgpool::Query(db).EachRow(
      ctx,
      [&](pgpool::Rows& rows) -> orvo::Error {
        std::string id;
        Items emails;
        if (auto err = rows.Scan(id, emails)) return err;
        set(id, std::move(emails));
        return {};
      },
      gq::From(Emails.T)
          .Select(owner, L("array_agg(?)", Emails.Email))
          .Where(AnyOf(owner, ids), Emails.Main.IsFalse())
          .GroupBy(owner)));
}

}  // namespace

// Lists the users by main address; one without a main address does not appear. The password is not
// selected, so that field keeps its default value. Two statements serve any number of users.
orvo::Result<std::vector<std::shared_ptr<types::User>>> GetUsers(const Context& ctx, Pool& p,
                                                                 const std::string& sid) {
  return WithDB(ctx, p, sid,
                [&](pgpool::Pool& db) -> orvo::Result<std::vector<std::shared_ptr<types::User>>> {
                  auto users = pgpool::Struct<types::User>(db).Query(
                      ctx, gq::From(Emails.T)
                               .Select(Users.ID, Users.DisplayName, Users.Quota, Emails.Email)
                               .Join(Users.T, Emails.UserID.Eq(Users.ID))
                               .Where(Emails.Main.IsTrue())
                               .Order(Emails.Email.Asc()));
                  if (!users) return trace::Failure(users);
                  std::vector<std::shared_ptr<types::User>> out;
                  // Shares its objects with out, so alternates filled in through the map show up
                  // in the returned list while out keeps the order of the query.
                  std::map<std::string, std::shared_ptr<types::User>> byID;
                  Items ids;
                  for (auto& u : *users) {
                    // The element is moved from here on, which is why the next lines read the id
                    // from out.back() and not from u.
                    out.push_back(std::make_shared<types::User>(std::move(u)));
                    byID[out.back()->Uid] = out.back();
                    ids.push_back(out.back()->Uid);
                  }
                  if (auto err = FillAlternates(ctx, db, Emails.UserID, ids,
                                                [&](const std::string& id, Items emails) {
                                                  if (auto it = byID.find(id); it != byID.end())
                                                    it->second->AlternateEmails = std::move(emails);
                                                }))
                    return trace::Failure(err);
                  return out;
                });
}

// ---------------------------------------------------------------- groups

orvo::Result<std::string> getGroupIDByName(const Context& ctx, DB& db, const std::string& name) {
  // A name that is not found is a failure with ErrNoRows, not an empty id. IsMemberOfGroup
  // therefore fails for an unknown group instead of answering false.
  std::string id;
  if (auto err = pgpool::Query(db).QueryRow(
          ctx, gq::From(Groups.T).Select(Groups.ID).Where(Groups.Name.Eq(name)), id))
    return trace::Failure(err);
  return id;
}

// Gives the group's main address. An unknown name, or a group without a main address, is a failure
// and not an empty string.
orvo::Result<std::string> GetGroupEmailByName(const Context& ctx, Pool& p, const std::string& sid,
                                              const std::string& name) {
  return WithDB(ctx, p, sid, [&](pgpool::Pool& db) -> orvo::Result<std::string> {
    std::string email;
    if (auto err =
            pgpool::Query(db).QueryRow(ctx,
                                       gq::From(Groups.T)
                                           .Select(Emails.Email)
                                           .Join(Emails.T, Groups.ID.Eq(Emails.GroupID))
                                           .Where(Groups.Name.Eq(name), Emails.Main.IsTrue()),
                                       email))
      return trace::Failure(err);
    return email;
  });
}

orvo::Result<std::optional<std::string>> GetGroupIDByEmail(const Context& ctx, DB& db,
                                                           const std::string& email) {
  // The optional is nested because there are two ways to find nothing: no such main address, or
  // one whose group column is NULL because a user or redirect owns it. The second would not fit a
  // plain string.
  auto r = OptionalOne<std::optional<std::string>>(
      ctx, db,
      gq::From(Emails.T)
          .Select(Emails.GroupID)
          .Where(Emails.Email.Eq(email), Emails.Main.IsTrue()));
  if (!r) return trace::Failure(r);
  // Folds both cases into one: an outer optional without a value and a NULL inside it each give
  // none.
  return r->value_or(std::nullopt);
}

orvo::Result<Items> GetGroupNames(const Context& ctx, Pool& p, const std::string& sid) {
  return WithDB(ctx, p, sid, [&](pgpool::Pool& db) {
    return pgpool::Slice<std::string>(db).Query(
        ctx, gq::From(Groups.T).Select(Groups.Name).Order(Groups.Name.Asc()));
  });
}

// Takes main addresses from the shared table; the test on the group column keeps those of users
// and redirects out.
orvo::Result<Items> GetGroupsEmails(const Context& ctx, Pool& p, const std::string& sid) {
  return WithDB(ctx, p, sid, [&](pgpool::Pool& db) {
    return pgpool::Slice<std::string>(db).Query(
        ctx, gq::From(Emails.T)
                 .Select(Emails.Email)
                 .Where(Emails.GroupID.IsNotNull(), Emails.Main.IsTrue())
                 .Order(Emails.Email.Asc()));
  });
}

// Works like CreateUser: the id returned by the first insert ties the address rows to the group,
// and both succeed or neither does.
orvo::Error CreateGroup(const Context& ctx, Pool& p, const std::string& sid,
                        const types::Group& g) {
  return WithDB(ctx, p, sid, [&](pgpool::Pool& db) -> orvo::Error {
    return trace::Trace(pgpool::BeginFunc(ctx, db, [&](pgpool::Tx& tx) -> orvo::Error {
      std::string id;
      if (auto err = pgpool::TxQuery(tx).QueryRow(
              ctx,
              gq::Insert(Groups.T).Rows(gq::Record{{Groups.Name, g.Name}}).Returning(Groups.ID),
              id))
        return trace::Trace(err);
      return trace::Trace(
          pgpool::TxExec(tx).Exec(ctx, gq::Insert(Emails.T).RowList(AddressRows(
                                           Emails.GroupID, id, &g.Email, g.AlternateEmails))));
    }));
  });
}

// The name query comes first, so an unknown Gid fails before any write. The group row is updated
// only when its name differs, hence an edit of addresses alone leaves its update time unchanged.
orvo::Error EditGroup(const Context& ctx, Pool& p, const std::string& sid, const types::Group& g) {
  return WithDB(ctx, p, sid, [&](pgpool::Pool& db) -> orvo::Error {
    return trace::Trace(pgpool::BeginFunc(ctx, db, [&](pgpool::Tx& tx) -> orvo::Error {
      std::string name;
      if (auto err = pgpool::TxQuery(tx).QueryRow(
              ctx, gq::From(Groups.T).Select(Groups.Name).Where(Groups.ID.Eq(g.Gid)), name))
        return trace::Trace(err);
      std::string main;
      Items alternates;
      if (auto err = StoredAddresses(ctx, tx, Emails.GroupID, g.Gid, main, alternates))
        return trace::Trace(err);
      if (g.Name != name)
        if (auto err = pgpool::TxExec(tx).Exec(
                ctx, gq::Update(Groups.T)
                         .Set(gq::Record{{Groups.Name, g.Name}, {Groups.UpdatedAt, Now()}})
                         .Where(Groups.ID.Eq(g.Gid))))
          return trace::Trace(err);
      return trace::Trace(SyncAddresses(ctx, tx, Emails.GroupID, g.Gid, main, g.Email, alternates,
                                        g.AlternateEmails));
    }));
  });
}

// Deletes the groups row only, as DeleteUser does for users; addresses and membership rows are not
// named in the statement.
orvo::Error DeleteGroup(const Context& ctx, Pool& p, const std::string& sid,
                        const std::string& gid) {
  return WithDB(ctx, p, sid, [&](pgpool::Pool& db) {
    return pgpool::Exec(db).Exec(ctx, gq::Delete(Groups.T).Where(dt::C("id").Eq(gid)));
  });
}

// Builds the list in four statements whatever the number of groups: groups with main addresses,
// alternates, member users, member groups. The later ones attach their rows through byID. They do
// not share a transaction, so a change made in between can show in one part and not in another.
orvo::Result<std::vector<std::shared_ptr<types::GroupWithMembers>>> GetGroups(
    const Context& ctx, Pool& p, const std::string& sid) {
  return WithDB(
      ctx, p, sid,
      [&](pgpool::Pool& db) -> orvo::Result<std::vector<std::shared_ptr<types::GroupWithMembers>>> {
        std::vector<std::shared_ptr<types::GroupWithMembers>> out;
        std::map<std::string, std::shared_ptr<types::GroupWithMembers>> byID;
        if (auto err = pgpool::Query(db).EachRow(
                ctx,
                [&](pgpool::Rows& rows) -> orvo::Error {
                  auto g = std::make_shared<types::GroupWithMembers>();
                  if (auto err = rows.Scan(g->Group.Gid, g->Group.Name, g->Group.Email)) return err;
                  out.push_back(g);
                  // Holds the same object as out, so what the later queries add reaches the
                  // returned list, which stays ordered by main address.
                  byID[g->Group.Gid] = g;
                  return {};
                },
                gq::From(Emails.T)
                    .Select(Groups.ID, Groups.Name, Emails.Email)
                    .Join(Groups.T, Emails.GroupID.Eq(Groups.ID))
                    .Where(Emails.Main.IsTrue())
                    .Order(Emails.Email.Asc())))
          return trace::Failure(err);
        Items ids;
        // The ids come in the map's key order, not the list's. That does not matter, since they
        // only serve as a filter.
        for (const auto& [id, g] : byID) ids.push_back(id);

        // Alternates, then both kinds of direct members, each for every group at
        // once.
        if (auto err = FillAlternates(ctx, db, Emails.GroupID, ids,
                                      [&](const std::string& id, Items emails) {
                                        if (auto it = byID.find(id); it != byID.end())
                                          it->second->Group.AlternateEmails = std::move(emails);
                                      }))
          return trace::Failure(err);
        // Describes one membership table: its columns and, as a pointer to member, the list its
        // rows go to. This lets one loop body fill both MemberUsers and MemberGroups. It holds
        // references, so what it points at must outlive the loop.
        struct Edge {
          const gq::AliasedTable& t;
          const gq::Ident &group, &member;
          std::vector<std::string> types::GroupWithMembers::*list;
        };
        for (const Edge& e :
             {Edge{GroupMemberUsers.T, GroupMemberUsers.GroupID, GroupMemberUsers.MemberUserID,
                   &types::GroupWithMembers::MemberUsers},
              Edge{GroupMemberGroups.T, GroupMemberGroups.GroupID, GroupMemberGroups.MemberGroupID,
                   &types::GroupWithMembers::MemberGroups}}) {
          if (auto err = pgpool::Query(db).EachRow(
                  ctx,
                  [&](pgpool::Rows& rows) -> orvo::Error {
                    std::string gid, member;
                    if (auto err = rows.Scan(gid, member)) return err;
                    // Both lists receive ids of direct members, not names or addresses, and
                    // members of member groups are not expanded.
                    if (auto it = byID.find(gid); it != byID.end())
                      ((*it->second).*e.list).push_back(member);
                    return {};
                  },
                  gq::From(e.t).Select(e.group, e.member).Where(AnyOf(e.group, ids))))
            return trace::Failure(err);
        }
        return out;
      });
}

// ---------------------------------------------------------------- redirects

orvo::Result<Items> GetRedirectDestinationsByEmail(const Context& ctx, DB& db,
                                                   const std::string& email) {
  // The inner join lets only addresses of redirects through, so an address of a user or group
  // gives no row.
  auto r = OptionalOne<Items>(ctx, db,
                              gq::From(Emails.T)
                                  .Select(Redirects.Destinations)
                                  .Join(Redirects.T, Emails.RedirectID.Eq(Redirects.ID))
                                  .Where(Emails.Email.Eq(email)));
  if (!r) return trace::Failure(r);
  // An empty list thus means "not a redirect" as well as "a redirect without destinations";
  // callers cannot tell the two apart.
  return r->value_or(Items{});
}

// A redirect gets a main address row and no alternates, which is why an empty list goes to
// AddressRows.
orvo::Error CreateRedirect(const Context& ctx, Pool& p, const std::string& sid,
                           const types::Redirect& r) {
  return WithDB(ctx, p, sid, [&](pgpool::Pool& db) -> orvo::Error {
    return trace::Trace(pgpool::BeginFunc(ctx, db, [&](pgpool::Tx& tx) -> orvo::Error {
      std::string id;
      if (auto err = pgpool::TxQuery(tx).QueryRow(
              ctx,
              gq::Insert(Redirects.T)
                  .Rows(gq::Record{{Redirects.Name, r.Name},
                                   {Redirects.Destinations, dtypes::TextArray(r.Destinations)}})
                  .Returning(Redirects.ID),
              id))
        return trace::Trace(err);
      return trace::Trace(pgpool::TxExec(tx).Exec(
          ctx, gq::Insert(Emails.T).RowList(AddressRows(Emails.RedirectID, id, &r.Email, {}))));
    }));
  });
}

// Reads name, destinations and main address in one row, so an unknown Rid, or a redirect without a
// main address, fails before any write. Then it follows EditUser: changed columns first, the
// address after.
orvo::Error EditRedirect(const Context& ctx, Pool& p, const std::string& sid,
                         const types::Redirect& r) {
  return WithDB(ctx, p, sid, [&](pgpool::Pool& db) -> orvo::Error {
    return trace::Trace(pgpool::BeginFunc(ctx, db, [&](pgpool::Tx& tx) -> orvo::Error {
      std::string name, email;
      Items destinations;
      if (auto err = pgpool::TxQuery(tx).QueryRow(
              ctx,
              gq::From(Emails.T)
                  .Select(Redirects.Name, Redirects.Destinations, Emails.Email)
                  .Join(Redirects.T, Emails.RedirectID.Eq(Redirects.ID))
                  .Where(Redirects.ID.Eq(r.Rid), Emails.Main.IsTrue()),
              name, destinations, email))
        return trace::Trace(err);
      gq::Record set;
      bool changed = false;
      if (r.Name != name) {
        set.Set(Redirects.Name, r.Name);
        changed = true;
      }
      // A list that only changed its order is not written.
      if (std::set<std::string>(r.Destinations.begin(), r.Destinations.end()) !=
          std::set<std::string>(destinations.begin(), destinations.end())) {
        // The sets above also ignore repeats: {a, a, b} against a stored {a, b} counts as
        // unchanged. Once they do differ, the list is written as given, with its order and
        // repeats.
        set.Set(Redirects.Destinations, dtypes::TextArray(r.Destinations));
        changed = true;
      }
      if (changed) {
        set.Set(Redirects.UpdatedAt, Now());
        if (auto err = pgpool::TxExec(tx).Exec(
                ctx, gq::Update(Redirects.T).Set(set).Where(Redirects.ID.Eq(r.Rid))))
          return trace::Trace(err);
      }
      // Both alternate lists are empty, so this comes down to renaming the main row when the
      // address changed.
      return trace::Trace(SyncAddresses(ctx, tx, Emails.RedirectID, r.Rid, email, r.Email, {}, {}));
    }));
  });
}

orvo::Error DeleteRedirect(const Context& ctx, Pool& p, const std::string& sid,
                           const std::string& rid) {
  return WithDB(ctx, p, sid, [&](pgpool::Pool& db) {
    return pgpool::Exec(db).Exec(ctx, gq::Delete(Redirects.T).Where(dt::C("id").Eq(rid)));
  });
}

// Lists redirects by main address. The inner join and the main flag give one entry per main
// address row, so a redirect without one is not listed.
orvo::Result<std::vector<std::shared_ptr<types::Redirect>>> GetRedirects(const Context& ctx,
                                                                         Pool& p,
                                                                         const std::string& sid) {
  return WithDB(
      ctx, p, sid,
      [&](pgpool::Pool& db) -> orvo::Result<std::vector<std::shared_ptr<types::Redirect>>> {
        auto list = pgpool::Struct<types::Redirect>(db).Query(
            ctx, gq::From(Emails.T)
                     .Select(Redirects.ID, Redirects.Name, Redirects.Destinations, Emails.Email)
                     .Join(Redirects.T, Emails.RedirectID.Eq(Redirects.ID))
                     .Where(Emails.Main.IsTrue())
                     .Order(Emails.Email.Asc()));
        if (!list) return trace::Failure(list);
        std::vector<std::shared_ptr<types::Redirect>> out;
        for (auto& r : *list) out.push_back(std::make_shared<types::Redirect>(std::move(r)));
        return out;
      });
}

// ---------------------------------------------------------------- membership

orvo::Result<std::pair<Items, Items>> GetGroupMemberIDs(const Context& ctx, DB& db,
                                                        const std::string& groupID) {
  // Direct members only: first the user ids, then the ids of member groups. A group that does not
  // exist gives two empty lists, not a failure. IsMemberOfGroup calls this once for every group it
  // visits.
  auto users =
      pgpool::Slice<std::string>(db).Query(ctx, gq::From(GroupMemberUsers.T)
                                                    .Select(GroupMemberUsers.MemberUserID)
                                                    .Where(GroupMemberUsers.GroupID.Eq(groupID)));
  if (!users) return trace::Failure(users);
  auto groups =
      pgpool::Slice<std::string>(db).Query(ctx, gq::From(GroupMemberGroups.T)
                                                    .Select(GroupMemberGroups.MemberGroupID)
                                                    .Where(GroupMemberGroups.GroupID.Eq(groupID)));
  if (!groups) return trace::Failure(groups);
  return std::make_pair(std::move(*users), std::move(*groups));
}

// Goes up one level: the groups that hold this one as a direct member, by name. Groups further up
// have to be found by asking again for each result, with a guard against cycles.
orvo::Result<std::vector<GroupIDName>> GetGroupsContainsMemberGroupID(const Context& ctx, DB& db,
                                                                      const std::string& groupID) {
  auto r = pgpool::Struct<GroupIDName>(db).Query(
      ctx, gq::From(GroupMemberGroups.T)
               .Select(Groups.ID, Groups.Name)
               .Join(Groups.T, GroupMemberGroups.GroupID.Eq(Groups.ID))
               .Where(GroupMemberGroups.MemberGroupID.Eq(groupID))
               .Order(Groups.Name.Asc()));
  if (!r) return trace::Failure(r);
  return r;
}

// The same for a user: only groups that list the user directly, not those that reach the user
// through a member group.
orvo::Result<std::vector<GroupIDName>> GetGroupsContainsMemberUserID(const Context& ctx, DB& db,
                                                                     const std::string& userID) {
  auto r = pgpool::Struct<GroupIDName>(db).Query(
      ctx, gq::From(GroupMemberUsers.T)
               .Select(Groups.ID, Groups.Name)
               .Join(Groups.T, GroupMemberUsers.GroupID.Eq(Groups.ID))
               .Where(GroupMemberUsers.MemberUserID.Eq(userID))
               .Order(Groups.Name.Asc()));
  if (!r) return trace::Failure(r);
  return r;
}

namespace {

// Shared by users and groups: of and ofID name the table the new members come from, the edge
// arguments the membership table and its two columns. Cycles are not refused, so whoever walks the
// groups must cope with them, as IsMemberOfGroup does.
orvo::Error AddMembers(const Context& ctx, Pool& p, const std::string& sid,
                       const std::string& groupID, const Items& ids, const gq::AliasedTable& of,
                       const gq::Ident& ofID, const gq::AliasedTable& edges,
                       const gq::Ident& edgeGroup, const gq::Ident& edgeMember) {
  return WithDB(ctx, p, sid, [&](pgpool::Pool& db) -> orvo::Error {
    // Keeps only ids that exist, so one stale id does not make the whole insert fail. The others
    // are dropped without a word to the caller; groupID itself is not looked up.
    auto kept = pgpool::Slice<std::string>(db).Query(
        ctx, gq::From(of).Select(ofID).Where(AnyOf(ofID, ids)));
    if (!kept) return trace::Trace(kept.error());
    // Reached for an empty request as well as for one with unknown ids only; an insert without
    // rows would not be valid.
    if (kept->empty()) return {};
    std::vector<gq::Record> rows;
    for (const auto& id : *kept) rows.push_back(gq::Record{{edgeGroup, groupID}, {edgeMember, id}});
    // Adding a member twice is no error. For ids {a, b, x}, where x does not exist and b is
    // already a member, two rows are sent and only a is added.
    return trace::Trace(
        pgpool::Exec(db).Exec(ctx, gq::Insert(edges).RowList(rows).OnConflict(gq::DoNothing())));
  });
}

// Ids that are not members, or an empty list, simply match no row. The group column is spelled
// out, so each membership table passed in must call it group_id.
orvo::Error RemoveMembers(const Context& ctx, Pool& p, const std::string& sid,
                          const std::string& groupID, const Items& ids,
                          const gq::AliasedTable& edges, const gq::Ident& edgeMember) {
  return WithDB(ctx, p, sid, [&](pgpool::Pool& db) {
    return pgpool::Exec(db).Exec(ctx, gq::Delete(edges).Where(dt::C("group_id").Eq(groupID),
                                                              AnyOf(dt::C(edgeMember.Col()), ids)));
  });
}

}  // namespace

orvo::Error AddGroupsToGroup(const Context& ctx, Pool& p, const std::string& sid,
                             const std::string& groupID, const Items& ids) {
  return trace::Trace(AddMembers(ctx, p, sid, groupID, ids, Groups.T, Groups.ID,
                                 GroupMemberGroups.T, GroupMemberGroups.GroupID,
                                 GroupMemberGroups.MemberGroupID));
}

orvo::Error AddUsersToGroup(const Context& ctx, Pool& p, const std::string& sid,
                            const std::string& groupID, const Items& ids) {
  return trace::Trace(AddMembers(ctx, p, sid, groupID, ids, Users.T, Users.ID, GroupMemberUsers.T,
                                 GroupMemberUsers.GroupID, GroupMemberUsers.MemberUserID));
}

orvo::Error DeleteGroupsFromGroup(const Context& ctx, Pool& p, const std::string& sid,
                                  const std::string& groupID, const Items& ids) {
  return trace::Trace(RemoveMembers(ctx, p, sid, groupID, ids, GroupMemberGroups.T,
                                    GroupMemberGroups.MemberGroupID));
}

orvo::Error DeleteUsersFromGroup(const Context& ctx, Pool& p, const std::string& sid,
                                 const std::string& groupID, const Items& ids) {
  return trace::Trace(
      RemoveMembers(ctx, p, sid, groupID, ids, GroupMemberUsers.T, GroupMemberUsers.MemberUserID));
}

// Tells whether the user with this main address belongs to the group directly or through member
// groups at any depth. An alternate address finds no user and so gives false.
orvo::Result<bool> IsMemberOfGroup(const Context& ctx, Pool& p, const std::string& sid,
                                   const std::string& email, const std::string& group) {
  return WithDB(ctx, p, sid, [&](pgpool::Pool& db) -> orvo::Result<bool> {
    auto uid = GetUserIDByEmail(ctx, db, email);
    if (!uid) return trace::Failure(uid);
    auto gid = getGroupIDByName(ctx, db, group);
    if (!gid) return trace::Failure(gid);
    // Depth first over member groups, each visited once, so cycles end.
    std::unordered_set<std::string> visited;
    // Held in a std::function so that the lambda can call itself by name; it captures visit by
    // reference and must not outlive this scope. Every step uses the db already in hand, so the
    // registry's ping is paid once and not once per group.
    std::function<orvo::Result<bool>(const std::string&)> visit =
        [&](const std::string& g) -> orvo::Result<bool> {
      // Marked before its members are read, so a group that contains itself is skipped. With g1
      // holding g2 and g2 holding g1, the walk reads g1, then g2, finds g1 marked and ends with
      // false.
      visited.insert(g);
      auto members = GetGroupMemberIDs(ctx, db, g);
      if (!members) return trace::Failure(members);
      // An empty id means that no user was found; it must not be compared with member ids.
      if (!uid->empty() && slices::Contains(members->first, *uid)) return true;
      for (const auto& sub : members->second) {
        // Tested on every turn and not once up front, because the walk below an earlier sibling
        // may have visited this group already.
        if (visited.count(sub)) continue;
        auto r = visit(sub);
        // A failure and a true both end the search at once and pass up through all levels; only a
        // false goes on to the next group.
        if (!r || *r) return r;
      }
      return false;
    };
    auto r = visit(*gid);
    if (!r) return trace::Failure(r);
    return r;
  });
}

// ---------------------------------------------------------------- domains

orvo::Error RenameDomain(const Context& ctx, Pool& p, const std::string& sid,
                         const std::string& oldDomain, const std::string& newDomain) {
  // Moves every address of oldDomain, main or alternate and of any owner, to newDomain. The check
  // and the update share one transaction, and nothing is written when the new domain already has
  // addresses.
  return WithDB(ctx, p, sid, [&](pgpool::Pool& db) -> orvo::Error {
    // The domain is compared as plain text, never as a pattern, so that "_"
    // or "%" in a name cannot reach other domains' addresses.
    auto inDomain = [](const std::string& d) {
      std::string suffix = "@" + d;
      return L("right(lower(?), char_length(?::text)) = ?::text", Emails.Email, suffix, suffix);
    };
    return trace::Trace(pgpool::BeginFunc(ctx, db, [&](pgpool::Tx& tx) -> orvo::Error {
      std::int64_t n = 0;
      if (auto err = pgpool::TxQuery(tx).QueryRow(
              ctx, gq::From(Emails.T).Select(L("count(1)")).Where(inDomain(newDomain)), n))
        return trace::Trace(err);
      // Refusing a domain in use keeps two domains from being merged. It also refuses a rename to
      // the same name as long as that domain has addresses.
      if (n > 0) return trace::Error("new domain already exists");
      return trace::Trace(pgpool::TxExec(tx).Exec(
          ctx, gq::Update(Emails.T)
                   .Set(gq::Record{{Emails.Email, L("split_part(?, '@', 1) || ?", Emails.Email,
                                                    "@" + newDomain)}})
                   .Where(inDomain(oldDomain))));
    }));
  });
}

}  // namespace orvo::plugins::userdb::pgsql::sql
