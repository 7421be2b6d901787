/*
 * Runs the permanent-deletion code against real mailboxes and checks which messages a filter
 * picks, what the folder rows hold after a deletion, and how the walks over a whole domain count
 * and delete. The fixture stores messages with chosen dates, and the tests compare the ids or
 * counts that come back. Filters are built as plain condition lists, the same shape for the
 * single-mailbox search and for the domain walks. The walk test runs in order: find first, then
 * delete with the prefixes the find returned, then count what is left.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/purge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "internal/common/helpers/bytes_rw.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/append.h"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.h"
#include "internal/plugins/mailstorage/pgsql2/sql/test_support.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {
namespace {

namespace trace = common::trace;
using testing::StoreTest;

// An exact multiple of 86400, so adding 86400 lands on the next midnight and subtracting 1 on the
// last second of April 30; the date cases rest on these edges.
constexpr std::int64_t kMay1 = 1714521600;  // 2024-05-01 00:00:00 UTC

// Fixture that stores messages through the normal append path, so the searches run on rows written
// just as delivered mail would be.
class Purge : public StoreTest {
 protected:
  // The base set-up runs first, then the score header's name is set before any message is added,
  // so the spam_score cases have a header to look for.
  void SetUp() override {
    StoreTest::SetUp();
    settings_v2::S->SpamAV.SpamScoreMimeHeader.Set("X-Spam-Score");
  }
  // Stores one message with the given date and returns its id. The date is in seconds since the
  // epoch and becomes the message's time point; the folder has to exist already.
  std::int64_t Add(const std::string& prefix, const std::string& user, const std::string& bytes,
                   std::int64_t date, const std::string& folder = "INBOX") {
    auto rw = common::helpers::NewBytesReaderWriter(bytes);
    auto r = boxes::AddMsg(ctx, *pools, kDomain, user, prefix, folder, rw,
                           std::chrono::system_clock::time_point(std::chrono::seconds(date)));
    EXPECT_TRUE(r) << r.error().Text();
    // The newest id is taken as the id of the message just added, which holds because a test adds
    // its messages one after another. A failed append is reported above but does not stop here.
    return One(prefix, "select max(id) from " + T(prefix, "message"));
  }
  // Each inner vector is one condition: its kind, then operator and value, with the header's name
  // in between for a header condition. Nothing is checked here, so malformed lists can be passed
  // on purpose.
  static types::MailsPermDeletionInfo Filter(std::string op,
                                             std::vector<std::vector<std::string>> conds) {
    types::MailsPermDeletionInfo info;
    info.Condition.Op = std::move(op);
    info.Condition.Conditions = std::move(conds);
    return info;
  }
};

// Runs a table of filters over four messages, each placed on an edge of some condition, and checks
// either the exact id set or the exact error text.
TEST_F(Purge, FilterCases) {
  const std::string user = "main.purge@example.org";
  auto p = Mailbox(user);
  // An Error converts to true when something failed, so ASSERT_FALSE means success. The folder
  // must be there before message c goes into it.
  ASSERT_FALSE(AddFolder(ctx, *pools, kDomain, p, "Sent", false));
  // extra has to be empty or whole header lines ending in CRLF, since the CRLF after it forms the
  // blank line that ends the headers.
  auto msg = [](const std::string& extra, const std::string& body) {
    return "From: a@x.org\r\nSubject: hello\r\nContent-Type: text/plain; charset=utf-8\r\n" +
           extra + "\r\n" + body + "\r\n";
  };
  // Dated exactly midnight, so it belongs to May 1, and the only one with a score above 5.
  auto a = Add(p, user, msg("X-Spam-Score: 7.5\r\n", "кошка гуляет"), kMay1);
  // Dated exactly the next midnight, so it must fall outside May 1. Its score is not a number and
  // counts as 0, which puts it under \"<= 5\".
  auto b = Add(p, user, msg("X-Spam-Score: 1.2.3\r\n", "собака"), kMay1 + 86400);
  // One second before May 1, without a score header and in another folder, which shows that a
  // search is not tied to INBOX. Its body has another form of the word in a, and the body search
  // for that word is expected to find both.
  auto c = Add(p, user, msg("", "кошки спят"), kMay1 - 1, "Sent");
  // The body alone is 102400 bytes, so the headers push the message over 100K while it stays under
  // 1M. The header name in small letters and the \"score=\" before the number must still give -1,
  // which is below -0.5.
  auto e =
      Add(p, user, msg("x-spam-score: score=-1\r\n", std::string(100 * 1024, 'x')), kMay1 + 3600);
  // Rows marked deleted count too.
  Exec(p, "update " + T(p, "message") + " set deleted = true where id = " + std::to_string(c));

  using Set = std::set<std::int64_t>;
  // A case with a non-empty error expects the search to fail with that text, and its want is not
  // looked at.
  struct Case {
    std::string op;
    std::vector<std::vector<std::string>> conds;
    Set want;
    std::string error;
  } cases[] = {
      {"and", {{"all", "ignored"}}, {a, b, c, e}, ""},
      // One day, from its midnight up to the next one.
      {"and", {{"date", "=", "2024-05-01"}}, {a, e}, ""},
      {"and", {{"date", "=", "2024-05-02"}}, {b}, ""},
      {"and", {{"date", ">=", "2024-05-02"}}, {b}, ""},
      {"and", {{"date", "<=", "2024-04-30"}}, {c}, ""},
      {"and", {{"date", "<=", "2024-05-01"}}, {a, c, e}, ""},
      {"and", {{"size", ">", "100K"}}, {e}, ""},
      {"and", {{"size", "<=", "100k"}}, {a, b, c}, ""},
      {"and", {{"size", "<", "1M"}}, {a, b, c, e}, ""},
      // A missing score header and one that is no number both score 0.
      {"and", {{"spam_score", "<=", "5"}}, {b, c, e}, ""},
      {"and", {{"spam_score", ">", "5"}}, {a}, ""},
      {"and", {{"spam_score", "<", "-0.5"}}, {e}, ""},
      {"and", {{"body", "=", "кошка"}}, {a, c}, ""},
      {"and", {{"body", "!", "кошка"}}, {b, e}, ""},
      {"and", {{"header", "SUBJECT", "=", "hello"}}, {a, b, c, e}, ""},
      {"and", {{"header", "subject", "!", "hello"}}, {}, ""},
      {"and", {{"header", "X-None", "!", "hello"}}, {}, ""},
      {"or", {{"date", "=", "2024-05-02"}, {"size", ">", "100K"}}, {b, e}, ""},
      {"and", {{"body", "=", "кошка"}, {"date", "<=", "2024-04-30"}}, {c}, ""},
      // Texts are parameters.
      {"and", {{"body", "=", "'); delete from x; --"}}, {}, ""},
      {"xor", {{"all"}}, {}, "unknown token"},
      {"and", {}, {}, "the filter has no conditions"},
      {"and", {{}}, {}, "condition wrong format"},
      {"and", {{"body", "="}}, {}, "condition wrong format"},
      {"and", {{"header", "subject", "="}}, {}, "condition wrong format"},
      {"and", {{"date", "="}}, {}, "condition wrong format"},
      {"and", {{"size", ">"}}, {}, "condition wrong format"},
      {"and", {{"spam_score", ">"}}, {}, "wrong condition format"},
      {"and", {{"body", "~", "x"}}, {}, "unknown token"},
      {"and", {{"date", "<", "2024-05-01"}}, {}, "unknown token"},
      {"and", {{"size", "!=", "1"}}, {}, "unknown token"},
      {"and", {{"size", "> 0 or true --", "1"}}, {}, "unknown token"},
      {"and", {{"Body", "=", "x"}}, {}, "unknown token"},
      {"and", {{"date", "=", "2024-13-01"}}, {}, "cannot parse date \"2024-13-01\": no such day"},
      {"and",
       {{"date", "=", "1 May 2024"}},
       {},
       "cannot parse date \"1 May 2024\": want YYYY-MM-DD"},
      {"and",
       {{"size", ">", "10X"}},
       {},
       "cannot parse size \"10X\": want a whole number, K or M after it"},
      {"and",
       {{"size", ">", ""}},
       {},
       "cannot parse size \"\": want a whole number, K or M after it"},
      {"and", {{"spam_score", ">", "5 or 1=1"}}, {}, "cannot parse number \"5 or 1=1\""},
  };
  for (const auto& cs : cases) {
    auto info = Filter(cs.op, cs.conds);
    auto ids = findMailsForPermDeletionRoutine(ctx, *pools, kDomain, p, info);
    // Labels the failure messages. It is built for the malformed filters too, so the text function
    // has to cope with an empty condition.
    const std::string what = PermDeletionFilterText(info.Condition);
    if (!cs.error.empty()) {
      ASSERT_FALSE(ids) << what;
      // The trace is taken off first, so the bare message can be compared whole.
      EXPECT_EQ(trace::UnTrace(ids.error()).Text(), cs.error) << what;
      continue;
    }
    ASSERT_TRUE(ids) << what << ": " << ids.error().Text();
    // Compared as sets: the order of the ids is not part of what is checked.
    EXPECT_EQ(Set(ids->begin(), ids->end()), cs.want) << what;
  }
  // Each condition stands in its own brackets and the operator joins them.
  EXPECT_EQ(PermDeletionFilterText(
                Filter("and", {{"date", "=", "2024-05-01"}, {"size", ">", "100K"}}).Condition),
            "(date = 2024-05-01) and (size > 100K)");
}

// Deletes two of four INBOX messages and checks that the rest are renumbered, the folder's
// counters follow and the payloads go too.
TEST_F(Purge, DeletionRecomputesTheFolders) {
  const std::string user = "main.del@example.org";
  auto p = Mailbox(user);
  ASSERT_FALSE(AddFolder(ctx, *pools, kDomain, p, "Sent", false));
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 4; ++i)
    ids.push_back(Add(p, user, "Subject: s\r\n\r\nbody " + std::to_string(i) + "\r\n", kMay1 + i));
  // A message in another folder, which the deletion must leave alone.
  Add(p, user, "Subject: s\r\n\r\nsent\r\n", kMay1, "Sent");
  // The first and third go, so the survivors had numbers 2 and 4 and a gap would show if they were
  // not renumbered.
  ASSERT_FALSE(permDeleteRoutine(ctx, *pools, kDomain, p, {ids[0], ids[2]}));
  EXPECT_EQ(One<std::string>(p, "select string_agg(num::text, ',' order by id) from " +
                                    T(p, "message") + " where folder_id = (select id from " +
                                    T(p, "folder") + " where name = 'INBOX')"),
            "1,2");
  // Packs three counters into one number: 2 messages * 100 + 2 unseen * 10 + first unseen number 1
  // = 221.
  EXPECT_EQ(One(p, "select msg_count * 100 + unseen_count * 10 + first_unseen_num from " +
                       T(p, "folder") + " where name = 'INBOX'"),
            221);
  // Two payloads left from INBOX and one from Sent.
  EXPECT_EQ(One(p, "select count(*) from " + T(p, "message_payload")), 3);
  // An empty id list is no error.
  ASSERT_FALSE(permDeleteRoutine(ctx, *pools, kDomain, p, {}));
}

// Finds and then deletes over a whole domain, checking that archived mailboxes are passed over and
// that a callback's error ends the walk.
TEST_F(Purge, DomainWalks) {
  // Three mailboxes with matches, one without, one archived, in both
  // databases of the domain.
  std::vector<std::pair<std::string, std::string>> boxes;
  for (const char* u : {"main.w1@example.org", "w2@example.org", "w3@example.org",
                        "main.none@example.org", "arch@example.org"})
    boxes.emplace_back(u, Mailbox(u));
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    auto& [u, p] = boxes[i];
    // The mailbox at index 3 gets its message a day early, on April 30, so it is searched but has
    // no match.
    Add(p, u, "Subject: s\r\n\r\nbody\r\n", i == 3 ? kMay1 - 86400 : kMay1);
    if (i == 1) Add(p, u, "Subject: s\r\n\r\nbody\r\n", kMay1 + 10);
  }
  // Archived after its May 1 message is stored, so there is a match that the walk has to leave
  // out.
  ASSERT_FALSE(SetArchived(ctx, *pools, kDomain, boxes[4].second, true));
  auto info = Filter("and", {{"date", "=", "2024-05-01"}});
  // Atomic, so the count stays right even if the callback runs on several threads.
  std::atomic<int> finds = 0;
  auto found = FindMailsForPermDeletion(ctx, *pools, kDomain, info, [&] {
    ++finds;
    return orvo::Error{};
  });
  ASSERT_TRUE(found) << found.error().Text();
  // One call for each mailbox that is not archived, including the one without a match: 5 - 1 = 4.
  EXPECT_EQ(finds, 4);
  // Keyed by mailbox prefix; a mailbox with no match gets no entry rather than a zero.
  EXPECT_EQ(*found, (std::map<std::string, std::int64_t>{
                        {boxes[0].second, 1}, {boxes[1].second, 2}, {boxes[2].second, 1}}));

  std::vector<std::string> prefixes;
  for (auto& [p, n] : *found) prefixes.push_back(p);
  std::int64_t deleted = 0;
  // Guards the sum for the same reason the counter above is atomic.
  std::mutex mu;
  ASSERT_FALSE(MailPermDelete(ctx, *pools, kDomain, prefixes, info, [&](std::int64_t n) {
    std::lock_guard lk(mu);
    deleted += n;
    return orvo::Error{};
  }));
  // The numbers passed to the callback add up to the find's result, 1 + 2 + 1.
  EXPECT_EQ(deleted, 4);
  // The first three mailboxes are emptied; the one without a match and the archived one keep their
  // message.
  for (std::size_t i = 0; i < boxes.size(); ++i)
    EXPECT_EQ(One(boxes[i].second, "select count(*) from " + T(boxes[i].second, "message")),
              i < 3 ? 0 : 1);

  // A failing progress write stops the walk with its error.
  auto err = FindMailsForPermDeletion(ctx, *pools, kDomain, Filter("and", {{"all"}}),
                                      [] { return trace::Errorf("state write failed"); });
  // This is a Result, not an Error, so false means the walk failed, as it should.
  ASSERT_FALSE(err);
  EXPECT_EQ(trace::UnTrace(err.error()).Text(), "state write failed");
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::sql
