/*
 * Runs the fan-out functions against in-process providers whose answers are plain tables. The
 * FanOut fixture puts two Provider objects and some deliberately limited plugins into a fresh
 * pool, and enters sources for a.org, b.org and far.net in the settings. A test fills the tables
 * through A1, A2 and B1, calls a function and compares the merged or first answer, often with the
 * debug log that DebugOf captures. Marking a source as down or hanging shows what the functions do
 * when a provider fails. The pool and the settings database are globals, so TearDown puts the
 * earlier ones back.
 */
#include "internal/plugins/userdb/fanout.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/mailstorage/settings.h"
#include "internal/plugins/pool/pool.h"
#include "internal/plugins/settingsdb/pgsql/plugin.h"
#include "internal/plugins/settingsdb/plugin.h"
#include "internal/plugins/userdb/settings.h"
#include "internal/settings_v2/settings.h"

namespace orvo::plugins::userdb {
namespace {

namespace trace = common::trace;
namespace journal = common::journal;
using settings_v2::S;
using Items = std::vector<std::string>;
using GAL = std::shared_ptr<types::GALObjectInfo>;

// Strips the trace, so that tests compare the bare message.
std::string Text(const orvo::Error& e) { return trace::UnTrace(e).Text(); }

// A small in-process provider whose answers are tables. "down" makes every
// operation fail; "hang" makes every operation wait until its context ends.
class Provider : public Directory {
 public:
  // The name also shows up in results: GetDesc adds " desc" to it for the login lines, and
  // ExpandAlias logs it as plugin_name.
  explicit Provider(std::string name) : name_(std::move(name)) {}

  orvo::Result<std::string> GetDesc(const Context&) override { return name_ + " desc"; }
  std::shared_ptr<common::jsoncodec::Codable> GetEmptySettings() override {
    return std::make_shared<ConnParams>();
  }
  orvo::Result<std::string> GetName(const Context&) override { return name_; }
  orvo::Result<int64_t> GetPType(const Context&) override { return base::TypeUserDB; }
  bool Init(const Context&) override { return true; }

  // The tables of one source id. One Provider serves several: "first" answers for a1, b1 and f1,
  // each with its own data. Keys are compared as exact text, so a test sees which spelling the
  // fan-out passed on.
  struct Source {
    bool down = false, hang = false;
    std::map<std::string, std::pair<std::string, bool>> passwords;  // email: password, master
    std::map<std::string, std::string> users, normal;               // UserByEmail, NormalEmail
    std::map<std::string, Items> expand, members, userGroups;
    std::map<std::string, std::int64_t> quotas;
    Items groupNames, groupEmails;
    // Held by pointer, so tests can tell the same entry handed out twice from an equal copy.
    std::vector<GAL> gal;
  };
  std::map<std::string, Source> sources;  // by source id

