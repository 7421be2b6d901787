/*
 * Runs SEARCH queries against a database and compares the numbers they yield with lists worked out
 * by hand from five fixed messages. The main fixture stores those messages in a mailbox, and its
 * Run helper takes a query text through the parser and the iterator to one joined list. Some tests
 * then change rows, flags or the view to reach a single rule. A second fixture fills its mailbox
 * by plain SQL, as the batch limit needs thousands of rows.
 */
#include "internal/plugins/mailstorage/pgsql2/iterators/search_iter.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/iterators/test_support.h"

namespace orvo::plugins::mailstorage::pgsql2::iterators {
namespace {

namespace trace = common::trace;

// 1: plain text, Date 07:00 UTC on 1 January, internal date 1 Jan 00:00:00.
const std::string kPlain =
    "From: Alice <alice@example.org>\r\n"
    "To: bob@example.org\r\n"
    "Subject: Re: Hello world\r\n"
    "Date: Mon, 1 Jan 2024 10:00:00 +0300\r\n"
    "Message-ID: <p1@example.org>\r\n"
    "\r\n"
    "The quick brown fox jumps over the lazy dog.\r\n";

// 2: quoted-printable, Date 22:00 UTC on 31 December, internal date
// 1 Jan 23:59:59.
const std::string kQuoted =
    "From: carol@example.org\r\n"
    "To: bob@example.org\r\n"
    "Cc: dave@example.org\r\n"
    "Subject: Quarterly numbers\r\n"
    "Date: 1 Jan 2024 01:00:00 +0300\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "Gr=C3=BC=C3=9Fe aus M=C3=BCnchen, caf=C3=A9 na=C3=AFve\r\n";

// 3: base64 Russian text, a Cyrillic subject, and a Date whose month the
// database cannot read; internal date 2 Jan 00:00:00.
const std::string kBase64 =
    "From: ivan@example.org\r\n"
    "To: bob@example.org\r\n"
    "Subject: =?UTF-8?B?0J7RgtGH0ZHRgiDQt9CwINC60LLQsNGA0YLQsNC7?=\r\n"
    "Date: 2 Янв 2024 10:00:00 +0300\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "0J/RgNC40LLQtdGCLCDQvNC40YAhINCt0YLQviDQv9GA0L7QstC10YDQutCwINGB0LLRj9C30Lgu\r\n";

// 4: a forwarded message: its own header names bob, the attached one eve.
const std::string kForward =
    "From: bob@example.org\r\n"
    "To: alice@example.org\r\n"
    "Subject: Fwd: news\r\n"
    "Date: Tue, 2 Jan 2024 12:00:00 GMT\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
    "\r\n"
    "--b1\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "see below\r\n"
    "--b1\r\n"
    "Content-Type: message/rfc822\r\n"
    "\r\n"
    "From: eve@evil.example\r\n"
    "Subject: secret plans\r\n"
    "\r\n"
    "nothing here\r\n"
    "--b1--\r\n";

// 5: pushed by a synchronising client, with a quote and a backslash in the
// subject; internal date 31 Dec 2023 23:59:59.
const std::string kPushed =
    "From: frank@example.org\r\n"
    "To: bob@example.org\r\n"
    "Subject: say \"hi\" \\ now\r\n"
    "Date: Wed, 3 Jan 2024 08:00:00 -0500\r\n"
    "X-TUID: Xz3+Kq/9Lm0a\r\n"
    "X-OfflineIMAP: 1403512395-0433812462143-v6.5.5\r\n"
    "\r\n"
    "synced\r\n";

// Unix seconds of 1 January 2024, 00:00:00 UTC, from which the internal dates below are counted.
constexpr std::int64_t kJan1 = 1704067200;
// Four whole days later, so midnight UTC on 5 January, clear of the day bounds that the date keys
// are tested on.
constexpr std::int64_t kJan5 = kJan1 + 4 * 86400;

using Nums = std::vector<std::uint64_t>;

// The expected lists rest on the order of the Add calls: the messages get the numbers 1 to 5 and,
// until a test changes them, the same UIDs. Adding a message in SetUp or changing a flag there
// means going through the lists of the tests below.
class Search : public testing::IterTest {
 protected:
  void SetUp() override {
    IterTest::SetUp();
    prefix = Mailbox(user);
    // The internal dates sit on the edges of days: message 1 has the first second of 1 January,
    // message 2 the last, message 3 the first second of 2 January and message 5 the last of 31
    // December. A bound that is off by one second moves one of them into the wrong day.
    Add(prefix, user, kPlain, kJan1, {"\\Seen"});
    Add(prefix, user, kQuoted, kJan1 + 86399, {"\\Flagged", "\\Seen"});
    Add(prefix, user, kBase64, kJan1 + 86400);
    Add(prefix, user, kForward, kJan5, {"\\Answered"});
    Add(prefix, user, kPushed, kJan1 - 1, {"$Label"});
    view = std::make_unique<testing::folderView>(*pools, kDomain, prefix, "INBOX");
  }

