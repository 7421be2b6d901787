// The message and folder deletion tasks against the PostgreSQL mail storage:
// what an expunge and a folder removal queue is carried out by the handlers.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orvo::engines::bg_tasks_queue