  orvo::Result<AuthResult> Auth(const Context& ctx, const std::string& sid,
                                const std::string& email, const std::string& password,
                                bool checkMaster) override {
    auto* s = Enter(ctx, sid);
    if (!s) return Fail(Failure(ctx));
    // An unknown user and a wrong password give the same answer, not accepted and no error, so the
    // fan-out goes on to the next provider.
    auto it = s->passwords.find(email);
    if (it == s->passwords.end() || it->second.first != password) return AuthResult{};
    // The master flag is reported only when it was asked for, even if the table has it set.
    return AuthResult{true, checkMaster && it->second.second};
  }
  orvo::Result<std::string> UserByEmail(const Context& ctx, const std::string& sid,
                                        const std::string& email) override {
    auto* s = Enter(ctx, sid);
    if (!s) return Fail(Failure(ctx));
    auto it = s->users.find(email);
    // This text has to match NoUserWithThisEmail, by which the fan-out tells "not known" from a
    // real failure.
    if (it == s->users.end()) return Fail(trace::Error("no user with this email"));
    return it->second;
  }
  orvo::Result<std::string> NormalEmail(const Context& ctx, const std::string& sid,
                                        const std::string& email) override {
    auto* s = Enter(ctx, sid);
    if (!s) return Fail(Failure(ctx));
    // An unknown address gives an empty string without an error, the other way a provider can say
    // "not known"; between them, UserByEmail and this cover both.
    return Get(s->normal, email, std::string());
  }
  orvo::Result<Items> ExpandAlias(const Context& ctx, const std::string& sid,
                                  const std::string& alias) override {
    auto* s = Enter(ctx, sid);
    if (!s) return Fail(Failure(ctx));
    // An alias without an entry gives an empty list, which sends the fan-out on to NormalEmail.
    return Get(s->expand, alias, Items{});
  }
  orvo::Result<std::int64_t> UserQuotaMB(const Context& ctx, const std::string& sid,
                                         const std::string& email) override {
    auto* s = Enter(ctx, sid);
    if (!s) return Fail(Failure(ctx));
    // A user without an entry has no quota of its own, shown as -1; an entry of 0 is a real quota.
    return Get(s->quotas, email, std::int64_t(-1));
  }
  orvo::Result<Items> GetGroupMembers(const Context& ctx, const std::string& sid,
                                      const std::string& group) override {
    auto* s = Enter(ctx, sid);
    if (!s) return Fail(Failure(ctx));
    // An unknown group gives an empty list, on which the fan-out asks the next provider.
    return Get(s->members, group, Items{});
  }
  orvo::Result<Items> GetGroupEmailList(const Context& ctx, const std::string& sid) override {
    auto* s = Enter(ctx, sid);
    if (!s) return Fail(Failure(ctx));
    return s->groupEmails;
  }
  orvo::Result<Items> GetGroupNameList(const Context& ctx, const std::string& sid) override {
    auto* s = Enter(ctx, sid);
    if (!s) return Fail(Failure(ctx));
    return s->groupNames;
  }
  orvo::Result<Items> GetUserGroups(const Context& ctx, const std::string& sid,
                                    const std::string& email) override {
    auto* s = Enter(ctx, sid);
    if (!s) return Fail(Failure(ctx));
    return Get(s->userGroups, email, Items{});
  }
  orvo::Result<bool> UserIsMemberOfGroup(const Context&, const std::string&, const std::string&,
                                         const std::string&) override {
    return Fail(NotUsed());
  }
  orvo::Result<std::vector<GAL>> GetGALAllObjectsInfos(const Context& ctx,
                                                       const std::string& sid) override {
    auto* s = Enter(ctx, sid);
    if (!s) return Fail(Failure(ctx));
    // The list is copied, but its pointers still lead to the same objects.
    return s->gal;
  }
  orvo::Result<GAL> GetGALObjectInfo(const Context& ctx, const std::string& sid,
                                     const std::string& email) override {
    auto* s = Enter(ctx, sid);
    if (!s) return Fail(Failure(ctx));
    // Exact comparison, first match; no match is a null pointer and not an error.
    for (const auto& g : s->gal)
      if (g->Email == email) return g;
    return GAL();
  }
  // Administration is not fanned out.
  orvo::Error AddOrEditUser(const Context&, const std::string&, const std::any&) override {
    return NotUsed();
  }
  orvo::Error AddOrEditGroup(const Context&, const std::string&, const std::any&) override {
    return NotUsed();
  }
  orvo::Error AddOrEditRedirect(const Context&, const std::string&, const std::any&) override {
    return NotUsed();
  }
  orvo::Error DeleteUser(const Context&, const std::string&, const std::string&) override {
    return NotUsed();
  }
  orvo::Error DeleteGroup(const Context&, const std::string&, const std::string&) override {
    return NotUsed();
  }
  orvo::Error DeleteRedirect(const Context&, const std::string&, const std::string&) override {
    return NotUsed();
  }
  orvo::Result<AnyList> GetUsersList(const Context&, const std::string&) override {
    return Fail(NotUsed());
  }
  orvo::Result<AnyList> GetGroupsList(const Context&, const std::string&) override {
    return Fail(NotUsed());
  }
  orvo::Result<AnyList> GetRedirectsList(const Context&, const std::string&) override {
    return Fail(NotUsed());
  }
  orvo::Error AddGroupToGroup(const Context&, const std::string&, const std::string&,
                              const Items&) override {
    return NotUsed();
  }
  orvo::Error AddUserToGroup(const Context&, const std::string&, const std::string&,
                             const Items&) override {
    return NotUsed();
  }
  orvo::Error RemoveGroupFromGroup(const Context&, const std::string&, const std::string&,
                                   const Items&) override {
    return NotUsed();
  }
  orvo::Error RemoveUserFromGroup(const Context&, const std::string&, const std::string&,
                                  const Items&) override {
    return NotUsed();
  }
  orvo::Error Check(const Context&, const std::string&, const std::string&) override {
    return NotUsed();
  }
  orvo::Result<Items> GetConnectionUris(const Context&, const std::string&) override {
    return Fail(NotUsed());
  }
  orvo::Error RenameDomain(const Context&, const std::string&, const std::string&,
                           const std::string&) override {
    return NotUsed();
  }

