/*
 * Checks the process's copy of the cluster status, first with no settings database, where changes
 * stay in memory, then against a PostgreSQL database made for each test. The fixture stores an
 * opened plugin as Settings and keeps a second pool, through which the tests read the row directly
 * or overwrite it as another node would. Further tests cover a refresh that fails, the timestamp
 * of the database parameters on its way through the configuration file and the row, and the plugin
 * lookup by name and type. An Error converts to true when something failed, so EXPECT_FALSE around
 * such a call expects success.
 */
#include "internal/plugins/settingsdb/cluster_status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/ini.h"
#include "config/sys.h"
#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/dbi/pgtest/pgtest.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/pool/pool.h"
#include "internal/plugins/settingsdb/pgsql/plugin.h"
#include "internal/plugins/settingsdb/plugin.h"
#include "tests/testsupport/python.h"

namespace orvo::plugins::settingsdb {
namespace {

namespace gq = common::dbi::gq;
namespace pgpool = common::dbi::pgpool;
namespace pgtest = common::dbi::pgtest;
namespace trace = common::trace;
using namespace std::chrono_literals;

// An empty string passes, so callers check the length apart.
bool Letters(const std::string& s) {
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

// Each test runs in a process of its own, so the process's copy of the
// cluster status starts fresh in every test.
TEST(ClusterCopy, WithoutASettingsDatabaseChangesStayInMemory) {
  auto ctx = common::Context::Background();
  // Settings must be null here, or the calls below would write to a database instead of the copy.
  ASSERT_EQ(Settings.load(), nullptr);
  std::string key = GetJWTSigningKey();
  EXPECT_EQ(key.size(), 32u);
  EXPECT_TRUE(Letters(key)) << key;

  auto before = std::chrono::system_clock::now();
  ASSERT_FALSE(SetLastRestartTS(ctx));
  EXPECT_GE(GetLastRestartTS(), before);
  ASSERT_FALSE(SetMultiStorageResetTime(ctx, "a.ru"));
  EXPECT_TRUE(GetMultiStorageResetTime().contains("a.ru"));

  ASSERT_FALSE(AddMailboxRename(ctx, "Mixed@Case.RU"));
  EXPECT_TRUE(IsMailboxRenaming("mixed@CASE.ru"));
  ASSERT_FALSE(AddDomainRename(ctx, "D.ru"));
  EXPECT_TRUE(IsDomainRenaming("d.RU"));

  config::SettingsDB params{"pgsqlSettingsDB", std::chrono::system_clock::now(), {{"Host", "h"}}};
  ASSERT_FALSE(SetSettingsDBParams(ctx, params));
  ASSERT_TRUE(GetSettingsDBParams());
  EXPECT_EQ(GetSettingsDBParams()->Timestamp, params.Timestamp);

  EXPECT_FALSE(RefreshClusterStatus(ctx));  // nothing to read
  // The refresh returned before touching the copy, so key and marks are the ones from above.
  EXPECT_EQ(GetJWTSigningKey(), key);
  EXPECT_TRUE(IsMailboxRenaming("mixed@case.ru"));
}

// A settings database opened as the pass's Settings, and a pool of the
// test's own on it.
class ClusterStatusDB : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = pgtest::NewDatabase();
    ASSERT_TRUE(cfg) << cfg.error().Text();
    params = {{"Host", cfg->Host},     {"Port", std::to_string(cfg->Port)},
              {"Db", cfg->Database},   {"User", cfg->User},
              {"Pass", cfg->Password}, {"MaxConn", "4"}};
    plugin = pgsql::GetPlugin();
    plugin->Init(ctx);
    auto err = plugin->Open(ctx, params);
    ASSERT_FALSE(err) << err.Text();
    db = pgpool::Pool::New(*cfg).value();
    // Stored only once the plugin has opened, since the functions under test use whatever Settings
    // holds.
    Settings.store(plugin);
  }
  void TearDown() override { Settings.store(nullptr); }

