// Greylisting against the settings database of the test run.
#include "internal/engines/mail/extensions/greylist/greylist.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/journal/journal.h"
#include "internal/plugins/settingsdb/pgsql/test_plugin.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::mail::extensions::greylist {
namespace {

namespace sdb = plugins::settingsdb;
namespace gq = common::dbi::gq;
namespace pgpool = common::dbi::pgpool;
using settings_v2::S;

class GreylistDb : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_v2::Init();
    settings_v2::LoadDefaultSettings("/tmp");
    db = sdb::pgsql::testing::OpenFresh(ctx);
    sdb::Settings.store(db.plugin);
    ForgetCleanTime();
  }
  void TearDown() override {
    WaitCleaner();
    sdb::Settings.store(nullptr);
  }
  void Exec(const std::string& q) { ASSERT_FALSE(pgpool::Exec(*db.db).Exec(ctx, gq::Raw(q))); }
  int64_t Count(const std::string& q) {
    int64_t n = -1;
    EXPECT_FALSE(pgpool::Query(*db.db).QueryRow(ctx, gq::Raw(q), n));
    return n;
  }
  bool InList(std::string_view list, const std::string& ip, const std::string& sender) {
    return Count(fmt::format("select count(1) from lists where list = '{}' and item = '{}'", list,
                             Item(ip, sender))) == 1;
  }
  // A holder deletes the lock's row after the release, on a task of its own.
  void WaitLockFree() {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         Count("select count(1) from states where name = 'greylist|cleanExpiredLock'") != 0 &&
         std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One greylisting check as the sender checks make it: true when refused.
  // With wait false the check goes on while a removal it started runs, as a
  // session's does.
  bool Check(const std::string& ip, const std::string& sender, bool wait = true) {
    auto gl = NewGreylist(ctx);
    EXPECT_TRUE(gl);
    if (wait) WaitCleaner();
    if (gl->Whitelisted(ctx, ip, sender)) {
      EXPECT_FALSE(gl->RefreshWhitelist(ctx, ip, sender));
      return false;
    }
    if (!gl->Greylisted(ctx, ip, sender)) {
      EXPECT_FALSE(gl->AddInGrey(ctx, ip, sender));
      return true;
    }
    EXPECT_FALSE(gl->MoveToWhitelist(ctx, ip, sender));
    return false;
  }
  Context ctx = Context::Background();
  sdb::pgsql::testing::Opened db;
};

TEST_F(GreylistDb, FirstRefusedThenPassesPerAddress) {
  EXPECT_TRUE(Check("192.0.2.1", "a@remote.example"));
  EXPECT_TRUE(InList(kGreylisted, "192.0.2.1", "a@remote.example"));
  EXPECT_FALSE(Check("192.0.2.1", "a@remote.example"));
  EXPECT_FALSE(InList(kGreylisted, "192.0.2.1", "a@remote.example"));
  EXPECT_TRUE(InList(kWhitelisted, "192.0.2.1", "a@remote.example"));
  // The third message renews the whitelisted item's time.
  Exec("update lists set listed_at = now() - interval '10 days' where list = "
       "'greylist|whitelisted'");
  EXPECT_FALSE(Check("192.0.2.1", "a@remote.example"));
  EXPECT_EQ(Count("select count(1) from lists where list = 'greylist|whitelisted' and listed_at > "
                  "now() - interval '1 minute'"),
            1);
  // Pairs are per address.
  EXPECT_TRUE(Check("192.0.2.2", "a@remote.example"));
  // A second insert of a greylisted pair keeps its time.
  Exec("update lists set listed_at = now() - interval '2 hours' where list = 'greylist|greylisted'");
  auto gl = NewGreylist(ctx);
  ASSERT_TRUE(gl);
  ASSERT_FALSE(gl->AddInGrey(ctx, "192.0.2.2", "a@remote.example"));
  EXPECT_EQ(Count("select count(1) from lists where list = 'greylist|greylisted' and listed_at < "
                  "now() - interval '1 hour'"),
            1);
}

TEST_F(GreylistDb, ExpiredItemsGoAtTheDueRemoval) {
  EXPECT_TRUE(Check("192.0.2.1", "old@remote.example"));
  EXPECT_TRUE(Check("192.0.2.1", "young@remote.example"));
  EXPECT_TRUE(Check("192.0.2.1", "white@remote.example"));
  EXPECT_FALSE(Check("192.0.2.1", "white@remote.example"));
  // The first check on a fresh database made the state.
  EXPECT_EQ(Count("select count(1) from states where name = 'greylist|lastClean'"), 1);
  Exec("update lists set listed_at = now() - interval '25 hours' where item like '%old@%'");
  Exec("update lists set listed_at = now() - interval '721 hours' where item like '%white@%'");
  // Not due yet: the last removal was just now.
  WaitLockFree();
  ForgetCleanTime();
  ASSERT_TRUE(NewGreylist(ctx));
  WaitCleaner();
  EXPECT_TRUE(InList(kGreylisted, "192.0.2.1", "old@remote.example"));
  // Due: the state is older than the interval.
  Exec("update states set ts = now() - interval '301 seconds' where name = 'greylist|lastClean'");
  WaitLockFree();
  ForgetCleanTime();
  ASSERT_TRUE(NewGreylist(ctx));
  WaitCleaner();
  EXPECT_FALSE(InList(kGreylisted, "192.0.2.1", "old@remote.example"));
  EXPECT_FALSE(InList(kWhitelisted, "192.0.2.1", "old@remote.example"));
  EXPECT_TRUE(InList(kGreylisted, "192.0.2.1", "young@remote.example"));
  EXPECT_FALSE(InList(kWhitelisted, "192.0.2.1", "white@remote.example"));
  EXPECT_EQ(Count("select count(1) from states where name = 'greylist|lastClean' and ts > now() - "
                  "interval '1 minute'"),
            1);
  // A removed pair starts again.
  EXPECT_TRUE(Check("192.0.2.1", "old@remote.example"));
}