 private:
  // The answer of operations these tests do not exercise. A call that strays into one fails with a
  // text of its own instead of passing for an empty result.
  static orvo::Error NotUsed() { return orvo::NewError("not used"); }
  template <class M, class V>
  static V Get(const M& m, const std::string& k, V dflt) {
    // find instead of operator[], so that a look-up does not add a key to the table.
    auto it = m.find(k);
    return it == m.end() ? dflt : it->second;
  }
  // The source's tables, or null when the call fails.
  Source* Enter(const Context& ctx, const std::string& sid) {
    // Creates an empty source for an id no test has filled, such as f1, which then acts as a
    // provider that knows nobody. The returned pointer stays valid when further ids are added, as
    // map entries do not move.
    auto& s = sources[sid];
    // Blocks until the context ends. The caller's Background context has no deadline, so it is the
    // fan-out's own that releases the call.
    if (s.hang) ctx.Wait();
    // A hanging source fails once its wait is over; it does not answer late.
    return s.down || s.hang ? nullptr : &s;
  }
  static orvo::Error Failure(const Context& ctx) {
    // After a hang the context's own error is reported; a source that is merely down has a live
    // context and gives "provider down".
    return ctx.Err() ? trace::Trace(ctx.Err()) : trace::Error("provider down");
  }
  std::string name_;
};

// A plugin of the right type that is no user directory, and one that only
// checks passwords.
class NotADirectory : public base::Plugin {
 public:
  orvo::Result<std::string> GetDesc(const Context&) override { return std::string("x"); }
  std::shared_ptr<common::jsoncodec::Codable> GetEmptySettings() override { return nullptr; }
  orvo::Result<std::string> GetName(const Context&) override { return std::string("x"); }
  // The user directory type lets it into the pool beside the real providers, so it is the
  // interface check in GetPlugins that has to refuse it.
  orvo::Result<int64_t> GetPType(const Context&) override { return base::TypeUserDB; }
  bool Init(const Context&) override { return true; }
};
class LoginOnly : public Login {
 public:
  orvo::Result<std::string> GetDesc(const Context&) override { return std::string("l"); }
  std::shared_ptr<common::jsoncodec::Codable> GetEmptySettings() override { return nullptr; }
  orvo::Result<std::string> GetName(const Context&) override { return std::string("l"); }
  orvo::Result<int64_t> GetPType(const Context&) override { return base::TypeUserDB; }
  bool Init(const Context&) override { return true; }
  orvo::Result<AuthResult> Auth(const Context&, const std::string&, const std::string&,
                                const std::string& password, bool) override {
    // Accepts any user with this one password; the master flag stays false whatever was asked.
    return AuthResult{password == "pw", false};
  }
};

// A mail storage that only knows the domains' default quotas.
class Quotas : public base::Plugin, public mailstorage::StorageSettings {
 public:
  orvo::Result<std::string> GetDesc(const Context&) override { return std::string("q"); }
  std::shared_ptr<common::jsoncodec::Codable> GetEmptySettings() override { return nullptr; }
  orvo::Result<std::string> GetName(const Context&) override { return std::string("pgStorage"); }
  orvo::Result<int64_t> GetPType(const Context&) override { return base::TypeMailStorage; }
  bool Init(const Context&) override { return true; }
  orvo::Error CheckSettings(const Context&,
                            const std::shared_ptr<common::jsoncodec::Codable>&) override {
    return orvo::NewError("not used");
  }
  orvo::Result<std::int64_t> GetDefaultQuota(const std::string& domain) override {
    // One domain whose default cannot be read, for the case where the storage fails after the
    // users were asked.
    if (domain == "b.org") return Fail(orvo::NewError("storage down"));
    // In megabytes; GetUserQuota turns it into 52428800 KiB.
    return 51200;
  }
  orvo::Result<std::string> GetHost(const std::string&) override {
    return Fail(orvo::NewError("not used"));
  }
  orvo::Result<std::shared_ptr<types::SmartHost>> GetSmartHost(const std::string&) override {
    return Fail(orvo::NewError("not used"));
  }
  orvo::Result<std::int64_t> GetTrashAdditionalQuota(const std::string&) override {
    return Fail(orvo::NewError("not used"));
  }
  bool StorageNotReady(const Context&, const std::string&) override { return false; }
  void ResetStorageConns(const std::string&) override {}
};

// Common ground of the tests: a.org is served by "first" as a1 and "second" as a2, b.org by
// "first" as b1, and far.net by "first" as f1. Providers are found through two places that must
// agree, the pool by plugin name and the settings by source id.
class FanOut : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first, because Provide and the storage loop below append to S.
    settings_v2::Init();
    auto pool = pool::NewPluginPool();
    // Set returns an error, so ASSERT_FALSE means that the plugin was accepted.
    ASSERT_FALSE(pool->Set("first", base::TypeUserDB, first));
    ASSERT_FALSE(pool->Set("second", base::TypeUserDB, second));
    ASSERT_FALSE(pool->Set("notDirectory", base::TypeUserDB, std::make_shared<NotADirectory>()));
    ASSERT_FALSE(pool->Set("loginOnly", base::TypeUserDB, std::make_shared<LoginOnly>()));
    ASSERT_FALSE(pool->Set("pgStorage", base::TypeMailStorage, std::make_shared<Quotas>()));
    // exchange publishes the new pool and keeps the previous one for TearDown in one step.
    saved = pool::Pool.exchange(pool);
    // The storage's look-ups need a settings database in the pass.
    savedSettingsDb = settingsdb::Settings.exchange(settingsdb::pgsql::GetPlugin());
    // The source ids sort in the order the providers are asked.
    Provide("first", "a1", "a.org", true);
    Provide("second", "a2", "a.org", true);
    // Left out of the address list by the default of gal, which GlobalAddressList relies on.
    Provide("first", "b1", "b.org");
    // far.net gets a provider but no mail storage below, which makes it a domain with users that
    // is not local.
    Provide("first", "f1", "far.net");
    // These entries make a.org and b.org local for ExpandAlias and give GetUserQuota a storage to
    // ask for the default.
    for (std::string d : {"a.org", "b.org"}) {
      auto st = std::make_shared<mailstorage::StorageParams>();
      st->PluginName = "pgStorage";
      st->Domain = d;
      S->System.MailStorages.Append(d, st);
    }
  }
  void TearDown() override {
    // The debug switch is global too, so it is turned off whatever the test did with it.
    journal::SetDebug(false);
    pool::Pool.store(saved);
    settingsdb::Settings.store(savedSettingsDb);
  }