  std::string Row(const std::string& expr) {
    std::string out;
    // The expression is pasted into the SQL, so it must be a literal of the test. A missing key
    // gives SQL null, which coalesce turns into an empty string.
    auto err = pgpool::Query(*db).QueryRow(
        ctx, gq::Raw("select coalesce((" + expr + ")::text, '') from cluster_status"), out);
    EXPECT_FALSE(err) << err.Text();
    return out;
  }
  // Replaces the whole record, so fields left out of json are gone; without a signing key the next
  // refresh makes a new one.
  void SetRow(const std::string& json) {
    // A failed ASSERT leaves only this function, and the calling test goes on.
    ASSERT_FALSE(
        pgpool::Exec(*db).Exec(ctx, gq::Raw("update cluster_status set data = $1::jsonb", json)));
  }

  common::Context ctx = common::Context::Background();
  std::map<std::string, std::string> params;
  std::shared_ptr<pgsql::pgsqlSettingsDb> plugin;
  std::shared_ptr<pgpool::Pool> db;
};

TEST_F(ClusterStatusDB, RefreshFillsEmptySetsAndStoresANewSigningKey) {
  // The key this process made for itself before it read the database.
  std::string ownKey = GetJWTSigningKey();
  ASSERT_FALSE(RefreshClusterStatus(ctx));
  std::string key = GetJWTSigningKey();
  EXPECT_EQ(key.size(), 32u);
  EXPECT_TRUE(Letters(key));
  EXPECT_NE(key, ownKey);
  EXPECT_EQ(Row("data->>'jwt_signing_key'"), key);
  EXPECT_FALSE(IsMailboxRenaming("a@b.ru"));
  EXPECT_TRUE(GetMultiStorageResetTime().empty());
  EXPECT_FALSE(GetSettingsDBParams());

  ASSERT_FALSE(RefreshClusterStatus(ctx));
  EXPECT_EQ(GetJWTSigningKey(), key);

  // The key another node stored wins at the next refresh.
  SetRow(R"({"jwt_signing_key": "OtherNodeKeyOtherNodeKeyOtherNod"})");
  ASSERT_FALSE(RefreshClusterStatus(ctx));
  EXPECT_EQ(GetJWTSigningKey(), "OtherNodeKeyOtherNodeKeyOtherNod");
}

TEST_F(ClusterStatusDB, RenamesArePublishedAndOtherNodesMarksKept) {
  // Another node marked a mailbox a moment ago; this node has not refreshed.
  SetRow(R"({"renaming_processes": {"users": {"other@x.ru": {}}, "domains": {}}})");
  ASSERT_FALSE(AddMailboxRename(ctx, "John.Doe@Example.com"));
  EXPECT_EQ(Row("data->'renaming_processes'->'users'"),
            R"({"other@x.ru": {}, "john.doe@example.com": {}})");
  EXPECT_TRUE(IsMailboxRenaming("JOHN.DOE@example.COM"));
  EXPECT_TRUE(IsMailboxRenaming("other@x.ru"));
  EXPECT_FALSE(IsMailboxRenaming(""));

  ASSERT_FALSE(AddDomainRename(ctx, "Rename.RU"));
  EXPECT_EQ(Row("data->'renaming_processes'->'domains'"), R"({"rename.ru": {"error": ""}})");
  EXPECT_TRUE(IsDomainRenaming("RENAME.ru"));
  EXPECT_TRUE(IsMailboxRenaming("  Anyone@Rename.ru "));  // its domain is being renamed
  EXPECT_FALSE(IsDomainRenaming(""));

  // A non-empty error text marks the rename as failed: the entry stays for GetDomainRename, but
  // the domain and its mailboxes no longer count as being renamed.
  ASSERT_FALSE(UpdateDomainRename(ctx, "rename.ru", trace::Error("storage move failed")));
  EXPECT_FALSE(IsDomainRenaming("rename.ru"));
  EXPECT_FALSE(IsMailboxRenaming("anyone@rename.ru"));
  auto failed = GetDomainRename("Rename.ru");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Error, "storage move failed");  // without the trail of call sites
  EXPECT_EQ(Row("data->'renaming_processes'->'domains'"),
            R"({"rename.ru": {"error": "storage move failed"}})");

  // Domains that are not marked: nothing changes, no error.
  std::string before = Row("data");
  EXPECT_FALSE(UpdateDomainRename(ctx, "absent.ru", trace::Error("x")));
  EXPECT_FALSE(RemoveDomainRename(ctx, "absent.ru"));
  EXPECT_FALSE(RemoveMailboxRename(ctx, "absent@x.ru"));
  // The whole record is compared. The refresh inside each call writes only when the signing key is
  // missing, and the first AddMailboxRename has already stored one.
  EXPECT_EQ(Row("data"), before);
  EXPECT_FALSE(GetDomainRename("absent.ru"));

