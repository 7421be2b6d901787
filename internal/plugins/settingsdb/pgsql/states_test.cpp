// Shared states and distributed locks, against the test run's PostgreSQL;
// the cluster cases run a second node as a process of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/common/trace/trace.h"
#include "internal/plugins/settingsdb/pgsql/locks/locks.h"
#include "internal/plugins/settingsdb/pgsql/test_plugin.h"

namespace orvo::plugins::settingsdb::pgsql {
namespace {

namespace json = boost::json;
namespace pgpool = common::dbi::pgpool;
using namespace std::chrono_literals;
using common::Context;
using testing::Node;
using testing::Opened;
using testing::OpenFresh;

const auto kAlways = [](const std::optional<types::State>&) { return true; };

// The lock holder of the cluster tests: takes the label, says whether it got
// it, releases it on "unlock", tells on "lease" (once its lease has ended, or
// after a generous while) whether the lease has ended, and ends when its
// input ends.
class LockNode : public ::testing::Environment {
 public:
  void SetUp() override {
    testing::RunNodeRole("hold", [](pgsqlSettingsDb& p, const std::string& label) {
      auto lock = p.DistributedLock(Context::Background(), label);
      testing::Answer(lock.Successful ? "taken" : "refused");
      char line[64];
      while (std::fgets(line, sizeof line, stdin)) {
        if (std::string(line) == "unlock\n" && lock.Unlock) {
          lock.Unlock();
          testing::Answer("unlocked");
        }
        if (std::string(line) == "lease\n" && lock.Lease)
          testing::Answer(lock.Lease->WaitFor(30s) ? "ended" : "held");
      }
      return 0;
    });
  }
};
[[maybe_unused]] ::testing::Environment* const lockNode =
    ::testing::AddGlobalTestEnvironment(new LockNode);

class SettingsDbStates : public ::testing::Test {
 protected:
  void SetUp() override { o = OpenFresh(ctx); }
  Context ctx = Context::Background();
  Opened o;
};

TEST_F(SettingsDbStates, ReadsUnderTheRowLockAndWritesOnlyWhenAsked) {
  auto& p = *o.plugin;
  // No predicate: a read that never writes, also for a missing name.
  auto none = p.GetOrSetState(ctx, "s", json::value("x"), nullptr);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(*none);
  EXPECT_EQ(o.Text(ctx, "select count(1)::text from states"), "0");

  // A missing name with a yes inserts and still answers none.
  int asked = 0;
  auto inserted =
      p.GetOrSetState(ctx, "s", json::value{{"a", 1}}, [&](const std::optional<types::State>& s) {
        ++asked;
        EXPECT_FALSE(s);
        return true;
      });
  ASSERT_TRUE(inserted) << inserted.error().Text();
  EXPECT_FALSE(*inserted);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(o.Text(ctx, "select data from states where name = 's'"), R"({"a":1})");

  // An update answers the row as it was before, with the database's time.
  o.Run(ctx, "update states set ts = now() - interval '1 hour' where name = 's'");
  auto before = p.GetOrSetState(ctx, "s", json::value(nullptr), kAlways);
  ASSERT_TRUE(before && *before) << (before ? "none" : before.error().Text());
  EXPECT_EQ((*before)->Name, "s");
  EXPECT_EQ((*before)->Data, R"({"a":1})");
  EXPECT_NEAR(std::chrono::duration<double>((*before)->Now - (*before)->TS).count(), 3600, 60);
  EXPECT_EQ((*before)->ID.size(), 36u);
  // A JSON null is written as its text; no data at all as SQL null.
  EXPECT_EQ(o.Text(ctx, "select data from states where name = 's'"), "null");
  ASSERT_TRUE(p.GetOrSetState(ctx, "s", std::nullopt, kAlways));
  EXPECT_EQ(o.Text(ctx, "select coalesce(data, 'SQL NULL') from states where name = 's'"),
            "SQL NULL");
  EXPECT_EQ(o.Text(ctx, "select (now() - ts < interval '1 minute')::text from states"), "true");

  // A no leaves the row alone.
  ASSERT_TRUE(p.GetOrSetState(ctx, "s", json::value("y"),
                              [](const std::optional<types::State>&) { return false; }));
  EXPECT_EQ(o.Text(ctx, "select coalesce(data, 'SQL NULL') from states where name = 's'"),
            "SQL NULL");
}

TEST_F(SettingsDbStates, AFailedWriteKeepsNothingOfTheTransaction) {
  o.Run(ctx, "alter table states add constraint short_data check (length(data) < 5)");
  auto r = o.plugin->GetOrSetState(ctx, "s", json::value("far too long"), kAlways);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("short_data"), std::string::npos) << r.error().Text();
  EXPECT_EQ(o.Text(ctx, "select count(1)::text from states"), "0");
}

TEST(SettingsDbLockLease, ARowIsFreeOnlyWhenStrictlyOlderThanTheLease) {
  using std::chrono::system_clock;
  auto now = system_clock::now();
  EXPECT_FALSE(locks::LeaseLapsed(now - 5s, now));
  EXPECT_TRUE(locks::LeaseLapsed(now - 5001ms, now));
  EXPECT_FALSE(locks::LeaseLapsed(now - 1s, now));
  EXPECT_TRUE(locks::LeaseLapsed(now - 1h, now));
}

TEST_F(SettingsDbStates, ALockIsNotReentrantAndAReleaseFreesItAtOnce) {
  auto& p = *o.plugin;
  auto [ctx1, cancel] = common::WithCancel(ctx);
  auto first = p.DistributedLock(ctx1, "job");
  ASSERT_TRUE(first.Successful);
  ASSERT_TRUE(first.Lease);
  EXPECT_FALSE(first.Lease->Done());
  // Also the holding node is refused while the lease runs.
  EXPECT_FALSE(p.DistributedLock(ctx, "job").Successful);
  // The row carries a null text, whatever a state of that name held.
  EXPECT_EQ(o.Text(ctx, "select coalesce(data, 'SQL NULL') from states where name = 'job'"),
            "SQL NULL");

  first.Unlock();
  first.Unlock();  // a second call does nothing
  EXPECT_TRUE(first.Lease->Done());
  for (int i = 0; i < 100 && o.Text(ctx, "select count(1)::text from states") != "0"; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(o.Text(ctx, "select count(1)::text from states"), "0");
  // Taken through a second plugin object, whose end waits for the lock's
  // keep-alive task: nothing of the holder runs after that.
  auto node = testing::OpenOn(ctx, o.cfg);
  auto second = node->DistributedLock(ctx1, "job");
  EXPECT_TRUE(second.Successful);

  // The end of the context the lock was taken under ends the lease, and the
  // row stays to lapse.
  cancel();
  EXPECT_TRUE(second.Lease->WaitFor(30s));
  node.reset();
  EXPECT_EQ(o.Text(ctx, "select count(1)::text from states where name = 'job'"), "1");
  EXPECT_FALSE(p.DistributedLock(ctx, "job").Successful);
}

TEST_F(SettingsDbStates, APluginThatGoesReleasesItsLocks) {
  auto node = testing::OpenOn(ctx, o.cfg);
  auto lock = node->DistributedLock(ctx, "job");
  ASSERT_TRUE(lock.Successful);
  node.reset();
  EXPECT_TRUE(lock.Lease->Done());
  EXPECT_EQ(o.Text(ctx, "select count(1)::text from states"), "0");
  lock.Unlock();  // harmless once the plugin has gone
}

TEST_F(SettingsDbStates, ALockOverAStateNameTakesTheRowAndNullsItsText) {
  ASSERT_TRUE(o.plugin->GetOrSetState(ctx, "shared", json::value("progress"), kAlways));
  o.Run(ctx, "update states set ts = now() - interval '6 seconds'");
  auto lock = o.plugin->DistributedLock(ctx, "shared");
  ASSERT_TRUE(lock.Successful);
  EXPECT_EQ(o.Text(ctx, "select coalesce(data, 'SQL NULL') from states"), "SQL NULL");
  lock.Unlock();
}

TEST_F(SettingsDbStates, WaitingTriesOnceASecondFromOneSecondOnAndStopsWithItsContext) {
  auto start = std::chrono::steady_clock::now();
  auto lock = o.plugin->WaitDistributedLock(ctx, "wait");
  ASSERT_TRUE(lock.Successful);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);

  // Against a held label it waits until its context ends, and takes nothing.
  auto [waitCtx, cancel] = common::WithTimeout(ctx, 2500ms);
  auto refused = o.plugin->WaitDistributedLock(waitCtx, "wait");
  EXPECT_FALSE(refused.Successful);
  EXPECT_FALSE(refused.Unlock);
  EXPECT_TRUE(waitCtx.Done());
  lock.Unlock();
  cancel();
}

TEST_F(SettingsDbStates, AFailingRefreshEndsTheHoldersLease) {
  // A second plugin object holds the lock: its end waits for the keep-alive
  // task, so that the row is looked at once the holder can do nothing more.
  auto node = testing::OpenOn(ctx, o.cfg);
  auto lock = node->DistributedLock(ctx, "fails");
  ASSERT_TRUE(lock.Successful);
  // Every refresh fails from now on.
  o.Run(ctx, "alter table states rename to states_away");
  EXPECT_TRUE(lock.Lease->WaitFor(30s)) << "the holder was not told";
  o.Run(ctx, "alter table states_away rename to states");
  // The lost lease does not delete the row: it lapses by its time stamp.
  lock.Unlock();
  node.reset();
  EXPECT_EQ(o.Text(ctx, "select count(1)::text from states where name = 'fails'"), "1");
}

TEST_F(SettingsDbStates, ARefreshThatCannotFinishInTimeEndsTheLeaseBeforeItLapses) {
  auto lock = o.plugin->DistributedLock(ctx, "stuck");
  ASSERT_TRUE(lock.Successful);
  // Hold the row: the next refresh waits for its row lock.
  auto tx = o.db->Begin(ctx);
  ASSERT_TRUE(tx);
  auto held = pgpool::TxExec(*tx).Exec(
      ctx, common::dbi::gq::Raw("select 1 from states where name = 'stuck' for update"));
  ASSERT_FALSE(held) << held.Text();
  ASSERT_TRUE(lock.Lease->WaitFor(30s)) << "the holder was not told";
  // When the holder learns it, the row still keeps every other node out.
  std::string stillHeld;
  ASSERT_FALSE(pgpool::TxQuery(*tx).QueryRow(
      ctx,
      common::dbi::gq::Raw("select (clock_timestamp() - ts <= interval '5 seconds')::text from "
                           "states where name = 'stuck'"),
      stillHeld));
  EXPECT_EQ(stillHeld, "true");
  ASSERT_FALSE(tx->Rollback(ctx));
}

TEST_F(SettingsDbStates, AnotherProcessTakesAKilledHoldersLockOnlyAfterTheLease) {
  Node holder("hold", o.cfg.Database, "cluster-job", "SettingsDbLockLease.*");
  ASSERT_TRUE(holder.Started());
  ASSERT_EQ(holder.ReadLine(), "taken");
  EXPECT_FALSE(o.plugin->DistributedLock(ctx, "cluster-job").Successful);

  holder.Kill();
  std::string lastRefresh = o.Text(ctx, "select ts::text from states where name = 'cluster-job'");
  EXPECT_FALSE(o.plugin->DistributedLock(ctx, "cluster-job").Successful);
  DistributedLockResult lock;
  for (int i = 0; i < 200 && !lock.Successful; ++i) {
    lock = o.plugin->DistributedLock(ctx, "cluster-job");
    if (!lock.Successful) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(lock.Successful);
  // By the database's clock the killed holder's last refresh was more than
  // the lease ago when the row was taken over.
  EXPECT_EQ(o.Text(ctx, "select (now() - '" + lastRefresh +
                            "'::timestamptz > interval '5 seconds')::text"),
            "true");
  lock.Unlock();
}

// A holder frozen past its lease loses the lock: on resuming, its release
// leaves the row of the node that took over alone, and its keep-alive ends
// its lease; the new holder keeps the lock and a third node is refused.
TEST_F(SettingsDbStates, AHolderStoppedPastItsLeaseLosesTheLockAndLeavesItsSuccessorAlone) {
  Node a("hold", o.cfg.Database, "fenced-job", "SettingsDbLockLease.*");
  ASSERT_TRUE(a.Started());
  ASSERT_EQ(a.ReadLine(), "taken");
  a.Stop();
  DistributedLockResult b;
  for (int i = 0; i < 200 && !b.Successful; ++i) {
    b = o.plugin->DistributedLock(ctx, "fenced-job");
    if (!b.Successful) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(b.Successful);
  std::string row = o.Text(ctx, "select id::text from states where name = 'fenced-job'");

  // The release is waiting for the frozen holder when it resumes.
  a.WriteLine("unlock");
  a.Continue();
  ASSERT_EQ(a.ReadLine(), "unlocked");
  a.WriteLine("lease");
  EXPECT_EQ(a.ReadLine(), "ended");

  auto c = testing::OpenOn(ctx, o.cfg);
  EXPECT_FALSE(c->DistributedLock(ctx, "fenced-job").Successful);
  // B goes on refreshing its own row.
  std::string ts = o.Text(ctx, "select ts::text from states where name = 'fenced-job'");
  for (int i = 0; i < 100 && o.Text(ctx, "select ts::text from states") == ts; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(o.Text(ctx, "select id::text from states where name = 'fenced-job'"), row);
  EXPECT_NE(o.Text(ctx, "select ts::text from states where name = 'fenced-job'"), ts);
  EXPECT_FALSE(b.Lease->Done());
  EXPECT_FALSE(c->DistributedLock(ctx, "fenced-job").Successful);
  b.Unlock();
}

// A keep-alive that finds its row gone, or written by another node, ends
// the holder's lease and writes nothing.
TEST_F(SettingsDbStates, AKeepAliveThatFindsItsRowGoneOrChangedEndsTheLease) {
  struct Case {
    const char* name;
    const char* change;
    const char* rowsAfter;
  } cases[] = {
      {"gone", "delete from states where name = 'kept'", "0"},
      {"taken over", "update states set ts = now() + interval '1 hour' where name = 'kept'", "1"},
  };
  for (const auto& c : cases) {
    auto lock = o.plugin->DistributedLock(ctx, "kept");
    ASSERT_TRUE(lock.Successful) << c.name;
    o.Run(ctx, c.change);
    EXPECT_TRUE(lock.Lease->WaitFor(30s)) << c.name << ": the holder was not told";
    // The row stays as the other writer left it, also after the release.
    lock.Unlock();
    EXPECT_EQ(o.Text(ctx, "select count(1)::text from states"), c.rowsAfter) << c.name;
    o.Run(ctx, "delete from states");
  }
}

TEST_F(SettingsDbStates, AnotherProcessTakesAReleasedLockAtOnce) {
  Node holder("hold", o.cfg.Database, "released-job", "SettingsDbLockLease.*");
  ASSERT_TRUE(holder.Started());
  ASSERT_EQ(holder.ReadLine(), "taken");
  EXPECT_FALSE(o.plugin->DistributedLock(ctx, "released-job").Successful);
  holder.WriteLine("unlock");
  ASSERT_EQ(holder.ReadLine(), "unlocked");
  // The holder still runs; only the release can have removed its row.
  for (int i = 0; i < 100 && o.Text(ctx, "select count(1)::text from states") != "0"; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(o.Text(ctx, "select count(1)::text from states"), "0");
  auto lock = o.plugin->DistributedLock(ctx, "released-job");
  EXPECT_TRUE(lock.Successful);
  lock.Unlock();
}

}  // namespace
}  // namespace orvo::plugins::settingsdb::pgsql
