// Tasks with progress against the test run's PostgreSQL.
#include "internal/plugins/settingsdb/task_progress.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/settingsdb/bg_tasks.h"
#include "internal/plugins/settingsdb/pgsql/test_plugin.h"

namespace orvo::plugins::settingsdb {
namespace {

namespace json = boost::json;
namespace jsoncodec = common::jsoncodec;
namespace trace = common::trace;
using namespace std::chrono_literals;
using common::Context;
using std::chrono::system_clock;

// Gives each test a freshly opened database and publishes its plugin through the global Settings,
// which is where the functions under test look for it.
class TaskProgress : public ::testing::Test {
 protected:
  void SetUp() override {
    o = pgsql::testing::OpenFresh(ctx);
    ASSERT_TRUE(o.plugin);
    Settings.store(o.plugin);
  }
  void TearDown() override { Settings.store(nullptr); }

  TaskWithProgressInfo Read(const std::string& key) {
    auto info = GetTaskWithProgressInfo(ctx, key);
    EXPECT_TRUE(info) << info.error().Text();
    return info.value_or(TaskWithProgressInfo{});
  }
  // Reads until the task has ended; that read clears a finished record.
  TaskWithProgressInfo AwaitEnd(const std::string& key) {
    // Gives the task at least 5 seconds, 500 reads with 10 ms between them, before the test fails.
    // Intermediate active records, such as one at 40 percent, are skipped.
    for (int i = 0; i < 500; ++i) {
      auto info = Read(key);
      if (!info.Active) return info;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the task did not end";
    return {};
  }
  // Stores a record as another node would have written it at lastUpdate.
  void Store(const std::string& key, TaskWithProgressInfo info) {
    // Writes past setTaskWithProgressInfo, which would replace LastUpdate with the current time
    // and make it impossible to store an old record.
    auto st = o.plugin->GetOrSetState(ctx, key, jsoncodec::ToValue(info),
                                      [](const auto&) { return true; });
    ASSERT_TRUE(st) << st.error().Text();
  }

  Context ctx = Context::Background();
  pgsql::testing::Opened o;
};

// LastUpdate at the epoch is part of the check because every stored report carries the time of its
// writing. A record at 0 percent that was really written therefore does not count as zero.
bool IsZero(const TaskWithProgressInfo& i) {
  return !i.Active && i.Percent == 0 && i.Error.empty() &&
         i.LastUpdate == system_clock::time_point{} && i.Data.is_null();
}

TEST_F(TaskProgress, AFinishedTaskIsReportedOnceThenTheRecordIsEmpty) {
  EXPECT_TRUE(IsZero(Read("never written")));

  // These hold the task back until the test has looked at the running record, so the result does
  // not depend on thread timing.
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  auto report = PrepareTaskWithProgress("move", json::object{{"mailbox", "u@example.com"}});
  ASSERT_FALSE(StartTaskWithProgress(
      ctx,
      [&]() -> orvo::Error {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return go; });
        // The outcome of this report is also the outcome of the task: if writing 40 percent
        // failed, the record would end as failed and not at 100.
        return report(ctx, 40, "");
      },
      report));
  // Running: reads show it and leave it.
  auto running = Read("move");
  EXPECT_TRUE(running.Active);
  // The 0 percent report is written before StartTaskWithProgress returns, and the task cannot
  // reach its own 40 percent while go is false.
  EXPECT_EQ(running.Percent, 0);
  EXPECT_EQ(jsoncodec::Serialize(running.Data).value(), R"({"mailbox":"u@example.com"})");
  EXPECT_GT(running.LastUpdate, system_clock::now() - 1min);
  // A second read still finds the record, which shows that the first one did not clear it.
  EXPECT_TRUE(Read("move").Active);
  {
    std::lock_guard lk(mu);
    go = true;
  }
  cv.notify_all();