  // A new rename of a failed domain runs again.
  ASSERT_FALSE(AddDomainRename(ctx, "rename.ru"));
  // AddDomainRename overwrote the failed entry, which cleared its error text.
  EXPECT_TRUE(IsDomainRenaming("rename.ru"));
  ASSERT_FALSE(RemoveDomainRename(ctx, "rename.ru"));
  ASSERT_FALSE(RemoveMailboxRename(ctx, "john.doe@EXAMPLE.com"));
  EXPECT_FALSE(IsMailboxRenaming("john.doe@example.com"));
  EXPECT_EQ(Row("data->'renaming_processes'"), R"({"users": {"other@x.ru": {}}, "domains": {}})");
}

TEST_F(ClusterStatusDB, RestartAndResetTimesReachTheCopyThroughTheRow) {
  ASSERT_FALSE(RefreshClusterStatus(ctx));
  // With a database open the setters write only to the row, so the copy shows this value until it
  // is refreshed.
  auto noted = GetLastRestartTS();
  ASSERT_FALSE(SetLastRestartTS(ctx));
  EXPECT_EQ(GetLastRestartTS(), noted);  // until the next refresh, on every node alike
  ASSERT_FALSE(SetMultiStorageResetTime(ctx, "a.ru"));
  EXPECT_TRUE(GetMultiStorageResetTime().empty());

  ASSERT_FALSE(RefreshClusterStatus(ctx));
  EXPECT_NE(GetLastRestartTS(), noted);
  // Both sides are cut to whole seconds and carry the node's local offset, so they compare as
  // text.
  EXPECT_EQ(ClusterTimeText(GetLastRestartTS()), Row("data->>'last_restart_ts'"));
  auto reset = GetMultiStorageResetTime();
  ASSERT_TRUE(reset.contains("a.ru"));
  EXPECT_EQ(ClusterTimeText(reset["a.ru"]), Row("data->'domain_multistorage_reset_time'->>'a.ru'"));
}

// What a node without a reachable settings database keeps.
class Unreachable : public pgsql::pgsqlSettingsDb {
 public:
  // Used after Open has succeeded with the right parameters; the test then closes the plugin so
  // that the refresh cannot reach the database.
  void PointNowhere() { connString.Port = 1; }
};

TEST_F(ClusterStatusDB, FailedRefreshKeepsTheCopy) {
  // Gives the copy a known restart time, so that a failed refresh that cleared it would show. The
  // row has no key, so the refresh below also makes one.
  SetRow(R"({"last_restart_ts": "2026-01-02T03:04:05Z"})");
  ASSERT_FALSE(RefreshClusterStatus(ctx));
  auto noted = GetLastRestartTS();
  std::string key = GetJWTSigningKey();

  auto lost = std::make_shared<Unreachable>();
  lost->Init(ctx);
  ASSERT_FALSE(lost->Open(ctx, params));
  lost->PointNowhere();
  std::ignore = lost->Close(ctx);  // its pool points nowhere
  Settings.store(lost);
  EXPECT_TRUE(RefreshClusterStatus(ctx));
  // GetClusterStatus failed before the copy was assigned, so both values stay.
  EXPECT_EQ(GetLastRestartTS(), noted);
  EXPECT_EQ(GetJWTSigningKey(), key);
  // A change refreshes first and stops at its failure.
  EXPECT_TRUE(AddMailboxRename(ctx, "a@b.ru"));
  // The failed refresh ended the change before the mark was set, so memory holds no mark that
  // other nodes lack.
  EXPECT_FALSE(IsMailboxRenaming("a@b.ru"));
}

