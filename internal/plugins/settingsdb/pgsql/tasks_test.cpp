// The background task queue against the test run's PostgreSQL; the cluster
// case runs two further nodes as processes of their own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/settingsdb/pgsql/test_plugin.h"

namespace orvo::plugins::settingsdb::pgsql {
namespace {

namespace json = boost::json;
namespace pgpool = common::dbi::pgpool;
namespace trace = common::trace;
using namespace std::chrono_literals;
using common::Context;
using testing::Node;
using testing::Opened;
using testing::OpenFresh;

std::string DataText(const types::BGTask& t) {
  return t.Data ? std::string(t.Data->begin(), t.Data->end()) : "<null>";
}

// A node of the cluster case: handles "work|test" rows, five per cycle,
// remembering the payloads it handled; on "stop" it prints them and ends.
class TaskNode : public ::testing::Environment {
 public:
  void SetUp() override {
    testing::RunNodeRole("tasks", [](pgsqlSettingsDb& p, const std::string&) {
      auto [ctx, cancel] = common::WithCancel(Context::Background());
      std::mutex mu;
      std::vector<std::string> handled;
      auto err = p.RegisterBGTaskQueueHandler(
          ctx, "test", "work",
          [&](const Context&, const types::BGTask& t) -> orvo::Error {
            std::this_thread::sleep_for(20ms);
            std::lock_guard lk(mu);
            handled.push_back(DataText(t));
            return {};
          },
          nullptr, 5);
      std::printf("%s\n", err ? err.Text().c_str() : "ready");
      std::fflush(stdout);
      char line[64];
      while (std::fgets(line, sizeof line, stdin) && std::string(line) != "stop\n") {
      }
      cancel();
      std::lock_guard lk(mu);
      for (const auto& h : handled) std::printf("%s\n", h.c_str());
      std::printf("end\n");
      return 0;
    });
  }
};
[[maybe_unused]] ::testing::Environment* const taskNode =
    ::testing::AddGlobalTestEnvironment(new TaskNode);

// The first line of a node after the banner lines of the test program.
std::string FirstLine(Node& n) {
  std::string l = n.ReadLine();
  while (l.starts_with("Running main()") || l.starts_with("Note:") || l.starts_with("["))
    l = n.ReadLine();
  return l;
}

// Calls of a handler, with a way to wait for a number of them.
class Calls {
 public:
  void Add(const types::BGTask& t) {
    std::lock_guard lk(mu_);
    tasks_.push_back(t);
    cv_.notify_all();
  }
  std::vector<types::BGTask> Await(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return tasks_.size() >= n; });
    return tasks_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<types::BGTask> tasks_;
};

class SettingsDbTasks : public ::testing::Test {
 protected:
  void SetUp() override { o = OpenFresh(ctx); }
  void TearDown() override { cancel(); }

