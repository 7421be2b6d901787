// The mailbox administration tasks against the PostgreSQL storage of a
// domain with two databases and a settings database: emptying a recovery
// folder through the deletion tasks it queues, and moving a mailbox to the
// other database.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/engines/bg_tasks_queue/bg_tasks_queue.h"
#include "internal/engines/mail/mbox/mbox.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/test_support.h"
#include "internal/plugins/mailstorage/pgsql2/plugin.h"
#include "internal/plugins/settingsdb/cluster_status.h"
#include "internal/plugins/settingsdb/pgsql/test_plugin.h"
#include "internal/plugins/settingsdb/task_progress.h"
#include "internal/types/task_payloads.h"

namespace orvo::engines::bg_tasks_queue {
namespace {

namespace pgsql2 = plugins::mailstorage::pgsql2;
namespace settingsdb = plugins::settingsdb;
namespace jsoncodec = common::jsoncodec;
using namespace std::chrono_literals;

// "u@example.org" lives in the second database; the main one is "main*".
class AdminTasks : public pgsql2::boxes::testing::FolderTest {
 protected:
  // Order matters: the base fixture supplies root and ctx, the storage plugin is initialised
  // before it enters the pool, and the settings database is published before handlers are
  // registered on it. The data_version row comes last and must be there before the first open of
  // the domain.
  void SetUp() override {
    FolderTest::SetUp();
    ASSERT_TRUE(storage->Init(root));
    ASSERT_FALSE(plugins::pool::Pool.load()->Set(std::string(pgsql2::PluginName),
                                                 plugins::base::TypeMailStorage, storage));
    sdb = settingsdb::pgsql::testing::OpenFresh(root);
    ASSERT_TRUE(sdb.plugin);
    settingsdb::Settings.store(sdb.plugin);
    // Handlers that leave the tasks in the queue: the test runs them itself.
    auto keep = [](const Context&, const types::BGTask&) { return orvo::NewError("kept"); };
    // Registration takes the module first and the method second, while PutBGTasksToQueue takes
    // them the other way round. Both are strings, so a swap would still compile.
    for (const char* method : {"clear_recovery", "change_storage", "delete_messages"})
      ASSERT_FALSE(
          sdb.plugin->RegisterBGTaskQueueHandler(root, "mailstorage", method, keep, nullptr, 1));
    // The data migrations that the opens start find the domain up to date.
    Exec("", "insert into data_version (domain, version) values ('example.org', 2)");
  }
  // Clears the global settings pointer before the base fixture is torn down and before sdb, a
  // member, is destroyed, so nothing reaches the test's database through it afterwards.
  void TearDown() override {
    storage.reset();
    settingsdb::Settings.store(nullptr);
    FolderTest::TearDown();
  }
  // Puts one task in the queue: the payload goes in as JSON, in a list of one element.
  template <class Payload>
  void Queue(const std::string& method, const Payload& p) {
    ASSERT_FALSE(
        sdb.plugin->PutBGTasksToQueue(ctx, method, "mailstorage", {jsoncodec::ToValue(p)}));
  }
  // Reads a page of the queue and keeps the rows of one method. A failed read is recorded and
  // gives an empty list, so the size checks in the callers fail too.
  std::vector<types::BGTask> Tasks(const std::string& method) {
    auto page = sdb.plugin->GetBGTasksFromQueue(ctx, {});
    EXPECT_TRUE(page) << page.error().Text();
    std::vector<types::BGTask> out;
    if (!page) return out;
    for (auto& t : page->Tasks)
      if (t.Method == method) out.push_back(std::move(t));
    return out;
  }
  // Returns null after recording the failure when the open fails; callers have to assert the
  // pointer before they use it.
  std::shared_ptr<mail::mbox::MBox> Open() {
    auto m = mail::mbox::NewMBox(ctx, "u@example.org");
    EXPECT_TRUE(m) << m.error().Text();
    return m ? *m : nullptr;
  }

