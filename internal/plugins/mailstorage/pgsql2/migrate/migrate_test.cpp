#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/dbi/pgtest/pgtest.h"
#include "internal/common/trace/trace.h"

namespace orvo::plugins::mailstorage::pgsql2::migrate {
namespace {

namespace pgpool = common::dbi::pgpool;
namespace pgtest = common::dbi::pgtest;
namespace gq = common::dbi::gq;

const std::string kTestData =
    ORVO_SOURCE_DIR "/internal/plugins/mailstorage/pgsql2/migrate/testdata";

// The catalogue of the database as psql prints it, one object per line.
std::string Catalogue(const pgpool::Config& c, const std::string& keep = "") {
  setenv("PGPASSWORD", c.Password.c_str(), 1);
  std::string cmd = "psql -X -q -A -t -F '|' -v ON_ERROR_STOP=1 -h '" + c.Host + "' -p " +
                    std::to_string(c.Port) + " -U '" + c.User + "' -d '" + c.Database + "' -f '" +
                    kTestData + "/catalogue.sql' 2>&1";
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    pclose(f);
  }
  if (keep.empty()) return out;
  std::istringstream lines(out);
  std::string kept;
  for (std::string l; std::getline(lines, l);)
    if (l.find(keep) != std::string::npos) kept += l + "\n";
  return kept;
}

// Compares with the golden file; ORVO_UPDATE_GOLDEN=1 writes it instead.
void ExpectGolden(const std::string& got, const std::string& name) {
  const std::string path = kTestData + "/" + name;
  if (std::getenv("ORVO_UPDATE_GOLDEN")) {
    std::ofstream(path) << got;
    return;
  }
  std::ifstream in(path);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << "catalogue differs from " << path;
}

class StorageMigrations : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = pgtest::NewDatabase();
    ASSERT_TRUE(c) << c.error().Text();
    cfg = *c;
    cfg.MaxConns = 8;
    auto p = pgpool::Pool::New(cfg);
    ASSERT_TRUE(p);
    pool = *p;
    DeleteAllMigratedCache();
  }
  void TearDown() override {
    if (pool) pool->Close();
  }
  std::int64_t Version(const std::string& table = "schema_migrations") {
    std::int64_t v = -1;
    bool dirty = true;
    auto err = pgpool::Query(*pool).QueryRow(
        ctx, gq::Raw("select version, dirty from \"" + table + "\""), v, dirty);
    EXPECT_FALSE(err) << (err ? err.Text() : "");
    EXPECT_FALSE(dirty);
    return v;
  }
  std::int64_t Count(const std::string& sql) {
    std::int64_t n = -1;
    auto err = pgpool::Query(*pool).QueryRow(ctx, gq::Raw(sql), n);
    EXPECT_FALSE(err) << (err ? err.Text() : "");
    return n;
  }

  common::Context ctx = common::Context::Background();
  pgpool::Config cfg;
  std::shared_ptr<pgpool::Pool> pool;
};

const std::string kPrefix = "0a1b2c3d4e5f60718293a4b5c6d7e8f901234567";
// The number of the last mailbox step.
constexpr std::int64_t kMailboxSteps = 25;

TEST_F(StorageMigrations, GeneralStepsBuildTheCatalogueOnceAndThenChangeNothing) {
  ASSERT_FALSE(GeneralMigrate(ctx, pool));
  EXPECT_EQ(Version(), 96);
  // A database without mailboxes keeps no data version row.
  EXPECT_EQ(Count("select count(*) from data_version"), 0);
  const std::string first = Catalogue(cfg);
  ExpectGolden(first, "general_catalogue.txt");
  ASSERT_FALSE(GeneralMigrate(ctx, pool));
  EXPECT_EQ(Catalogue(cfg), first);
  EXPECT_EQ(Count("select count(*) from data_version"), 0);
}

