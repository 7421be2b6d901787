/*
 * Drives Check through the global configuration and looks at both the kind of error and its
 * untraced text. The first tests need no settings rows: they cover the plugin name and the
 * connection parameters, which fail before a pool is made. The LegacyRows tests create a new
 * database for each case, fill its settings table through their own pool, then point the
 * configuration at it so that Check connects by itself.
 */
#include "internal/blockers/blockers.h"

#include <gtest/gtest.h>

#include <mutex>

#include "config/sys.h"
#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/dbi/pgtest/pgtest.h"
#include "internal/common/trace/trace.h"

namespace orvo::blockers {
namespace {

namespace gq = common::dbi::gq;
namespace pgpool = common::dbi::pgpool;
namespace pgtest = common::dbi::pgtest;
namespace trace = common::trace;
using Params = std::map<std::string, std::string>;

// Replaces the whole settings object in the process-wide configuration. It outlasts the test, so
// each test configures its own before calling Check.
void Configure(const std::string& plugin, Params params) {
  auto db = std::make_shared<config::SettingsDB>();
  db->PluginName = plugin;
  db->Params = std::move(params);
  config::Cfg.Write([&](config::systemConfig& c) { c.SettingsDB = db; });
}

// Turns a pool configuration back into the string parameters that getSettingsDB parses. MaxConn is
// a fixed valid value, not taken from c.
Params ParamsOf(const pgpool::Config& c) {
  return {{"Host", c.Host},     {"Port", std::to_string(c.Port)},
          {"Db", c.Database},   {"User", c.User},
          {"Pass", c.Password}, {"MaxConn", "5"}};
}

// Check returns the error traced, so the type is looked for through the wrapping.
bool IsBlocker(const orvo::Error& err) { return trace::As<BlockerError>(err) != nullptr; }

common::Context ctx = common::Context::Background();

TEST(Blockers, SqliteSettingsDatabaseBlocksWithoutDatabaseAccess) {
  // No parameters at all: any attempt to connect would fail differently.
  Configure("sqliteSettingsDB", {});
  auto err = Check(ctx);
  ASSERT_TRUE(IsBlocker(err)) << err.Text();
  EXPECT_EQ(trace::UnTrace(err).Text(), "deprecated plugins configured");
  EXPECT_TRUE(trace::Is(err, errDeprecatedPluginConfigsDetected));
}

TEST(Blockers, UnknownSettingsPluginIsAnOrdinaryFailure) {
  Configure("mysqlSettingsDB", {});
  auto err = Check(ctx);
  ASSERT_TRUE(err);
  EXPECT_FALSE(IsBlocker(err));
  EXPECT_EQ(trace::UnTrace(err).Text(), "unknown plugin name \"mysqlSettingsDB\"");
}

TEST(Blockers, ParametersAreCheckedInOrder) {
  auto cfg = pgtest::DatabaseConfig();
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // Starts from a complete, valid set and overrides only the named keys, so a case fails for the
  // parameter it changes and no other.
  auto with = [&](Params changes) {
    Params p = ParamsOf(*cfg);
    for (auto& [k, v] : changes) p[k] = v;
    return p;
  };
  struct Case {
    Params params;
    std::string want;
  };
  // Cases with two bad values pin the order: port "0" with an empty Db must report the port. The
  // first case has no parameters at all, so the host, tested first, is reported.
  const Case cases[] = {
      {{}, "empty pgsql host"},
      {with({{"Port", "0"}, {"Db", ""}}), "invalid pgsql port"},
      {with({{"Port", "54x"}}), "invalid pgsql port"},
      {with({{"Db", ""}, {"User", ""}}), "empty pgsql db name"},
      {with({{"User", ""}}), "empty pgsql user name"},
      {with({{"Pass", ""}}), "empty pgsql password"},
      {with({{"MaxConn", "0"}}), "invalid pgsql max conn number"},
      {with({{"MaxConn", "many"}}), "invalid pgsql max conn number"},
  };
  for (const auto& c : cases) {
    Configure("pgsqlSettingsDB", c.params);
    auto err = Check(ctx);
    ASSERT_TRUE(err) << c.want;
    EXPECT_FALSE(IsBlocker(err));
    EXPECT_EQ(trace::UnTrace(err).Text(), c.want);
  }
}

class LegacyRows : public pgtest::PgTest {
 protected:
  // A new database, with the key-value table holding rows when rows is not
  // empty.
  void Database(const std::string& rows, bool withTable = true) {
    auto cfg = pgtest::NewDatabase();
    // ASSERT_TRUE returns without a value, which is why the helpers that use it are void.
    ASSERT_TRUE(cfg) << cfg.error().Text();
    db = pgpool::Pool::New(*cfg).value();
    if (withTable)
      Exec(
          "create table settings (name text primary key, int_value bigint[], "
          "float_value double precision[], str_value text[], bool_value boolean)");
    // The text is pasted after "values", so one string can carry several rows, as the last case
    // below does. Columns not listed stay null.
    if (!rows.empty()) Exec("insert into settings (name, str_value) values " + rows);
    // Check gets only these parameters and opens its own pool; it never uses db.
    Configure("pgsqlSettingsDB", ParamsOf(*cfg));
  }
  void Exec(const std::string& sql) {
    auto err = pgpool::Exec(*db).Exec(ctx, gq::Raw(sql));
    ASSERT_FALSE(err) << err.Text();
  }
  std::shared_ptr<pgpool::Pool> db;
};

TEST_F(LegacyRows, DeprecatedKindsInTheKeyValueRows) {
  struct Case {
    const char* rows;
    bool blocks;
  };
  const Case cases[] = {
      {"('SmtpQueue', '{sqliteFilesSmtpQueue}')", true},
      // Only the first element names the queue's kind.
      {"('SmtpQueue', '{pgsqlSmtpQueue,sqliteFilesSmtpQueue}')", false},
      {"('SmtpQueue', '{}')", false},
      {"('MailStorages|a.test|PluginName', '{pgStorage,maildirStorage}')", true},
      // The row names match without regard to case.
      {"('mailstorages|b.test|pluginname', '{maildirStorage}')", true},
      {"('MailStorages|a.test|PluginName', '{pgStorage}')", false},
      {"('UserDBProviders|src|PluginName', '{jsonFileUserDB}')", true},
      {"('UserDBProviders|src|PluginName', '{pgsqlUserDB}'), ('Other', '{jsonFileUserDB}')", false},
  };
  for (const auto& c : cases) {
    // A new database per case keeps rows from leaking into the next one and lets cases reuse the
    // same name, which is the primary key.
    Database(c.rows);
    auto err = Check(ctx);
    if (c.blocks) {
      EXPECT_TRUE(IsBlocker(err)) << c.rows << ": " << err.Text();
      EXPECT_EQ(trace::UnTrace(err).Text(), "deprecated plugins configured");
    } else {
      // A passing case must give no error at all, so a failed connection or query cannot be taken
      // for a pass.
      EXPECT_FALSE(err) << c.rows << ": " << err.Text();
    }
  }
}

TEST_F(LegacyRows, DatabaseWithoutKeyValueTablePasses) {
  // With no table and no rows, success shows that the check stops before it selects from settings.
  Database("", false);
  auto err = Check(ctx);
  EXPECT_FALSE(err) << err.Text();
}

}  // namespace
}  // namespace orvo::blockers