  // Names the mailbox's tables through T(prefix, ...). As the first argument of Exec and One it
  // also selects the mailbox's own database, where an empty string selects the main one.
  const std::string prefix = pgsql2::tools::GetPrefix("u@example.org");
  std::shared_ptr<pgsql2::pgStorage> storage = pgsql2::GetPlugin();
  settingsdb::pgsql::testing::Opened sdb;
};

TEST_F(AdminTasks, ARecoveryFolderOf2500MessagesIsEmptiedByThreeDeletionTasks) {
  auto m = Open();
  ASSERT_TRUE(m);
  // This message lies outside the recovery folder and must survive: it is the single row counted
  // at the end of the test.
  Append(*m->Inbox, Message("<kept@x>"));
  ASSERT_FALSE(m->Close(ctx));
  const auto recovery =
      One(prefix, "select id from " + T(prefix, "folder") + " where name = '__RECOVERY__'");
  // Rows are written directly, with uid and num both running from 1 to 2500. That bypasses the
  // folder's counter, so msg_count is set by hand in the next statement; the later check for 0
  // would otherwise prove nothing.
  Exec(prefix, "insert into " + T(prefix, "message") + "(folder_id, date, size, uid, num) select " +
                   std::to_string(recovery) + ", 0, 10, g, g from generate_series(1, 2500) g");
  Exec(prefix, "update " + T(prefix, "folder") +
                   " set msg_count = 2500 where id = " + std::to_string(recovery));
  // Ends inside the where clause so that a further condition can be appended to it.
  const std::string inRecovery = "select count(*) from " + T(prefix, "message") +
                                 " where folder_id = " + std::to_string(recovery);

  // The address has a capital U here, while the deletion tasks are expected to carry it in lower
  // case.
  Queue("clear_recovery",
        types::ClearRecoveryTask{.Domain = "example.org", .Email = "U@example.org"});
  auto clear = Tasks("clear_recovery");
  ASSERT_EQ(clear.size(), 1u);
  ASSERT_FALSE(handleClearRecovery(ctx, clear[0]));
  // The messages are hidden at once and go with their tasks.
  EXPECT_EQ(One(prefix, inRecovery + " and not deleted"), 0);
  EXPECT_EQ(One(prefix, "select msg_count from " + T(prefix, "folder") +
                            " where id = " + std::to_string(recovery)),
            0);
  auto tasks = Tasks("delete_messages");
  ASSERT_EQ(tasks.size(), 3u);
  // The batches are compared after sorting, because the order of rows in the queue is not part of
  // the check. 2500 messages give 1000 + 1000 + 500.
  std::vector<std::size_t> sizes;
  std::vector<std::uint64_t> ids;
  for (const auto& t : tasks) {
    types::DeleteMessagesTask d;
    ASSERT_TRUE(t.Data);
    ASSERT_FALSE(d.Unmarshal(*t.Data));
    EXPECT_EQ(d.Folder, "__RECOVERY__");
    EXPECT_EQ(d.Email, "u@example.org");
    // With recovery on, the handler would try to recover messages that are being cleared out of
    // the recovery folder itself.
    EXPECT_FALSE(d.MoveToRecovery);
    sizes.push_back(d.MessagesIds.size());
    ids.insert(ids.end(), d.MessagesIds.begin(), d.MessagesIds.end());
  }
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 1000, 1000}));
  std::sort(ids.begin(), ids.end());
  // Sorted ids without neighbouring duplicates, 2500 in number, show that the three batches
  // neither overlap nor leave a message out.
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(ids.size(), 2500u);

  for (const auto& t : tasks) ASSERT_FALSE(handleDeleteMessages(ctx, t));
  EXPECT_EQ(One(prefix, inRecovery), 0);
  EXPECT_EQ(One(prefix, "select count(*) from " + T(prefix, "message")), 1);
  // Nothing is left to queue a second time.
  ASSERT_FALSE(handleClearRecovery(ctx, clear[0]));
  // Handlers called directly do not take their rows off the queue, so the three old tasks are
  // still there; a fourth would mean that the second clearing had queued work for an empty folder.
  EXPECT_EQ(Tasks("delete_messages").size(), 3u);
}

