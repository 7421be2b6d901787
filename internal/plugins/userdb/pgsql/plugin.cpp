/*
 * Answers the user database calls of a source from PostgreSQL. Init stores a Pool object, and the
 * calls that need the database run a lambda through withPools, which hands them that object for
 * the statements in sql and funcs. Records to be stored are unpacked, normalised, checked for
 * addresses already in use and then created or edited. The pools are closed when the context given
 * to Init is cancelled, when Init runs again, or when the plugin is destroyed.
 */
#include "internal/plugins/userdb/pgsql/plugin.h"

#include <fmt/format.h>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/common/util/tools/tools.h"
#include "internal/plugins/userdb/pgsql/funcs.h"
#include "internal/plugins/userdb/pgsql/normalize.h"
#include "internal/plugins/userdb/pgsql/sql.h"
#include "internal/plugins/userdb/pgsql/tools.h"
#include "internal/plugins/userdb/settings.h"

namespace orvo::plugins::userdb::pgsql {

namespace trace = common::trace;
namespace gq = common::dbi::gq;
using Items = std::vector<std::string>;

namespace {

// Reduces an address to the Email part of SplitEmail, the form in which main addresses are looked
// up below.
std::string Normal(const std::string& email) {
  return common::util::tools::SplitEmail(email).Email;
}

template <class T>
std::shared_ptr<T> Record(const std::any& v) {
  // The pointer form of any_cast yields null instead of throwing when the type differs. The match
  // is exact, so a shared_ptr to a const or derived type is not accepted. An empty shared_ptr also
  // comes out as null, and callers report both cases as a wrong type.
  if (auto p = std::any_cast<std::shared_ptr<T>>(&v)) return *p;
  return nullptr;
}

}  // namespace

std::shared_ptr<pgsqlUserDB> GetPlugin() { return std::make_shared<pgsqlUserDB>(); }

pgsqlUserDB::~pgsqlUserDB() {
  // A zero id means that no callback is registered, as before the first Init.
  if (onPassEnd_) passCtx_.RemoveOnCancel(onPassEnd_);
  if (auto p = pool_.load()) p->CloseAll();
}

// Starting values for a new source; 5432 is PostgreSQL's usual port. The result must stay a
// ConnParams, since CheckSettings casts back to that type.
std::shared_ptr<common::jsoncodec::Codable> pgsqlUserDB::GetEmptySettings() {
  auto p = std::make_shared<ConnParams>();
  p->Host = "localhost";
  p->Port = 5432;
  p->Db = "orvo_userdb";
  p->User = "orvo";
  p->MaxConn = 5;
  return p;
}

bool pgsqlUserDB::Init(const Context& ctx) {
  auto fresh = std::make_shared<Pool>();
  // The new object is in place before the old one is closed, so a call that starts meanwhile gets
  // the new one. Calls that still hold the old object keep it alive through their shared_ptr but
  // find its pools closed.
  if (auto old = pool_.exchange(fresh)) old->CloseAll();
  // The id belongs to the previous context, so it has to be removed before passCtx_ is
  // overwritten.
  if (onPassEnd_) passCtx_.RemoveOnCancel(onPassEnd_);
  passCtx_ = ctx;
  // The pools of a pass go with it; a pool made after that is refused.
  onPassEnd_ = ctx.OnCancel([w = std::weak_ptr<Pool>(fresh)] {
    // The callback holds a weak pointer, so the context does not keep a replaced Pool alive; if
    // the object is already gone, nothing is left to close.
    if (auto p = w.lock()) p->CloseAll();
  });
  return true;
}

// Null until Init has run; pools() turns that case into an error.
std::shared_ptr<Pool> pgsqlUserDB::GetPool() const { return pool_.load(); }

orvo::Result<std::shared_ptr<Pool>> pgsqlUserDB::pools() const {
  auto p = pool_.load();
  if (!p) return trace::Failure(common::dbi::pgpool::ErrClosedPool);
  return p;
}

// A refused login is a normal result, the default AuthResult; an error means that the check itself
// could not be completed. The second value of the result tells whether the user belongs to the
// source's master group, and it is worked out only when checkMaster is set and the password
// matched.
orvo::Result<AuthResult> pgsqlUserDB::Auth(const Context& ctx, const std::string& sourceID,
                                           const std::string& email, const std::string& password,
                                           bool checkMaster) {
  // A user made without a password stores the hash of the empty text; an
  // empty password must still never log in. Nor may one with a NUL byte,
  // which the hash would read as its end: "pw\0junk" is not "pw".
  if (password.empty() || password.find('\0') != std::string::npos) return AuthResult{};
  return withPools([&](Pool& p) -> orvo::Result<AuthResult> {
    auto ok = sql::CheckAuth(ctx, p, sourceID, email, password);
    if (!ok) return trace::Failure(ok);
    if (!*ok) return AuthResult{};
    if (!checkMaster) return AuthResult{true, false};
    auto s = tools::GetSettings(sourceID);
    if (!s) return trace::Failure(s);
    // Without a configured group nobody is a master, and the membership query is not made.
    if ((*s)->MasterUsersGroup.empty()) return AuthResult{true, false};
    auto master = sql::IsMemberOfGroup(ctx, p, sourceID, email, (*s)->MasterUsersGroup);
    // A failed membership query fails the whole login, although the password was right.
    if (!master) return trace::Failure(master);
    return AuthResult{true, *master};
  });
}

// An address that leads to no user is an error here, while NormalEmail makes the same lookup and
// returns an empty string for it.
orvo::Result<std::string> pgsqlUserDB::UserByEmail(const Context& ctx, const std::string& sourceID,
                                                   const std::string& email) {
  return withPools([&](Pool& p) -> orvo::Result<std::string> {
    auto main = sql::GetMainEmail(ctx, p, sourceID, Normal(email));
    if (!main) return trace::Failure(main);
    if (!*main) return Fail(trace::Error(std::string(NoUserWithThisEmail)));
    return **main;
  });
}

orvo::Result<std::string> pgsqlUserDB::NormalEmail(const Context& ctx, const std::string& sourceID,
                                                   const std::string& email) {
  return withPools([&](Pool& p) -> orvo::Result<std::string> {
    auto main = sql::GetMainEmail(ctx, p, sourceID, Normal(email));
    if (!main) return trace::Failure(main);
    return main->value_or("");
  });
}

orvo::Result<Items> pgsqlUserDB::ExpandAlias(const Context& ctx, const std::string& sourceID,
                                             const std::string& alias) {
  return withPools([&](Pool& p) { return funcs::ExpandAlias(ctx, p, sourceID, alias); });
}

orvo::Result<std::int64_t> pgsqlUserDB::UserQuotaMB(const Context& ctx, const std::string& sourceID,
                                                    const std::string& email) {
  return withPools([&](Pool& p) -> orvo::Result<std::int64_t> {
    auto q = sql::GetUserQuotaByEmail(ctx, p, sourceID, email);
    if (!q) return trace::Failure(q);
    // A missing quota becomes -1, so a caller cannot tell it from a stored -1. KnownUserQuotaMB
    // does the same but refuses an unknown address.
    return q->value_or(-1);
  });
}

orvo::Result<KnownUserQuota> pgsqlUserDB::KnownUserQuotaMB(const Context& ctx,
                                                           const std::string& sourceID,
                                                           const std::string& email) {
  return withPools([&](Pool& p) -> orvo::Result<KnownUserQuota> {
    // One call fetches both values: the main address is looked up by the normalised form and the
    // quota by the address as given, just as UserByEmail and UserQuotaMB do separately.
    auto r = sql::GetMainEmailAndQuota(ctx, p, sourceID, Normal(email), email);
    if (!r) return trace::Failure(r);
    if (!r->first) return Fail(trace::Error(std::string(NoUserWithThisEmail)));
    return KnownUserQuota{*r->first, r->second.value_or(-1)};
  });
}

orvo::Result<Items> pgsqlUserDB::GetGroupMembers(const Context& ctx, const std::string& sourceID,
                                                 const std::string& groupName) {
  return withPools([&](Pool& p) -> orvo::Result<Items> {
    // ExpandAlias works on addresses, so the group's name is first turned into its email.
    auto email = sql::GetGroupEmailByName(ctx, p, sourceID, groupName);
    if (!email) return trace::Failure(email);
    auto r = funcs::ExpandAlias(ctx, p, sourceID, *email);
    if (!r) return trace::Failure(r);
    return r;
  });
}

orvo::Result<Items> pgsqlUserDB::GetGroupEmailList(const Context& ctx,
                                                   const std::string& sourceID) {
  return withPools([&](Pool& p) { return sql::GetGroupsEmails(ctx, p, sourceID); });
}

orvo::Result<Items> pgsqlUserDB::GetGroupNameList(const Context& ctx, const std::string& sourceID) {
  return withPools([&](Pool& p) { return sql::GetGroupNames(ctx, p, sourceID); });
}

orvo::Result<Items> pgsqlUserDB::GetUserGroups(const Context& ctx, const std::string& sourceID,
                                               const std::string& email) {
  return withPools([&](Pool& p) { return funcs::UserGroups(ctx, p, sourceID, email); });
}

orvo::Result<bool> pgsqlUserDB::UserIsMemberOfGroup(const Context& ctx, const std::string& sourceID,
                                                    const std::string& email,
                                                    const std::string& group) {
  // The same membership query decides in Auth whether a user is a master.
  return withPools([&](Pool& p) { return sql::IsMemberOfGroup(ctx, p, sourceID, email, group); });
}

namespace {

// Refuses the first address of the list that the test reports as taken.
template <class Test>
orvo::Error FirstTaken(const Items& emails, Test&& taken) {
  for (const auto& e : emails) {
    auto t = taken(e);
    if (!t) return trace::Trace(t.error());
    if (*t) return trace::Errorf("Email already exists: {}", e);
  }
  return {};
}

}  // namespace

// An empty Uid means create, any other value means edit. The record is shared with the caller, not
// copied, so after the call the caller's object holds the cleaned addresses and, where one was
// made, the password hash.
orvo::Error pgsqlUserDB::AddOrEditUser(const Context& ctx, const std::string& sourceID,
                                       const std::any& user) {
  auto u = Record<types::User>(user);
  if (!u) return trace::Trace(WrongType(user));
  // Must come before the lookups, so that addresses are compared in the form in which they are
  // stored.
  if (auto err = NormalizeUser(*u)) return trace::Trace(err);
  return withPools([&](Pool& p) -> orvo::Error {
    auto taken = [&](const std::string& e) -> orvo::Result<bool> {
      // On an edit the user's own record is left out of the search; otherwise saving it with
      // unchanged addresses would be refused.
      return u->Uid.empty() ? sql::IsEmailExist(ctx, p, sourceID, e)
                            : sql::IsEmailExistExcludeUser(ctx, p, sourceID, e, u->Uid);
    };
    auto main = taken(u->Email);
    if (!main) return trace::Trace(main.error());
    if (*main) return trace::Error("Email already exists");
    if (auto err = FirstTaken(u->AlternateEmails, taken)) return trace::Trace(err);
    // On create also an empty password is hashed; logins refuse it anyway.
    if (u->Uid.empty() || !u->Password.empty()) {
      // The hash replaces the plain password in the record before it goes to the statements. On an
      // edit an empty password skips this step and reaches EditUser still empty.
      auto h = tools::PasswordHash(u->Password);
      if (!h) return trace::Trace(h.error());
      u->Password = *h;
    }
    if (u->Uid.empty()) return trace::Trace(sql::CreateUser(ctx, p, sourceID, *u));
    return trace::Trace(sql::EditUser(ctx, p, sourceID, *u));
  });
}

// Follows the same steps as AddOrEditUser, with Gid choosing between create and edit, but has no
// password to hash.
orvo::Error pgsqlUserDB::AddOrEditGroup(const Context& ctx, const std::string& sourceID,
                                        const std::any& group) {
  auto g = Record<types::Group>(group);
  if (!g) return trace::Trace(WrongType(group));
  if (auto err = NormalizeGroup(*g)) return trace::Trace(err);
  return withPools([&](Pool& p) -> orvo::Error {
    auto taken = [&](const std::string& e) -> orvo::Result<bool> {
      return g->Gid.empty() ? sql::IsEmailExist(ctx, p, sourceID, e)
                            : sql::IsEmailExistExcludeGroup(ctx, p, sourceID, e, g->Gid);
    };
    auto main = taken(g->Email);
    if (!main) return trace::Trace(main.error());
    if (*main) return trace::Error("Email already exists");
    if (auto err = FirstTaken(g->AlternateEmails, taken)) return trace::Trace(err);
    if (g->Gid.empty()) return trace::Trace(sql::CreateGroup(ctx, p, sourceID, *g));
    return trace::Trace(sql::EditGroup(ctx, p, sourceID, *g));
  });
}

orvo::Error pgsqlUserDB::AddOrEditRedirect(const Context& ctx, const std::string& sourceID,
                                           const std::any& redirect) {
  auto r = Record<types::Redirect>(redirect);
  if (!r) return trace::Trace(WrongType(redirect));
  if (auto err = NormalizeRedirect(*r)) return trace::Trace(err);
  return withPools([&](Pool& p) -> orvo::Error {
    // Only the redirect's own address has to be free. Destinations are not checked, since they may
    // well be addresses of existing users.
    auto taken = r->Rid.empty()
                     ? sql::IsEmailExist(ctx, p, sourceID, r->Email)
                     : sql::IsEmailExistExcludeRedirect(ctx, p, sourceID, r->Email, r->Rid);
    if (!taken) return trace::Trace(taken.error());
    if (*taken) return trace::Error("Email already exists");
    if (r->Rid.empty()) return trace::Trace(sql::CreateRedirect(ctx, p, sourceID, *r));
    return trace::Trace(sql::EditRedirect(ctx, p, sourceID, *r));
  });
}

orvo::Error pgsqlUserDB::DeleteUser(const Context& ctx, const std::string& sourceID,
                                    const std::string& uid) {
  return withPools(
      [&](Pool& p) -> orvo::Error { return trace::Trace(sql::DeleteUser(ctx, p, sourceID, uid)); });
}

orvo::Error pgsqlUserDB::DeleteGroup(const Context& ctx, const std::string& sourceID,
                                     const std::string& groupID) {
  return withPools([&](Pool& p) { return sql::DeleteGroup(ctx, p, sourceID, groupID); });
}

orvo::Error pgsqlUserDB::DeleteRedirect(const Context& ctx, const std::string& sourceID,
                                        const std::string& redirectID) {
  return withPools([&](Pool& p) { return sql::DeleteRedirect(ctx, p, sourceID, redirectID); });
}

orvo::Result<AnyList> pgsqlUserDB::GetUsersList(const Context& ctx, const std::string& sourceID) {
  return withPools([&](Pool& p) -> orvo::Result<AnyList> {
    auto r = sql::GetUsers(ctx, p, sourceID);
    if (!r) return trace::Failure(r);
    // The whole list goes into a single std::any, not one per row, so a reader has to cast to the
    // exact type that GetUsers returns. Groups and redirects are wrapped the same way.
    return AnyList{std::any(std::move(*r))};
  });
}

orvo::Result<AnyList> pgsqlUserDB::GetGroupsList(const Context& ctx, const std::string& sourceID) {
  return withPools([&](Pool& p) -> orvo::Result<AnyList> {
    auto r = sql::GetGroups(ctx, p, sourceID);
    if (!r) return trace::Failure(r);
    return AnyList{std::any(std::move(*r))};
  });
}

orvo::Result<AnyList> pgsqlUserDB::GetRedirectsList(const Context& ctx,
                                                    const std::string& sourceID) {
  return withPools([&](Pool& p) -> orvo::Result<AnyList> {
    auto r = sql::GetRedirects(ctx, p, sourceID);
    if (!r) return trace::Failure(r);
    return AnyList{std::any(std::move(*r))};
  });
}

orvo::Error pgsqlUserDB::AddGroupToGroup(const Context& ctx, const std::string& sourceID,
                                         const std::string& groupID, const Items& ids) {
  return withPools([&](Pool& p) { return sql::AddGroupsToGroup(ctx, p, sourceID, groupID, ids); });
}

orvo::Error pgsqlUserDB::AddUserToGroup(const Context& ctx, const std::string& sourceID,
                                        const std::string& groupID, const Items& ids) {
  return withPools([&](Pool& p) { return sql::AddUsersToGroup(ctx, p, sourceID, groupID, ids); });
}

orvo::Error pgsqlUserDB::RemoveGroupFromGroup(const Context& ctx, const std::string& sourceID,
                                              const std::string& groupID, const Items& ids) {
  return withPools(
      [&](Pool& p) { return sql::DeleteGroupsFromGroup(ctx, p, sourceID, groupID, ids); });
}

orvo::Error pgsqlUserDB::RemoveUserFromGroup(const Context& ctx, const std::string& sourceID,
                                             const std::string& groupID, const Items& ids) {
  return withPools(
      [&](Pool& p) { return sql::DeleteUsersFromGroup(ctx, p, sourceID, groupID, ids); });
}

namespace {

// Proves that the user may create and drop a table in the database.
orvo::Error CreateAndDrop(const Context& ctx, pgpool::Pool& db) {
  // Both statements share one transaction, and PostgreSQL treats table changes as part of it, so
  // other sessions never see the table. If a table foo already exists in the target schema, the
  // create fails and with it the check.
  return pgpool::BeginFunc(ctx, db, [&](pgpool::Tx& tx) -> orvo::Error {
    auto ex = pgpool::TxExec(tx);
    if (auto e = ex.Exec(ctx, gq::Raw("create table foo(i integer);"))) return e;
    return ex.Exec(ctx, gq::Raw("drop table foo;"));
  });
}

}  // namespace

// Tests a configured source through its regular pool. The pool is removed afterwards whatever the
// outcome, which is why the error is kept in a variable first.
orvo::Error pgsqlUserDB::Check(const Context& ctx, const std::string& sourceID,
                               const std::string&) {
  return withPools([&](Pool& p) -> orvo::Error {
    auto db = p.Get(ctx, sourceID);
    if (!db) return trace::Trace(db.error());
    auto err = CreateAndDrop(ctx, **db);
    p.Remove(sourceID);
    return trace::Trace(err);
  });
}

orvo::Error pgsqlUserDB::CheckSettings(const Context& ctx,
                                       const std::shared_ptr<common::jsoncodec::Codable>& settings,
                                       const std::string&) {
  // Null settings and settings of another provider both end as a null pointer here and are refused
  // as a wrong type.
  auto params = std::dynamic_pointer_cast<ConnParams>(settings);
  if (!params) return trace::Trace(WrongType(std::any(settings)));
  // Made directly from the given settings and not kept in pool_, so this works for settings that
  // are not saved yet and without Init. In return it has to be closed here.
  auto db = NewSourcePool(ctx, *params);
  if (!db) return trace::Trace(db.error());
  // The error is held back until the pool is closed, so a failed check closes it too.
  auto err = CreateAndDrop(ctx, **db);
  (*db)->Close();
  return trace::Trace(err);
}

orvo::Result<Items> pgsqlUserDB::GetConnectionUris(const Context&, const std::string& sid) {
  auto s = tools::GetSettings(sid);
  if (!s) return trace::Failure(s);
  return Items{fmt::format("postgresql://{}:{}/{}", (*s)->Host, (*s)->Port, (*s)->Db)};
}

orvo::Error pgsqlUserDB::RenameDomain(const Context& ctx, const std::string& sourceID,
                                      const std::string& oldDomain, const std::string& newDomain) {
  return withPools([&](Pool& p) -> orvo::Error {
    auto norm = [](const std::string& d) {
      // Addresses are stored in lower case, so both domains are brought to that form: " Old.ORG "
      // becomes "old.org".
      return common::util::ToLower(common::util::TrimSpace(d));
    };
    return trace::Trace(sql::RenameDomain(ctx, p, sourceID, norm(oldDomain), norm(newDomain)));
  });
}

}  // namespace orvo::plugins::userdb::pgsql