  // Adds a source to the settings. plugin must be a name in the pool for the source to be usable;
  // a test can pass another one on purpose to make the look-up fail.
  void Provide(const std::string& plugin, const std::string& sid, const std::string& domain,
               bool gal = false) {
    auto p = std::make_shared<ConnParams>();
    p->PluginName = plugin;
    p->SourceID = sid;
    p->MailDomain = domain;
    p->UseInGal = gal;
    S->System.UserDBProviders.Append(sid, p);
  }
  // These return references into the live providers, so a change takes effect on the next call
  // without setting the pool up again.
  Provider::Source& A1() { return first->sources["a1"]; }
  Provider::Source& A2() { return second->sources["a2"]; }
  Provider::Source& B1() { return first->sources["b1"]; }

  // What fn writes to the debug log.
  template <class Fn>
  std::string DebugOf(Fn&& fn) {
    journal::SetTargetType(1);
    journal::SetDebug(true);
    ::testing::internal::CaptureStdout();
    // An ASSERT that fails inside fn leaves only fn, so the capture is still ended and debug still
    // turned off.
    fn();
    std::string out = ::testing::internal::GetCapturedStdout();
    journal::SetDebug(false);
    return out;
  }

  // Has no deadline of its own, so a timeout in these tests comes from the fan-out.
  Context ctx = Context::Background();
  // Shared with the pool: the tests edit the very objects that the fan-out asks.
  std::shared_ptr<Provider> first = std::make_shared<Provider>("first");
  std::shared_ptr<Provider> second = std::make_shared<Provider>("second");
  // What the globals held before SetUp, put back by TearDown.
  std::shared_ptr<pool::PluginEngine> saved;
  settingsdb::PluginPtr savedSettingsDb;
};

