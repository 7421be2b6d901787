/*
 * Checks what an IMAP session is told when another session changes the same folder. Two folder
 * objects are opened on one box, each with its own numbering from OpenView; one makes changes and
 * SyncView of either reports them. The helpers turn updates and iterator results into text lines,
 * so a test compares whole answers as strings. The order of calls within a test matters, because a
 * sync that may report expunges uses up the news: the same call repeated must give nothing. The
 * last test covers a folder on which OpenView was not called.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/test_support.h"

namespace orvo::plugins::mailstorage::pgsql2::boxes {
namespace {

namespace trace = common::trace;
using Views = testing::FolderTest;

// What a session is told, as the lines it would get (without FLAGS lines).
std::string Told(const common::Context& ctx, types::ImapFolder& f, bool expunges = true) {
  // With expunges false, departures and flag changes are held back for a later call; new messages
  // and new flag names are told either way.
  auto up = f.SyncView(ctx, expunges);
  if (!up) return "error: " + trace::UnTrace(up.error()).Text();
  std::string out;
  if (up->Flags) out += fmt::format("FLAGS ({})\n", fmt::join(*up->Flags, " "));
  for (auto n : up->Expunged) out += fmt::format("{} EXPUNGE\n", n);
  // Exists is filled in on every sync, so the line depends on Grew: a session hears the count only
  // when messages were added.
  if (up->Grew) out += fmt::format("{} EXISTS\n", up->Exists);
  for (auto& [n, flags] : up->Fetches)
    out += fmt::format("{} FETCH (FLAGS ({}))\n", n, fmt::join(flags, " "));
  return out;
}

std::string Answers(const common::Context& ctx, types::ImapFolder& f, const std::string& set,
                    const std::string& items, bool uid = false) {
  auto it = f.GetFetchIter(ctx, set, items, uid);
  if (!it) return "error: " + trace::UnTrace(it.error()).Text();
  std::string out;
  (*it)([&](std::shared_ptr<types::FetchIterValue> v, orvo::Error e) {
    // An error ends the iteration, and its text stays in the result so that the comparison fails
    // with the reason.
    out += e ? "error: " + e.Text() : fmt::format("{} {}\n", v->Num, v->Res);
    return !e;
  });
  return out;
}

// Silent stores give an empty string when all goes well, which is how a test tells success from an
// error.
std::string Stored(const common::Context& ctx, types::ImapFolder& f, const std::string& set,
                   const std::string& op, const std::string& flags, bool silent = false) {
  auto it = f.GetStoreIter(ctx, set, op, flags, false, silent);
  if (!it) return "error: " + trace::UnTrace(it.error()).Text();
  std::string out;
  (*it)([&](std::shared_ptr<types::StoreIterValue> v, orvo::Error e) {
    if (e)
      out += "error: " + e.Text();
    else if (!v->Res.empty())
      out += fmt::format("{} {}\n", v->Num, v->Res);
    return !e;
  });
  return out;
}

// The iterator delivers its numbers in batches; they are joined so that a test does not depend on
// where a batch ends.
std::string Found(const common::Context& ctx, types::ImapFolder& f, const std::string& query,
                  bool uid = false) {
  auto it = f.GetSearchIter(ctx, query, uid);
  if (!it) return "error: " + trace::UnTrace(it.error()).Text();
  std::vector<std::uint64_t> all;
  (*it)([&](std::vector<std::uint64_t> batch, orvo::Error e) {
    if (e) return false;
    all.insert(all.end(), batch.begin(), batch.end());
    return true;
  });
  return fmt::format("{}", fmt::join(all, " "));
}

// Both sessions start with ten messages whose sequence numbers equal their UIDs. After an expunge
// the two differ, which shows which numbering an answer used.
class TwoSessions : public Views {
 protected:
  void SetUp() override {
    Views::SetUp();
    inbox = Inbox("two.sessions@example.org");
    ASSERT_TRUE(inbox);
    a = Open(*inbox, "Box");
    ASSERT_TRUE(a);
    for (int i = 1; i <= 10; ++i) Append(*a, Message(fmt::format("<m{}@example.org>", i)));
    b = Open(*inbox, "Box");
    ASSERT_TRUE(b);
    // The numbering is a snapshot of the folder, so it is opened after the ten messages are
    // stored. Opened earlier, it would report them as new mail.
    auto na = a->OpenView(ctx);
    ASSERT_TRUE(na) << na.error().Text();
    EXPECT_EQ(*na, 10u);
    auto nb = b->OpenView(ctx);
    ASSERT_TRUE(nb);
  }
  // B expunges its messages of the set.
  void Expunge(const std::string& set) {
    // The set is read by B's numbers, which need not be A's once one of them has synced.
    ASSERT_EQ(Stored(ctx, *b, set, "+", "\\Deleted", true), "");
    auto nums = b->ExpungeReturnNums(ctx);
    ASSERT_TRUE(nums) << nums.error().Text();
  }
  std::shared_ptr<Folder> inbox;
  std::shared_ptr<types::ImapFolder> a, b;
};

TEST_F(TwoSessions, OthersExpungesAreToldByTheSessionsOwnNumbers) {
  // The second line is 6 and not 7, because each EXPUNGE renumbers the messages behind it: once 3
  // has left, the old 7 is the sixth.
  Expunge("3,7");
  // B's own expunge is told to B as well, by B's numbers.
  EXPECT_EQ(Told(ctx, *b), "3 EXPUNGE\n6 EXPUNGE\n");
  // Until A is told, its numbers stay: message 5 is still the fifth it was
  // given, and 3 (gone) is answered by nothing.
  EXPECT_EQ(Answers(ctx, *a, "5", "(UID)"), "5 UID 5\n");
  EXPECT_EQ(Answers(ctx, *a, "3:4", "(UID)"), "4 UID 4\n");
  // SEARCH skips the gone messages but does not close the gaps, so 3 and 7 are missing while 8 is
  // still 8.
  EXPECT_EQ(Found(ctx, *a, "ALL"), "1 2 4 5 6 8 9 10");
  EXPECT_EQ(Found(ctx, *a, "5:8"), "5 6 8");
  // No message leaves the numbering while FETCH, STORE or SEARCH answer.
  EXPECT_EQ(Told(ctx, *a, false), "");
  // The number 5 still means UID 5 here. A store by the folder's current numbers would have hit
  // UID 6.
  EXPECT_EQ(Stored(ctx, *a, "5", "+", "\\Flagged"), "5 FLAGS (\\Flagged)\n");
  // A's own flag change on message 5 is absent, as its result was already given by the STORE.
  EXPECT_EQ(Told(ctx, *a), "3 EXPUNGE\n6 EXPUNGE\n");
  // Now the numbering has closed up: UID 4 moved to 3, UID 5 to 4, and those behind the old 7
  // moved by two, so UID 8 is 6.
  EXPECT_EQ(Answers(ctx, *a, "1:*", "(UID FLAGS)"),
            "1 UID 1 FLAGS ()\n2 UID 2 FLAGS ()\n3 UID 4 FLAGS ()\n4 UID 5 FLAGS (\\Flagged)\n"
            "5 UID 6 FLAGS ()\n6 UID 8 FLAGS ()\n7 UID 9 FLAGS ()\n8 UID 10 FLAGS ()\n");
  EXPECT_EQ(Told(ctx, *a), "");
}

TEST_F(TwoSessions, NewMailFlagChangesAndKeywordsAreToldOnce) {
  Append(*b, Message("<m11@example.org>"));
  EXPECT_EQ(Told(ctx, *a, false), "11 EXISTS\n");
  // The new message joined the numbering in the call before, and its flags count as known, so even
  // a full sync has nothing to add.
  EXPECT_EQ(Told(ctx, *a), "");
  EXPECT_EQ(Stored(ctx, *b, "1", "+", "\\Seen"), "1 FLAGS (\\Seen)\n");
  EXPECT_EQ(Stored(ctx, *b, "2", "+", "\\Seen", true), "");
  // B's own changes are not told to B again; A gets them once.
  EXPECT_EQ(Told(ctx, *b), "11 EXISTS\n");
  // Silent suppresses only the answer to the session that stored; A learns of message 2 just as it
  // does of message 1.
  EXPECT_EQ(Told(ctx, *a), "1 FETCH (FLAGS (\\Seen))\n2 FETCH (FLAGS (\\Seen))\n");
  EXPECT_EQ(Told(ctx, *a), "");
  // A keyword new to the mailbox comes with the flag list first.
  EXPECT_EQ(Stored(ctx, *b, "4", "+", "$Work"), "4 FLAGS ($Work)\n");
  // This sync may not report flag changes, but the new name is listed already, so the client knows
  // $Work before the FETCH line uses it.
  EXPECT_EQ(Told(ctx, *a, false),
            "FLAGS ($Forwarded $Work \\Answered \\Deleted \\Draft \\Flagged \\Seen)\n");
  EXPECT_EQ(Told(ctx, *a), "4 FETCH (FLAGS ($Work))\n");
  // \Seen set by a FETCH of the body is a change like any other.
  auto body = Answers(ctx, *b, "5", "(BODY[TEXT])");
  // The literal's length is 6: four letters of the body and the CRLF behind them.
  EXPECT_EQ(body, "5 BODY[TEXT] {6}\r\nbody\r\n FLAGS (\\Seen)\n");
  EXPECT_EQ(Told(ctx, *a), "5 FETCH (FLAGS (\\Seen))\n");
  // B last synced before $Work existed, so the list is still due to it. Its own \Seen on message 5
  // is not.
  EXPECT_EQ(Told(ctx, *b),
            "FLAGS ($Forwarded $Work \\Answered \\Deleted \\Draft \\Flagged \\Seen)\n");
}

TEST_F(TwoSessions, ADepartureTheCounterMissedIsFoundByTheCount) {
  // A message row removed behind the counter's back (its departure not
  // listed), with the folder's count kept right.
  const std::string p = tools::GetPrefix("two.sessions@example.org");
  Exec(p, "delete from " + T(p, "message") + " where uid = 4");
  Exec(p, "delete from " + T(p, "expunged"));
  // The count is what gives the departure away: A knows ten messages and is told of none added or
  // gone, but the folder says nine, so SyncView compares the UIDs themselves.
  Exec(p, "update " + T(p, "folder") + " set msg_count = 9 where name = 'Box'");
  EXPECT_EQ(Told(ctx, *a), "4 EXPUNGE\n");
  EXPECT_EQ(Answers(ctx, *a, "4", "(UID)"), "4 UID 5\n");
}

TEST_F(TwoSessions, AMissedDepartureBesideNewMailNumbersOnlyWhatTheClientWasTold) {
  const std::string p = tools::GetPrefix("two.sessions@example.org");
  Exec(p, "delete from " + T(p, "message") + " where uid = 4");
  Exec(p, "delete from " + T(p, "expunged"));
  // The stored numbers behind UID 4 move down by one, so the messages appended next continue
  // without a gap.
  Exec(p, "update " + T(p, "message") + " set num = num - 1 where uid > 4");
  Exec(p, "update " + T(p, "folder") + " set msg_count = 9 where name = 'Box'");
  Append(*b, Message("<m11@example.org>"));
  Append(*b, Message("<m12@example.org>"));
  // A knows ten messages and reads two new ones, twelve against a count of eleven. UID 4 leaves
  // first, which makes nine, and the two new ones bring the total to 11.
  EXPECT_EQ(Told(ctx, *a), "4 EXPUNGE\n11 EXISTS\n");
  EXPECT_EQ(Answers(ctx, *a, "10:*", "(UID)"), "10 UID 11\n11 UID 12\n");
  EXPECT_EQ(Told(ctx, *a), "");
}

TEST_F(TwoSessions, AFlagCommittedUnderAnEarlierIdIsToldAllTheSame) {
  EXPECT_EQ(Stored(ctx, *b, "1", "+", "$Later"), "1 FLAGS ($Later)\n");
  EXPECT_EQ(Told(ctx, *a, false),
            "FLAGS ($Forwarded $Later \\Answered \\Deleted \\Draft \\Flagged \\Seen)\n");
  // A transaction that drew its flag's id first and committed last.
  const std::string p = tools::GetPrefix("two.sessions@example.org");
  Exec(p, "insert into " + T(p, "flag") + "(id, name) values (0, '$Earlier')");
  // SyncView compares how many flag names there are, not the highest id, so a row with the low id
  // 0 is noticed as well.
  EXPECT_EQ(Told(ctx, *a, false),
            "FLAGS ($Earlier $Forwarded $Later \\Answered \\Deleted \\Draft \\Flagged "
            "\\Seen)\n");
}

// Without OpenView there is no numbering to compare with, so SyncView falls back to the base
// class: it gives the count but reports no growth, although a message was just added.
TEST_F(Views, AFolderWithoutANumberingKeepsItsOwn) {
  auto inbox = Inbox("no.view@example.org");
  ASSERT_TRUE(inbox);
  auto box = Open(*inbox, "Box");
  ASSERT_TRUE(box);
  Append(*box, Message("<x@example.org>"));
  auto up = box->SyncView(ctx, true);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->Exists, 1u);
  EXPECT_FALSE(up->Grew);
  EXPECT_EQ(Answers(ctx, *box, "1", "(UID)"), "1 UID 1\n");
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::boxes
