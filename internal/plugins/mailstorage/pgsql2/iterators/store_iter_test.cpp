#include "internal/plugins/mailstorage/pgsql2/iterators/store_iter.h"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/iterators/test_support.h"

namespace orvo::plugins::mailstorage::pgsql2::iterators {
namespace {

namespace trace = common::trace;

const std::string kMsg = "From: a@example.org\r\nSubject: s\r\n\r\nbody\r\n";

struct Reply {
  std::uint64_t num;
  std::string res;
  bool operator==(const Reply&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Reply& r) {
  return os << r.num << " [" << r.res << "]";
}
using Replies = std::vector<Reply>;

class Store : public testing::IterTest {
 protected:
  void SetUp() override {
    IterTest::SetUp();
    prefix = Mailbox(user);
    Add(prefix, user, kMsg, 1700000000, {"\\Seen"});
    Add(prefix, user, kMsg, 1700000000);
    Add(prefix, user, kMsg, 1700000000, {"\\Flagged"});
    Add(prefix, user, kMsg, 1700000000, {"\\Seen"});
    // The fourth is expunged and waits for its removal.
    Exec(prefix, "update " + T(prefix, "message") + " set deleted = true where num = 4");
    view = std::make_unique<testing::folderView>(*pools, kDomain, prefix, "INBOX");
  }

  orvo::Result<Replies> Run(const std::string& set, const std::string& op,
                            std::vector<std::string> flags, bool uid = false, bool silent = false,
                            bool readOnly = false) {
    auto it = StoreIterator(ctx, *view, set, op, flags, uid, silent, readOnly, Db(prefix));
    if (!it) return Fail(it.error());
    Replies out;
    orvo::Error failed;
    (*it)([&](std::shared_ptr<types::StoreIterValue> v, orvo::Error err) {
      if (err) {
        failed = err;
        return false;
      }
      out.push_back({v->Num, v->Res});
      return true;
    });
    if (failed) return Fail(failed);
    return out;
  }
  // The flag names of message num, sorted.
  std::string Flags(int num) {
    return One<std::string>(
        prefix,
        fmt::format("select coalesce(string_agg(f.name, ' ' order by f.name), '') from {} "
                    "m join {} mf on mf.message_id = m.id join {} f on f.id = any(mf.flags) "
                    "where m.num = {}",
                    T(prefix, "message"), T(prefix, "message_flag"), T(prefix, "flag"), num));
  }
  std::int64_t FlagRows() { return One(prefix, "select count(*) from " + T(prefix, "flag")); }
  std::int64_t Folder(const std::string& column) {
    return One(prefix,
               "select " + column + " from " + T(prefix, "folder") + " where name = 'INBOX'");
  }

