/*
 * Runs the mailbox move against real databases and compares table checksums, the registry's access
 * key and the source's table count before and after it. The fixture puts the mailbox in the second
 * database and aims at the main one; a test fills the source, prepares the target and then runs
 * the move through ChangeStorage. The progress and stop callbacks are the levers: they record the
 * percentages, fail the move, hold it halfway or look at the databases from inside it. Threads
 * play competing writers, and a re-executed copy of the test binary plays a process killed in the
 * middle of its copy.
 */
#include "internal/plugins/mailstorage/pgsql2/admin/transfer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "internal/common/helpers/bytes_rw.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/admin/rename.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/append.h"
#include "internal/plugins/mailstorage/pgsql2/sql/test_support.h"

namespace orvo::plugins::mailstorage::pgsql2::admin {
namespace {

namespace trace = common::trace;
using namespace std::chrono_literals;
using sql::testing::StoreTest;

const std::string kBox = "ann@example.org";  // in the second database

// The number goes into the subject, the id and the body, so messages of different numbers differ
// in their stored content too.
std::string Message(int i) {
  return fmt::format(
      "From: sender@example.com\r\nTo: ann@example.org\r\nSubject: message {}\r\n"
      "Date: Tue, 05 Mar 2024 10:11:12 +0300\r\nMessage-ID: <m{}@example.com>\r\n\r\n"
      "body of message number {}\r\n",
      i, i, i);
}

// PrepareTarget is left to the tests, as ChangeStorage copies into tables it expects to find in
// the target.
class Move : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A helper process works on its parent's databases.
    if (const char* db1 = std::getenv("ORVO_MOVE_DB1")) {
      // The settings entry is changed in place, so the pool has to be built anew after it. The
      // second variable is read without a check of its own: whoever sets the first must set both.
      auto entry = std::dynamic_pointer_cast<StorageParams>(
          settings_v2::S->System.MailStorages.GetStorage(kDomain));
      ASSERT_TRUE(entry);
      entry->MboxesDb = db1;
      entry->MultiStorageConnects.at(0).MboxesDb = std::getenv("ORVO_MOVE_DB2");
      pools = std::make_unique<pool::Pool>(root);
      // The cache knows prefixes and not databases, so what it holds from before the switch says
      // nothing about the parent's databases.
      migrate::DeleteAllMigratedCache();
    }
    prefix = Mailbox(kBox);
    src = Db(prefix);
    // No database has this key, which makes the look-up answer with the main one; Run passes the
    // same key, so dst is where the move goes.
    auto m = pools->GetByAccessKey(ctx, kDomain, "no such key");
    ASSERT_TRUE(m);
    dst = *m;
  }
  void Append(int n) {
    for (int i = 0; i < n; ++i) {
      auto rw = common::helpers::NewBytesReaderWriter(Message(i));
      // Odd messages are seen and even ones flagged, so neighbouring rows of the flag data differ
      // and a mix-up would show in a checksum.
      rw->SetFlags({i % 2 ? "\\Seen" : "\\Flagged", "$Label1"});
      std::ignore = rw->ReadAll();
      auto r = boxes::AddMsg(ctx, *pools, kDomain, kBox, prefix, "INBOX", rw,
                             std::chrono::system_clock::now());
      // A failed assertion ends only this helper; the calling test goes on with fewer messages.
      ASSERT_TRUE(r) << r.error().Text();
    }
  }
  // The md5 of every table of the mailbox in db, in the order of the copy.
  std::vector<std::string> Checksums(const pool::DbPool& db) {
    std::vector<std::string> out;
    for (const auto& s : transferMboxSteps()) {
      std::string sum;
      // Whole rows are hashed in their text form, not just the columns a Step names, so a column
      // the copy leaves out shows up if its value differs. Sorting by that text makes the sum
      // independent of the order in which rows are stored.
      auto err = common::dbi::pgpool::Query(*db).QueryRow(
          ctx,
          common::dbi::gq::Raw(fmt::format("select s.canonicalTable || ':' || count(*) || ':' || "
                                           "coalesce(md5(string_agg(t::text, "
                                           "'|' order by t::text)), '') from \"{}_{}\" t, (select "
                                           "'{}'::text as canonicalTable) s "
                                           "group by s.canonicalTable",
                                           prefix, s.canonicalTableName, s.canonicalTableName)),
          sum);
      // Grouping over an empty table yields no row at all, so its entry is made here: an empty
      // flag table gives "flag:0:".
      if (err && trace::Is(err, common::dbi::pgpool::ErrNoRows)) sum = s.canonicalTableName + ":0:";
      EXPECT_TRUE(!err || trace::Is(err, common::dbi::pgpool::ErrNoRows)) << err.Text();
      out.push_back(sum);
    }
    return out;
  }
  std::int64_t Count(const pool::DbPool& db, const std::string& table) {
    // Starts at a count no table can have, so a failed query is not taken for an empty table.
    std::int64_t n = -1;
    auto err = common::dbi::pgpool::Query(*db).QueryRow(
        ctx, common::dbi::gq::Raw(fmt::format("select count(*) from \"{}_{}\"", prefix, table)), n);
    EXPECT_FALSE(err) << err.Text();
    return n;
  }
  // The tables of the mailbox in db.
  std::size_t Objects(const pool::DbPool& db) {
    auto d = getRenameData(ctx, db, prefix);
    EXPECT_TRUE(d);
    // Zero is also the answer when the look-up fails, but the expectation above has then failed
    // the test already.
    return d ? d->TablesToRename.size() : 0;
  }
  // "second" as long as the registry has not been changed; this is how the tests tell whether a
  // move got past its commit in the target.
  std::string AccessKey() {
    return One<std::string>(
        "", "select multistorage_access_key from mailboxes where prefix = '" + prefix + "'");
  }
  // Without a stop check the function is empty, which Do takes as never stopped.
  orvo::Error Run(settingsdb::SetProgressFunc progress, StopCheck stopped = {}) {
    return ChangeStorage(ctx, *pools, kDomain, prefix, "no such key", progress, stopped);
  }
  // Appends to percents without clearing it, so an exact comparison holds only after a single run.
  // The cast loses nothing, as Do reports whole numbers.
  settingsdb::SetProgressFunc Record() {
    return [this](const Context&, double p, const std::string&) {
      percents.push_back(static_cast<int>(p));
      return orvo::Error();
    };
  }