  auto done = AwaitEnd("move");
  EXPECT_EQ(done.Percent, 100);
  EXPECT_EQ(done.Error, "");
  EXPECT_EQ(jsoncodec::Serialize(done.Data).value(), R"({"mailbox":"u@example.com"})");
  EXPECT_TRUE(IsZero(Read("move")));
  // Cleared is the JSON null in the row, which stays.
  EXPECT_EQ(o.Text(ctx, "select data from states where name = 'move'"), "null");
}

TEST_F(TaskProgress, AFailedTaskPublishesOnlyTheTextOfItsError) {
  auto report = PrepareTaskWithProgress("fail", nullptr);
  // The error is wrapped in a trace here, while the text expected below is the bare message, so
  // the wrapping must be removed before publishing.
  ASSERT_FALSE(StartTaskWithProgress(
      ctx, [] { return trace::Trace(orvo::NewError("storage database unreachable")); }, report));
  auto failed = AwaitEnd("fail");
  EXPECT_FALSE(failed.Active);
  EXPECT_EQ(failed.Percent, 0);
  EXPECT_EQ(failed.Error, "storage database unreachable");
  EXPECT_TRUE(IsZero(Read("fail")));
}

TEST_F(TaskProgress, AFailingFirstReportKeepsTheTaskFromStarting) {
  bool ran = false;
  auto err = StartTaskWithProgress(
      ctx,
      [&] {
        ran = true;
        return orvo::Error();
      },
      [](const Context&, double, const std::string&) {
        return trace::Error("states unreachable");
      });
  ASSERT_TRUE(err);
  EXPECT_EQ(trace::UnTrace(err).Text(), "states unreachable");
  EXPECT_FALSE(ran);
}

TEST_F(TaskProgress, ARunningRecordNotWrittenForThirtyMinutesIsLost) {
  TaskWithProgressInfo info;
  info.Active = true;
  info.Percent = 55;
  // 29 and 31 minutes lie on either side of the 30 minute limit, leaving a minute of slack for the
  // time the test itself takes.
  info.LastUpdate = system_clock::now() - 29min;
  Store("recent", info);
  info.LastUpdate = system_clock::now() - 31min;
  Store("lost", info);

  EXPECT_EQ(Read("recent").Percent, 55);
  // The repeated read shows that a record within the limit is left in place.
  EXPECT_EQ(Read("recent").Percent, 55);
  EXPECT_TRUE(IsZero(Read("lost")));
  EXPECT_EQ(o.Text(ctx, "select data from states where name = 'lost'"), "null");
}

TEST_F(TaskProgress, ReportsOfAHundredPercentOrAnErrorAreStoredInactive) {
  struct Case {
    double percent;
    std::string err;
    bool active;
  } cases[] = {{0, "", true},
               {99.5, "", true},
               {100, "", false},
               {100, "late failure", false},
               {10, "Stopped on demand", false}};
  for (const auto& c : cases) {
    auto report = PrepareTaskWithProgress("k", json::value(7));
    ASSERT_FALSE(report(ctx, c.percent, c.err));
    // This reader does not clear, so the stored record can be checked before the clearing read
    // below.
    auto stored = getTaskWithProgressInfo(ctx, "k").value();
    EXPECT_EQ(stored.Active, c.active) << c.percent << " " << c.err;
    EXPECT_EQ(stored.Percent, c.percent);
    EXPECT_EQ(stored.Error, c.err);
    EXPECT_EQ(stored.Data, json::value(7));
    // Shown once when it has ended, then cleared.
    EXPECT_EQ(Read("k").Percent, c.percent);
    // By now one clearing read has taken place. The record at 10 percent with an error is gone
    // after it, while the one at 99.5 percent is still there and so is not zero.
    EXPECT_EQ(IsZero(Read("k")), !c.active);
    // Active records survive the reads above, so the key is cleared here for the next case. It
    // also leaves the row as the JSON null that text is compared with at the end.
    ASSERT_FALSE(setTaskWithProgressInfo(ctx, "k", std::nullopt));
  }
  // The record's JSON form uses its field names.
  auto text = o.Text(ctx, "select data from states where name = 'k'");
  // A report on a cleared key fills the row again, here with an active record at 1 percent.
  ASSERT_FALSE(PrepareTaskWithProgress("k", nullptr)(ctx, 1, ""));
  auto row = json::parse(o.Text(ctx, "select data from states where name = 'k'")).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : row) keys.push_back(std::string(kv.key()));
  // The order is checked too: the keys come in the order in which the struct's description lists
  // the fields.
  EXPECT_EQ(keys, (std::vector<std::string>{"Active", "Percent", "Error", "LastUpdate", "Data"}));
  EXPECT_EQ(text, "null");
}

TEST_F(TaskProgress, QueueIsEnabledWithTheDatabasePlugin) {
  EXPECT_TRUE(BgTasksQueueEnabled(ctx));
  // The answer follows Settings at the time of the call, so removing the plugin changes it at
  // once.
  Settings.store(nullptr);
  EXPECT_FALSE(BgTasksQueueEnabled(ctx));
}

}  // namespace
}  // namespace orvo::plugins::settingsdb
