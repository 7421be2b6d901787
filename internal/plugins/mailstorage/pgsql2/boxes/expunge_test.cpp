/*
 * Checks expunge, the saving of messages in the recovery folder and folder removal, both at once
 * and through the background queue. For the queued path a fresh settings database takes the tasks,
 * and the tests read them from its table and then make the calls a task would make, such as
 * RemoveDeletedMessages. Results are checked through the folder object as well as in the tables,
 * because marked messages stay in the tables while the folder no longer counts them.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/common/helpers/helpers.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/folder.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/test_support.h"
#include "internal/plugins/mailstorage/pgsql2/sql/expunge.h"
#include "internal/plugins/settingsdb/pgsql/test_plugin.h"
#include "internal/types/task_payloads.h"

namespace orvo::plugins::mailstorage::pgsql2::boxes {
namespace {

namespace trace = common::trace;
using testing::FolderTest;
using Ids = std::vector<std::uint64_t>;

// Must equal the name that the settings give for the test domain, since moveToRecovery takes its
// folder from there and the tests look for the copies here.
const std::string kRecovery = "__RECOVERY__";

// A test that calls Background() gets the queued path; the others remove messages at once.
class Expunge : public FolderTest {
 protected:
  void TearDown() override {
    // The settings pointer is shared by the whole program, so it is cleared here lest the next
    // test queue into this one's database.
    settingsdb::Settings.store(nullptr);
    FolderTest::TearDown();
  }
  // The task queue of a settings database, with handlers that keep every
  // task in the queue, so that the test reads what was queued.
  void Background(bool registered = true) {
    sdb = settingsdb::pgsql::testing::OpenFresh(root);
    settingsdb::Settings.store(sdb.plugin);
    // Without handlers the queue refuses the tasks, which is how a test makes queueing fail.
    if (!registered) return;
    auto keep = [](const common::Context&, const types::BGTask&) {
      return orvo::NewError("kept for the test");
    };
    for (const char* method : {"delete_messages", "delete_folder"})
      ASSERT_FALSE(
          sdb.plugin->RegisterBGTaskQueueHandler(root, "mailstorage", method, keep, nullptr, 1));
  }
  // Reads the queued expunge tasks straight from the table. Background() must have run, as it
  // opens the database, and the tasks come in no set order.
  std::vector<types::DeleteMessagesTask> MessageTasks() {
    std::vector<types::DeleteMessagesTask> out;
    auto rows = common::dbi::pgpool::Slice<std::string>(*sdb.db).Query(
        ctx, common::dbi::gq::Raw("select convert_from(data, 'UTF8') from tasks where method = "
                                  "'delete_messages'"));
    EXPECT_TRUE(rows) << rows.error().Text();
    for (const auto& text : *rows) {
      types::DeleteMessagesTask t;
      // Unmarshal returns an error, so false means that the task was read.
      EXPECT_FALSE(common::jsoncodec::Unmarshal(text, t));
      out.push_back(std::move(t));
    }
    return out;
  }
  // Counters of the folder row.
  std::vector<std::int64_t> Counters(const std::string& p, const std::string& folder) {
    // In the order messages, unseen, \Deleted, which the expected triples below follow.
    return {
        One(p, "select msg_count from " + T(p, "folder") + " where name = '" + folder + "'"),
        One(p, "select unseen_count from " + T(p, "folder") + " where name = '" + folder + "'"),
        One(p, "select deleted_count from " + T(p, "folder") + " where name = '" + folder + "'")};
  }

  settingsdb::pgsql::testing::Opened sdb;
};

TEST_F(Expunge, AtOnceRemovesTheDeletedAndSavesWhatExistsNowhereElse) {
  const std::string user = "main1@example.org", p = tools::GetPrefix(user);
  (*settings::GetParams(kDomain))->RecoveryEnabled = true;
  auto inbox = Inbox(user);
  ASSERT_TRUE(inbox);
  // An expunge with nothing to remove succeeds with an empty list.
  auto empty = inbox->ExpungeReturnNums(ctx);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());

  Append(*inbox, Message("<keep@x>"), {"\\Seen"});
  Append(*inbox, Message("<copied@x>"), {"\\Deleted"});  // kept in Trash too
  // The flag is written in lower case and must still count as \Deleted.
  Append(*inbox, Message("<unique@x>"), {"\\deleted"});  // saved
  Append(*inbox, Message(""), {"\\Deleted"});            // no Message-ID
  Append(*inbox, Message("<later@x>"), {"\\Seen"});
  auto trash =
      Open(*inbox, common::helpers::ToImap4Utf7((*settings::GetDefDirs(kDomain))["Trash"]));
  ASSERT_TRUE(trash);
  // Puts a second copy of message 2 into Trash, so that its Message-ID is known outside the inbox
  // and it needs no saving.
  ASSERT_FALSE(inbox->CopyTo(ctx, "2", 0, 0, 0, trash, false));

  auto nums = inbox->ExpungeReturnNums(ctx);
  ASSERT_TRUE(nums) << nums.error().Text();
  // The numbers are those from before the removal: messages 2, 3 and 4 of five carried \Deleted.
  EXPECT_EQ(*nums, (Ids{2, 3, 4}));
  // Messages 1 and 5 remain, both seen and neither \Deleted.
  EXPECT_EQ(Counters(p, "INBOX"), (std::vector<std::int64_t>{2, 0, 0}));
  auto rec = Open(*inbox, kRecovery);
  ASSERT_TRUE(rec);
  // Three messages went but one was saved: the copied one still lies in Trash, and the one without
  // a Message-ID is not taken.
  EXPECT_EQ(*rec->GetCurrentMsgCount(ctx), 1u);
  EXPECT_EQ(One<std::string>(p, "select h.raw_value from " + T(p, "message_header") + " h join " +
                                    T(p, "message") + " m on m.id = h.message_id join " +
                                    T(p, "folder") + " f on f.id = m.folder_id where f.name = '" +
                                    kRecovery + "' and lower(h.name) = 'message-id'"),
            "<unique@x>");
  // The remaining messages are numbered 1..n again.
  EXPECT_EQ(One(p, "select max(num) from " + T(p, "message") + " m join " + T(p, "folder") +
                       " f on f.id = m.folder_id where f.name = 'INBOX'"),
            2);
}

TEST_F(Expunge, InTheBackgroundMarksAndQueuesBatchesOfAThousand) {
  Background();
  const std::string user = "other2@example.org", p = tools::GetPrefix(user);
  (*settings::GetParams(kDomain))->RecoveryEnabled = true;
  auto inbox = Inbox(user);
  ASSERT_TRUE(inbox);
  auto box = Open(*inbox, "Box");
  Append(*box, Message("<seen@x>"), {"\\Seen"});
  // 2,500 \Deleted messages written straight into the tables.
  Exec(p, "insert into " + T(p, "message") +
              "(folder_id, date, size, uid, num) select f.id, 0, 10, g + 1, g + 1 from " +
              T(p, "folder") + " f, generate_series(1, 2500) g where f.name = 'Box'");
  // Gives \Deleted to UIDs 2 to 2501 and leaves out the first message, which was appended as
  // \Seen.
  Exec(p, "insert into " + T(p, "message_flag") +
              "(message_id, flags) select m.id, array[(select id from " + T(p, "flag") +
              " where name = '\\Deleted')] from " + T(p, "message") + " m where m.uid > 1");
  auto nums = box->ExpungeReturnNums(ctx);
  ASSERT_TRUE(nums) << nums.error().Text();
  EXPECT_EQ(nums->size(), 2500u);
  // Number 1 is the \Seen message, so the expunged numbers start at 2.
  EXPECT_EQ(nums->front(), 2u);
  EXPECT_TRUE(std::is_sorted(nums->begin(), nums->end()));
  auto tasks = MessageTasks();
  ASSERT_EQ(tasks.size(), 3u);
  // Queued in one statement, the rows come in no set order.
  std::vector<std::size_t> sizes;
  // Compared sorted, since the order in which the tasks are read says nothing about the order of
  // the batches.
  for (const auto& t : tasks) sizes.push_back(t.MessagesIds.size());
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 1000, 1000}));
  Ids all;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    EXPECT_EQ(tasks[i].Folder, "Box");
    EXPECT_EQ(tasks[i].Email, user);
    EXPECT_TRUE(tasks[i].MoveToRecovery);
    all.insert(all.end(), tasks[i].MessagesIds.begin(), tasks[i].MessagesIds.end());
  }
  std::sort(all.begin(), all.end());
  // On sorted ids, std::unique returns the end when there are no duplicates. Together with the
  // count of 2500 this shows that each message is in exactly one task.
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), 2500u);
  // Marked, not removed, and counted nowhere.
  EXPECT_EQ(One(p, "select count(*) from " + T(p, "message") + " where deleted"), 2500);
  // The \Seen message alone is still counted, though 2501 rows remain in the table.
  EXPECT_EQ(Counters(p, "Box"), (std::vector<std::int64_t>{1, 0, 0}));
  // A second expunge before the tasks ran finds nothing new.
  auto again = box->ExpungeReturnNums(ctx);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  // The empty expunge must not queue a task without messages either.
  EXPECT_EQ(MessageTasks().size(), 3u);

  // What a task does: removes its marked messages, never one still in the
  // folder.
  const Ids first = tasks[0].MessagesIds;
  // The one unmarked row is the \Seen message, the only one still in the folder.
  const std::uint64_t live = static_cast<std::uint64_t>(
      One(p, "select id from " + T(p, "message") + " where not deleted"));
  Ids withLive = first;
  withLive.push_back(live);
  // The unmarked id is passed among the marked ones on purpose; it must be left alone and must not
  // fail the call.
  ASSERT_FALSE(box->RemoveDeletedMessages(ctx, withLive));
  // Which batch tasks[0] holds is not fixed, so what remains is computed from its size: 1500 or
  // 2000.
  EXPECT_EQ(One(p, "select count(*) from " + T(p, "message") + " where deleted"),
            static_cast<std::int64_t>(2500 - first.size()));
  EXPECT_EQ(One(p, "select count(*) from " + T(p, "message") + " where not deleted"), 1);
}

// The marks and the queueing must stand or fall together, for an expunge as for a folder removal.
TEST_F(Expunge, AFailingQueueLeavesNothingMarked) {
  Background(/*registered=*/false);
  const std::string user = "main3@example.org", p = tools::GetPrefix(user);
  auto inbox = Inbox(user);
  ASSERT_TRUE(inbox);
  Append(*inbox, Message("<a@x>"), {"\\Deleted"});
  Append(*inbox, Message("<b@x>"));
  auto nums = inbox->ExpungeReturnNums(ctx);
  ASSERT_FALSE(nums);
  // The queue's own error has to reach the caller through the marking statement that was rolled
  // back.
  EXPECT_NE(nums.error().Text().find("not registered"), std::string::npos) << nums.error().Text();
  EXPECT_EQ(One(p, "select count(*) from " + T(p, "message") + " where deleted"), 0);
  // Unchanged from before the call: two messages, both unseen, one of them \Deleted.
  EXPECT_EQ(Counters(p, "INBOX"), (std::vector<std::int64_t>{2, 2, 1}));
  // The same for a folder removal: the folder stays as it was.
  ASSERT_FALSE(inbox->AddFolder(ctx, "X"));
  // An Error that tests true is a failure, so the removal is expected to be refused here.
  EXPECT_TRUE(inbox->RemoveFolder(ctx, "X", true));
  EXPECT_EQ(One(p, "select count(*) from " + T(p, "folder") + " where name = 'X' and not deleted"),
            1);
}