  std::string prefix;
  pool::DbPool src, dst;
  std::vector<int> percents;
};

// With 120 messages the message table needs two inserts, one of 100 rows and one of 20.
TEST_F(Move, EveryTableArrivesWholeAndTheSourceIsGone) {
  Append(120);
  // Sets columns and fills tables beyond what the deliveries write. The subscription table is left
  // alone, as the last check below needs it empty.
  Exec(prefix, "update " + T(prefix, "folder") +
                   " set deleted = true where name = 'Junk'; "
                   "update " +
                   T(prefix, "message") +
                   " set deleted = true where id % 7 = 0; "
                   "insert into " +
                   T(prefix, "daily_sent_msg_count") +
                   " values (3, 4); "
                   "insert into " +
                   T(prefix, "mailbox_shared_access") +
                   "(access_to, type) values "
                   "('bob@example.org', 'full'); insert into " +
                   T(prefix, "message_rules") + "(rule) values ('r1')");
  // Taken now because the source tables no longer exist after the move.
  const auto before = Checksums(src);
  const auto maxFolder = One(prefix, "select max(id) from " + T(prefix, "folder"));
  const auto maxMessage = One(prefix, "select max(id) from " + T(prefix, "message"));
  ASSERT_FALSE(PrepareTarget(ctx, dst, prefix));

  ASSERT_FALSE(Run(Record()));
  // Fourteen tables share 97 percent in whole numbers, 97 / 14 = 6: 1 comes before the first
  // table, 6 to 84 after the tables, 98 after the target's commit and 99 after the registry
  // change.
  EXPECT_EQ(percents,
            (std::vector<int>{1, 6, 12, 18, 24, 30, 36, 42, 48, 54, 60, 66, 72, 78, 84, 98, 99}));
  EXPECT_EQ(Checksums(dst), before);
  EXPECT_NE(AccessKey(), "second");
  EXPECT_EQ(Objects(src), 0u);

  // The ids go on after the largest copied ones; an empty table's sequence
  // starts where it was.
  auto next = [&](const std::string& sql) {
    std::int64_t id = 0;
    auto err = common::dbi::pgpool::Query(*dst).QueryRow(ctx, common::dbi::gq::Raw(sql), id);
    EXPECT_FALSE(err) << err.Text();
    return id;
  };
  // copyStep sets the sequence to the largest copied id and marks it as used, so the next one is
  // that id plus one.
  EXPECT_EQ(next("insert into " + T(prefix, "folder") + "(name) values ('New') returning id"),
            maxFolder + 1);
  EXPECT_EQ(next("insert into " + T(prefix, "message") +
                 "(folder_id, date, size, uid, num) values (1, 0, 0, 9999, 9999) returning id"),
            maxMessage + 1);
  // The largest id of an empty table comes out as 0, and copyStep returns before setval, which
  // would refuse 0 for a sequence that starts at 1.
  EXPECT_EQ(
      next("insert into " + T(prefix, "subscription") + "(folder_id) values (1) returning id"), 1);
}