TEST_F(FanOut, ProviderSetOfADomain) {
  // Upper case is looked up in lower case; a later entry of a source id
  // replaces the earlier one.
  auto set = GetPlugins("A.ORG");
  ASSERT_TRUE(set) << set.error().Text();
  // a1 and a2; the sources of b.org and far.net stay out.
  EXPECT_EQ(set->size(), 2u);
  // The set is keyed by source id. The cast brings both sides to the same pointer type, so that
  // the objects themselves are compared.
  EXPECT_EQ((*set)["a1"], std::static_pointer_cast<Plugin>(first));

  auto none = GetPlugins("Nowhere.org");
  ASSERT_FALSE(none);
  // The message gives the domain in lower case and lists the known ones in sorted order.
  EXPECT_EQ(Text(none.error()),
            "no userdb providers for this domain: nowhere.org. existing domains: a.org, b.org, "
            "far.net");

  // Filters that skip every provider leave an empty set, not an error.
  auto skipped = GetPlugins(
      "a.org", {[](const types::UserDBProviderMetaHolder& m) { return m.GetSourceID() == "a2"; },
                [](const types::UserDBProviderMetaHolder&) { return false; }});
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->empty());

  // One bad entry fails the whole domain.
  Provide("missing", "c1", "c.org");
  Provide("notDirectory", "d1", "d.org");
  // e.org mixes a provider that only checks passwords with a full one, so the outcome depends on
  // the interface asked for.
  Provide("loginOnly", "e1", "e.org");
  Provide("first", "e2", "e.org");
  struct Case {
    std::string domain, err;
  };
  for (const Case& c : std::vector<Case>{{"c.org", "plugin not found"},
                                         {"d.org", "unsupported plugin interface"}}) {
    auto r = GetPlugins(c.domain);
    ASSERT_FALSE(r) << c.domain;
    EXPECT_EQ(Text(r.error()), c.err) << c.domain;
  }
  // Both providers of e.org can check passwords, so this set is complete.
  EXPECT_TRUE(GetPlugins<Login>("e.org"));
  // e2 could answer, but e1 has no groups interface, and one unfit provider fails the set.
  auto groups = GetPlugins<Groups>("e.org");
  ASSERT_FALSE(groups);
  EXPECT_TRUE(trace::Is(groups.error(), ErrUnsupportedPluginInterface));
  // The same refusal passes through the fan-out with its text intact.
  EXPECT_EQ(Text(GetUserGroups(ctx, "u@e.org").error()), "unsupported plugin interface");

  // The metas behind it.
  ASSERT_TRUE(GetPluginMeta("a2"));
  EXPECT_EQ((*GetPluginMeta("a2"))->GetPluginName(), "second");
  DeleteUserdb("a2");
  auto gone = GetPluginMeta("a2");
  ASSERT_FALSE(gone);
  EXPECT_EQ(Text(gone.error()), "no userdb provider with this source id");
  // SetUp made four sources and this test four more, c1, d1, e1 and e2; without a2 seven are left.
  EXPECT_EQ(GetPluginsMetas().size(), 7u);
}