TEST_F(Expunge, RecoveryOfABatchTakesOnlyMarkedMessagesWithAnUnknownMessageId) {
  Background();
  const std::string user = "other4@example.org", p = tools::GetPrefix(user);
  (*settings::GetParams(kDomain))->RecoveryEnabled = true;
  auto inbox = Inbox(user);
  ASSERT_TRUE(inbox);
  Append(*inbox, Message("<one@x>"), {"\\Deleted"});
  Append(*inbox, Message("<two@x>"), {"\\Deleted"});
  Append(*inbox, Message(""), {"\\Deleted"});
  auto rec = Open(*inbox, kRecovery);
  // With a message of this Message-ID already in the recovery folder, the expunged one must not be
  // copied again.
  Append(*rec, Message("<two@x>"));  // already saved once
  ASSERT_TRUE(inbox->ExpungeReturnNums(ctx));
  auto tasks = MessageTasks();
  ASSERT_EQ(tasks.size(), 1u);
  // A \Deleted message not marked yet is left alone by a batch.
  Append(*inbox, Message("<three@x>"), {"\\Deleted"});
  Ids batch = tasks[0].MessagesIds;
  // The highest id is the message just appended, which is \Deleted but not yet marked by an
  // expunge.
  batch.push_back(static_cast<std::uint64_t>(One(p, "select max(id) from " + T(p, "message"))));
  auto moved = inbox->CheckBatchAndMoveMsgsToRecovery(ctx, batch);
  ASSERT_TRUE(moved) << moved.error().Text();
  // Of the four, <one@x> is copied: <two@x> is already saved, the third has no Message-ID and
  // <three@x> is not marked.
  EXPECT_EQ(*moved, 1);
  // The message put there at the start and the new copy.
  EXPECT_EQ(*rec->GetCurrentMsgCount(ctx), 2u);
  // The copy in the recovery folder lost \Deleted.
  EXPECT_EQ(*rec->GetUnseenCount(ctx), 2u);
  EXPECT_EQ(
      One(p, "select deleted_count from " + T(p, "folder") + " where name = '" + kRecovery + "'"),
      0);
  // An empty batch selects nothing; it must not be taken for the whole folder.
  EXPECT_EQ(*inbox->CheckBatchAndMoveMsgsToRecovery(ctx, {}), 0);
}