TEST_F(AdminTasks, AMovedMailboxIsServedFromItsNewDatabase) {
  auto m = Open();
  ASSERT_TRUE(m);
  ASSERT_FALSE(m->Inbox->AddFolder(ctx, "Work"));
  Append(*m->Inbox, Message("<1@x>", "one"), {"\\Seen"});
  Append(*m->Inbox, Message("<2@x>", "two"), {"\\Flagged"});
  auto work = m->Inbox->GetFolder(ctx, "Work");
  ASSERT_TRUE(work);
  Append(**work, Message("<3@x>", "three"));
  // Kept for comparison after the move: IMAP clients discard their cached UIDs when a folder's
  // UIDVALIDITY changes.
  auto validity = m->Inbox->GetUidValidity(ctx);
  ASSERT_TRUE(validity);
  ASSERT_FALSE(m->Close(ctx));
  // Taken before the move, while prefix still leads to the source database; afterwards this handle
  // is the way to look for tables left behind there.
  auto second = Db(prefix);
  const auto mainKey = (*pgsql2::settings::GetParams("example.org"))->AccessKey;

  // The web interface prepares the move and queues its task.
  ASSERT_FALSE(storage->PrepareChangeStorage(ctx, "example.org", "u@example.org", mainKey));
  // The renaming mark is read from this process's copy of the cluster status, which has to be
  // refreshed to show what was just recorded.
  ASSERT_FALSE(settingsdb::RefreshClusterStatus(ctx));
  EXPECT_TRUE(settingsdb::IsMailboxRenaming("u@example.org"));
  Queue("change_storage",
        types::ChangeStorageTask{
            .Domain = "example.org", .Email = "u@example.org", .NewAccessKey = mainKey});
  auto tasks = Tasks("change_storage");
  ASSERT_EQ(tasks.size(), 1u);
  // Success here means only that the move has started, hence the polling of its progress record
  // below.
  ASSERT_FALSE(handleChangeStorage(root, tasks[0]));
  const std::string key = "plugins|2|pgStorage|example.org|ChangeStorageInfo|u@example.org";
  settingsdb::TaskWithProgressInfo info;
  // Waits up to 3000 x 10 ms, about 30 seconds. The record is read directly because
  // GetChangeStorageInfo removes a finished one, and that behaviour is checked further down.
  for (int i = 0; i < 3000; ++i) {
    auto r = settingsdb::getTaskWithProgressInfo(ctx, key);
    ASSERT_TRUE(r) << r.error().Text();
    info = *r;
    if (!info.Active) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(info.Percent, 100);
  EXPECT_EQ(info.Error, "");
  // The end is shown once; the record is gone after that.
  auto shown = storage->GetChangeStorageInfo(ctx, "example.org", "u@example.org");
  ASSERT_TRUE(shown) << shown.error().Text();
  EXPECT_EQ(shown->Percent, 100);
  shown = storage->GetChangeStorageInfo(ctx, "example.org", "u@example.org");
  ASSERT_TRUE(shown) << shown.error().Text();
  EXPECT_EQ(shown->Percent, 0);
  EXPECT_FALSE(shown->Active);

  // The registry names the main database, the source is gone, the mark is
  // removed and every node is told to drop its cached access keys.
  EXPECT_EQ(One<std::string>("", "select multistorage_access_key from mailboxes where prefix = '" +
                                     prefix + "'"),
            mainKey);
  // Starts at -1 so that a query that stored no result cannot pass for a count of zero.
  std::int64_t left = -1;
  ASSERT_FALSE(common::dbi::pgpool::Query(*second).QueryRow(
      ctx,
      common::dbi::gq::Raw(
          "select count(*) from information_schema.tables where table_name like $1", prefix + "%"),
      left));
  EXPECT_EQ(left, 0);
  ASSERT_FALSE(settingsdb::RefreshClusterStatus(ctx));
  EXPECT_FALSE(settingsdb::IsMailboxRenaming("u@example.org"));
  EXPECT_TRUE(settingsdb::GetMultiStorageResetTime().contains("example.org"));

  // The mailbox opens with its folders, messages, flags and UIDs, and takes
  // new mail.
  m = Open();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m->Inbox->GetUidValidity(ctx), *validity);
  EXPECT_EQ(*m->Inbox->GetCurrentMsgCount(ctx), 2u);
  // UIDs 1 and 2 are taken in the inbox, so the next is 3; the append below moves it to 4, which
  // shows that the counter came along and still advances.
  EXPECT_EQ(*m->Inbox->GetUidNext(ctx), 3u);
  auto folders = m->Inbox->ListFolders(ctx);
  ASSERT_TRUE(folders);
  EXPECT_NE(std::find(folders->begin(), folders->end(), "Work"), folders->end());
  Append(*m->Inbox, Message("<4@x>", "four"));
  EXPECT_EQ(*m->Inbox->GetUidNext(ctx), 4u);
  ASSERT_FALSE(m->Close(ctx));
  // Two inbox messages and one in Work were moved, and one was added afterwards; the empty first
  // argument reads them from the main database.
  EXPECT_EQ(One("", "select count(*) from " + T(prefix, "message")), 4);
  // Flags are stored as an array of ids into the mailbox's flag table, so this join shows that the
  // ids still resolve to the right name after the copy. UID 2 is the message appended as flagged.
  EXPECT_EQ(One<std::string>("", "select fl.name from " + T(prefix, "message") + " m join " +
                                     T(prefix, "folder") + " f on f.id = m.folder_id join " +
                                     T(prefix, "message_flag") +
                                     " mf on mf.message_id = m.id join " + T(prefix, "flag") +
                                     " fl on fl.id = any(mf.flags) where f.name = 'INBOX' and "
                                     "m.uid = 2"),
            "\\Flagged");
  EXPECT_EQ(One<std::string>("", "select s.subject from " + T(prefix, "message_sort_data") +
                                     " s join " + T(prefix, "message") +
                                     " m on m.id = s.message_id join " + T(prefix, "folder") +
                                     " f on f.id = m.folder_id where f.name = 'Work'"),
            "three");
}