// The one data version row of a database so far goes to its domain when the
// database registers mailboxes of one domain only; domains that share the
// database start again from version 0.
TEST_F(StorageMigrations, TheDataVersionRowStaysWithTheOnlyDomainOfItsDatabase) {
  std::ifstream in(ORVO_SOURCE_DIR
                   "/internal/plugins/mailstorage/pgsql2/migrate/migrations/general/"
                   "00000090_data_version_per_domain.up.sql");
  std::stringstream step;
  step << in.rdbuf();
  ASSERT_FALSE(step.str().empty());
  struct Case {
    std::vector<std::string> domains;  // of the registered mailboxes
    std::string rows;
  } cases[] = {
      {{}, ""},
      {{"a.org", "a.org"}, "a.org:2"},
      {{"a.org", "b.org", "a.org"}, ""},
  };
  for (const auto& c : cases) {
    std::string sql =
        "drop table if exists data_version, mailboxes; create table mailboxes (email text "
        "primary key, domain text not null); create table data_version (version bigint not null "
        "default 0, updated_at timestamptz not null default now()); insert into data_version "
        "(version) values (2);";
    for (std::size_t i = 0; i < c.domains.size(); ++i)
      sql += "insert into mailboxes values ('u" + std::to_string(i) + "@" + c.domains[i] + "', '" +
             c.domains[i] + "');";
    auto conn = pool->Acquire(ctx);
    ASSERT_TRUE(conn);
    auto err = conn->ExecScript(ctx, sql + step.str());
    ASSERT_FALSE(err) << err.Text();
    conn->Release();
    std::string rows;
    err = pgpool::Query(*pool).QueryRow(
        ctx,
        gq::Raw("select coalesce(string_agg(domain || ':' || version, ','), '') from "
                "data_version"),
        rows);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(rows, c.rows) << c.domains.size();
  }
}

TEST_F(StorageMigrations, MailboxStepsUpThenDownLeaveNothingOfThePrefix) {
  ASSERT_FALSE(GeneralMigrate(ctx, pool));
  ASSERT_FALSE(MboxMigrate(ctx, pool, kPrefix));
  EXPECT_EQ(Version(kPrefix + "_schema_migrations"), kMailboxSteps);
  EXPECT_EQ(
      Count("select internal_count + external_count from \"" + kPrefix + "_daily_sent_msg_count\""),
      0);
  ExpectGolden(Catalogue(cfg, kPrefix), "mailbox_catalogue.txt");
  auto prefixObjects = [&] {
    return Count("select (select count(*) from pg_class where relname like '" + kPrefix +
                 "%') + (select count(*) from pg_proc where proname like '" + kPrefix + "%')");
  };
  ASSERT_GT(prefixObjects(), 0);

  ASSERT_FALSE(MboxUnMigrate(ctx, pool, kPrefix));
  EXPECT_EQ(prefixObjects(), 0);
  // The general tables stay.
  EXPECT_EQ(Count("select count(*) from mailboxes"), 0);

  // Made again, the mailbox starts from the first step with fresh tables.
  ASSERT_FALSE(MboxMigrate(ctx, pool, kPrefix));
  EXPECT_EQ(Version(kPrefix + "_schema_migrations"), kMailboxSteps);
  EXPECT_EQ(Count("select count(*) from \"" + kPrefix + "_folder\""), 0);
}

// Every name a mailbox's steps give with its prefix fits in the 63 bytes
// PostgreSQL keeps of a name: a longer one is cut, and two cut names can
// meet. A step that wrote a longer name is followed by one that renames it.
TEST_F(StorageMigrations, NoNameOfAMailboxIsLeftCutByTheDatabase) {
  ASSERT_FALSE(GeneralMigrate(ctx, pool));
  ASSERT_FALSE(MboxMigrate(ctx, pool, kPrefix));
  const std::regex named(R"(\{\{\.prefix\}\}(\w+))");
  std::set<std::string> cut;
  for (const auto& f : std::filesystem::directory_iterator(
           ORVO_SOURCE_DIR "/internal/plugins/mailstorage/pgsql2/migrate/migrations/per_user")) {
    std::ifstream in(f.path());
    std::stringstream step;
    step << in.rdbuf();
    const std::string text = step.str();
    for (std::sregex_iterator it(text.begin(), text.end(), named), end; it != end; ++it)
      if (std::string name = kPrefix + (*it)[1].str(); name.size() > 63)
        cut.insert(name.substr(0, 63));
  }
  // The first steps wrote such names.
  ASSERT_FALSE(cut.empty());
  for (const auto& name : cut)
    EXPECT_EQ(Count("select (select count(*) from pg_class where relname = '" + name +
                    "') + (select count(*) from pg_proc where proname = '" + name + "')"),
              0)
        << name;
}