TEST_F(Expunge, ABackgroundRemovalFreesTheNameAtOnce) {
  Background();
  const std::string user = "main5@example.org", p = tools::GetPrefix(user);
  auto inbox = Inbox(user);
  ASSERT_TRUE(inbox);
  auto x = Open(*inbox, "X");
  Append(*x, Message("<x1@x>"), {"\\Deleted"});
  Append(*x, Message("<x2@x>"));
  // Leaves <x1@x> marked with its task waiting, while <x2@x> is still a live message when the
  // folder is removed.
  ASSERT_TRUE(x->ExpungeReturnNums(ctx));
  ASSERT_FALSE(inbox->RemoveFolder(ctx, "X", true));
  auto list = inbox->ListFolders(ctx);
  EXPECT_TRUE(std::find(list->begin(), list->end(), "X") == list->end());
  auto data = common::dbi::pgpool::Slice<std::string>(*sdb.db).Query(
      ctx, common::dbi::gq::Raw("select convert_from(data, 'UTF8') from tasks where method = "
                                "'delete_folder'"));
  ASSERT_TRUE(data);
  ASSERT_EQ(data->size(), 1u);
  types::DeleteFolderTask t;
  ASSERT_FALSE(common::jsoncodec::Unmarshal(data->front(), t));
  // The task holds the name the user knew, not the one the marked folder has in the table.
  EXPECT_EQ(t.Folder, "X");
  EXPECT_EQ(t.Email, user);
  // A new X before the task ran.
  auto x2 = Open(*inbox, "X");
  Append(*x2, Message("<new@x>"));
  // Counts <x1@x>, which still waits in the removed folder. Neither <x2@x> nor the message in the
  // new X adds to it.
  EXPECT_EQ(*inbox->GetDeletedFolderMessagesCount(ctx, "X"), 1);
  ASSERT_FALSE(inbox->RemoveDeletedMessages(ctx, MessageTasks()[0].MessagesIds));
  EXPECT_EQ(*inbox->GetDeletedFolderMessagesCount(ctx, "X"), 0);
  // Called once the count is 0, with the name that the new folder now bears as well.
  ASSERT_FALSE(inbox->RemoveDeletedFolder(ctx, "X"));
  // The escaped underscore makes the pattern match names that end in "_X", such as __DELETED__X,
  // but not X itself.
  EXPECT_EQ(One(p, "select count(*) from " + T(p, "folder") + " where name like '%\\_X'"), 0);
  EXPECT_EQ(One(p, "select count(*) from " + T(p, "folder") + " where name = 'X'"), 1);
  // The new X and its message outlive the removal of the old one, though both were addressed by
  // the same name.
  EXPECT_EQ(*x2->GetCurrentMsgCount(ctx), 1u);
}

