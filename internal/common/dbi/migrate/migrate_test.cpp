/*
 * Drives the migration runner against a live database, and the file source against tables held in
 * memory. Each fixture test gets its own config and pool, runs a Migrator, then checks the
 * recorded version and the tables left behind. The race test starts this same executable twice; an
 * environment variable makes the registered global environment migrate and exit in SetUp, so a
 * child reports through its exit code.
 */
#include "internal/common/dbi/migrate/migrate.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/dbi/pgtest/pgtest.h"

ORVO_EMBEDDED_FS(migrate_testdata)

extern char** environ;

namespace orvo::common::dbi::migrate {
namespace {

namespace trace = orvo::common::trace;

// A table of files as the embedding makes them (sorted by name).
class Files {
 public:
  // The sort must come before the views are taken, since sorting later would move text between the
  // strings they point into. Byte order is not version order: 10_ten sorts ahead of 2_two.
  Files(std::vector<std::pair<std::string, std::string>> files) : data_(std::move(files)) {
    std::sort(data_.begin(), data_.end());
    for (const auto& [n, d] : data_) files_.push_back({n, d});
  }
  Files(const Files&) = delete;  // the table points into its own strings
  embed::FS fs() const { return embed::FS(files_); }

 private:
  std::vector<std::pair<std::string, std::string>> data_;
  std::vector<embed::File> files_;
};

// The steps that two processes race to apply: each records that it ran, and
// lasts long enough for the other process to be trying meanwhile.
const Files& RaceFiles() {
  static const Files f({
      {"1_a.up.sql",
       "CREATE TABLE applied (step int); INSERT INTO applied VALUES (1); "
       "SELECT pg_sleep(0.3);"},
      {"2_b.up.sql", "INSERT INTO applied VALUES (2); SELECT pg_sleep(0.3);"},
      {"3_c.up.sql", "INSERT INTO applied VALUES (3);"},
  });
  return f;
}

// In a child process started by the race test: migrate the database named in
// the environment and end the process with the outcome.
class RaceChild : public ::testing::Environment {
 public:
  // Without the variable this returns at once and an ordinary test run goes on. With it, each path
  // ends in _exit, so the child runs no test.
  void SetUp() override {
    const char* db = std::getenv("ORVO_MIGRATE_RACE_DB");
    if (!db) return;
    auto cfg = pgtest::ServerConfig();
    if (!cfg) _exit(3);
    cfg->Database = db;
    auto pool = pgpool::Pool::New(*cfg);
    if (!pool) _exit(3);
    static const embed::FS fs = RaceFiles().fs();
    auto src = FSSource::New(fs);
    auto e = Migrator(*src, *pool).Up(Context::Background());
    (*pool)->Close();
    // 0 means steps were applied, 10 that none were pending, 1 that migrating failed; 3 above
    // stands for a failed setup.
    _exit(!e ? 0 : trace::Is(e, ErrNoChange) ? 10 : 1);
  }
};
// The initializer registers the environment before main runs; GoogleTest then owns the object and
// deletes it.
[[maybe_unused]] ::testing::Environment* const raceChild =
    ::testing::AddGlobalTestEnvironment(new RaceChild);

class Migrations : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = pgtest::NewDatabase();
    ASSERT_TRUE(c) << c.error().Text();
    cfg = *c;
    auto p = pgpool::Pool::New(cfg);
    ASSERT_TRUE(p) << p.error().Text();
    pool = *p;
  }
  void TearDown() override {
    // The pool is still null when SetUp failed early, and TearDown runs even then.
    if (pool) pool->Close();
  }
  std::vector<std::string> Tables() {
    auto t = pgpool::Slice<std::string>(*pool).Query(
        ctx,
        gq::Raw("select tablename::text from pg_tables where schemaname = 'public' order by 1"));
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : std::vector<std::string>{};
  }
  std::shared_ptr<Source> Embedded() {
    auto s = FSSource::New(orvo::embedded::migrate_testdata());
    EXPECT_TRUE(s);
    return *s;
  }

  Context ctx = Context::Background();
  pgpool::Config cfg;
  std::shared_ptr<pgpool::Pool> pool;
};

TEST_F(Migrations, UpDownAndToAVersionOverEmbeddedFiles) {
  Migrator m(Embedded(), pool);
  auto none = m.Version(ctx);
  ASSERT_FALSE(none);
  EXPECT_TRUE(trace::Is(none.error(), ErrNilVersion));

  ASSERT_FALSE(m.Up(ctx));
  EXPECT_EQ(Tables(), (std::vector<std::string>{"notes", "schema_migrations"}));
  auto v = m.Version(ctx);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Version, 10);
  EXPECT_FALSE(v->Dirty);
  // Nothing left to do.
  EXPECT_TRUE(trace::Is(m.Up(ctx), ErrNoChange));

  // Down to version 1 undoes 10 and 2.
  ASSERT_FALSE(m.Migrate(ctx, 1));
  EXPECT_EQ(m.Version(ctx)->Version, 1);
  std::int64_t n = -1;
  ASSERT_FALSE(pgpool::Query(*pool).QueryRow(
      ctx, gq::Raw("select count(*) from information_schema.columns where table_name = 'notes'"),
      n));
  // The table outlives both down steps with two columns; a count of 0 would mean it had been
  // dropped.
  EXPECT_EQ(n, 2);
  EXPECT_TRUE(trace::Is(m.Migrate(ctx, 1), ErrNoChange));
  EXPECT_TRUE(m.Migrate(ctx, 0));  // no such version

  ASSERT_FALSE(m.Down(ctx));
  // Down keeps the migrations table itself but leaves no version in it, so Version gives
  // ErrNilVersion and not 0.
  EXPECT_EQ(Tables(), std::vector<std::string>{"schema_migrations"});
  EXPECT_TRUE(trace::Is(m.Version(ctx).error(), ErrNilVersion));
}