TEST_F(ClusterStatusDB, SettingsDBTimestampSurvivesTheFileAndTheClusterStatusExactly) {
  testsupport::TempDir dir;
  config::Ini.Global.DataDir = dir.path().string();
  // The fractions cover nine digits, the last nanosecond before a full second, none at all, and
  // .000000001, whose leading zeros must survive as text.
  for (auto ns : {123456789, 999999999, 0, 1}) {
    auto made = std::chrono::system_clock::time_point(std::chrono::seconds(1766300000) +
                                                      std::chrono::nanoseconds(ns));
    for (auto stamp : {made, std::chrono::system_clock::now()}) {
      config::systemConfig fresh;
      fresh.SettingsDB = std::make_shared<config::SettingsDB>();
      fresh.SettingsDB->PluginName = "pgsqlSettingsDB";
      fresh.SettingsDB->Timestamp = stamp;
      fresh.SettingsDB->Params = {{"Host", "db"}, {"Pass", "p@ss w:rd/"}};
      config::Cfg.Set(fresh);
      ASSERT_FALSE(config::SaveSysCfg());
      // Empties the configuration in memory, so that the stamp compared below can only come from
      // the saved file.
      config::Cfg.Set({});
      ASSERT_FALSE(config::loadSys());
      ASSERT_TRUE(config::Cfg.Get().SettingsDB);
      EXPECT_EQ(config::Cfg.Get().SettingsDB->Timestamp, stamp);

      ASSERT_FALSE(SetSettingsDBParams(ctx, *config::Cfg.Get().SettingsDB));
      // SetSettingsDBParams wrote to the row only; the refresh brings the parameters back from it
      // into the copy.
      ASSERT_FALSE(RefreshClusterStatus(ctx));
      auto published = GetSettingsDBParams();
      ASSERT_TRUE(published);
      // Equal stamps: the node keeps its record instead of adopting it again.
      EXPECT_EQ(published->Timestamp, config::Cfg.Get().SettingsDB->Timestamp);
      EXPECT_EQ(published->Params, config::Cfg.Get().SettingsDB->Params);

      // Adopted, saved and read back, it is still the same record.
      config::Cfg.Write([&](config::systemConfig& c) { *c.SettingsDB = *published; });
      ASSERT_FALSE(config::SaveSysCfg());
      config::Cfg.Set({});
      ASSERT_FALSE(config::loadSys());
      EXPECT_EQ(config::Cfg.Get().SettingsDB->Timestamp, published->Timestamp);
    }
  }
}

// Implements just the base plugin interface, so it can be registered as a settings database
// without being one.
class Dummy : public base::Plugin {
 public:
  Result<std::string> GetDesc(const common::Context&) override { return std::string("d"); }
  std::shared_ptr<common::jsoncodec::Codable> GetEmptySettings() override { return nullptr; }
  Result<std::string> GetName(const common::Context&) override { return std::string("dummy"); }
  Result<int64_t> GetPType(const common::Context&) override { return base::TypeSettingsDB; }
  bool Init(const common::Context&) override { return true; }
};

TEST(SettingsDbGetPlugin, FindsTheSettingsDatabasePluginByNameAndType) {
  auto ctx = common::Context::Background();
  auto p = pool::NewPluginPool();
  auto plugin = pgsql::GetPlugin();
  ASSERT_FALSE(p->Set("pgsqlSettingsDB", base::TypeSettingsDB, plugin));
  // A settings plugin registered under another type: the name alone must not be enough to find it.
  ASSERT_FALSE(p->Set("pgsqlUserDB", base::TypeUserDB, pgsql::GetPlugin()));
  ASSERT_FALSE(p->Set("dummy", base::TypeSettingsDB, std::make_shared<Dummy>()));
  pool::Pool.store(p);

  auto found = GetPlugin(ctx, "pgsqlSettingsDB");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->get(), plugin.get());

  for (const char* name : {"unknown", "pgsqlUserDB"}) {
    auto missing = GetPlugin(ctx, name);
    ASSERT_FALSE(missing) << name;
    EXPECT_EQ(trace::UnTrace(missing.error()).Text(), "plugin not found") << name;
  }
  // Name and type match, but the object lacks the settings database interface, which gives an
  // error of its own.
  auto other = GetPlugin(ctx, "dummy");
  ASSERT_FALSE(other);
  EXPECT_TRUE(trace::IsTracedError(other.error()));
  EXPECT_EQ(trace::UnTrace(other.error()).Text(), "unsupported plugin interface");
  pool::Pool.store(nullptr);
}

}  // namespace
}  // namespace orvo::plugins::settingsdb