// A removed Y is kept under one fixed name, so a second removal needs that name to be free again.
TEST_F(Expunge, ANameWhoseEarlierRemovalStillWaitsIsFreedOnceNothingWaits) {
  Background();
  const std::string user = "main7@example.org", p = tools::GetPrefix(user);
  auto inbox = Inbox(user);
  ASSERT_TRUE(inbox);
  auto deletedY = [&] {
    return One(p, "select count(*) from " + T(p, "folder") + " where name = '__DELETED__Y'");
  };
  // Y goes with a message that still waits for its task.
  auto y = Open(*inbox, "Y");
  Append(*y, Message("<y1@y>"), {"\\Deleted"});
  // Queues a task for the message and does not run it, so the removed folder still holds a marked
  // message.
  ASSERT_TRUE(y->ExpungeReturnNums(ctx));
  ASSERT_FALSE(inbox->RemoveFolder(ctx, "Y", true));
  // A new Y cannot go while the old one waits: a refusal, not a clash of
  // names.
  ASSERT_TRUE(Open(*inbox, "Y"));
  auto refused = inbox->RemoveFolder(ctx, "Y", true);
  EXPECT_TRUE(trace::Is(refused, sql::ErrFolderStillDeleting)) << refused.Text();
  // The refusal leaves the earlier removed folder as it was.
  EXPECT_EQ(deletedY(), 1);
  // Once nothing waits in the old one, the new one goes, and again.
  ASSERT_FALSE(inbox->RemoveDeletedMessages(ctx, MessageTasks()[0].MessagesIds));
  // With nothing waiting, the earlier removed folder gives way to this one, so the count below
  // stays at 1 and does not reach 2.
  ASSERT_FALSE(inbox->RemoveFolder(ctx, "Y", true));
  EXPECT_EQ(deletedY(), 1);
  ASSERT_TRUE(Open(*inbox, "Y"));
  // This time the earlier folder was empty from the start, so no task has to run in between.
  ASSERT_FALSE(inbox->RemoveFolder(ctx, "Y", true));
  EXPECT_EQ(deletedY(), 1);
  // Each removal took the name Y away at once, although a removed folder is still in the table.
  EXPECT_EQ(One(p, "select count(*) from " + T(p, "folder") + " where name = 'Y'"), 0);
}