TEST_F(GreylistDb, AnotherHolderOfTheLockMeansNoRemoval) {
  EXPECT_TRUE(Check("192.0.2.1", "old@remote.example"));
  Exec("update lists set listed_at = now() - interval '25 hours'");
  Exec("update states set ts = now() - interval '1 hour' where name = 'greylist|lastClean'");
  // The check's own removal has ended, but its lock may not be gone yet.
  WaitLockFree();
  auto other = sdb::pgsql::testing::OpenOn(ctx, db.cfg);
  auto lock = other->DistributedLock(ctx, std::string(kCleanLock));
  ASSERT_TRUE(lock.Successful);
  ForgetCleanTime();
  EXPECT_FALSE(CleanExpired(ctx));
  EXPECT_TRUE(InList(kGreylisted, "192.0.2.1", "old@remote.example"));
  lock.Unlock();
  WaitLockFree();
  EXPECT_FALSE(CleanExpired(ctx));
  EXPECT_FALSE(InList(kGreylisted, "192.0.2.1", "old@remote.example"));
}

TEST_F(GreylistDb, ChecksGoOnWhileTheRemovalRuns) {
  // Many expired items; on a fresh database the removal is due, and the
  // first check starts it.
  Exec("insert into lists (list, item, listed_at) select 'greylist|greylisted', "
       "'192.0.2.9,old' || n || '@remote.example', now() - interval '25 hours' "
       "from generate_series(1, 2000) n");
  // Sessions on several threads check pairs of their own meanwhile, each
  // of them starting the removal again (one runs at a time).
  constexpr int kThreads = 8, kPairs = 10;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPairs; ++i) {
        const std::string ip = fmt::format("198.51.100.{}", t + 1);
        const std::string sender = fmt::format("s{}@remote.example", i);
        if (!Check(ip, sender, false)) ++wrong;  // first: refused
        if (Check(ip, sender, false)) ++wrong;   // second: passes, white-listed
        if (Check(ip, sender, false)) ++wrong;   // third: passes
      }
    });
  for (auto& th : threads) th.join();
  WaitCleaner();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(Count("select count(1) from lists where item like '%old%'"), 0);
  EXPECT_EQ(Count("select count(1) from lists where list = 'greylist|whitelisted' and item like "
                  "'198.51.100.%'"),
            kThreads * kPairs);
  EXPECT_EQ(Count("select count(1) from lists where list = 'greylist|greylisted'"), 0);
}

// Run by the test below as a process of its own: starts a long removal and
// ends while it runs.
TEST(GreylistEnd, DISABLED_ChildEndsDuringARemoval) {
  settings_v2::Init();
  settings_v2::LoadDefaultSettings("/tmp");
  Context ctx = Context::Background();
  // Kept to the end of the process: the removal uses them until then.
  static auto db = sdb::pgsql::testing::OpenFresh(ctx);
  sdb::Settings.store(db.plugin);
  db.Run(ctx, "insert into lists (list, item, listed_at) select 'greylist|greylisted', "
              "'192.0.2.9,old' || n || '@remote.example', now() - interval '25 hours' "
              "from generate_series(1, 100000) n");
  ASSERT_TRUE(NewGreylist(ctx));
  // Under way once the first item is gone.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       db.Text(ctx, "select count(1)::text from lists") == "100000" &&
       std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(db.Text(ctx, "select count(1)::text from lists"), "100000");
  // As the app's end does; the removal keeps the plugin it took.
  sdb::Settings.store(nullptr);
  // Ends here, before the test run's end drops the database under the
  // removal: the process's end alone must stop it.
  std::exit(0);
}

TEST(GreylistEnd, AProcessEndsWhileARemovalRuns) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl(self.c_str(), self.c_str(), "--gtest_also_run_disabled_tests",
          "--gtest_filter=GreylistEnd.DISABLED_ChildEndsDuringARemoval", nullptr);
    _exit(127);
  }
  // The removal stops with the process instead of holding up its end.
  int status = 0;
  bool ended = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(240);
       std::chrono::steady_clock::now() < until;) {
    if (waitpid(child, &status, WNOHANG) == child) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the process did not end while its removal ran";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace orvo::engines::mail::extensions::greylist