TEST_F(AdminTasks, ADeletedMailboxIsDroppedOnEveryNodeAndComesBackEmpty) {
  auto m = Open();
  ASSERT_TRUE(m);
  Append(*m->Inbox, Message("<gone@x>"));
  ASSERT_FALSE(m->Close(ctx));
  // Fetched before the deletion removes the mailbox's registry row, so that the old database can
  // still be searched.
  auto second = Db(prefix);
  ASSERT_FALSE(storage->DeleteMailbox(ctx, "example.org", "U@example.org"));
  EXPECT_EQ(One("", "select count(*) from mailboxes where prefix = '" + prefix + "'"), 0);
  std::int64_t left = -1;
  ASSERT_FALSE(common::dbi::pgpool::Query(*second).QueryRow(
      ctx,
      common::dbi::gq::Raw("select count(*) from pg_tables where tablename like $1", prefix + "%"),
      left));
  EXPECT_EQ(left, 0);
  // Other nodes are told to drop the prefix from their caches.
  ASSERT_FALSE(settingsdb::RefreshClusterStatus(ctx));
  EXPECT_TRUE(settingsdb::GetMultiStorageResetTime().contains("example.org"));
  // On this node the next open makes the mailbox afresh.
  m = Open();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m->Inbox->GetCurrentMsgCount(ctx), 0u);
  // The deleted message had used UID 1; a next UID of 2 would mean that the old counter had
  // survived.
  EXPECT_EQ(*m->Inbox->GetUidNext(ctx), 1u);
  ASSERT_FALSE(m->Close(ctx));
}

}  // namespace
}  // namespace orvo::engines::bg_tasks_queue