  // Every number the search yields, batches joined, or the error.
  orvo::Result<Nums> Run(const std::string& query, bool uid = false) {
    // The criteria are built against the same view that the iterator then searches, so a set such
    // as 2,4 is resolved for the folder it runs on.
    auto root = search::CondChainConstruct(ctx, query, *view);
    if (!root) return Fail(root.error());
    auto it = SearchIterator(ctx, *view, **root, uid, *pools);
    if (!it) return Fail(it.error());
    Nums all;
    orvo::Error failed;
    (*it)([&](std::vector<std::uint64_t> batch, orvo::Error err) {
      if (err) {
        // The callback can only say whether to go on, so the error is kept outside it and false
        // ends the run. Run then returns the error in place of any numbers gathered before it.
        failed = err;
        return false;
      }
      all.insert(all.end(), batch.begin(), batch.end());
      return true;
    });
    if (failed) return Fail(failed);
    return all;
  }
  // Reads the stored size, so that the limits in the size test follow the table and not the length
  // of the literals above.
  std::int64_t Size(int num) {
    return One(prefix,
               fmt::format("select size from {} where num = {}", T(prefix, "message"), num));
  }

  const std::string user = "search@example.org";
  std::string prefix;
  std::unique_ptr<testing::folderView> view;
};

TEST_F(Search, Keys) {
  // The text vectors and the Cyrillic patterns need a UTF8 database.
  ASSERT_EQ(One<std::string>(prefix, "show server_encoding"), "UTF8");
  // The lists are compared as vectors, so a wrong order or a repeated number fails a case just as
  // a missing number does.
  struct Case {
    std::string query;
    Nums want;
  };
  // Message 2 shows the two kinds of date apart: its header says 01:00 at +0300 on 1 January,
  // which is 22:00 UTC on 31 December, so SENTON 31-Dec-2023 finds it, while ON 1-Jan-2024 finds
  // it by its internal date. OR takes exactly two keys: OR SEEN FLAGGED UNANSWERED is {1, 2} cut
  // with {1, 2, 3, 5}, which leaves {1, 2}. In UID 6:* the star is the highest UID, 5, and a range
  // may run downwards, so message 5 matches.
  const std::vector<Case> cases = {
      {"ALL", {1, 2, 3, 4, 5}},
      {"SEEN", {1, 2}},
      {"OLD", {1, 2}},
      {"UNSEEN", {3, 4, 5}},
      {"NEW", {3, 4, 5}},
      {"FLAGGED", {2}},
      {"UNFLAGGED", {1, 3, 4, 5}},
      {"ANSWERED", {4}},
      {"UNANSWERED", {1, 2, 3, 5}},
      {"DELETED", {}},
      {"UNDELETED", {1, 2, 3, 4, 5}},
      {"DRAFT", {}},
      {"UNDRAFT", {1, 2, 3, 4, 5}},
      {"KEYWORD $label", {5}},
      {"KEYWORD $LABEL", {5}},
      {"KEYWORD never-used", {}},
      {"UNKEYWORD never-used", {1, 2, 3, 4, 5}},
      {"UNKEYWORD $Label", {1, 2, 3, 4}},
      // Full-text words, not substrings.
      {"SUBJECT hello", {1}},
      {"SUBJECT HELLO", {1}},
      {"SUBJECT hel", {}},
      {"SUBJECT \"hello world\"", {1}},
      {"SUBJECT отчёт", {3}},
      {"FROM alice", {1}},
      // An address is one word of its own.
      {"TO alice@example.org", {4}},
      {"TO alice", {}},
      {"CC dave@example.org", {2}},
      {"BCC dave@example.org", {}},
      // Only the message's own header counts, not that of an attached message.
      {"FROM eve@evil.example", {}},
      {"HEADER Subject secret", {}},
      {"FROM bob@example.org", {4}},
      {"BODY fox", {1}},
      {"BODY café", {2}},
      {"BODY münchen", {2}},
      {"BODY мир", {3}},
      {"BODY проверка", {3}},
      {"BODY hello", {}},
      {"TEXT hello", {1}},
      {"TEXT fox", {1}},
      {"TEXT отчёт", {3}},
      {"TEXT привет", {3}},
      {"BODY \"\"", {}},
      {"BODY the", {}},
      {"TEXT \"the a\"", {}},
      // Internal dates: day bounds in UTC.
      {"SINCE 1-Jan-2024", {1, 2, 3, 4}},
      {"BEFORE 1-Jan-2024", {5}},
      {"ON 1-Jan-2024", {1, 2}},
      {"ON 2-Jan-2024", {3}},
      {"SINCE 2-Jan-2024 BEFORE 3-Jan-2024", {3}},
      // Date headers, their zones honoured; the Cyrillic month gives no
      // instant and fails nothing.
      {"SENTON 1-Jan-2024", {1}},
      {"SENTBEFORE 1-Jan-2024", {2}},
      {"SENTON 31-Dec-2023", {2}},
      {"SENTSINCE 2-Jan-2024", {4, 5}},
      {"SENTSINCE 1-Jan-2024", {1, 4, 5}},
      {"SENTON 2-Jan-2024", {4}},
      {"SENTON 3-Jan-2024", {5}},
      {"SENTON 1-Jan-2024 SENTON 1-Jan-2024", {1}},
      // Sets and operators.
      {"1:2 SEEN", {1, 2}},
      {"2,4", {2, 4}},
      {"999 SEEN", {}},
      {"NOT 999", {1, 2, 3, 4, 5}},
      {"OR 999 FLAGGED", {2}},
      {"OR SUBJECT hello BODY мир", {1, 3}},
      {"NOT SEEN", {3, 4, 5}},
      {"OR SEEN FLAGGED UNANSWERED", {1, 2}},
      {"NOT OR SEEN ANSWERED", {3, 5}},
      {"SEEN OR UNSEEN SEEN", {1, 2}},
      {"UID 5", {5}},
      {"UID 1,3:4", {1, 3, 4}},
      {"UID 6:*", {5}},
      // Quotes and backslashes reach the database as values.
      {"SUBJECT \"say \\\"hi\\\"\"", {5}},
      {"SUBJECT \\\"hi\\\"", {5}},
      {"SUBJECT \\\\", {}},
  };
  for (const auto& c : cases) {
    auto r = Run(c.query);
    // A query that fails outright ends the test, since there is no list to compare; a wrong list
    // is only recorded and the remaining cases still run.
    ASSERT_TRUE(r) << c.query << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.query;
  }
}

// What the SENT keys make of a Date header's text: an instant, or nothing
// when the database cannot read it, never an error.
TEST_F(Search, DateHeadersThatAreNoInstantGiveNone) {
  struct Case {
    std::string text;
    std::int64_t epoch;  // -1: none
  };
  // The first text is 10:00 at +0300, thus 07:00 UTC, or 1704067200 + 25200 = 1704092400. Each
  // text that must give none breaks one thing: an unknown zone, a day February lacks, an hour past
  // 24, and a month name in Cyrillic.
  const std::vector<Case> cases = {
      {"1 Jan 2024 10:00:00 +0300", kJan1 + 7 * 3600},
      {"2 Jan 2024 12:00:00 GMT", kJan1 + 86400 + 12 * 3600},
      {"1 Jan 2024 10:00:00 XYZ", -1},
      {"31 Feb 2024 10:00:00 +0300", -1},
      {"1 Jan 2024 25:00:00 +0300", -1},
      {"2 Янв 2024 10:00:00 +0300", -1},
  };
  for (const auto& c : cases) {
    // The text is pasted between single quotes, so a case must not contain one. The coalesce turns
    // a null into -1, which is also the epoch of the last second of 1969; no case can use that
    // instant.
    auto v = One(prefix, "select coalesce(extract(epoch from orvo_safe_timestamptz('" + c.text +
                             "'))::bigint, -1)");
    EXPECT_EQ(v, c.epoch) << c.text;
  }
  // A select without a from clause has one row, so the count is 1 if the condition holds and 0 if
  // it does not: a null text must give a null instant.
  EXPECT_EQ(One(prefix, "select count(*) where orvo_safe_timestamptz(null) is null"), 1);
}

TEST_F(Search, SizesAreStrict) {
  // Message 1 is measured against its own size: it must be missing from both LARGER and SMALLER at
  // that limit. The other messages may fall on either side, so only the count of 1 is checked.
  const auto s1 = Size(1);
  auto larger = Run(fmt::format("LARGER {}", s1));
  ASSERT_TRUE(larger) << larger.error().Text();
  EXPECT_EQ(std::count(larger->begin(), larger->end(), 1u), 0);
  auto smaller = Run(fmt::format("SMALLER {}", s1));
  ASSERT_TRUE(smaller);
  EXPECT_EQ(std::count(smaller->begin(), smaller->end(), 1u), 0);
  // The limits leave room for one size only: with a size of 200 they would be LARGER 199 and
  // SMALLER 201. The exact list also requires that no other message of the fixture has the size of
  // message 1.
  auto around = Run(fmt::format("LARGER {} SMALLER {}", s1 - 1, s1 + 1));
  ASSERT_TRUE(around);
  EXPECT_EQ(*around, Nums{1});
}

TEST_F(Search, EveryKeyTakesAQuoteAndABackslash) {
  // By the quoting rules of IMAP this text stands for the five characters a"b\c, which no message
  // holds. A value that broke out of its place in the statement would show as an error, not as an
  // empty list.
  const std::string v = "\"a\\\"b\\\\c\"";  // "a\"b\\c"
  for (const char* key : {"BCC", "CC", "FROM", "SUBJECT", "TO", "BODY", "TEXT", "KEYWORD"}) {
    auto r = Run(fmt::format("{} {}", key, v));
    ASSERT_TRUE(r) << key << ": " << r.error().Text();
    EXPECT_EQ(*r, Nums{}) << key;
  }
  // The negated key turns the result round: nobody has this keyword, so all five messages match.
  auto un = Run("UNKEYWORD " + v);
  ASSERT_TRUE(un) << un.error().Text();
  EXPECT_EQ(*un, (Nums{1, 2, 3, 4, 5}));
  // HEADER takes two strings, and both the field name and the searched text get the awkward value
  // here.
  auto header = Run(fmt::format("HEADER {} {}", v, v));
  ASSERT_TRUE(header) << header.error().Text();
  EXPECT_EQ(*header, Nums{});
}

// Clients without UIDPLUS find the message they pushed by a header of their
// own.
TEST_F(Search, PushedMailIsFoundByItsTrackingHeader) {
  // The UID is read from the table, so the test does not depend on how UIDs are handed out.
  const auto uid5 = static_cast<std::uint64_t>(
      One(prefix, "select uid from " + T(prefix, "message") + " where num = 5"));
  // The field name must match whatever its case, and the value may come bare or quoted.
  for (const char* q : {"HEADER X-TUID Xz3+Kq/9Lm0a", "HEADER x-tuid \"Xz3+Kq/9Lm0a\"",
                        "HEADER X-OfflineIMAP 1403512395-0433812462143-v6.5.5"}) {
    auto r = Run(q, true);
    ASSERT_TRUE(r) << q << ": " << r.error().Text();
    EXPECT_EQ(*r, Nums{uid5}) << q;
  }
  // This value shares its middle, 3+Kq/9Lm0, with the stored one and differs only at both ends, so
  // a match on a part of the word would wrongly find the message.
  auto other = Run("HEADER X-TUID Ab3+Kq/9Lm0z", true);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, Nums{});
}

TEST_F(Search, UidSearchGivesUidsInSequenceOrder) {
  // UIDs that fall as the sequence numbers rise.
  Exec(prefix, "update " + T(prefix, "message") + " set uid = 100 - num * 10");
  // The numbers 1 to 5 now have the UIDs 90 down to 50. Rows ordered by UID would come out as 50
  // to 90, so the falling list proves the order by sequence number.
  auto r = Run("ALL", true);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (Nums{90, 80, 70, 60, 50}));
  // Messages marked deleted are never found.
  Exec(prefix, "update " + T(prefix, "message") + " set deleted = true where num = 2");
  // The other messages keep their stored numbers, which leaves a gap at 2.
  auto seq = Run("ALL");
  ASSERT_TRUE(seq) << seq.error().Text();
  EXPECT_EQ(*seq, (Nums{1, 3, 4, 5}));
  // Messages 3, 4 and 5 are the unseen ones, and their UIDs are 100 - 30, 100 - 40 and 100 - 50.
  auto uids = Run("UNSEEN", true);
  ASSERT_TRUE(uids) << uids.error().Text();
  EXPECT_EQ(*uids, (Nums{70, 60, 50}));
}

