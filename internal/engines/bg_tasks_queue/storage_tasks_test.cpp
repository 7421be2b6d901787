// The message and folder deletion tasks against the PostgreSQL mail storage:
// what an expunge and a folder removal queue is carried out by the handlers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "internal/common/helpers/bytes_rw.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/bg_tasks_queue/bg_tasks_queue.h"
#include "internal/engines/mail/mbox/mbox.h"
#include "internal/engines/mail/mbox/test_support.h"
#include "internal/plugins/mailstorage/pgsql2/plugin.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::bg_tasks_queue {
namespace {

namespace trace = common::trace;
namespace pgsql2 = plugins::mailstorage::pgsql2;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;

class StorageTasks : public mail::mbox::testing::StorageDomain {
 protected:
  void SetUp() override {
    settings_v2::Init();
    // Handlers that leave the tasks in the queue: the test runs them itself.
    SetUpStorage({.recovery = true, .keptTasks = {"delete_messages", "delete_folder"}});
    if (HasFatalFailure()) return;
    db = pgpool::Pool::New(storageDb).value();
  }
  void TearDown() override { TearDownStorage(); }
  std::vector<types::BGTask> Tasks(const std::string& method) {
    auto page = sdb.plugin->GetBGTasksFromQueue(ctx, {});
    EXPECT_TRUE(page) << page.error().Text();
    std::vector<types::BGTask> out;
    for (auto& t : page->Tasks)
      if (t.Method == method) out.push_back(std::move(t));
    return out;
  }
  void Append(types::ImapFolder& f, const std::string& mid, std::vector<std::string> flags) {
    auto rw = common::helpers::NewBytesReaderWriter("From: a@example.org\r\nMessage-ID: " + mid +
                                                    "\r\nSubject: s\r\n\r\nbody\r\n");
    rw->SetFlags(std::move(flags));
    ASSERT_TRUE(f.AddMsg(ctx, rw, std::chrono::system_clock::now()));
  }
  std::int64_t Count(const std::string& sql) {
    std::int64_t n = 0;
    auto err = pgpool::Query(*db).QueryRow(ctx, gq::Raw(sql), n);
    EXPECT_FALSE(err) << sql << ": " << err.Text();
    return n;
  }
  std::string T(const std::string& table) {
    return "\"" + pgsql2::tools::GetPrefix("u@example.org") + "_" + table + "\"";
  }