  const std::string user = "store@example.org";
  std::string prefix;
  std::unique_ptr<testing::folderView> view;
};

TEST_F(Store, RepliesOnlyForChangedMessages) {
  // Message 1 has exactly \Seen already: no reply for it.
  auto r = Run("1:*", "", {"\\Seen"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (Replies{{1, ""}, {2, "FLAGS (\\Seen)"}, {3, "FLAGS (\\Seen)"}}));
  EXPECT_EQ(Flags(3), "\\Seen");
  // The expunged message is never touched.
  EXPECT_EQ(Flags(4), "\\Seen");
  EXPECT_EQ(Folder("unseen_count"), 0);

  // Every flag of the message after the change, ordered by name; a keyword
  // made on first use, a system flag found in any case.
  r = Run("2", "+", {"$Work", "\\FLAGGED"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (Replies{{2, "FLAGS ($Work \\Flagged \\Seen)"}}));
  r = Run("2", "+", {"\\flagged"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Replies{{2, ""}}));
  r = Run("1:2", "-", {"\\seen", "$work"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (Replies{{1, "FLAGS ()"}, {2, "FLAGS (\\Flagged)"}}));
  EXPECT_EQ(Folder("unseen_count"), 2);
  EXPECT_EQ(Folder("first_unseen_num"), 1);
}

// The flags become sorted and without repeats: a row stored otherwise
// changes (and is answered) even when the flag added was there already;
// flags other than \\Seen and \\Deleted leave the counters right.
TEST_F(Store, UnsortedOrRepeatedFlagsAreRewrittenAndReported) {
  const std::string mf = T(prefix, "message_flag"), m = T(prefix, "message");
  auto id = [&](const std::string& name) {
    return std::to_string(
        One(prefix, "select id from " + T(prefix, "flag") + " where name = '" + name + "'"));
  };
  Exec(prefix, "update " + mf + " set flags = '{" + id("\\Flagged") + "," + id("\\Seen") + "," +
                   id("\\Flagged") + "}' where message_id = (select id from " + m +
                   " where num = 2)");
  auto r = Run("1:3", "+", {"\\Seen"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (Replies{{1, ""}, {2, "FLAGS (\\Flagged \\Seen)"}, {3, "FLAGS (\\Flagged \\Seen)"}}));
  EXPECT_EQ(One<std::string>(prefix, "select array_to_string(flags, ',') from " + mf +
                                         " where message_id = (select id from " + m +
                                         " where num = 2)"),
            std::min(id("\\Flagged"), id("\\Seen")) + "," + std::max(id("\\Flagged"), id("\\Seen")));
  EXPECT_EQ(Folder("unseen_count"), 0);
  // Removing every flag leaves an empty list, not NULL.
  r = Run("3", "-", {"\\Seen", "\\Flagged"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (Replies{{3, "FLAGS ()"}}));
  EXPECT_EQ(One<std::string>(prefix, "select coalesce(flags::text, 'null') from " + mf +
                                         " where message_id = (select id from " + m +
                                         " where num = 3)"),
            "{}");
  EXPECT_EQ(Folder("unseen_count"), 1);
  EXPECT_EQ(Folder("first_unseen_num"), 3);
  r = Run("1:3", "+", {"$Label"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Folder("unseen_count"), 1);
  EXPECT_EQ(Folder("first_unseen_num"), 3);
  EXPECT_EQ(Folder("deleted_count"), 0);
  // An id without a flag row stays in the row and out of the answer.
  Exec(prefix, "update " + mf + " set flags = flags || 999999 where message_id = (select id from " +
                   m + " where num = 1)");
  r = Run("1", "+", {"\\Answered"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (Replies{{1, "FLAGS ($Label \\Answered \\Seen)"}}));
  EXPECT_EQ(One(prefix, "select count(*) from " + mf + " where 999999 = any(flags)"), 1);
  // Removing a flag the row does not hold rewrites it all the same.
  Exec(prefix, "update " + mf + " set flags = '{" + id("\\Seen") + "," + id("\\Flagged") + "," +
                   id("\\Seen") + "}' where message_id = (select id from " + m +
                   " where num = 2)");
  r = Run("2", "-", {"\\Draft"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (Replies{{2, "FLAGS (\\Flagged \\Seen)"}}));
  EXPECT_EQ(One<std::string>(prefix, "select array_to_string(flags, ',') from " + mf +
                                         " where message_id = (select id from " + m +
                                         " where num = 2)"),
            std::min(id("\\Flagged"), id("\\Seen")) + "," + std::max(id("\\Flagged"), id("\\Seen")));
}

// Every row a STORE changes takes one new change number of the mailbox (the
// sessions that saw the folder up to a number are told of it), a row it
// leaves alone keeps its number, and a flag change by any other writer is
// numbered too; so under the trigger of the step before, which numbered
// every change itself, and again after the step that lets STORE number its
// own rows.
TEST_F(Store, EachChangedRowTakesOneNewChangeNumber) {
  const std::string mf = T(prefix, "message_flag"), m = T(prefix, "message");
  auto number = [&](int num) {
    return One(prefix, "select mf.modseq from " + mf + " mf join " + m +
                           " m on m.id = mf.message_id where m.num = " + std::to_string(num));
  };
  auto last = [&] {
    return One(prefix, "select pg_sequence_last_value(pg_get_serial_sequence('" +
                           T(prefix, "expunged") + "', 'modseq')::regclass)");
  };
  auto step = [&](const std::string& file) {
    const auto sql = testing::MailboxStep(prefix, file);
    ASSERT_FALSE(sql.empty()) << file;
    Exec(prefix, sql);
  };
  struct Form {
    std::string step;  // run before the round
    bool ownNumbers;   // whether STORE's rows are numbered once
  } forms[] = {
      {"", true},
      {"00000021_flag_writer_numbers.down.sql", false},
      {"00000021_flag_writer_numbers.up.sql", true},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.step);
    if (!form.step.empty()) step(form.step);
    for (const std::string op : {"+", "-"}) {
      const std::int64_t before[] = {number(1), number(2), number(3)};
      const auto start = last();
      // Message 1 already has \Seen: only 2 and 3 change (and back).
      auto r = Run("1:3", op, {"\\Seen"});
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, op == "+" ? (Replies{{1, ""}, {2, "FLAGS (\\Seen)"}, {3, "FLAGS (\\Flagged \\Seen)"}})
                              : (Replies{{1, "FLAGS ()"}, {2, "FLAGS ()"}, {3, "FLAGS (\\Flagged)"}}));
      const int changed = op == "+" ? 2 : 3;
      for (int n = 1; n <= 3; ++n) {
        if (op == "+" && n == 1) {
          EXPECT_EQ(number(n), before[n - 1]) << n;
        } else {
          EXPECT_GT(number(n), start) << n;
        }
      }
      EXPECT_NE(number(2), number(3));
      if (form.ownNumbers) {
        EXPECT_EQ(last() - start, changed);
      }
      if (op == "-") {
        // Put message 1's \Seen back for the next round.
        ASSERT_TRUE(Run("1", "+", {"\\Seen"}));
      }
    }
    // Another writer's change takes a number from the trigger.
    const auto start = last();
    Exec(prefix, "update " + mf + " set flags = flags || 0 where message_id = (select id from " +
                     m + " where num = 2)");
    EXPECT_GT(number(2), start);
    Exec(prefix, "update " + mf + " set flags = array_remove(flags, 0)");
  }
}

TEST_F(Store, EmptyListClearsAndMakesNoFlag) {
  const auto before = FlagRows();
  // "" is what the folder makes of "()"; two blanks in a row give "" too.
  auto r = Run("1:3", "", {""});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (Replies{{1, "FLAGS ()"}, {2, ""}, {3, "FLAGS ()"}}));
  r = Run("3", "+", {"\\Deleted", "", "\\Draft"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (Replies{{3, "FLAGS (\\Deleted \\Draft)"}}));
  EXPECT_EQ(FlagRows(), before);
  EXPECT_EQ(One(prefix, "select count(*) from " + T(prefix, "flag") + " where name = ''"), 0);
  EXPECT_EQ(Folder("deleted_count"), 1);
  EXPECT_EQ(Folder("unseen_count"), 3);
}

TEST_F(Store, UidFormAndSilent) {
  Exec(prefix, "update " + T(prefix, "message") + " set uid = uid + 10");
  Exec(prefix, "update " + T(prefix, "folder") + " set uid_next = 15 where name = 'INBOX'");
  auto r = Run("12:13", "+", {"\\Answered"}, true);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(
      *r, (Replies{{2, "UID 12 FLAGS (\\Answered)"}, {3, "UID 13 FLAGS (\\Answered \\Flagged)"}}));

  // Silent: nothing to send, but the change and the counters are made.
  r = Run("11:13", "-", {"\\Seen"}, true, true);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (Replies{{1, ""}, {2, ""}, {3, ""}}));
  EXPECT_EQ(Flags(1), "");
  EXPECT_EQ(Folder("unseen_count"), 3);
  EXPECT_EQ(Folder("first_unseen_num"), 1);
}

TEST_F(Store, SetsThatSelectNothing) {
  const auto before = FlagRows();
  // Empty after parsing: nothing at all happens.
  auto r = Run("9", "+", {"$Never"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, Replies{});
  EXPECT_EQ(FlagRows(), before);
  // A range above the last message selects nothing, but the keyword exists.
  r = Run("5:10", "+", {"$Later"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, Replies{});
  EXPECT_EQ(FlagRows(), before + 1);
}

TEST_F(Store, RefusedOnAReadOnlyFolder) {
  auto r = Run("1:*", "+", {"\\Deleted"}, false, false, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(trace::Is(r.error(), ErrReadOnlyFolder));
  EXPECT_EQ(Flags(1), "\\Seen");
  EXPECT_EQ(Folder("deleted_count"), 0);
}

TEST_F(Store, AFailedCommitIsAFailure) {
  // A check that only runs at commit and refuses every flag change.
  Exec(prefix,
       fmt::format("create function pg_temp_refuse() returns trigger language plpgsql as $$ begin "
                   "raise exception 'refused at commit'; end $$;"
                   "create constraint trigger refuse after update on {} deferrable initially "
                   "deferred for each row execute function pg_temp_refuse();",
                   T(prefix, "message_flag")));
  auto it = StoreIterator(ctx, *view, "2", "+", {"\\Flagged"}, false, false, false, Db(prefix));
  ASSERT_TRUE(it) << it.error().Text();
  std::vector<std::string> seen;
  orvo::Error failed;
  (*it)([&](std::shared_ptr<types::StoreIterValue> v, orvo::Error err) {
    if (err) failed = err;
    if (v) seen.push_back(v->Res);
    return true;
  });
  EXPECT_EQ(seen, std::vector<std::string>{"FLAGS (\\Flagged)"});
  ASSERT_TRUE(failed);
  EXPECT_NE(failed.Text().find("refused at commit"), std::string::npos) << failed.Text();
  EXPECT_EQ(Flags(2), "");
}

TEST_F(Store, ConsumerStopKeepsTheWholeChange) {
  auto it = StoreIterator(ctx, *view, "1:3", "+", {"\\Draft"}, false, false, false, Db(prefix));
  ASSERT_TRUE(it);
  int calls = 0;
  (*it)([&](std::shared_ptr<types::StoreIterValue>, orvo::Error) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);
  for (int n = 1; n <= 3; ++n) EXPECT_NE(Flags(n).find("\\Draft"), std::string::npos) << n;
}

TEST_F(Store, TwoSessionsMakeTheSameNewKeywordAtOnce) {
  const auto before = FlagRows();
  testing::folderView second(*pools, kDomain, prefix, "INBOX");
  // The first STORE has made the keyword in its open transaction.
  auto first = StoreIterator(ctx, *view, "1", "+", {"$Shared"}, false, false, false, Db(prefix));
  ASSERT_TRUE(first) << first.error().Text();
  // The second one waits for it to end.
  orvo::Result<types::ImapStoreFlagsIter> other = Fail(orvo::NewError("not run"));
  std::thread t([&] {
    other = StoreIterator(ctx, second, "2", "+", {"$SHARED"}, false, false, false, Db(prefix));
  });
  for (;;) {
    auto waiting = One(prefix,
                       "select count(*) from pg_stat_activity where wait_event_type = 'Lock' and "
                       "datname = current_database()");
    if (waiting > 0) break;
    std::this_thread::yield();
  }
  Replies a, b;
  (*first)([&](std::shared_ptr<types::StoreIterValue> v, orvo::Error err) {
    EXPECT_FALSE(err);
    if (v) a.push_back({v->Num, v->Res});
    return true;
  });
  t.join();
  ASSERT_TRUE(other) << other.error().Text();
  (*other)([&](std::shared_ptr<types::StoreIterValue> v, orvo::Error err) {
    EXPECT_FALSE(err) << err.Text();
    if (v) b.push_back({v->Num, v->Res});
    return true;
  });
  EXPECT_EQ(a, (Replies{{1, "FLAGS ($Shared \\Seen)"}}));
  EXPECT_EQ(b, (Replies{{2, "FLAGS ($Shared)"}}));
  EXPECT_EQ(FlagRows(), before + 1);
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::iterators