// Once the registry names the new database, a look-up finds it there even
// if it found the old one before the move, and before the source is gone: a
// session routed to the old database then would make the mailbox anew,
// empty, in it.
TEST_F(Move, ALookUpAfterTheRegistryChangeFindsTheNewDatabase) {
  Append(3);
  ASSERT_FALSE(PrepareTarget(ctx, dst, prefix));
  // This look-up gives the pool a chance to remember the old database, which the reset in
  // keyChanged must undo.
  auto before = pools->Get(ctx, kDomain, prefix);
  ASSERT_TRUE(before) << before.error().Text();
  ASSERT_TRUE(pool::Pool::ConnsIsEqual(*before, src));
  bool looked = false;
  ASSERT_FALSE(Run([&](const Context&, double p, const std::string&) {
    // 99 is reported after keyChanged and before the drop, the one report at which both the new
    // route and the old tables must be there.
    if (static_cast<int>(p) == 99) {
      EXPECT_GT(Objects(src), 0u);
      auto now = pools->Get(ctx, kDomain, prefix);
      EXPECT_TRUE(now && pool::Pool::ConnsIsEqual(*now, dst));
      looked = true;
    }
    return orvo::Error();
  }));
  // Without this the test would pass even if the callback never saw 99.
  EXPECT_TRUE(looked);
  EXPECT_EQ(Count(dst, "message"), 3);
}

// 250 rows go out as 100, 100 and 50. Exactly 100 are written from inside the row callback, and
// the closing flush finds the batch empty and is not counted; 101 leave one row for it.
TEST_F(Move, BatchesHoldAHundredRows) {
  struct Case {
    int rows;
    int inserts;
  } cases[] = {{250, 3}, {100, 1}, {0, 0}, {101, 2}};
  const Step flags{"flag", "id,name", "id"};
  for (const auto& c : cases) {
    Exec(prefix, "delete from " + T(prefix, "flag") + "; insert into " + T(prefix, "flag") +
                     "(name) select 'f' || g from generate_series(1, " + std::to_string(c.rows) +
                     ") g");
    ASSERT_FALSE(PrepareTarget(ctx, dst, prefix));
    auto tx = dst->Begin(ctx);
    ASSERT_TRUE(tx);
    // copyStep only adds to the counter, so it starts at zero for each case.
    int inserts = 0;
    ASSERT_FALSE(copyStep(ctx, flags, prefix, src, *tx, &inserts));
    ASSERT_FALSE(tx->Commit(ctx));
    EXPECT_EQ(inserts, c.inserts) << c.rows;
    EXPECT_EQ(Count(dst, "flag"), c.rows);
  }
}

// A move that does not reach its end leaves the mailbox whole where it was.
TEST_F(Move, AMoveStoppedOrFailingChangesNothing) {
  Append(20);
  const auto before = Checksums(src);
  ASSERT_FALSE(PrepareTarget(ctx, dst, prefix));
  // Measured rather than assumed empty: copyStep deletes before it inserts, and the rollback has
  // to bring back whatever the prepared tables held.
  const auto emptyTarget = Checksums(dst);

  int steps = 0;
  // The check is asked once after each copied table, so the third call stops the move after
  // folder, subscription and flag, with their rows written but not committed.
  auto err = Run(Record(), [&] { return ++steps == 3; });
  EXPECT_TRUE(trace::Is(err, ErrStoppedOnDemand)) << err.Text();
  EXPECT_EQ(Checksums(src), before);
  EXPECT_EQ(Checksums(dst), emptyTarget);
  EXPECT_EQ(AccessKey(), "second");

  // 36 is the report after the sixth table, message; an error from the progress function ends the
  // move before its commit just as a failed copy does.
  err = Run([](const Context&, double p, const std::string&) {
    return p == 36 ? trace::Error("settings database gone") : orvo::Error();
  });
  EXPECT_TRUE(err);
  EXPECT_EQ(Checksums(src), before);
  EXPECT_EQ(Checksums(dst), emptyTarget);
  EXPECT_EQ(AccessKey(), "second");

  // A new attempt copies everything.
  ASSERT_FALSE(Run(Record()));
  // The target was not prepared again, so this also shows that the broken attempts left it usable.
  EXPECT_EQ(Checksums(dst), before);
}