TEST_F(Search, Recent) {
  auto none = Run("RECENT");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(*none, Nums{});
  // RECENT is answered from this list of the view and not from a stored flag: the same query finds
  // nothing before the list is filled and exactly its numbers afterwards.
  view->recent = {2, 4};
  auto some = Run("RECENT");
  ASSERT_TRUE(some) << some.error().Text();
  EXPECT_EQ(*some, (Nums{2, 4}));
}

TEST_F(Search, NothingToAskSendsNoStatement) {
  // A folder view on a table set that does not exist: any statement fails.
  testing::folderView gone(*pools, kDomain, tools::GetPrefix("nobody@example.org"), "INBOX");
  for (const char* q : {"( )", "999", "UID 999", "(999)"}) {
    // The criteria are built on the working view and only the iterator gets the broken one, so a
    // failure can come from the iterator alone.
    auto root = search::CondChainConstruct(ctx, q, *view);
    ASSERT_TRUE(root) << q;
    auto it = SearchIterator(ctx, gone, **root, false, *pools);
    ASSERT_TRUE(it) << q << ": " << it.error().Text();
    // Counts every call of the callback, so an empty batch or a yielded error would fail the test
    // too.
    int calls = 0;
    (*it)([&](std::vector<std::uint64_t>, orvo::Error) { return ++calls > 0; });
    EXPECT_EQ(calls, 0) << q;
  }
  // The counter-check: a key that does need the database fails on the same view, which shows that
  // the quiet runs above really sent nothing.
  auto root = search::CondChainConstruct(ctx, "SEEN", *view);
  ASSERT_TRUE(root);
  EXPECT_FALSE(SearchIterator(ctx, gone, **root, false, *pools));
}