  std::shared_ptr<pgpool::Pool> db;
};

TEST_F(StorageTasks, MarkedMessagesAreSavedAndRemovedByTheirTask) {
  auto m = mail::mbox::NewMBox(ctx, "u@example.org");
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_FALSE((*m)->Inbox->AddFolder(ctx, "Work"));
  ASSERT_TRUE((*m)->SelectFolder(ctx, "Work", false));
  auto& work = *(*m)->Selected;
  Append(work, "<unique@x>", {"\\Deleted"});
  Append(work, "<twice@x>", {"\\Deleted"});
  Append(work, "<stays@x>", {});
  Append(*(*m)->Inbox, "<twice@x>", {});
  auto nums = work.ExpungeReturnNums(ctx);
  ASSERT_TRUE(nums) << nums.error().Text();
  EXPECT_EQ(*nums, (std::vector<std::uint64_t>{1, 2}));
  ASSERT_FALSE((*m)->Close(ctx));

  auto tasks = Tasks("delete_messages");
  ASSERT_EQ(tasks.size(), 1u);
  ASSERT_FALSE(handleDeleteMessages(ctx, tasks[0]));
  EXPECT_EQ(Count("select count(*) from " + T("message") + " where deleted"), 0);
  EXPECT_EQ(Count("select count(*) from " + T("message")), 3);  // stays, twice, the saved copy
  EXPECT_EQ(Count("select count(*) from " + T("message") + " m join " + T("folder") +
                  " f on f.id = m.folder_id where f.name = '__RECOVERY__'"),
            1);
}

TEST_F(StorageTasks, AFolderRemovedBeforeItsMessageTasksRanIsRemovedInTheEnd) {
  auto m = mail::mbox::NewMBox(ctx, "u@example.org");
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_FALSE((*m)->Inbox->AddFolder(ctx, "Old"));
  ASSERT_TRUE((*m)->SelectFolder(ctx, "Old", false));
  Append(*(*m)->Selected, "<old@x>", {"\\Deleted"});
  Append(*(*m)->Selected, "<kept@x>", {});
  ASSERT_TRUE((*m)->Selected->ExpungeReturnNums(ctx));
  ASSERT_FALSE((*m)->Inbox->RemoveFolder(ctx, "Old", true));
  ASSERT_FALSE((*m)->Close(ctx));

  auto folderTasks = Tasks("delete_folder");
  ASSERT_EQ(folderTasks.size(), 1u);
  auto waiting = handleDeleteFolder(ctx, folderTasks[0]);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(trace::UnTrace(waiting).Text(), "folder still has deleted messages, waiting");
  // The message task no longer finds the folder under its name; it still
  // takes its marked messages, so that the folder's task can end.
  auto messageTasks = Tasks("delete_messages");
  ASSERT_EQ(messageTasks.size(), 1u);
  ASSERT_FALSE(handleDeleteMessages(ctx, messageTasks[0]));
  ASSERT_FALSE(handleDeleteFolder(ctx, folderTasks[0]));
  EXPECT_EQ(Count("select count(*) from " + T("folder") + " where name like '%Old'"), 0);
  EXPECT_EQ(Count("select count(*) from " + T("message")), 0);
}

// A task is queued inside the transaction of the expunge or folder removal
// that it follows and can be claimed before that transaction commits. Here
// the commit is held back (a deferred trigger waits on a lock the test
// holds) while the task runs: the task waits for the commit and then does
// its whole work, instead of finding nothing marked yet and ending.
TEST_F(StorageTasks, ATaskClaimedBeforeItsChangeCommittedWaitsForIt) {
  auto m = mail::mbox::NewMBox(ctx, "u@example.org");
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_FALSE((*m)->Inbox->AddFolder(ctx, "Work"));
  ASSERT_FALSE((*m)->Inbox->AddFolder(ctx, "Old"));
  ASSERT_TRUE((*m)->SelectFolder(ctx, "Work", false));
  Append(*(*m)->Selected, "<unique@x>", {"\\Deleted"});
  Append(*(*m)->Selected, "<stays@x>", {});
  std::vector<std::string> holds{
      "create function hold_commit() returns trigger language plpgsql as $$ begin perform "
      "pg_advisory_xact_lock_shared(4212); return null; end $$"};
  for (const char* table : {"message", "folder"})
    holds.push_back(
        fmt::format("create constraint trigger hold_commit after update on {} "
                    "deferrable initially deferred for each row execute function "
                    "hold_commit()",
                    T(table)));
  for (const auto& sql : holds) {
    auto err = pgpool::Exec(*db).Exec(ctx, gq::Raw(sql));
    ASSERT_FALSE(err) << err.Text();
  }

  struct Case {
    const char* method;
    std::function<orvo::Error()> change;
    orvo::Error (*handler)(const Context&, const types::BGTask&);
  } cases[] = {
      {"delete_messages",
       [&] {
         auto nums = (*m)->Selected->ExpungeReturnNums(ctx);
         return nums ? orvo::Error() : nums.error();
       },
       handleDeleteMessages},
      {"delete_folder", [&] { return (*m)->Inbox->RemoveFolder(ctx, "Old", true); },
       handleDeleteFolder},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto holder = db->Begin(ctx);
    ASSERT_TRUE(holder) << holder.error().Text();
    ASSERT_FALSE(pgpool::TxExec(*holder).Exec(ctx, gq::Raw("select pg_advisory_xact_lock(4212)")));
    orvo::Error changed, ran;
    std::atomic<bool> taskEnded = false;
    std::jthread change([&] { changed = c.change(); });
    std::vector<types::BGTask> tasks;
    while ((tasks = Tasks(c.method)).empty()) std::this_thread::yield();
    ASSERT_EQ(tasks.size(), 1u);
    std::jthread task([&] {
      ran = c.handler(ctx, tasks[0]);
      taskEnded = true;
    });
    // The task either ends or waits on a row of the change.
    while (!taskEnded && Count("select count(*) from pg_stat_activity where wait_event_type = "
                               "'Lock' and wait_event <> 'advisory' and datname = "
                               "current_database()") == 0)
      std::this_thread::yield();
    ASSERT_FALSE(holder->Rollback(ctx));
    change.join();
    task.join();
    EXPECT_FALSE(changed) << changed.Text();
    EXPECT_FALSE(ran) << ran.Text();
    ASSERT_FALSE(sdb.plugin->DeleteBGTaskFromQueue(ctx, tasks[0].ID));
  }
  EXPECT_EQ(Count("select count(*) from " + T("message") + " where deleted"), 0);
  EXPECT_EQ(Count("select count(*) from " + T("message") + " m join " + T("folder") +
                  " f on f.id = m.folder_id where f.name = '__RECOVERY__'"),
            1);
  EXPECT_EQ(Count("select count(*) from " + T("folder") + " where name like '%Old'"), 0);
  ASSERT_FALSE((*m)->Close(ctx));
}

}  // namespace
}  // namespace orvo::engines::bg_tasks_queue
