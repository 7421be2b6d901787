// The conversion of a database written by an earlier release: its key-value
// rows become the settings document and rows of the newer tables while the
// schema migrates.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/migrate/migrate.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/dbi/pgtest/pgtest.h"
#include "internal/common/embed/embed.h"
#include "internal/plugins/settingsdb/pgsql/migrate/migrate.h"

// Legacy feeds this set of scripts to its own Migrator, because it has to stop at version 13,
// while migrate::Migrate is called without a version.
ORVO_EMBEDDED_FS(settingsdb_migrations)

namespace orvo::plugins::settingsdb::pgsql {
namespace {

namespace gq = common::dbi::gq;
namespace pgpool = common::dbi::pgpool;
namespace pgtest = common::dbi::pgtest;
namespace runner = common::dbi::migrate;

// A file that cannot be opened gives an empty string and no error; handed to Legacy, such text
// inserts no rows.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Ends in a slash because the tests append bare file names to it.
const std::string kTestdata = ORVO_SOURCE_DIR "/internal/plugins/settingsdb/pgsql/testdata/";

// A test calls Legacy first, since pool is null until then, runs migrate::Migrate on that pool
// itself, and then looks at the tables with Count and Lines.
class LegacyConvert : public ::testing::Test {
 protected:
  // A new database at the schema of the release before the settings
  // document, holding the given key-value rows.
  void Legacy(const std::string& rows) {
    auto cfg = pgtest::NewDatabase();
    ASSERT_TRUE(cfg) << cfg.error().Text();
    pool = pgpool::Pool::New(*cfg).value();
    auto src = runner::FSSource::New(orvo::embedded::settingsdb_migrations());
    ASSERT_TRUE(src) << src.error().Text();
    runner::Migrator m(*src, pool);
    // At version 13 settings and settings_v2 exist, but dkim, lists and cidr_access do not. The
    // later steps are left for the test to run.
    auto err = m.Migrate(ctx, 13);
    ASSERT_FALSE(err) << err.Text();
    // The rows go in between the two migrations: the table settings has to exist first, and the
    // conversion reads what it holds at that moment.
    if (!rows.empty()) Exec(rows);
  }

  // Runs the text as a script on one acquired connection, since Legacy may pass the contents of a
  // whole SQL file.
  void Exec(const std::string& sql) {
    auto conn = pool->Acquire(ctx);
    ASSERT_TRUE(conn) << conn.error().Text();
    auto err = conn->ExecScript(ctx, sql);
    ASSERT_FALSE(err) << err.Text();
  }

  int64_t Count(const std::string& q) {
    // No count can be -1, so a query that never sets n cannot pass for an expected 0.
    int64_t n = -1;
    auto err = pgpool::Query(*pool).QueryRow(ctx, gq::Raw(q), n);
    EXPECT_FALSE(err) << q << ": " << err.Text();
    return n;
  }

  // Reads one text column per row, so the callers join their columns with || into a single line.
  // After a failed query the failure is recorded and an empty vector returned, which lets the test
  // go on to its comparison.
  std::vector<std::string> Lines(const std::string& q) {
    auto rows = pgpool::Slice<std::string>(*pool).Query(ctx, gq::Raw(q));
    EXPECT_TRUE(rows) << rows.error().Text();
    return rows ? *rows : std::vector<std::string>{};
  }

