/*
 * Answers the server's user directory questions from LDAP, with a memory cache in front of most
 * reads. A cached read takes the holder from caches(), looks up a key that starts with the source
 * ID, and on a miss opens a connection, asks, closes it and stores the answer for the time set in
 * the provider's settings. Group members and the settings checks go to the directory each time.
 * Calls that would change the directory are refused without opening a connection. Init() normally
 * creates the caches, but a read before it creates them on demand.
 */
#include "internal/plugins/userdb/ldap/plugin.h"

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/plugins/userdb/ldap/udb/conn.h"
#include "internal/plugins/userdb/settings.h"

namespace orvo::plugins::userdb::ldap {

namespace trace = common::trace;
namespace util = common::util;
using cache::Key;
using common::ttlcache::Clock;

// Shared by the refused calls below, each of which wraps it with its own trace.
const orvo::Error ErrUnimplemented = orvo::NewError("unimplemented");

std::shared_ptr<ldapUserDB> GetPlugin() { return std::make_shared<ldapUserDB>(); }

// The starting values for a new record: CacheTTL counts seconds and GALCacheTTL minutes, so logins
// are kept for 10 seconds and address lists for a day.
std::shared_ptr<common::jsoncodec::Codable> ldapUserDB::GetEmptySettings() {
  auto p = std::make_shared<LdapConnectionParams>();
  p->CacheTTL = 10;
  p->GALCacheTTL = 1440;
  p->ConnectTLSMinVer = "1.3";
  return p;
}

// The caller learns only that it failed; the reason goes to the debug journal. A second call
// replaces the holder and so forgets every cached answer, while calls already running keep the old
// one alive through their own pointer.
bool ldapUserDB::Init(const Context& ctx) {
  auto holder = cache::NewCache(ctx, now_);
  if (!holder) {
    common::journal::Debug(trace::Trace(holder.error()));
    return false;
  }
  cache_.store(*holder);
  return true;
}

// Callers hold the returned pointer for the whole request, so an Init() in between cannot take the
// caches away from under them.
orvo::Result<std::shared_ptr<cache::Holder>> ldapUserDB::caches() const {
  auto c = cache_.load();
  if (c) return c;
  // Used before Init (tests, tools): caches that live as long as the plugin.
  auto made = cache::NewCache(Context::Background(), now_);
  if (!made) return Fail(trace::Error("no caches"));
  // It starts null, so the exchange succeeds only while no holder is stored. If another thread was
  // faster, the exchange puts that thread's holder into expected; it is returned, and the one made
  // here is dropped, so that all callers share one set.
  std::shared_ptr<cache::Holder> expected;
  if (cache_.compare_exchange_strong(expected, *made)) return *made;
  return expected;
}

// Read from the settings at each call, so a changed value applies to entries stored from then on.
// Without settings for the source the result is zero.
Clock::duration ldapUserDB::getCacheTTL(const std::string& sourceID) const {
  auto p = udb::GetSettings(sourceID);
  if (!p) return Clock::duration::zero();
  // Ten seconds is the least: a setting of 3 gives 10, and 600 stays 600.
  return std::chrono::seconds(std::max<std::int64_t>((*p)->CacheTTL, 10));
}

Clock::duration ldapUserDB::getGALCacheTTL(const std::string& sourceID) const {
  auto p = udb::GetSettings(sourceID);
  if (!p) return Clock::duration::zero();
  // Zero or less means the default of one day, not "no caching"; there is no lower limit such as
  // the one for the other caches.
  std::int64_t minutes = (*p)->GALCacheTTL <= 0 ? 1440 : (*p)->GALCacheTTL;
  // The setting is in minutes: 5 gives 300 seconds, and the default 1440 gives 86400.
  return std::chrono::seconds(minutes * 60);
}

namespace {

// The steps every cached read takes: a hit answers; a miss asks the
// directory on a connection of its own and keeps only a real answer, so
// that a failure is asked again next time.
template <class V, class F>
orvo::Result<V> Cached(common::ttlcache::Cache<std::string, V>& c, const std::string& key,
                       const Context& ctx, const std::string& sourceID, Clock::duration ttl,
                       F&& lookup) {
  // No lock is held between this look and the store below, so two simultaneous misses both ask the
  // directory and the later answer stays.
  if (auto hit = c.Get(key)) return *hit;
  auto conn = udb::OpenConnection(ctx, sourceID);
  if (!conn) return trace::Failure(conn);
  // The result is checked only after the connection is closed, so a failed lookup closes it too.
  orvo::Result<V> got = lookup(**conn);
  (*conn)->CloseConn();
  if (!got) return trace::Failure(got);
  // Any successful result is stored, an empty string or list included, so "nothing found" is
  // remembered as well when the lookup reports it that way.
  c.Set(key, *got, ttl);
  return got;
}

// An uncached read on a connection of its own.
template <class F>
auto Direct(const Context& ctx, const std::string& sourceID, F&& lookup)
    -> decltype(lookup(std::declval<udb::activeConn&>())) {
  auto conn = udb::OpenConnection(ctx, sourceID);
  if (!conn) return trace::Failure(conn);
  // As in Cached(), closing comes before the check so that both outcomes pass through it.
  auto got = lookup(**conn);
  (*conn)->CloseConn();
  if (!got) return trace::Failure(got);
  return got;
}

}  // namespace

// Refused logins are cached just as accepted ones are, so a password changed in the directory may
// take until the entry expires to show here. A refusal is a good result with Ok false; an error
// means that the question could not be answered.
orvo::Result<AuthResult> ldapUserDB::Auth(const Context& ctx, const std::string& sourceID,
                                          const std::string& email, const std::string& password,
                                          bool checkMaster) {
  // No directory compares a password past a NUL byte the same way: none
  // with one logs in.
  if (password.find('\0') != std::string::npos) return AuthResult{};
  auto c = caches();
  if (!c) return trace::Failure(c);
  // The digest stands in for the password, so the clear text is not kept in the key, and another
  // password for the same address gets an entry of its own.
  std::string key = Key(sourceID, email, (*c)->PasswordDigest(password));
  // An entry made without the master check cannot answer a caller who wants it: that call goes on
  // to the directory and overwrites the entry with MasterChecked set. From then on the entry
  // serves both kinds of caller.
  if (auto hit = (*c)->AuthCache.Get(key); hit && (!checkMaster || hit->MasterChecked))
    return AuthResult{hit->Res, hit->IsMaster};
  auto conn = udb::OpenConnection(ctx, sourceID);
  if (!conn) return trace::Failure(conn);
  // checkMaster is also stored with the answer, because IsMaster false could otherwise mean either
  // "no" or "not asked".
  auto got = (*conn)->CheckAuth(ctx, email, password, checkMaster);
  (*conn)->CloseConn();
  if (!got) return trace::Failure(got);
  (*c)->AuthCache.Set(key, cache::AuthData{got->Authenticated, got->IsMaster, checkMaster},
                      getCacheTTL(sourceID));
  return AuthResult{got->Authenticated, got->IsMaster};
}

orvo::Result<std::string> ldapUserDB::UserByEmail(const Context& ctx, const std::string& sourceID,
                                                  const std::string& email) {
  auto c = caches();
  if (!c) return trace::Failure(c);
  return Cached((*c)->UbeCache, Key(sourceID, email), ctx, sourceID, getCacheTTL(sourceID),
                [&](udb::activeConn& conn) { return conn.UserByEmail(ctx, email); });
}

orvo::Result<std::string> ldapUserDB::NormalEmail(const Context& ctx, const std::string& sourceID,
                                                  const std::string& email) {
  auto c = caches();
  if (!c) return trace::Failure(c);
  return Cached((*c)->NeCache, Key(sourceID, email), ctx, sourceID, getCacheTTL(sourceID),
                [&](udb::activeConn& conn) { return conn.NormalizeEmail(ctx, email); });
}

orvo::Result<std::vector<std::string>> ldapUserDB::ExpandAlias(const Context& ctx,
                                                               const std::string& sourceID,
                                                               const std::string& alias) {
  auto c = caches();
  if (!c) return trace::Failure(c);
  return Cached((*c)->EaCache, Key(sourceID, alias), ctx, sourceID, getCacheTTL(sourceID),
                [&](udb::activeConn& conn) { return conn.ExpandAlias(ctx, alias); });
}

orvo::Result<std::int64_t> ldapUserDB::UserQuotaMB(const Context& ctx, const std::string& sourceID,
                                                   const std::string& email) {
  auto c = caches();
  if (!c) return trace::Failure(c);
  return Cached((*c)->UqCache, Key(sourceID, email), ctx, sourceID, getCacheTTL(sourceID),
                [&](udb::activeConn& conn) { return conn.UserQuotaMB(ctx, email); });
}

// Not cached: each call opens a connection and sees the members as they are now.
orvo::Result<std::vector<std::string>> ldapUserDB::GetGroupMembers(const Context& ctx,
                                                                   const std::string& sourceID,
                                                                   const std::string& groupName) {
  return Direct(ctx, sourceID, [&](udb::activeConn& conn) {
    return conn.FindGroupMembersByGroupName(ctx, groupName);
  });
}

// Shares GroupListCache with the name list; the fixed second part of the key, "email_list" or
// "name_list", keeps the two apart. A hit renews the entry, so a list read often enough is not
// asked again.
orvo::Result<std::vector<std::string>> ldapUserDB::GetGroupEmailList(const Context& ctx,
                                                                     const std::string& sourceID) {
  auto c = caches();
  if (!c) return trace::Failure(c);
  return Cached((*c)->GroupListCache, Key(sourceID, "email_list"), ctx, sourceID,
                getCacheTTL(sourceID),
                [&](udb::activeConn& conn) { return conn.GroupEmailList(ctx); });
}

orvo::Result<std::vector<std::string>> ldapUserDB::GetGroupNameList(const Context& ctx,
                                                                    const std::string& sourceID) {
  auto c = caches();
  if (!c) return trace::Failure(c);
  return Cached((*c)->GroupListCache, Key(sourceID, "name_list"), ctx, sourceID,
                getCacheTTL(sourceID), [&](udb::activeConn& conn) { return conn.GroupList(ctx); });
}

// Also used by UserIsMemberOfGroup(), so that one directory read can serve questions about many
// groups of the same user.
orvo::Result<std::vector<std::string>> ldapUserDB::userGroups(const Context& ctx,
                                                              const std::string& sourceID,
                                                              const std::string& email) {
  auto c = caches();
  if (!c) return trace::Failure(c);
  return Cached((*c)->UserGroupsCache, Key(sourceID, email), ctx, sourceID, getCacheTTL(sourceID),
                [&](udb::activeConn& conn) { return conn.UserGroups(ctx, email); });
}

orvo::Result<std::vector<std::string>> ldapUserDB::GetUserGroups(const Context& ctx,
                                                                 const std::string& sourceID,
                                                                 const std::string& email) {
  return userGroups(ctx, sourceID, email);
}

// Works on two levels: the yes or no for this user and group is looked up first, then the user's
// group list, which may itself come from its cache. Only if both miss is the directory asked.
orvo::Result<bool> ldapUserDB::UserIsMemberOfGroup(const Context& ctx, const std::string& sourceID,
                                                   const std::string& email,
                                                   const std::string& group) {
  auto c = caches();
  if (!c) return trace::Failure(c);
  // The group goes into the key as the caller wrote it, so "Staff" and "staff" get separate
  // entries, though both compare equal to the same group below.
  std::string key = Key(sourceID, email, group);
  if (auto hit = (*c)->UserIsMemberOfCache.Get(key)) return *hit;
  auto groups = userGroups(ctx, sourceID, email);
  if (!groups) return trace::Failure(groups);
  // Group names match regardless of case, as everywhere else in the
  // directory: both sides are lower-cased.
  std::string want = util::ToLower(group);
  bool member = false;
  for (const auto& g : *groups)
    if (util::ToLower(g) == want) member = true;
  (*c)->UserIsMemberOfCache.Set(key, member, getCacheTTL(sourceID));
  return member;
}

// The empty second part marks the entry for the whole list, in the same cache that holds the
// single objects.
orvo::Result<std::vector<std::shared_ptr<types::GALObjectInfo>>> ldapUserDB::GetGALAllObjectsInfos(
    const Context& ctx, const std::string& sourceID) {
  auto c = caches();
  if (!c) return trace::Failure(c);
  return Cached((*c)->GALCache, Key(sourceID, ""), ctx, sourceID, getGALCacheTTL(sourceID),
                [&](udb::activeConn& conn) { return conn.GetGALAllUsersInfos(ctx); });
}

orvo::Result<std::shared_ptr<types::GALObjectInfo>> ldapUserDB::GetGALObjectInfo(
    const Context& ctx, const std::string& sourceID, const std::string& email) {
  // The empty address would share the key of the whole list: it has no
  // entry, and neither reads nor overwrites that list.
  if (email.empty()) return std::shared_ptr<types::GALObjectInfo>();
  auto c = caches();
  if (!c) return trace::Failure(c);
  // GALCache stores lists, so a single object is kept as a list of one.
  auto one = Cached((*c)->GALCache, Key(sourceID, email), ctx, sourceID, getGALCacheTTL(sourceID),
                    [&](udb::activeConn& conn) -> orvo::Result<cache::GALList> {
                      auto got = conn.GetGALObjectInfo(ctx, email);
                      if (!got) return trace::Failure(got);
                      // If the directory has no such object and the lookup gives a null pointer,
                      // the list holds that null, and the absence is cached like any other answer.
                      return cache::GALList{*got};
                    });
  if (!one) return trace::Failure(one);
  return one->empty() ? nullptr : one->front();
}

#undef ORVO_LDAP_CACHES

// Goes past the caches, so it tests the connection as it is now. Only an error counts: the address
// found is dropped. Direct() has already traced the error, so it is returned as it is.
orvo::Error ldapUserDB::Check(const Context& ctx, const std::string& sourceID,
                              const std::string& testEmail) {
  auto got = Direct(ctx, sourceID,
                    [&](udb::activeConn& conn) { return conn.UserByEmail(ctx, testEmail); });
  return got ? orvo::Error() : got.error();
}

// Tests a record handed in by the caller, which need not be registered: the connection is opened
// from the record itself and not through a source ID. Nothing is cached.
orvo::Error ldapUserDB::CheckSettings(const Context& ctx,
                                      const std::shared_ptr<common::jsoncodec::Codable>& settings,
                                      const std::string& testEmail) {
  // A null pointer fails this cast just as a record of another provider type does, so both end in
  // the wrong-type error.
  auto params = std::dynamic_pointer_cast<LdapConnectionParams>(settings);
  if (!params) return trace::Trace(WrongType(std::any(settings)));
  auto conn = udb::OpenConnection(ctx, std::shared_ptr<const LdapConnectionParams>(params));
  if (!conn) return trace::Trace(conn.error());
  auto got = (*conn)->UserByEmail(ctx, testEmail);
  (*conn)->CloseConn();
  return got ? orvo::Error() : trace::Trace(got.error());
}

// Answered from the settings alone, so it works while the servers are down.
orvo::Result<std::vector<std::string>> ldapUserDB::GetConnectionUris(const Context&,
                                                                     const std::string& sid) {
  auto p = udb::GetSettings(sid);
  if (!p) return trace::Failure(p);
  return (*p)->ConnectURIs;
}

// A null error means success: there is nothing to do here, and a rename across several providers
// is not held up by this one.
orvo::Error ldapUserDB::RenameDomain(const Context&, const std::string&, const std::string&,
                                     const std::string&) {
  return nullptr;
}

// Gives an empty list and no error, unlike the user and redirect lists below, which fail.
orvo::Result<AnyList> ldapUserDB::GetGroupsList(const Context&, const std::string&) {
  return AnyList{};
}

// The directory is read-only for this server.
orvo::Error ldapUserDB::AddOrEditUser(const Context&, const std::string&, const std::any&) {
  return trace::Trace(ErrUnimplemented);
}
orvo::Error ldapUserDB::AddOrEditGroup(const Context&, const std::string&, const std::any&) {
  return trace::Trace(ErrUnimplemented);
}
orvo::Error ldapUserDB::AddOrEditRedirect(const Context&, const std::string&, const std::any&) {
  return trace::Trace(ErrUnimplemented);
}
orvo::Error ldapUserDB::DeleteUser(const Context&, const std::string&, const std::string&) {
  return trace::Trace(ErrUnimplemented);
}
orvo::Error ldapUserDB::DeleteGroup(const Context&, const std::string&, const std::string&) {
  return trace::Trace(ErrUnimplemented);
}
orvo::Error ldapUserDB::DeleteRedirect(const Context&, const std::string&, const std::string&) {
  return trace::Trace(ErrUnimplemented);
}
// An error and not an empty list, so the caller can tell "not offered" from "no users".
orvo::Result<AnyList> ldapUserDB::GetUsersList(const Context&, const std::string&) {
  return trace::Failure(ErrUnimplemented);
}
orvo::Result<AnyList> ldapUserDB::GetRedirectsList(const Context&, const std::string&) {
  return trace::Failure(ErrUnimplemented);
}
// The four membership calls refuse before looking at any argument, so the answer is the same for
// an unknown source or group.
orvo::Error ldapUserDB::AddGroupToGroup(const Context&, const std::string&, const std::string&,
                                        const std::vector<std::string>&) {
  return trace::Trace(ErrUnimplemented);
}
orvo::Error ldapUserDB::AddUserToGroup(const Context&, const std::string&, const std::string&,
                                       const std::vector<std::string>&) {
  return trace::Trace(ErrUnimplemented);
}
orvo::Error ldapUserDB::RemoveGroupFromGroup(const Context&, const std::string&, const std::string&,
                                             const std::vector<std::string>&) {
  return trace::Trace(ErrUnimplemented);
}
orvo::Error ldapUserDB::RemoveUserFromGroup(const Context&, const std::string&, const std::string&,
                                            const std::vector<std::string>&) {
  return trace::Trace(ErrUnimplemented);
}

}  // namespace orvo::plugins::userdb::ldap