// Step 2 fails on its INSERT, before its COMMIT, so table two vanishes. The dirty mark for version
// 2 survives because it is not part of that transaction.
TEST_F(Migrations, AFailingStepLeavesItsVersionDirtyAndNothingGoesOn) {
  Files files({
      {"1_one.up.sql", "CREATE TABLE one (id int);"},
      {"2_two.up.sql", "BEGIN; CREATE TABLE two (id int); INSERT INTO two VALUES ('x'); COMMIT;"},
      {"3_three.up.sql", "CREATE TABLE three (id int);"},
  });
  // FSSource keeps the address of the FS it is given, so the FS needs a name that outlives the
  // migrator.
  auto fs = files.fs();
  Migrator m(*FSSource::New(fs), pool);
  auto e = m.Up(ctx);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("migration 2_two failed: ERROR: invalid input syntax for type integer"),
            std::string::npos)
      << e.Text();
  auto v = m.Version(ctx);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Version, 2);
  EXPECT_TRUE(v->Dirty);
  // The failed step's own transaction was rolled back.
  EXPECT_EQ(Tables(), (std::vector<std::string>{"one", "schema_migrations"}));

  // The second round shows that a refused run leaves the dirty mark in place.
  for (int run = 0; run < 2; ++run) {
    auto again = m.Up(ctx);
    auto* dirty = trace::As<DirtyError>(again);
    ASSERT_NE(dirty, nullptr) << again.Text();
    EXPECT_EQ(dirty->Version, 2);
  }
  EXPECT_EQ(Tables(), (std::vector<std::string>{"one", "schema_migrations"}));

  // An operator repairs the database and forces the version; then it goes on.
  ASSERT_FALSE(pgpool::Exec(*pool).Exec(ctx, gq::Raw("create table two (id int)")));
  // Force runs no step: it records version 2 as clean, and Up resumes at step 3. Table two exists
  // only because it was created by hand just before.
  ASSERT_FALSE(m.Force(ctx, 2));
  ASSERT_FALSE(m.Up(ctx));
  EXPECT_EQ(Tables(), (std::vector<std::string>{"one", "schema_migrations", "three", "two"}));
}

TEST_F(Migrations, TwoProcessesAtOnceApplyEachStepOnce) {
  std::string exe = "/proc/self/exe";
  std::string env = "ORVO_MIGRATE_RACE_DB=" + cfg.Database;
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  // The child gets the parent's variables plus this one. The array holds bare pointers, so env
  // must stay alive and unchanged until both spawns are done.
  envp.push_back(env.data());
  envp.push_back(nullptr);
  // Environments run only when some test is selected; the child ends in its
  // environment before any test runs.
  std::string filter = "--gtest_filter=FSSource.*";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pids[2];
  for (auto& pid : pids)
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int applied = 0, unchanged = 0;
  for (auto pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    int code = WEXITSTATUS(status);
    EXPECT_TRUE(code == 0 || code == 10) << "child exit " << code;
    applied += code == 0;
    unchanged += code == 10;
  }
  // One applied everything, the other found nothing left: the lock kept
  // them apart.
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(unchanged, 1);
  // The table has no unique key, so a second run of step 2 would show up as 1, 2, 2, 3.
  auto steps = pgpool::Slice<std::int64_t>(*pool).Query(
      ctx, gq::Raw("select step::bigint from applied order by 1"));
  ASSERT_TRUE(steps) << steps.error().Text();
  EXPECT_EQ(*steps, (std::vector<std::int64_t>{1, 2, 3}));
}

// Inside db only versions 2 and 10 count: 3 lies in a sub-folder, 1 in another folder, and x_bad
// has no number.
TEST(FSSource, VersionsInOrderAndNamesThatAreNotSteps) {
  Files files({
      {"db/10_ten.up.sql", "10"},
      {"db/2_two.up.sql", "2"},
      {"db/2_two.down.sql", "-2"},
      {"db/sub/3_nested.up.sql", "3"},
      {"db/notes.txt", ""},
      {"db/x_bad.up.sql", ""},
      {"other/1_one.up.sql", "1"},
  });
  auto fs = files.fs();
  auto root = FSSource::New(fs);
  ASSERT_TRUE(root);
  auto s = (*root)->Open("db");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(*(*s)->First(), 2u);
  EXPECT_EQ(*(*s)->Next(2), 10u);
  EXPECT_TRUE(trace::Is((*s)->Next(10).error(), ErrNotExist));
  EXPECT_TRUE(trace::Is((*s)->Prev(2).error(), ErrNotExist));
  // Version 3 is not in this folder, so Next fails instead of moving on to 10.
  EXPECT_TRUE(trace::Is((*s)->Next(3).error(), ErrNotExist));
  Step step;
  ASSERT_FALSE((*s)->ReadDown(2, step));
  EXPECT_EQ(step.body, "-2");
  EXPECT_EQ(step.identifier, "two");
  EXPECT_TRUE(trace::Is((*s)->ReadDown(10, step), ErrNotExist));
  // The same Step held "two" before, so "ten" proves the failed read still set the identifier.
  EXPECT_EQ(step.identifier, "ten");

  Files dup({{"1_a.up.sql", ""}, {"1_b.up.sql", ""}});
  auto dfs = dup.fs();
  EXPECT_FALSE(FSSource::New(dfs));
}

}  // namespace
}  // namespace orvo::common::dbi::migrate