TEST_F(Move, TheSameDatabaseIsRefused) {
  // The mailbox already lives in the database of this key. The comparison comes before the job is
  // made, so no progress is reported either.
  auto err = ChangeStorage(ctx, *pools, kDomain, prefix, "second", Record(), {});
  EXPECT_TRUE(trace::Is(err, ErrSameConn)) << err.Text();
  EXPECT_TRUE(percents.empty());
}

// A flag change that writes the messages' flags first and the folder's
// counters after it is open when the move starts: the move neither copies
// around the change nor ends up waiting on it while it waits on the move,
// and no table of the source is left behind.
TEST_F(Move, AFlagChangeOpenWhenTheMoveStartsIsCopiedAndNoTableIsLeft) {
  Append(3);
  ASSERT_FALSE(PrepareTarget(ctx, dst, prefix));
  auto change = src->Begin(ctx);
  ASSERT_TRUE(change) << change.error().Text();
  auto exec = common::dbi::pgpool::TxExec(*change);
  // The update keeps a row-exclusive lock on message_flag until the commit below, and the move's
  // exclusive lock conflicts with it.
  ASSERT_FALSE(exec.Exec(ctx, common::dbi::gq::Raw("update " + T(prefix, "message_flag") +
                                                   " set flags = '{}' where message_id = (select "
                                                   "min(id) from " +
                                                   T(prefix, "message") + ")")));
  orvo::Error moved;
  std::thread mover([&] { moved = Run(Record()); });
  // The move waits for a lock the change holds.
  while (One(prefix,
             "select count(*) from pg_stat_activity where wait_event_type = 'Lock' and datname "
             "= current_database()") == 0)
    std::this_thread::yield();
  // The move locks folder first and may hold it while it waits for message_flag. This update then
  // waits until the attempt times out after 500 ms and the rollback to the savepoint frees folder;
  // without that the two would deadlock.
  auto err = exec.Exec(ctx, common::dbi::gq::Raw("update " + T(prefix, "folder") +
                                                 " set unseen_count = unseen_count where name = "
                                                 "'INBOX'"));
  EXPECT_FALSE(err) << err.Text();
  // Frees message_flag, so a later attempt of the move gets its locks and the copy starts with the
  // change already committed.
  err = change->Commit(ctx);
  EXPECT_FALSE(err) << err.Text();
  mover.join();
  EXPECT_FALSE(moved) << moved.Text();
  EXPECT_NE(AccessKey(), "second");
  EXPECT_EQ(Objects(src), 0u);
  std::string flags;
  err = common::dbi::pgpool::Query(*dst).QueryRow(
      ctx,
      common::dbi::gq::Raw("select flags::text from " + T(prefix, "message_flag") +
                           " where message_id = (select min(id) from " + T(prefix, "message") +
                           ")"),
      flags);
  EXPECT_FALSE(err) << err.Text();
  // The old flags here would mean that the copy had read the table before the change was
  // committed.
  EXPECT_EQ(flags, "{}");
}

// A delivery while the copy runs waits for it, and then fails rather than
// write into the table set left behind, so its sender tries again.
TEST_F(Move, ADeliveryDuringTheCopyIsNotLeftBehind) {
  Append(3);
  ASSERT_FALSE(PrepareTarget(ctx, dst, prefix));
  // atHalf tells the test that the copy is under way, and release lets it go on. A promise can be
  // set once only, which holds because 36 is reported once per move.
  std::promise<void> atHalf, release;
  auto go = release.get_future().share();
  std::thread mover([&] {
    auto err = Run([&](const Context&, double p, const std::string&) {
      // The message table is already copied at this point, so a delivery that got into the source
      // now would be missed.
      if (p == 36) {
        atHalf.set_value();
        go.wait();
      }
      return orvo::Error();
    });
    EXPECT_FALSE(err) << err.Text();
  });
  atHalf.get_future().wait();
  // Starts out as a success, so the failure expected below can only come from AddMsg.
  orvo::Result<std::string> delivered = std::string();
  std::thread delivery([&] {
    auto rw = common::helpers::NewBytesReaderWriter(Message(99));
    std::ignore = rw->ReadAll();
    delivered = boxes::AddMsg(ctx, *pools, kDomain, kBox, prefix, "INBOX", rw,
                              std::chrono::system_clock::now());
  });
  // The delivery is held at the source's lock.
  while (One(prefix,
             "select count(*) from pg_stat_activity where wait_event_type = 'Lock' and datname "
             "= current_database()") == 0)
    std::this_thread::yield();
  // Not before the delivery is seen waiting: released earlier, the move could end first and the
  // delivery would go straight to the new database.
  release.set_value();
  mover.join();
  delivery.join();
  EXPECT_FALSE(delivered);
  EXPECT_EQ(Count(dst, "message"), 3);
  // Tried again, it lands in the new database.
  migrate::DeleteAllMigratedCache();
  auto rw = common::helpers::NewBytesReaderWriter(Message(99));
  std::ignore = rw->ReadAll();
  auto again = boxes::AddMsg(ctx, *pools, kDomain, kBox, prefix, "INBOX", rw,
                             std::chrono::system_clock::now());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(Count(dst, "message"), 4);
}