  // A registration whose processing loop has already ended, so that the
  // rows put for it stay as they are.
  void RegisterIdle(const std::string& method, TaskHandler onDrop = nullptr) {
    auto [c, stop] = common::WithCancel(ctx);
    stop();
    auto err = o.plugin->RegisterBGTaskQueueHandler(
        c, "test", method, [](const Context&, const types::BGTask&) { return orvo::Error(); },
        std::move(onDrop), 1);
    ASSERT_FALSE(err) << err.Text();
  }
  int64_t Count(const std::string& method) {
    auto n = o.plugin->CountTasks(ctx, method, "test");
    EXPECT_TRUE(n) << n.error().Text();
    return n.value_or(-1);
  }
  void AwaitCount(const std::string& method, int64_t want) {
    for (int i = 0; i < 600 && Count(method) != want; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(Count(method), want);
  }

  Context root = Context::Background();
  std::pair<Context, common::CancelFunc> pass = common::WithCancel(root);
  Context ctx = pass.first;
  common::CancelFunc cancel = pass.second;
  Opened o;
};

TEST_F(SettingsDbTasks, PuttingNeedsTheKindRegisteredHereUnlessThereIsNothingToPut) {
  auto& p = *o.plugin;
  EXPECT_FALSE(p.PutBGTasksToQueue(ctx, "work", "test", {}));
  auto err = p.PutBGTasksToQueue(ctx, "work", "test", {json::value(1)});
  ASSERT_TRUE(err);
  EXPECT_EQ(trace::UnTrace(err).Text(),
            "task handler for method \"work\" not registered by module with id \"test\"");

  RegisterIdle("work");
  err = p.RegisterBGTaskQueueHandler(
      ctx, "test", "work", [](const Context&, const types::BGTask&) { return orvo::Error(); },
      nullptr, 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(trace::UnTrace(err).Text(),
            "task handler for method \"work\" already registered by module with id \"test\"");
  EXPECT_FALSE(p.PutBGTasksToQueue(ctx, "work", "test", {json::value(1)}));
  EXPECT_EQ(Count("work"), 1);
}

TEST_F(SettingsDbTasks, ListsPagesInInsertionOrderWithTheTableTotal) {
  auto& p = *o.plugin;
  RegisterIdle("work");
  // One put each: rows of one put share their insertion time.
  for (int i = 1; i <= 4; ++i)
    ASSERT_FALSE(p.PutBGTasksToQueue(ctx, "work", "test", {json::object{{"n", i}}}));
  ASSERT_FALSE(p.PutBGTasksToQueue(ctx, "work", "test", {nullptr}));

  struct Case {
    int64_t pageNum, pageSize;
    std::vector<std::string> want;
    int64_t total;
  } cases[] = {
      {0, 2, {R"({"n":1})", R"({"n":2})", R"({"n":3})", R"({"n":4})", ""}, 5},
      {1, 2, {R"({"n":1})", R"({"n":2})"}, 5},
      {3, 2, {""}, 5},
      {4, 2, {}, 0},
      {1, 0, {R"({"n":1})", R"({"n":2})", R"({"n":3})", R"({"n":4})", ""}, 5},
  };
  for (const auto& c : cases) {
    auto page = p.GetBGTasksFromQueue(ctx, types::Pagination{"ignored", c.pageNum, c.pageSize});
    ASSERT_TRUE(page) << page.error().Text();
    std::vector<std::string> got;
    for (const auto& t : page->Tasks) got.push_back(DataText(t));
    EXPECT_EQ(got, c.want) << c.pageNum << "/" << c.pageSize;
    EXPECT_EQ(page->Total, c.total) << c.pageNum << "/" << c.pageSize;
  }
  // An absent payload is empty data, not NULL.
  EXPECT_EQ(o.Text(ctx, "select count(*)::text from tasks where data = ''::bytea"), "1");

  // As the web interface lists the queue: field names as keys, the data as
  // base64, no failure time yet.
  auto page = p.GetBGTasksFromQueue(ctx, types::Pagination{"", 1, 1}).value();
  auto v = common::jsoncodec::ToValue(page.Tasks.at(0)).as_object();
  EXPECT_EQ(v.at("Method"), "work");
  EXPECT_EQ(v.at("ModuleID"), "test");
  EXPECT_EQ(v.at("Data"), "eyJuIjoxfQ==");
  EXPECT_EQ(v.at("LastError"), "");
  EXPECT_TRUE(v.at("UpdatedAt").is_null());
  EXPECT_EQ(v.at("ID").as_string().size(), 36u);
}

TEST_F(SettingsDbTasks, FailingHandlerKeepsItsRowWithTheLastErrorAndIsRetried) {
  auto& p = *o.plugin;
  std::atomic<bool> fail{true};
  Calls calls;
  auto err = p.RegisterBGTaskQueueHandler(
      ctx, "test", "work",
      [&](const Context&, const types::BGTask& t) -> orvo::Error {
        calls.Add(t);
        if (fail) return trace::Trace(orvo::NewError("mailbox busy"));
        return {};
      },
      nullptr, 1);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(p.PutBGTasksToQueue(ctx, "work", "test", {json::value("x")}));

  auto seen = calls.Await(2);
  EXPECT_EQ(seen[0].ID, seen[1].ID);
  // The second attempt sees what the first one left in the row.
  EXPECT_EQ(seen[1].LastError, "mailbox busy");
  EXPECT_TRUE(seen[1].UpdatedAt.has_value());
  EXPECT_EQ(Count("work"), 1);
  EXPECT_EQ(o.Text(ctx, "select last_error || ' ' || (updated_at is not null) from tasks"),
            "mailbox busy true");

  fail = false;
  AwaitCount("work", 0);
}

TEST_F(SettingsDbTasks, AFailedErrorRecordRollsTheWholeCycleBack) {
  auto& p = *o.plugin;
  // Recording a failure cannot be written: every update of the table fails.
  o.Run(ctx,
        "create function no_update() returns trigger language plpgsql as "
        "$$ begin raise exception 'no updates'; end $$");
  o.Run(ctx,
        "create trigger no_update before update on tasks for each row execute function "
        "no_update()");
  Calls calls;
  auto err = p.RegisterBGTaskQueueHandler(
      ctx, "test", "work",
      [&](const Context&, const types::BGTask& t) -> orvo::Error {
        calls.Add(t);
        if (DataText(t) == "\"bad\"") return trace::Error("fails");
        return {};
      },
      nullptr, 2);
  ASSERT_FALSE(err) << err.Text();
  // Identifiers of rows put in one millisecond do not follow their order, so
  // the rows are written with identifiers that put the good task first.
  o.Run(ctx,
        "insert into tasks (id, method, module_id, data) values "
        "('00000000-0000-0000-0000-000000000001', 'work', 'test', convert_to('\"good\"', 'UTF8')), "
        "('00000000-0000-0000-0000-000000000002', 'work', 'test', convert_to('\"bad\"', 'UTF8'))");

  // The task that succeeded is not deleted and runs again in the next cycle.
  auto seen = calls.Await(4);
  EXPECT_EQ(DataText(seen[0]), "\"good\"");
  EXPECT_EQ(DataText(seen[2]), "\"good\"");
  EXPECT_EQ(Count("work"), 2);
}

TEST_F(SettingsDbTasks, DeletingATaskRunsItsDropHandlerWithTheRowAsItWas) {
  auto& p = *o.plugin;
  Calls dropped;
  RegisterIdle("work", [&](const Context&, const types::BGTask& t) -> orvo::Error {
    dropped.Add(t);
    return trace::Error("drop failed");
  });
  RegisterIdle("other");
  ASSERT_FALSE(p.PutBGTasksToQueue(ctx, "work", "test", {json::value("w")}));
  ASSERT_FALSE(p.PutBGTasksToQueue(ctx, "other", "test", {json::value("o")}));
  auto page = p.GetBGTasksFromQueue(ctx, {}).value();
  ASSERT_EQ(page.Tasks.size(), 2u);

  // The drop handler's failure is returned; the row is gone either way.
  auto err = p.DeleteBGTaskFromQueue(ctx, page.Tasks[0].ID);
  ASSERT_TRUE(err);
  EXPECT_EQ(trace::UnTrace(err).Text(), "drop failed");
  auto got = dropped.Await(1);
  EXPECT_EQ(got[0].ID, page.Tasks[0].ID);
  EXPECT_EQ(DataText(got[0]), "\"w\"");
  EXPECT_EQ(Count("work"), 0);

  // A kind without a drop handler is only deleted.
  EXPECT_FALSE(p.DeleteBGTaskFromQueue(ctx, page.Tasks[1].ID));
  EXPECT_EQ(Count("other"), 0);

  // An unknown id: the client's no-row error, and no drop handler.
  err = p.DeleteBGTaskFromQueue(ctx, page.Tasks[0].ID);
  ASSERT_TRUE(err);
  EXPECT_TRUE(trace::Is(err, pgpool::ErrNoRows));
  EXPECT_EQ(trace::UnTrace(err).Text(), "no rows in result set");
  EXPECT_EQ(dropped.Await(1).size(), 1u);
}

TEST_F(SettingsDbTasks, TwoNodesHandleEveryTaskExactlyOnce) {
  RegisterIdle("work");
  Node a("tasks", o.cfg.Database, "", "SettingsDbTasks.*"),
      b("tasks", o.cfg.Database, "", "SettingsDbTasks.*");
  ASSERT_TRUE(a.Started() && b.Started());
  ASSERT_EQ(FirstLine(a), "ready");
  ASSERT_EQ(FirstLine(b), "ready");

  std::vector<json::value> payloads;
  for (int i = 0; i < 50; ++i) payloads.push_back(json::value(i));
  ASSERT_FALSE(o.plugin->PutBGTasksToQueue(ctx, "work", "test", payloads));
  AwaitCount("work", 0);

  std::map<std::string, int> handled;
  for (Node* n : {&a, &b}) {
    n->WriteLine("stop");
    int mine = 0;
    for (std::string l; (l = n->ReadLine()) != "end" && !l.empty(); ++mine) ++handled[l];
    // Skipping the rows the other node holds, both nodes take rows.
    EXPECT_GT(mine, 0);
  }
  ASSERT_EQ(handled.size(), 50u);
  for (const auto& [payload, times] : handled) EXPECT_EQ(times, 1) << payload;
}

}  // namespace
}  // namespace orvo::plugins::settingsdb::pgsql