TEST_F(FanOut, FirstSuccessAgainstUnion) {
  A1().down = true;
  // The key has capitals and is matched exactly, so the address must reach the provider as the
  // caller wrote it, although the domain is looked up in lower case.
  A2().users = {{"Boss@A.org", "Boss@A.org"}};
  A2().normal = {{"alias@a.org", "Boss@A.org"}};
  // Unsorted and with a capital, to show the byte order of the result.
  A2().members = {{"team", {"z@a.org", "B@a.org", "a@a.org"}}};
  A2().groupNames = {"beta", "Alpha", "x"};

  std::string log = DebugOf([&] {
    // The failing provider is logged and the next one answers.
    auto user = UserByEmail(ctx, "Boss@A.org");
    ASSERT_TRUE(user) << user.error().Text();
    EXPECT_EQ(*user, "boss@a.org");
  });
  // The user was found, yet the failure of a1 is still on record in the log.
  EXPECT_NE(log.find("provider down"), std::string::npos) << log;

  A1().down = false;
  A1().users = {{"other@a.org", "other@a.org"}};
  // "beta" is in both sources and drops out once, while "alpha" and "Alpha" differ by case and
  // both stay.
  A1().groupNames = {"beta", "alpha"};
  A1().groupEmails = {"team@a.org", "Staff@a.org"};
  A2().groupEmails = {"team@a.org"};
  A1().userGroups = {{"u@a.org", {"g2", "g1"}}};
  A2().userGroups = {{"u@a.org", {"g1", "G3"}}};

  auto normal = NormalEmail(ctx, "alias@a.org");
  ASSERT_TRUE(normal);
  EXPECT_EQ(*normal, "Boss@A.org");  // as the provider gave it
  // The providers say "not known" in two ways, an error for UserByEmail and an empty string for
  // NormalEmail; both end in the same message.
  for (auto r : {UserByEmail(ctx, "nobody@a.org"), NormalEmail(ctx, "nobody@a.org")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(Text(r.error()), "no user with this email");
  }
  // A provider that cannot be asked might know the address: its failure is
  // the answer, not "no user", so that mail to it is not bounced.
  A1().down = true;
  for (auto r : {UserByEmail(ctx, "nobody@a.org"), NormalEmail(ctx, "nobody@a.org")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(Text(r.error()), "provider down");
  }
  A1().down = false;
  // a1 has no such group, so a2 answers. 'B' sorts before 'a' as a byte.
  EXPECT_EQ(*GetGroupMembers(ctx, "a.org", "team"), (Items{"B@a.org", "a@a.org", "z@a.org"}));
  EXPECT_EQ(*GetGroupMembers(ctx, "a.org", "none"), Items{});

  // Unions: repeats dropped, then byte order, capitals first.
  EXPECT_EQ(*GetDomainGroupsNames(ctx, "A.org"), (Items{"Alpha", "alpha", "beta", "x"}));
  EXPECT_EQ(*GetDomainGroupsEmails(ctx, "a.org"), (Items{"Staff@a.org", "team@a.org"}));
  EXPECT_EQ(*GetUserGroups(ctx, "U@A.org"), (Items{"G3", "g1", "g2"}));
  // A failing provider leaves the others' answers.
  A1().down = true;
  // "alpha" came from a1 alone and is gone; "beta" is still there because a2 has it as well.
  EXPECT_EQ(*GetDomainGroupsNames(ctx, "a.org"), (Items{"Alpha", "beta", "x"}));
  // The fixed part of the message takes 37 characters, so the cut at 40 keeps the first three of
  // the domain and leaves out the list of known domains.
  EXPECT_EQ(Text(GetDomainGroupsNames(ctx, "none.org").error()).substr(0, 40),
            "no userdb providers for this domain: non");
}

TEST_F(FanOut, Auth) {
  // The same user stands in both sources with different passwords, so "pw2" succeeds only if the
  // refusal of a1 does not end the search.
  A1().passwords = {{"u@a.org", {"pw1", false}}};
  A2().passwords = {{"u@a.org", {"pw2", true}}, {"ldap@a.org", {"pw", false}}};
  struct Case {
    std::string user, password;
    bool checkMaster, ok, master;
  };
  for (const Case& c : std::vector<Case>{
           {"u@a.org", "pw1", true, true, false},
           {"u@a.org", "pw2", true, true, true},
           {"u@a.org", "pw2", false, true, false},
           {"ldap@a.org", "pw", false, true, false},  // known to the second provider only
           {"u@a.org", "wrong", true, false, false},
           {"nobody@a.org", "pw", false, false, false},
       }) {
    auto r = Auth(ctx, c.user, c.password, c.checkMaster);
    // Refused logins must succeed as calls too: a wrong password is Ok false and not an error.
    ASSERT_TRUE(r) << c.user;
    EXPECT_EQ(r->Ok, c.ok) << c.user << " " << c.password;
    EXPECT_EQ(r->IsMaster, c.master) << c.user << " " << c.password;
  }

  // Every provider asked for a master login leaves a line, whatever it said.
  std::string log = DebugOf([&] { ASSERT_TRUE(Auth(ctx, "u@a.org", "pw2", true)); });
  // a1 refused this password and still leaves its line, before a2 accepts.
  EXPECT_NE(log.find("Auth checked for master-user. Plugin: first desc. SID: a1. User: u@a.org. "
                     "Authed: false. IsMaster: false"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Auth checked for master-user. Plugin: second desc. SID: a2. User: "
                     "u@a.org. Authed: true. IsMaster: true"),
            std::string::npos)
      << log;

  // A domain without providers is an error, unlike an unknown user in a known domain.
  auto none = Auth(ctx, "u@none.org", "pw", false);
  ASSERT_FALSE(none);
  EXPECT_NE(Text(none.error()).find("no userdb providers for this domain: none.org"),
            std::string::npos);
}

TEST_F(FanOut, UserQuota) {
  A1().users = {{"u@a.org", "u@a.org"}, {"noquota@a.org", "noquota@a.org"}};
  A1().quotas = {{"u@a.org", 0}};
  A2().users = {{"big@a.org", "big@a.org"}};
  A2().quotas = {{"big@a.org", 20}};
  // Zero comes back as it is and is not mistaken for a missing quota.
  EXPECT_EQ(*UserQuotaMB(ctx, "a.org", "u@a.org", true), 0);
  // a1 answers "no user" and the search goes on to a2.
  EXPECT_EQ(*UserQuotaMB(ctx, "a.org", "big@a.org", true), 20);
  // -1 even with checkUser set, because that flag is about the user being known and a1 knows this
  // one.
  EXPECT_EQ(*UserQuotaMB(ctx, "a.org", "noquota@a.org", true), -1);

  // Nobody knows the address: no debug line for the providers that said so.
  std::string log = DebugOf([&] {
    // The same -1 without checkUser, this time because nobody knows the address.
    EXPECT_EQ(*UserQuotaMB(ctx, "a.org", "x@a.org", false), -1);
    auto checked = UserQuotaMB(ctx, "a.org", "x@a.org", true);
    ASSERT_FALSE(checked);
    EXPECT_EQ(Text(checked.error()), "no user with this email");
  });
  // Both calls ran through two providers that said "no user", and neither answer was logged.
  EXPECT_EQ(log, "");
  A1().down = true;
  // A real failure, in contrast, is logged, and a2 still gives the quota.
  log = DebugOf([&] { EXPECT_EQ(*UserQuotaMB(ctx, "a.org", "big@a.org", true), 20); });
  EXPECT_NE(log.find("provider down"), std::string::npos) << log;
}

TEST_F(FanOut, UserQuotaInKiBWithTheStoragesDefault) {
  A1().users = {
      {"own@a.org", "own@a.org"}, {"none@a.org", "none@a.org"}, {"zero@a.org", "zero@a.org"}};
  A1().quotas = {{"own@a.org", 100}, {"zero@a.org", 0}};
  B1().users = {{"u@b.org", "u@b.org"}};
  struct Case {
    std::string domain, user;
    bool checkUser;
    std::int64_t kb;
    std::string err;
  } cases[] = {
      {"a.org", "own@a.org", true, 102400, ""},
      {"a.org", "none@a.org", true, 52428800, ""},  // -1: the storage's 51200 MB
      {"a.org", "zero@a.org", true, 0, ""},
      {"a.org", "x@a.org", false, 52428800, ""},
      {"a.org", "x@a.org", true, 0, "no user with this email"},
      {"b.org", "u@b.org", true, 0, "storage down"},
      {"far.net", "x@far.net", false, 0, "no mailstorage for this domain `far.net`"},
  };
  for (const auto& c : cases) {
    auto r = GetUserQuota(ctx, c.domain, c.user, c.checkUser);
    // An empty err marks a case that must succeed; kb is compared only then.
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.user << ": " << r.error().Text();
      EXPECT_EQ(*r, c.kb) << c.user;
    } else {
      ASSERT_FALSE(r) << c.user;
      EXPECT_NE(Text(r.error()).find(c.err), std::string::npos) << Text(r.error());
    }
  }
}

TEST_F(FanOut, ExpandAliasAcrossLocalDomains) {
  // A redirect of a.org points into b.org, whose redirect points back.
  A1().expand = {{"red@a.org", {"red@b.org", "Remote@Far.net", "user@a.org", "not an address"}},
                 {"alt@a.org", {}}};
  A1().normal = {{"user@a.org", "user@a.org"}, {"alt@a.org", "user@a.org"}};
  B1().expand = {{"red@b.org", {"red@a.org", "other@b.org"}}};
  // a2 is asked for the a.org address as well; its failures must add log lines and take nothing
  // from the result.
  A2().down = true;

  std::string log;
  Items got;
  log = DebugOf([&] { got = *ExpandAlias(ctx, "red@a.org"); });
  // Compared as a set, since the order is not what this test is about.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
            (std::set<std::string>{"Remote@Far.net", "other@b.org", "user@a.org"}));
  EXPECT_NE(log.find("invalid email in expanded address list: not an address, plugin_name: first"),
            std::string::npos)
      << log;
  // a2 fails twice for the same address: first on the expansion, then on the NormalEmail call that
  // follows a failed expansion.
  EXPECT_NE(log.find("failed to get expanded emails ([]): "), std::string::npos) << log;
  EXPECT_NE(log.find("failed to normalize email (red@a.org): "), std::string::npos) << log;

  struct Case {
    std::string alias;
    Items want;
  };
  for (const Case& c : std::vector<Case>{
           {"user@a.org", {}},             // a main address is final
           {"alt@a.org", {"user@a.org"}},  // an alternate gives its owner
           {"x@far.net", {}},              // not a local domain
           {"x@unknown.org", {}},          // no providers: kept as final
       }) {
    auto r = ExpandAlias(ctx, c.alias);
    ASSERT_TRUE(r) << c.alias;
    // Three of the wanted lists are empty because the address came out as its own destination and
    // was then removed.
    EXPECT_EQ(*r, c.want) << c.alias;
  }
  // Only the log matters here; the result was compared in the loop above.
  log = DebugOf([&] { std::ignore = ExpandAlias(ctx, "x@unknown.org"); });
  EXPECT_NE(log.find("failed to get providers by email (x@unknown.org): no userdb providers"),
            std::string::npos)
      << log;
}