// Run by the test below as a process of its own, killed in the middle of
// its copy.
TEST_F(Move, DISABLED_ChildMovesUntilKilled) {
  // Set by the parent test; run by hand without it, the test fails here before it moves anything.
  const char* marker = std::getenv("ORVO_MOVE_MARKER");
  ASSERT_TRUE(marker);
  std::ignore = Run([&](const Context&, double p, const std::string&) {
    if (p == 36) {
      // The file's existence is the signal, not its content. The target transaction is open and
      // uncommitted from here until the kill.
      std::ofstream(marker) << "half";
      for (;;) std::this_thread::sleep_for(1s);
    }
    return orvo::Error();
  });
}

// The target is prepared before the fork, because the child only runs the move.
TEST_F(Move, AProcessKilledInTheMiddleOfTheCopyLeavesTheSourceWhole) {
  Append(30);
  const auto before = Checksums(src);
  ASSERT_FALSE(PrepareTarget(ctx, dst, prefix));
  const auto emptyTarget = Checksums(dst);
  const auto marker =
      std::filesystem::temp_directory_path() / fmt::format("orvo-move-{}", getpid());
  // A file left by an earlier process with the same id would be taken for the child's signal.
  std::filesystem::remove(marker);
  auto entry = std::dynamic_pointer_cast<StorageParams>(
      settings_v2::S->System.MailStorages.GetStorage(kDomain));
  ASSERT_TRUE(entry);
  // Set before the fork, so that the child inherits the variables and they survive execl into its
  // SetUp.
  setenv("ORVO_MOVE_MARKER", marker.c_str(), 1);
  setenv("ORVO_MOVE_DB1", entry->MboxesDb.c_str(), 1);
  setenv("ORVO_MOVE_DB2", entry->MultiStorageConnects.at(0).MboxesDb.c_str(), 1);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child starts the test binary afresh instead of going on with the parent's connections,
    // which a fork would share. The disabled test needs both the flag and the filter to run, and
    // to run alone.
    execl(self.c_str(), self.c_str(), "--gtest_also_run_disabled_tests",
          "--gtest_filter=Move.DISABLED_ChildMovesUntilKilled", nullptr);
    // Reached only when execl fails. _exit leaves out the exit handlers and static destructors
    // copied from the parent.
    _exit(127);
  }
  // Otherwise the SetUp of later tests in this process would take itself for the helper's.
  unsetenv("ORVO_MOVE_MARKER");
  unsetenv("ORVO_MOVE_DB1");
  unsetenv("ORVO_MOVE_DB2");
  // Waits until the child is in the middle of its copy.
  int status = 0;
  bool exited = false;
  while (!std::filesystem::exists(marker)) {
    // WNOHANG keeps the poll from blocking. A child that ends early would never write the marker,
    // and the loop would not end without this check.
    if (waitpid(child, &status, WNOHANG) == child) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(exited) << "the child ended before its copy: " << status;
  ASSERT_EQ(kill(child, SIGKILL), 0);
  // Reaps the child and makes sure it is gone before the databases are looked at.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  std::filesystem::remove(marker);

  EXPECT_EQ(AccessKey(), "second");
  EXPECT_EQ(Checksums(src), before);
  // Holds even if the server has not yet noticed the lost connection, as uncommitted rows are
  // invisible to others.
  EXPECT_EQ(Checksums(dst), emptyTarget);
  // The mailbox is used where it is, and a new attempt moves it.
  Append(1);
  // Summed again because the message just added must arrive as well; the earlier sums no longer
  // match the source.
  const auto now = Checksums(src);
  ASSERT_FALSE(Run(Record()));
  EXPECT_EQ(Checksums(dst), now);
  EXPECT_NE(AccessKey(), "second");
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::admin
