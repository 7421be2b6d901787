/*
 * Builds address book entries from users, groups and redirects, each joined to its rows in the
 * emails table. The underscore functions give the joined base queries, the functions in sql narrow
 * them and run them through One or All, and the two plugin methods turn the rows into
 * GALObjectInfo. A lookup by address stops at the first kind that matches; the full listing
 * appends all three kinds. An error in one statement ends the call without a partial result.
 */
#include "internal/plugins/userdb/pgsql/gal.h"

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/tools/tools.h"
#include "internal/plugins/userdb/pgsql/plugin.h"
#include "internal/plugins/userdb/pgsql/tables.h"

namespace orvo::plugins::userdb::pgsql {

namespace trace = common::trace;
namespace gq = common::dbi::gq;
using tables::Emails;
using tables::Groups;
using tables::Redirects;
using tables::Users;

namespace sql {

namespace {

// The first row, none for no row.
template <class T>
orvo::Result<std::optional<T>> One(const Context& ctx, Pool& p, const std::string& sid,
                                   const gq::Dataset& ds) {
  // Fetched by source ID on each call, so callers hand over only the pool and the ID.
  auto db = p.Get(ctx, sid);
  if (!db) return trace::Failure(db);
  auto row = pgpool::Struct<T>(**db).QueryOne(ctx, ds);
  // Has to stand before the general check below, otherwise a missing row would be reported as a
  // failure. Callers test the result for an error first and the optional inside it second.
  if (!row && trace::Is(row.error(), pgpool::ErrNoRows)) return std::optional<T>();
  if (!row) return trace::Failure(row);
  return std::optional<T>(std::move(*row));
}

// Every row of the query, with a failure passed on as it comes.
template <class T>
orvo::Result<std::vector<T>> All(const Context& ctx, Pool& p, const std::string& sid,
                                 const gq::Dataset& ds) {
  auto db = p.Get(ctx, sid);
  if (!db) return trace::Failure(db);
  auto rows = pgpool::Struct<T>(**db).Query(ctx, ds);
  if (!rows) return trace::Failure(rows);
  return rows;
}

// An inner join, so addresses that belong to groups or redirects drop out. A user with three
// addresses gives three rows; callers add the condition on Main to get one per user.
gq::SelectDataset Users_() {
  return gq::From(Emails.T)
      .Select(Users.ID, Emails.Email, Users.DisplayName)
      .Join(Users.T, Emails.UserID.Eq(Users.ID));
}
// Gives a row for each address of a group, so this too needs the condition on Main for one row per
// group.
gq::SelectDataset Groups_() {
  return gq::From(Emails.T)
      .Select(Emails.Email, Groups.Name)
      .Join(Groups.T, Emails.GroupID.Eq(Groups.ID));
}
// Used without a condition on Main, as a redirect has a single row in emails.
gq::SelectDataset Redirects_() {
  return gq::From(Emails.T)
      .Select(Emails.Email, Redirects.Name)
      .Join(Redirects.T, Emails.RedirectID.Eq(Redirects.ID));
}

}  // namespace

// Takes two statements: the user by main address, then the other addresses by the user's ID. An
// alternate address therefore finds nobody here.
orvo::Result<std::optional<GALUser>> GetUserGALInfoByEmail(const Context& ctx, Pool& p,
                                                           const std::string& sid,
                                                           const std::string& email) {
  auto user =
      One<GALUser>(ctx, p, sid, Users_().Where(Emails.Email.Eq(email), Emails.Main.IsTrue()));
  if (!user) return trace::Failure(user);
  // Returns before the ID is read from an empty optional.
  if (!*user) return user;
  auto db = p.Get(ctx, sid);
  if (!db) return trace::Failure(db);
  // Only addresses not marked as main are taken, so the main one is not listed a second time.
  auto alts = pgpool::Slice<std::string>(**db).Query(
      ctx, gq::From(Emails.T)
               .Select(Emails.Email)
               .Where(Emails.UserID.Eq((*user)->ID), Emails.Main.IsFalse()));
  if (!alts) return trace::Failure(alts);
  (*user)->AlternateEmails = std::move(*alts);
  return user;
}

// A group is found by its main address only, like a user.
orvo::Result<std::optional<GALNamed>> GetGroupGALInfoByEmail(const Context& ctx, Pool& p,
                                                             const std::string& sid,
                                                             const std::string& email) {
  return One<GALNamed>(ctx, p, sid, Groups_().Where(Emails.Email.Eq(email), Emails.Main.IsTrue()));
}

orvo::Result<std::optional<GALNamed>> GetRedirectGALInfoByEmail(const Context& ctx, Pool& p,
                                                                const std::string& sid,
                                                                const std::string& email) {
  // A redirect has exactly one address.
  return One<GALNamed>(ctx, p, sid, Redirects_().Where(Emails.Email.Eq(email)));
}

// One statement for all users. AlternateEmails is not filled in here, unlike in the lookup by
// address.
orvo::Result<std::vector<GALUser>> GetAllUsersGALInfo(const Context& ctx, Pool& p,
                                                      const std::string& sid) {
  return All<GALUser>(ctx, p, sid, Users_().Where(Emails.Main.IsTrue()));
}

orvo::Result<std::vector<GALNamed>> GetAllGroupsGALInfo(const Context& ctx, Pool& p,
                                                        const std::string& sid) {
  return All<GALNamed>(ctx, p, sid, Groups_().Where(Emails.Main.IsTrue()));
}

// One row per redirect without any filter, which holds only as long as each has one address.
orvo::Result<std::vector<GALNamed>> GetAllRedirectsGALInfo(const Context& ctx, Pool& p,
                                                           const std::string& sid) {
  return All<GALNamed>(ctx, p, sid, Redirects_());
}

}  // namespace sql

// Tries user, group and redirect in this order, so if an address matched more than one kind, the
// user would win.
orvo::Result<std::shared_ptr<types::GALObjectInfo>> pgsqlUserDB::GetGALObjectInfo(
    const Context& ctx, const std::string& sourceID, const std::string& email) {
  // Without a pool there is nothing to query, so the call fails here before the pointer is
  // dereferenced below.
  auto pools = GetPool();
  if (!pools) return Fail(trace::Error("plugin not initialised"));
  std::string addr = common::util::tools::SplitEmail(email).Email;
  auto user = sql::GetUserGALInfoByEmail(ctx, *pools, sourceID, addr);
  if (!user) return trace::Failure(user);
  // Only this branch fills AltEmails; groups and redirects leave it empty.
  if (*user) {
    auto info = std::make_shared<types::GALObjectInfo>();
    info->Email = (*user)->Email;
    info->DisplayName = (*user)->DisplayName;
    info->AltEmails = (*user)->AlternateEmails;
    return info;
  }
  // Both functions have the same signature, so one loop can call them through pointers. A new kind
  // with that signature can join the list, and its place there sets its precedence.
  for (auto find : {&sql::GetGroupGALInfoByEmail, &sql::GetRedirectGALInfoByEmail}) {
    auto named = find(ctx, *pools, sourceID, addr);
    if (!named) return trace::Failure(named);
    if (*named) {
      auto info = std::make_shared<types::GALObjectInfo>();
      info->Email = (*named)->Email;
      info->DisplayName = (*named)->Name;
      return info;
    }
  }
  // An address that matches nothing is an error here, not a null pointer in a successful result.
  return Fail(trace::Error(std::string(NoUserWithThisEmail)));
}

// Groups come first, then users, then redirects, each in the order the database returns them, as
// no query asks for sorting.
orvo::Result<std::vector<std::shared_ptr<types::GALObjectInfo>>> pgsqlUserDB::GetGALAllObjectsInfos(
    const Context& ctx, const std::string& sourceID) {
  auto pools = GetPool();
  if (!pools) return Fail(trace::Error("plugin not initialised"));
  std::vector<std::shared_ptr<types::GALObjectInfo>> out;
  // Sets address and display name only, the two values all three row types share.
  auto add = [&](const std::string& email, const std::string& name) {
    auto info = std::make_shared<types::GALObjectInfo>();
    info->Email = email;
    info->DisplayName = name;
    out.push_back(std::move(info));
  };
  auto groups = sql::GetAllGroupsGALInfo(ctx, *pools, sourceID);
  if (!groups) return trace::Failure(groups);
  for (const auto& g : *groups) add(g.Email, g.Name);
  auto users = sql::GetAllUsersGALInfo(ctx, *pools, sourceID);
  if (!users) return trace::Failure(users);
  for (const auto& u : *users) add(u.Email, u.DisplayName);
  auto redirects = sql::GetAllRedirectsGALInfo(ctx, *pools, sourceID);
  if (!redirects) return trace::Failure(redirects);
  for (const auto& r : *redirects) add(r.Email, r.Name);
  return out;
}

}  // namespace orvo::plugins::userdb::pgsql