TEST_F(StorageMigrations, TheCacheKeepsTheRunnerAwayUntilItIsDropped) {
  ASSERT_FALSE(MboxMigrate(ctx, pool, kPrefix));
  // Dropped behind the cache's back, the tables are not looked for again...
  auto conn = pool->Acquire(ctx);
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->ExecScript(ctx, "drop table \"" + kPrefix + "_schema_migrations\""));
  conn->Release();
  ASSERT_FALSE(MboxMigrate(ctx, pool, kPrefix));
  EXPECT_EQ(
      Count("select count(*) from pg_class where relname = '" + kPrefix + "_schema_migrations'"),
      0);
  // ...until the cache forgets the prefix: then the runner finds step 1's
  // tables in the way and fails, leaving the prefix unmarked.
  DeleteMigratedCache(kPrefix);
  EXPECT_TRUE(MboxMigrate(ctx, pool, kPrefix));
  EXPECT_TRUE(MboxMigrate(ctx, pool, kPrefix));
}

TEST_F(StorageMigrations, ConcurrentOpensOfANewMailboxMakeOneTableSet) {
  ASSERT_FALSE(GeneralMigrate(ctx, pool));
  std::vector<orvo::Error> errs(6);
  std::vector<std::thread> threads;
  for (auto& e : errs) threads.emplace_back([&] { e = MboxMigrate(ctx, pool, kPrefix); });
  for (auto& t : threads) t.join();
  for (const auto& e : errs) EXPECT_FALSE(e) << e.Text();
  EXPECT_EQ(Version(kPrefix + "_schema_migrations"), kMailboxSteps);

  // Two more processes, each with its own cache, on a second mailbox: the
  // database's lock lets one of them make the tables.
  const std::string other = "ffffffffffffffffffffffffffffffffffffffff";
  // Each helper exits non-zero when its migration failed.
  std::string script =
      "fail=0; for i in 1 2; do ORVO_MIGRATE_DB='" + cfg.Database +
      "' ORVO_MIGRATE_PREFIX=" + other + " /proc/" + std::to_string(getpid()) +
      "/exe --gtest_also_run_disabled_tests "
      "--gtest_filter=StorageMigrations.DISABLED_OneProcessOpensAMailbox "
      ">/dev/null 2>&1 & done; for j in 1 2; do wait -n || fail=1; done; exit $fail";
  EXPECT_EQ(std::system(("bash -c \"" + script + "\"").c_str()), 0);
  EXPECT_EQ(Version(other + "_schema_migrations"), kMailboxSteps);
}

TEST_F(StorageMigrations, DroppingAndOpeningAtOnceLeaveATableSetThatOpens) {
  ASSERT_FALSE(GeneralMigrate(ctx, pool));
  for (int round = 0; round < 8; ++round) {
    ASSERT_FALSE(MboxMigrate(ctx, pool, kPrefix));
    DeleteMigratedCache(kPrefix);
    orvo::Error up, down;
    std::thread opener([&] { up = MboxMigrate(ctx, pool, kPrefix); });
    std::thread dropper([&] { down = MboxUnMigrate(ctx, pool, kPrefix); });
    opener.join();
    dropper.join();
    EXPECT_FALSE(up) << up.Text();
    EXPECT_FALSE(down) << down.Text();
    // Whichever came first, the next open finds or makes a whole set.
    auto again = MboxMigrate(ctx, pool, kPrefix);
    ASSERT_FALSE(again) << again.Text();
    EXPECT_EQ(Version(kPrefix + "_schema_migrations"), kMailboxSteps);
  }
}

// Run by a test above as a process of its own.
TEST_F(StorageMigrations, DISABLED_OneProcessOpensAMailbox) {
  const char* db = std::getenv("ORVO_MIGRATE_DB");
  const char* prefix = std::getenv("ORVO_MIGRATE_PREFIX");
  ASSERT_TRUE(db && prefix);
  auto c = pgtest::DatabaseConfig();
  ASSERT_TRUE(c);
  c->Database = db;
  auto p = pgpool::Pool::New(*c);
  ASSERT_TRUE(p);
  auto err = MboxMigrate(ctx, *p, prefix);
  ASSERT_FALSE(err) << err.Text();
  (*p)->Close();
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::migrate