TEST_F(Search, ManyHeaderRowsYieldAMessageOnce) {
  std::string many = "From: x@example.org\r\nSubject: relay\r\n";
  // Five header rows of one message hold the word, so a plain join on the header rows would list
  // that message five times.
  for (int i = 0; i < 5; ++i) many += fmt::format("Received: from relay by hop{}\r\n", i);
  many += "\r\nrelay relay relay\r\n";
  // The sixth message of the mailbox, hence the 6 expected below.
  Add(prefix, user, many, kJan5);
  for (const char* q :
       {"HEADER Received relay", "TEXT relay", "OR HEADER Received relay BODY relay"}) {
    auto r = Run(q);
    ASSERT_TRUE(r) << q << ": " << r.error().Text();
    EXPECT_EQ(*r, Nums{6}) << q;
  }
}

// Leaves out the five messages of the other fixture, so that the numbers and UIDs inserted below
// can start at 1.
class SearchBatches : public testing::IterTest {};

TEST_F(SearchBatches, ComeInFourThousands) {
  const std::string user = "batches@example.org";
  const std::string p = Mailbox(user);
  // 9,000 seen messages and 100 unseen ones, made in the tables directly.
  Exec(p, fmt::format(
              "insert into {0}(folder_id, date, size, uid, num) select (select id from {1} where "
              "name = 'INBOX'), 1700000000, 100, g, g from generate_series(1, 9100) g;"
              "insert into {2}(message_id, flags) select id, case when num <= 9000 then "
              "array[(select id from {3} where lower(name) = '\\seen')] else '{{}}' end from {0};"
              "update {1} set msg_count = 9100, uid_next = 9101 where name = 'INBOX';",
              T(p, "message"), T(p, "folder"), T(p, "message_flag"), T(p, "flag")));
  testing::folderView v(*pools, kDomain, p, "INBOX");
  // One criteria tree serves the three searches below, so building a condition from it must leave
  // it fit for use again.
  auto root = search::CondChainConstruct(ctx, "SEEN", v);
  ASSERT_TRUE(root);

  auto it = SearchIterator(ctx, v, **root, true, *pools);
  ASSERT_TRUE(it) << it.error().Text();
  std::vector<std::size_t> sizes;
  // Runs on across the batches, so a number lost, repeated or swapped at a batch border is noticed
  // as well as one inside a batch.
  std::uint64_t next = 1;
  bool inOrder = true;
  (*it)([&](std::vector<std::uint64_t> batch, orvo::Error err) {
    EXPECT_FALSE(err);
    sizes.push_back(batch.size());
    for (auto n : batch) inOrder = inOrder && n == next++;
    return true;
  });
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4000, 4000, 1000}));
  EXPECT_TRUE(inOrder);

  // A consumer that stops after the first batch gets nothing more, and the
  // pool goes on.
  auto again = SearchIterator(ctx, v, **root, false, *pools);
  ASSERT_TRUE(again);
  int calls = 0;
  (*again)([&](std::vector<std::uint64_t>, orvo::Error) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);
  // Sending one more statement shows that a connection can still be had after the search that was
  // broken off. This iterator is not run; its stream goes when the test ends.
  auto count = SearchIterator(ctx, v, **root, false, *pools);
  ASSERT_TRUE(count) << count.error().Text();
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::iterators