TEST_F(Expunge, EmptyingAFolderInBatches) {
  const std::string user = "main6@example.org", p = tools::GetPrefix(user);
  auto inbox = Inbox(user);
  ASSERT_TRUE(inbox);
  auto rec = Open(*inbox, kRecovery);
  for (int i = 0; i < 3; ++i)
    Append(*rec, Message("<r" + std::to_string(i) + "@x>"), {"\\Deleted"});
  // The order matters: the first pass marks the three messages and returns their ids, and the
  // second then finds none left to remove and returns no ids.
  for (bool background : {true, false}) {
    auto ids = sql::TruncateFolder(ctx, *pools, kDomain, p, kRecovery, background);
    ASSERT_TRUE(ids) << ids.error().Text();
    EXPECT_EQ(ids->size(), background ? 3u : 0u);
    // Both passes leave the counters at zero, also while the marked rows are still in the table.
    EXPECT_EQ(Counters(p, kRecovery), (std::vector<std::int64_t>{0, 0, 0}));
    EXPECT_EQ(One(p, "select first_unseen_num from " + T(p, "folder") + " where name = '" +
                         kRecovery + "'"),
              0);
  }
  // The pass that removes at once leaves the rows marked earlier in place.
  EXPECT_EQ(One(p, "select count(*) from " + T(p, "message") + " where deleted"), 3);
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::boxes