TEST_F(FanOut, GlobalAddressList) {
  auto shared = std::make_shared<types::GALObjectInfo>();
  shared->Email = "Team@a.org";
  // A copy with the same contents but its own address, which must survive the removal of repeats.
  auto equal = std::make_shared<types::GALObjectInfo>(*shared);
  auto other = std::make_shared<types::GALObjectInfo>();
  other->Email = "u@a.org";
  A1().gal = {shared, other};
  // shared comes from both sources, as when two of them hand out one cached entry.
  A2().gal = {shared, equal};
  auto all = GetGALObjects(ctx, "a.org");
  ASSERT_TRUE(all);
  // Pointers are compared here, in the order asked: a1 gives shared and other, and a2 adds only
  // equal.
  EXPECT_EQ(*all, (std::vector<GAL>{shared, other, equal}));
  // shared and equal have the same address, which is listed once.
  EXPECT_EQ(*GetGALObjectsUniqueEmails(ctx, "a.org"), (Items{"Team@a.org", "u@a.org"}));
  EXPECT_EQ(*GetObjectInfo(ctx, "a.org", "u@a.org"), other);
  // Not found is a null pointer inside a successful result; dereferencing the result relies on
  // there being no error.
  EXPECT_EQ(*GetObjectInfo(ctx, "a.org", "none@a.org"), nullptr);

  // A provider outside the address list is not asked.
  B1().gal = {other};
  // b1 is filtered out, which leaves an empty set of providers and so an empty list, not a
  // failure.
  EXPECT_TRUE(GetGALObjects(ctx, "b.org")->empty());
  EXPECT_EQ(*GetObjectInfo(ctx, "b.org", "u@a.org"), nullptr);
}

TEST_F(FanOut, AProviderThatNeverAnswersIsLeftBehind) {
  // A1() and A2() create both sources before the threads start, so Enter finds them there and does
  // not change the map from two threads at once.
  A1().hang = true;
  A2().groupNames = {"g"};
  A2().passwords = {{"u@a.org", {"pw", false}}};
  // Both at once, so that the test waits for one deadline only.
  auto names = std::async(std::launch::async, [&] { return GetDomainGroupsNames(ctx, "a.org"); });
  // std::launch::async makes both calls start at once; a deferred one would run only at get() and
  // wait through a second deadline.
  auto login = std::async(std::launch::async, [&] { return Auth(ctx, "u@a.org", "pw", false); });
  // Returns after about kProviderTimeout: a1 is asked first and blocks until its deadline, then a2
  // answers at once.
  auto n = names.get();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, Items{"g"});
  auto l = login.get();
  ASSERT_TRUE(l);
  // The timeout of a1 alone would make the login unavailable, but the acceptance by a2 outweighs
  // it.
  EXPECT_TRUE(l->Ok);
}

}  // namespace
}  // namespace orvo::plugins::userdb