  common::Context ctx = common::Context::Background();
  std::shared_ptr<pgpool::Pool> pool;
};

TEST_F(LegacyConvert, KeyValueRowsBecomeTheDocumentAndTableRows) {
  Legacy(ReadFile(kTestdata + "legacy_settings.sql"));
  auto err = migrate::Migrate(ctx, pool);
  ASSERT_FALSE(err) << err.Text();

  std::string want = ReadFile(kTestdata + "legacy_document.json");
  std::string got;
  bool same = false;
  // PostgreSQL compares the two as jsonb, so key order and white space in the expected file do not
  // matter. The text form is fetched only to be printed when they differ.
  err = pgpool::Query(*pool).QueryRow(
      ctx, gq::Raw("select data::text, data = $1::jsonb from settings_v2", want), got, same);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(same) << got;

  // Every storage domain moves its key, flag and migration mode whatever its
  // plugin; an empty key moves nothing.
  EXPECT_EQ(Lines("select domain || ' ' || key || ' ' || selector from dkim order by 1"),
            (std::vector<std::string>{"a.test PEM-A sel-a", "c.test PEM-C sel-c"}));
  // b.test has no row in dkim but has one here: a domain without a key still moves its flag.
  EXPECT_EQ(Lines("select domain || ' ' || enabled from cidr_access order by 1"),
            (std::vector<std::string>{"a.test false", "b.test true", "c.test false"}));
  // Only c.test may have a row; a second domain in this table would lengthen the result and fail
  // the comparison.
  EXPECT_EQ(Lines("select domain || ' ' || enabled || ' ' || virtual_domain || ' ' || "
                  "other_servers::text from migration_mode"),
            (std::vector<std::string>{"c.test true v.c.test {10.1.1.1}"}));
  EXPECT_EQ(Lines("select domain || ' ' || email from migration_mode_emails order by 1"),
            (std::vector<std::string>{"c.test u1@c.test", "c.test u2@c.test"}));
  // Greylist entries keep their time; one without it is listed at the epoch.
  EXPECT_EQ(Lines("select list || ' ' || item || ' ' || extract(epoch from listed_at)::bigint "
                  "from lists where list like 'greylist|%' order by 1"),
            (std::vector<std::string>{"greylist|greylisted g1 1000", "greylist|greylisted g2 0",
                                      "greylist|whitelisted w1 2000"}));
  EXPECT_EQ(Lines("select list || ' ' || item from lists where list like 'smtp_%' order by 1"),
            (std::vector<std::string>{"smtp_blacklist|sender spam@x.test",
                                      "smtp_whitelist|ip 1.2.3.4", "smtp_whitelist|ip 5.6.7.8"}));
  // The coalesce is needed because data is null in these rows, and joining a null with || would
  // make the whole line null.
  EXPECT_EQ(Lines("select name || ' ' || extract(epoch from ts)::bigint || ' ' || "
                  "coalesce(data, 'none') from states order by 1"),
            (std::vector<std::string>{"security|clean_expired_banned_last_job_time 3000 none",
                                      "security|clean_expired_failed_auth_last_job_time 0 none"}));
  // The helpers are gone again.
  EXPECT_EQ(Count("select count(1) from pg_proc where proname in ('get_text', 'form_queue', "
                  "'move_greylist', 'get_jsonb_arr_from_text')"),
            0);
}

// With no key-value rows to convert, the migration must not write even an empty settings document,
// so settings_v2 stays at 0 rows.
TEST_F(LegacyConvert, FreshDatabaseGetsNoRows) {
  Legacy("");
  auto err = migrate::Migrate(ctx, pool);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Count("select count(1) from settings_v2"), 0);
  EXPECT_EQ(Count("select count(1) from lists"), 0);
  EXPECT_EQ(Count("select count(1) from states"), 0);
  EXPECT_EQ(Count("select count(1) from cidr_access"), 0);
}

// The array '{""}' holds one element, the empty text, which is not valid JSON. The conversion has
// to turn it into an empty list instead of failing on it.
TEST_F(LegacyConvert, EmptyStorageTextHoldsNoConnections) {
  Legacy(
      "insert into settings (name, str_value) values ('MailStorages', '{a.test}'), "
      "('MailStorages|a.test|PluginName', '{pgStorage}'), "
      "('plugins|2|pgStorage|a.test|MultiStorageConnects', '{\"\"}')");
  auto err = migrate::Migrate(ctx, pool);
  ASSERT_FALSE(err) << err.Text();
  // Index 0 is a.test, the only entry of MailStorages. A missing path would read as SQL null, so
  // "[]" proves that the list is present and empty.
  EXPECT_EQ(Lines("select (data #> '{System,MailStorages,0,MultiStorageConnects}')::text from "
                  "settings_v2"),
            (std::vector<std::string>{"[]"}));
}

// '{"[{broken"}' is a valid PostgreSQL array, so the insert succeeds and only the conversion fails
// on its element. The dkim row is sound and gives the migration something that must be undone.
TEST_F(LegacyConvert, StorageTextThatIsNotJSONFailsTheWholeMigration) {
  Legacy(
      "insert into settings (name, str_value) values ('MailStorages', '{a.test}'), "
      "('MailStorages|a.test|PluginName', '{pgStorage}'), "
      "('plugins|2|pgStorage|a.test|MultiStorageConnects', '{\"[{broken\"}'), "
      "('dkim|a.test|privateKeyPem', '{PEM}')");
  auto err = migrate::Migrate(ctx, pool);
  ASSERT_TRUE(err);
  // Nothing of the migration stays: neither its tables nor the document.
  EXPECT_EQ(Count("select count(1) from pg_tables where tablename in ('dkim', 'lists', "
                  "'cidr_access')"),
            0);
  // The table itself is still there, as it dates from version 13; only the document is absent.
  EXPECT_EQ(Count("select count(1) from settings_v2"), 0);
  // The four rows inserted above remain, so the old settings are not lost with the failed run.
  EXPECT_EQ(Count("select count(1) from settings"), 4);
}

}  // namespace
}  // namespace orvo::plugins::settingsdb::pgsql
