#include "internal/plugins/mailstorage/pgsql2/iterators/fetch_iter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>

#include <fmt/format.h>

#include "internal/common/helpers/bytes_rw.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/append.h"
#include "internal/plugins/mailstorage/pgsql2/iterators/test_support.h"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.h"
#include "internal/plugins/mailstorage/pgsql2/sql/test_support.h"

namespace orvo::plugins::mailstorage::pgsql2::iterators {
namespace {

namespace trace = common::trace;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;

// 60 bytes, stored and sent back byte for byte.
const std::string kSmall =
    "Mime-Version: 1.0\r\n"
    "Subject: hi\r\n"
    "\r\n"
    "01234567890123456789012345";

const std::string kPlain =
    "Received: from a\r\n"
    "Received: from b\r\n"
    "From: Ann <ann@example.org>\r\n"
    "Subject: plain\r\n"
    "X'Y: quoted\r\n"
    "\r\n"
    "line one\nline two\r\n";

const std::string kAlternative =
    "From: b@example.org\r\n"
    "Subject: alt\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"o\"\r\n"
    "\r\n"
    "--o\r\n"
    "Content-Type: multipart/alternative; boundary=\"i\"\r\n"
    "\r\n"
    "--i\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "plain text\r\n"
    "--i\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<p>html</p>\r\n"
    "--i--\r\n"
    "--o\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "second\r\n"
    "--o--\r\n";

std::string Lit(const std::string& s) { return fmt::format("{{{}}}\r\n{}", s.size(), s); }

struct Answer {
  std::uint64_t num;
  std::string res;
};

class FetchIter : public sql::testing::StoreTest {
 protected:
  const std::string user = "main.fetch@example.org";

  void SetUp() override {
    StoreTest::SetUp();
    prefix = Mailbox(user);
  }

  void Add(const std::string& bytes, std::vector<std::string> flags = {},
           std::int64_t date = 1700000000, const std::string& folderName = "INBOX") {
    auto rw = common::helpers::NewBytesReaderWriter(bytes);
    rw->SetFlags(std::move(flags));
    std::ignore = rw->ReadAll();
    auto r = boxes::AddMsg(ctx, *pools, kDomain, user, prefix, folderName, rw,
                           std::chrono::system_clock::time_point(std::chrono::seconds(date)));
    ASSERT_TRUE(r) << r.error().Text();
  }

  FetchFolder Folder(bool readOnly = false) {
    FetchFolder f;
    f.prefix = prefix;
    f.name = "INBOX";
    f.readOnly = readOnly;
    f.getUidNext = [this](const Context& c) {
      return sql::GetUidNext(c, *pools, kDomain, prefix, "INBOX");
    };
    f.getCurrentMsgCount = [this](const Context& c) {
      return sql::GetMsgCount(c, *pools, kDomain, prefix, "INBOX");
    };
    f.view = view;
    return f;
  }

  // Every answer of the command; the error a consumer got ends the list.
  orvo::Result<std::vector<Answer>> Fetch(const std::string& set, const std::string& items,
                                          bool uid = false, bool readOnly = false) {
    auto it = FetchIterator(ctx, Folder(readOnly), set, items, uid, Db(prefix));
    if (!it) return orvo::Fail(it.error());
    std::vector<Answer> out;
    orvo::Error err;
    (*it)([&](std::shared_ptr<types::FetchIterValue> v, orvo::Error e) {
      EXPECT_FALSE(err) << "called after an error";
      if (e) {
        err = e;
        return false;
      }
      out.push_back({v->Num, v->Res});
      return true;
    });
    if (err) return orvo::Fail(err);
    return out;
  }
  std::string Get(const std::string& set, const std::string& items, bool uid = false,
                  bool readOnly = false) {
    auto r = Fetch(set, items, uid, readOnly);
    if (!r) return "error: " + r.error().Text();
    if (r->size() != 1) return fmt::format("{} answers", r->size());
    return r->front().res;
  }
  std::uint64_t Unseen() {
    auto n = sql::GetUnseenCount(ctx, *pools, kDomain, prefix, "INBOX");
    EXPECT_TRUE(n) << n.error().Text();
    return n ? *n : 0;
  }
  std::string Flags(int num) { return Get(std::to_string(num), "(FLAGS)"); }

  std::string prefix;
  // The session's numbering the commands are read against; none for the
  // folder's own numbers.
  std::shared_ptr<set::View> view;
};

TEST_F(FetchIter, UidFlagsAndOrder) {
  Add(kSmall, {"\\Seen"});
  Add(kSmall, {"\\Flagged"});
  Add(kSmall);
  auto all = Fetch("1:*", "(FLAGS)", true);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].res, "UID 1 FLAGS (\\Seen)");
  EXPECT_EQ((*all)[1].res, "UID 2 FLAGS (\\Flagged)");
  EXPECT_EQ((*all)[2].res, "UID 3 FLAGS ()");
  EXPECT_EQ((*all)[2].num, 3u);
  // A UID item asked for keeps its place.
  EXPECT_EQ(Get("2", "(FLAGS UID)", true), "FLAGS (\\Flagged) UID 2");
  // Answers come in sequence order, whatever the set's order.
  auto order = Fetch("3,1", "(UID)");
  ASSERT_TRUE(order);
  ASSERT_EQ(order->size(), 2u);
  EXPECT_EQ((*order)[0].num, 1u);
  EXPECT_EQ((*order)[1].res, "UID 3");
  // Messages marked deleted never appear.
  Exec(prefix, "update " + T(prefix, "message") + " set deleted = true where uid = 2");
  auto left = Fetch("1:*", "(UID)");
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[1].res, "UID 3");
}

// FETCH FLAGS reads the flag rows by a join and names the ids from the
// flag table: the names as stored, in the order of the row's array with its
// repeats, ids without a flag row left out; no function runs per message.
TEST_F(FetchIter, FlagsComeFromTheFlagRowsInTheirStoredOrder) {
  Add(kSmall, {"$Zeta", "\\Seen", "$zeta", "$Alpha"});
  Add(kSmall);
  Add(kSmall, {"\\Flagged"});
  const std::string mf = T(prefix, "message_flag");
  Exec(prefix, "update " + mf + " set flags = flags || 999999 where message_id = (select id from " +
                   T(prefix, "message") + " where uid = 3)");
  Exec(prefix, "update " + mf + " set flags = null where message_id = (select id from " +
                   T(prefix, "message") + " where uid = 2)");
  auto all = Fetch("1:*", "(FLAGS UID FLAGS)");
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].res,
            "FLAGS ($Zeta \\Seen $Zeta $Alpha) UID 1 FLAGS ($Zeta \\Seen $Zeta $Alpha)");
  EXPECT_EQ((*all)[1].res, "FLAGS () UID 2 FLAGS ()");
  EXPECT_EQ((*all)[2].res, "FLAGS (\\Flagged) UID 3 FLAGS (\\Flagged)");
  auto stmt = FetchStatement(ctx, Folder(), "1:*", "(FLAGS)", false);
  ASSERT_TRUE(stmt && *stmt);
  EXPECT_EQ((*stmt)->text.find("_imap_fetch_flags"), std::string::npos) << (*stmt)->text;
  // The flag table is read anew for each command.
  Exec(prefix, "insert into " + T(prefix, "flag") + "(id, name) values (999999, '$Late')");
  EXPECT_EQ(Flags(3), "FLAGS (\\Flagged $Late)");
  // When the command marks \\Seen, FLAGS shows the flags after marking.
  EXPECT_EQ(Get("2", "(FLAGS BODY[TEXT])"),
            "FLAGS (\\Seen) BODY[TEXT] {26}\r\n01234567890123456789012345");
}

// The flag rows' key holds their flags (a FETCH of the flags need not read
// the rows); the mailbox answers the same under the key before that step and
// after it, and keeps one unique key on the message id.
TEST_F(FetchIter, FlagsAnswerTheSameUnderEitherKeyOfTheFlagRows) {
  Add(kSmall, {"$Zeta", "\\Seen", "$Alpha"});
  Add(kSmall);
  Add(kSmall, {"\\Flagged"});
  const std::string mf = T(prefix, "message_flag");
  // Unsorted, with a repeat.
  const std::string seen = "(select id from " + T(prefix, "flag") + " where name = '\\Seen')";
  Exec(prefix, "update " + mf + " set flags = array[" + seen + ", (select id from " +
                   T(prefix, "flag") + " where name = '$Zeta'), " + seen +
                   "] where message_id = (select id from " + T(prefix, "message") +
                   " where uid = 1)");
  auto answers = [&] {
    std::string out;
    for (bool uid : {false, true}) {
      auto all = Fetch("1:*", "(FLAGS)", uid);
      if (!all) return "error: " + all.error().Text();
      for (const auto& a : *all) out += fmt::format("{} {}\n", a.num, a.res);
    }
    return out;
  };
  auto keys = [&] {
    return One<std::string>(prefix,
                            "select string_agg(pg_get_constraintdef(oid), ', ') from "
                            "pg_constraint where conrelid = '" +
                                mf + "'::regclass and contype = 'u'");
  };
  const std::string want =
      "1 FLAGS (\\Seen $Zeta \\Seen)\n2 FLAGS ()\n3 FLAGS (\\Flagged)\n"
      "1 UID 1 FLAGS (\\Seen $Zeta \\Seen)\n2 UID 2 FLAGS ()\n3 UID 3 FLAGS (\\Flagged)\n";
  EXPECT_EQ(answers(), want);
  EXPECT_EQ(keys(), "UNIQUE (message_id) INCLUDE (flags)");
  Exec(prefix, testing::MailboxStep(prefix, "00000022_flag_row_covering_key.down.sql"));
  EXPECT_EQ(keys(), "UNIQUE (message_id)");
  EXPECT_EQ(answers(), want);
  Exec(prefix, testing::MailboxStep(prefix, "00000022_flag_row_covering_key.up.sql"));
  EXPECT_EQ(keys(), "UNIQUE (message_id) INCLUDE (flags)");
  EXPECT_EQ(answers(), want);
}

// Under a session's numbering, the flags and the header fields of a folder
// come from the flag rows or the envelope rows alone, in UID order: the
// answers are those of the message rows' join, a message an expunge has
// marked is left out as there, and one the numbering does not hold yet too.
TEST_F(FetchIter, ASessionsNumberingReadsTheFlagOrEnvelopeRowsAloneWithTheSameAnswers) {
  Add(kPlain, {"$Zeta", "\\Seen", "$zeta"});
  Add(kAlternative);
  Add(kSmall, {"\\Flagged"});
  Add(kPlain, {"\\Deleted"});
  Add(kAlternative, {"\\Answered", "\\Seen"});
  const std::string m = T(prefix, "message"), mf = T(prefix, "message_flag");
  Exec(prefix, "update " + mf + " set flags = null where uid = 2");
  Exec(prefix, "update " + mf + " set flags = flags || 999999 where uid = 3");
  Exec(prefix, "update " + m + " set deleted = true where uid = 4");
  const auto numbering = std::make_shared<set::View>(std::vector<set::View::Run>{{1, 5}});
  Add(kSmall, {"\\Seen"});  // uid 6, which the numbering does not hold
  view = numbering;
  auto all = Fetch("1:*", "(FLAGS)");
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0].res, "FLAGS ($Zeta \\Seen $Zeta)");
  EXPECT_EQ((*all)[1].res, "FLAGS ()");
  EXPECT_EQ((*all)[2].res, "FLAGS (\\Flagged)");
  EXPECT_EQ((*all)[3].num, 5u);
  EXPECT_EQ((*all)[3].res, "FLAGS (\\Answered \\Seen)");


  struct Case {
    std::string items;
    const char* table;  // the one table read, or none for the join
  } cases[] = {
      {"(FLAGS)", "message_flag"},
      {"(UID FLAGS)", "message_flag"},
      {"(FLAGS UID FLAGS)", "message_flag"},
      {"(BODY.PEEK[HEADER.FIELDS (SUBJECT received FROM)])", "envelope"},
      {"(UID BODY.PEEK[HEADER.FIELDS (X'Y)]<3.10>)", "envelope"},
      {"(BODY.PEEK[HEADER] UID)", "envelope"},
      {"(RFC822.HEADER)", "envelope"},
      {"(BODY.PEEK[HEADER.FIELDS.NOT (SUBJECT)])", nullptr},
      {"(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])", nullptr},
      {"(UID RFC822.SIZE FLAGS INTERNALDATE)", nullptr},
      {"(FLAGS BODY[HEADER.FIELDS (SUBJECT)])", nullptr},
  };
  for (const auto& c : cases)
    for (const char* set : {"1:*", "2,4:5", "5:*"})
      for (bool uid : {false, true}) {
        SCOPED_TRACE(fmt::format("{} {} uid={}", set, c.items, uid));
        view.reset();
        auto stmt = FetchStatement(ctx, Folder(), set, c.items, uid);
        ASSERT_TRUE(stmt && *stmt);
        EXPECT_NE((*stmt)->text.find(" join "), std::string::npos) << (*stmt)->text;
        auto want = Fetch(set, c.items, uid);
        ASSERT_TRUE(want) << want.error().Text();
        // The folder's numbers are the numbering's here, but for the
        // message the numbering does not hold.
        std::erase_if(*want, [](const Answer& a) { return a.num > 5; });
        view = numbering;
        stmt = FetchStatement(ctx, Folder(), set, c.items, uid);
        ASSERT_TRUE(stmt && *stmt);
        if (c.table) {
          EXPECT_NE((*stmt)->text.find("from " + T(prefix, c.table) + " as m "),
                    std::string::npos)
              << (*stmt)->text;
          EXPECT_EQ((*stmt)->text.find(" join "), std::string::npos) << (*stmt)->text;
        } else {
          EXPECT_NE((*stmt)->text.find(" join "), std::string::npos) << (*stmt)->text;
        }
        auto got = Fetch(set, c.items, uid);
        ASSERT_TRUE(got) << got.error().Text();
        ASSERT_EQ(got->size(), want->size());
        for (std::size_t i = 0; i < got->size(); ++i) {
          EXPECT_EQ((*got)[i].num, (*want)[i].num);
          EXPECT_EQ((*got)[i].res, (*want)[i].res);
        }
        // The last command may have marked \Seen: every case starts alike.
        Exec(prefix, "update " + mf + " set flags = null where uid = 2");
      }
}

// A session's numbering of more messages than one statement reads: flags
// and UIDs come from the flag rows in statements over UID ranges (sizes and
// dates from the join, in one), and the answers are the folder's own, in
// order, wherever a set starts or ends against the ranges (some of whose
// first messages are marked by an expunge and not yet removed).
TEST_F(FetchIter, ALargeNumberingReadsItsValuesInPiecesWithTheSameAnswers) {
  constexpr std::uint64_t kMessages = 1400, kHeld = 1398;
  for (std::uint64_t i = 1; i <= kMessages; ++i) {
    std::vector<std::string> flags;
    if (i % 3 == 0) flags = {"\\Seen"};
    if (i % 7 == 0) flags = {"$Label", "\\Flagged"};
    Add(kSmall, flags, 1700000000 + static_cast<std::int64_t>(i));
  }
  Exec(prefix,
       "update " + T(prefix, "message") + " set deleted = true where uid in (256, 257, 1281)");
  // The last two messages are not in the session's numbering yet.
  const auto numbering = std::make_shared<set::View>(std::vector<set::View::Run>{{1, kHeld}});
  for (const char* items : {"(FLAGS)", "(UID FLAGS)", "(UID RFC822.SIZE FLAGS INTERNALDATE)",
                            "(RFC822.SIZE INTERNALDATE)"})
    for (const char* set : {"1:*", "2:1398", "255:258,1280:1283", "1,1281,1398", "1300:1390"})
      for (bool uid : {false, true}) {
        SCOPED_TRACE(fmt::format("{} {} uid={}", set, items, uid));
        view.reset();
        auto want = Fetch(set, items, uid);
        ASSERT_TRUE(want) << want.error().Text();
        std::erase_if(*want, [&](const Answer& a) { return a.num > kHeld; });
        view = numbering;
        auto got = Fetch(set, items, uid);
        ASSERT_TRUE(got) << got.error().Text();
        ASSERT_EQ(got->size(), want->size());
        for (std::size_t i = 0; i < got->size(); ++i) {
          ASSERT_EQ((*got)[i].num, (*want)[i].num) << i;
          ASSERT_EQ((*got)[i].res, (*want)[i].res) << i;
        }
      }
}

TEST_F(FetchIter, ContentMarksSeenOnceAndRecountsUnseen) {
  for (int i = 0; i < 4; ++i) Add(kSmall);
  ASSERT_EQ(Unseen(), 4u);
  const std::string lit = "{60}\r\n" + kSmall;
  // A trailing FLAGS reply shows the \Seen just set, only the first time.
  EXPECT_EQ(Get("1", "(BODY[])"), "BODY[] " + lit + " FLAGS (\\Seen)");
  EXPECT_EQ(Get("1", "(BODY[])"), "BODY[] " + lit);
  EXPECT_EQ(Unseen(), 3u);
  // With a FLAGS item the flags shown are those after marking.
  EXPECT_EQ(Get("2", "(FLAGS BODY[])"), "FLAGS (\\Seen) BODY[] " + lit);
  EXPECT_EQ(Get("3", "(FLAGS BODY[])", true), "UID 3 FLAGS (\\Seen) BODY[] " + lit);
  EXPECT_EQ(Unseen(), 1u);
  // PEEK, FLAGS, headers with PEEK and the structure forms mark nothing.
  for (std::string items : {"(BODY.PEEK[])", "(FLAGS)", "(BODY.PEEK[HEADER])", "(BODY)",
                            "(BODYSTRUCTURE)", "(ENVELOPE RFC822.SIZE)"})
    EXPECT_EQ(Get("4", items).rfind("error", 0), std::string::npos) << items;
  EXPECT_EQ(Flags(4), "FLAGS ()");
  EXPECT_EQ(Unseen(), 1u);
  // RFC822 and RFC822.TEXT mark; RFC822.HEADER does not.
  EXPECT_EQ(Get("4", "(RFC822.HEADER)"),
            "RFC822.HEADER " + Lit("Mime-Version: 1.0\r\nSubject: hi\r\n\r\n"));
  EXPECT_EQ(Flags(4), "FLAGS ()");
  EXPECT_EQ(Get("4", "(RFC822.TEXT)"),
            "RFC822.TEXT {26}\r\n01234567890123456789012345 FLAGS (\\Seen)");
  EXPECT_EQ(Unseen(), 0u);
}

// The whole message goes back as it was appended, whatever its header
// order or its multipart's own fields, and as long as RFC822.SIZE says.
TEST_F(FetchIter, TheWholeMessageIsTheStoredBytes) {
  const std::string multipartWithEncoding =
      "From: c@example.org\r\n"
      "Content-Transfer-Encoding: 7bit\r\n"
      "Content-Type: multipart/mixed; boundary=\"z\"\r\n"
      "\r\n"
      "--z\r\n"
      "\r\n"
      "one\r\n"
      "--z--\r\n";
  const std::string messages[] = {kPlain, kAlternative, multipartWithEncoding};
  for (const auto& m : messages) Add(m);
  for (std::size_t i = 0; i < std::size(messages); ++i) {
    SCOPED_TRACE(i);
    const auto& m = messages[i];
    const std::string n = std::to_string(i + 1);
    EXPECT_EQ(Get(n, "(RFC822.SIZE BODY.PEEK[])"),
              fmt::format("RFC822.SIZE {} BODY[] ", m.size()) + Lit(m));
    EXPECT_EQ(Get(n, "(RFC822)"), "RFC822 " + Lit(m) + " FLAGS (\\Seen)");
  }
}

TEST_F(FetchIter, AFolderOpenedReadOnlyMarksNothing) {
  Add(kSmall);
  EXPECT_EQ(Get("1", "(BODY[])", false, true), "BODY[] {60}\r\n" + kSmall);
  EXPECT_EQ(Get("1", "(FLAGS RFC822)", false, true), "FLAGS () RFC822 {60}\r\n" + kSmall);
  // The same through the folder's view.
  testing::folderView view(*pools, kDomain, prefix, "INBOX");
  auto it = FetchIterator(ctx, view, "1", "(BODY[])", false, true, Db(prefix));
  ASSERT_TRUE(it) << it.error().Text();
  int answers = 0;
  (*it)([&](auto v, auto e) {
    EXPECT_FALSE(e);
    if (v) {
      EXPECT_EQ(v->Res, "BODY[] {60}\r\n" + kSmall);
    }
    ++answers;
    return true;
  });
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(Flags(1), "FLAGS ()");
  EXPECT_EQ(Unseen(), 1u);
}

TEST_F(FetchIter, PartialRangesAndParts) {
  ASSERT_EQ(kSmall.size(), 60u);
  Add(kSmall, {"\\Seen"});
  Add(kPlain, {"\\Seen"});
  Add(kAlternative, {"\\Seen"});
  struct Case {
    std::string set, items, want;
  };
  const Case cases[] = {
      {"1", "(BODY.PEEK[]<0.100>)", "BODY[]<0> {60}\r\n" + kSmall},
      {"1", "(BODY.PEEK[]<100.10>)", "BODY[]<60> {0}\r\n"},
      {"1", "(BODY.PEEK[]<10.5>)", "BODY[]<10> {5}\r\n" + kSmall.substr(10, 5)},
      {"1", "(BODY.PEEK[]<5.99999999999999999999>)", "BODY[]<5> {55}\r\n" + kSmall.substr(5)},
      {"1", "(BODY.PEEK[TEXT]<20.100>)", "BODY[TEXT]<20> {6}\r\n012345"},
      {"1", "(RFC822.SIZE)", "RFC822.SIZE 60"},
      // A single-part message: its part 1 with bare LF made CR LF, no part 2.
      {"2", "(BODY.PEEK[1])", "BODY[1] {20}\r\nline one\r\nline two\r\n"},
      {"2", "(BODY.PEEK[2])", "BODY[2] {0}\r\n"},
      {"2", "(BODY.PEEK[TEXT])", "BODY[TEXT] {19}\r\nline one\nline two\r\n"},
      // A multipart part gives its sub-parts' bodies joined, without headers.
      {"3", "(BODY.PEEK[1])", "BODY[1] " + Lit("plain text\r\n<p>html</p>")},
      {"3", "(BODY.PEEK[2])", "BODY[2] " + Lit("second")},
      {"3", "(BODY.PEEK[1.2])", "BODY[1.2] " + Lit("<p>html</p>")},
      {"3", "(BODY.PEEK[9])", "BODY[9] {0}\r\n"},
      {"3", "(BODY.PEEK[1.MIME])",
       "BODY[1.MIME] " + Lit("Content-Type: multipart/alternative; boundary=\"i\"\r\n\r\n")},
      // A part that holds no message, or none at all, has an empty header.
      {"3", "(BODY.PEEK[1.1.HEADER])", "BODY[1.1.HEADER] {0}\r\n"},
      {"3", "(BODY.PEEK[1.99999.HEADER])", "BODY[1.99999.HEADER] {0}\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Get(c.set, c.items), c.want) << c.set << " " << c.items;
}

TEST_F(FetchIter, HeaderItems) {
  Add(kPlain, {"\\Seen"});
  Add(kSmall, {"\\Seen"});
  // Names in another case; the rows' ids (the stored order) run against
  // their places in the table and against the names' order, so that a reply
  // in the order of a scan of either is caught.
  Add("subject: lower\r\nX-Tag: one\r\nDATE: upper\r\nx-tag: two\r\nFrom: "
      "c@example.org\r\n\r\nbody\r\n",
      {"\\Seen"});
  // The fields kept beside the envelope hold what the header rows hold: the
  // whole header from the one equals every field but one no message has
  // from the other.
  for (const char* n : {"1", "2", "3"})
    EXPECT_EQ(Get(n, "(BODY.PEEK[HEADER])").substr(12),
              Get(n, "(BODY.PEEK[HEADER.FIELDS.NOT (no-such)])").substr(33))
        << n;
  Exec(prefix, "update " + T(prefix, "message_header") +
                   " set id = -id where message_id = (select id from " + T(prefix, "message") +
                   " where num = 3)");
  // The second message loses its stored header rows.
  Exec(prefix, "delete from " + T(prefix, "message_header") +
                   " where message_id = (select id from " + T(prefix, "message") +
                   " where num = 2)");
  // The fields beside the envelope made again from the header rows, as the
  // step that brought them to existing mailboxes made them.
  Exec(prefix, "update " + T(prefix, "envelope") +
                   " as e set fields = coalesce((select array_agg(u.v order by h.id, u.o) from " +
                   T(prefix, "message_header") +
                   " as h cross join lateral unnest(array[h.name, h.raw_value]) with ordinality "
                   "as u(v, o) where h.message_id = e.message_id and h.section = '{}'), '{}')");
  struct Case {
    std::string set, items, want;
  };
  const Case cases[] = {
      {"1", "(BODY.PEEK[HEADER.FIELDS (from subject)])",
       "BODY[HEADER.FIELDS (FROM SUBJECT)] " +
           Lit("From: Ann <ann@example.org>\r\nSubject: plain\r\n\r\n")},
      {"1", "(BODY.PEEK[HEADER.FIELDS (Received)])",
       "BODY[HEADER.FIELDS (RECEIVED)] " + Lit("Received: from a\r\nReceived: from b\r\n\r\n")},
      {"1", "(BODY.PEEK[HEADER.FIELDS (X'Y)])",
       "BODY[HEADER.FIELDS (X'Y)] " + Lit("X'Y: quoted\r\n\r\n")},
      {"1", "(BODY.PEEK[HEADER.FIELDS (no-such)])", "BODY[HEADER.FIELDS (NO-SUCH)] {2}\r\n\r\n"},
      {"1", "(BODY.PEEK[HEADER.FIELDS.NOT (Received From X'Y)])",
       "BODY[HEADER.FIELDS.NOT (RECEIVED FROM X'Y)] " + Lit("Subject: plain\r\n\r\n")},
      {"1", "(BODY.PEEK[HEADER.FIELDS (Subject)]<3.4>)",
       "BODY[HEADER.FIELDS (SUBJECT)]<3> {4}\r\njec"
       "t"},
      {"2", "(BODY.PEEK[HEADER])", "BODY[HEADER] {2}\r\n\r\n"},
      {"2", "(RFC822.HEADER)", "RFC822.HEADER {0}\r\n"},
      // Part 1 of a single-part message is the message: its header is the
      // part's MIME header.
      {"2", "(BODY.PEEK[1.MIME])",
       "BODY[1.MIME] " + Lit("Mime-Version: 1.0\r\nSubject: hi\r\n\r\n")},
      // The fields come in the stored order, whatever the order of the
      // names asked for, in their stored case.
      {"1", "(BODY.PEEK[HEADER.FIELDS (subject received from)])",
       "BODY[HEADER.FIELDS (SUBJECT RECEIVED FROM)] " +
           Lit("Received: from a\r\nReceived: from b\r\nFrom: Ann <ann@example.org>\r\n"
               "Subject: plain\r\n\r\n")},
      {"3", "(BODY.PEEK[HEADER.FIELDS (Date X-TAG Subject)])",
       "BODY[HEADER.FIELDS (DATE X-TAG SUBJECT)] " +
           Lit("x-tag: two\r\nDATE: upper\r\nX-Tag: one\r\nsubject: lower\r\n\r\n")},
      {"3", "(BODY.PEEK[HEADER.FIELDS.NOT (x-tag)])",
       "BODY[HEADER.FIELDS.NOT (X-TAG)] " +
           Lit("From: c@example.org\r\nDATE: upper\r\nsubject: lower\r\n\r\n")},
      {"3", "(BODY.PEEK[HEADER])",
       "BODY[HEADER] " + Lit("From: c@example.org\r\nx-tag: two\r\nDATE: upper\r\nX-Tag: one\r\n"
                             "subject: lower\r\n\r\n")},
      // A name that could end an SQL string is only a name.
      {"1", "(BODY.PEEK[HEADER.FIELDS (a',true--)])",
       "BODY[HEADER.FIELDS (A',TRUE--)] {2}\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Get(c.set, c.items), c.want) << c.set << " " << c.items;
}

TEST_F(FetchIter, StoredTexts) {
  Add(kAlternative, {"\\Seen"});
  auto body = Get("1", "(BODY)");
  auto bs = Get("1", "(BODYSTRUCTURE.PEEK)");
  auto env = Get("1", "(ENVELOPE)");
  EXPECT_EQ(body,
            "BODY " + One<std::string>(prefix, "select struct from " + T(prefix, "bodysrtucture")));
  EXPECT_EQ(bs, "BODYSTRUCTURE " + One<std::string>(prefix, "select struct_ext from " +
                                                                T(prefix, "bodysrtucture")));
  EXPECT_EQ(env,
            "ENVELOPE " + One<std::string>(prefix, "select data from " + T(prefix, "envelope")));
  EXPECT_NE(body, "BODY " + bs.substr(std::string("BODYSTRUCTURE ").size()));
  // The macros expand to their items.
  auto all = Get("1", "ALL");
  EXPECT_EQ(all.rfind("FLAGS (\\Seen) INTERNALDATE \"", 0), 0u) << all;
  EXPECT_NE(all.find("\" RFC822.SIZE " + std::to_string(kAlternative.size()) + " ENVELOPE ("),
            std::string::npos)
      << all;
}

TEST_F(FetchIter, InternalDateInTheServersZone) {
  Add(kSmall, {}, 0);
  Add(kSmall, {}, 1700000000);
  std::optional<std::string> old;
  if (const char* tz = std::getenv("TZ")) old = tz;
  auto dates = [&](const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
    auto r = Fetch("1:2", "(INTERNALDATE)");
    EXPECT_TRUE(r);
    std::vector<std::string> out;
    if (r)
      for (auto& a : *r) out.push_back(a.res);
    return out;
  };
  EXPECT_EQ(dates("UTC"),
            (std::vector<std::string>{"INTERNALDATE \"01-Jan-1970 00:00:00 +0000\"",
                                      "INTERNALDATE \"14-Nov-2023 22:13:20 +0000\""}));
  EXPECT_EQ(dates("Europe/Moscow"),
            (std::vector<std::string>{"INTERNALDATE \"01-Jan-1970 03:00:00 +0300\"",
                                      "INTERNALDATE \"15-Nov-2023 01:13:20 +0300\""}));
  if (old)
    setenv("TZ", old->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST_F(FetchIter, SeveralContentItemsShareOnePayloadColumn) {
  Add(kSmall);
  auto stmt =
      FetchStatement(ctx, Folder(), "1", "(BODY[] BODY[TEXT] RFC822 BODY.PEEK[1]<0.3>)", false);
  ASSERT_TRUE(stmt && *stmt);
  const std::string& text = (*stmt)->text;
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("mp.data"), 1u) << text;
  EXPECT_EQ(count("_message_payload"), 1u) << text;
  // Each item still gives its own reply from the one value.
  EXPECT_EQ(Get("1", "(BODY[] BODY[TEXT] RFC822 BODY.PEEK[1]<0.3>)"),
            "BODY[] {60}\r\n" + kSmall +
                " BODY[TEXT] {26}\r\n01234567890123456789012345 RFC822 {60}\r\n" + kSmall +
                " BODY[1]<0> {3}\r\n012 FLAGS (\\Seen)");
  // The flag name and the header names travel as parameters.
  auto h = FetchStatement(ctx, Folder(), "1", "(FLAGS BODY[HEADER.FIELDS (X'Y)])", false);
  ASSERT_TRUE(h && *h);
  EXPECT_EQ((*h)->text.find("X'Y"), std::string::npos) << (*h)->text;
  EXPECT_EQ((*h)->text.find("Seen"), std::string::npos) << (*h)->text;
}

TEST_F(FetchIter, NothingSelectedAndBadItems) {
  Add(kSmall);
  // Numbers beyond the folder: nothing, no error, no transaction.
  auto it = FetchIterator(ctx, Folder(), "5,7", "(FLAGS)", false, Db(prefix));
  ASSERT_TRUE(it);
  EXPECT_EQ(One(prefix,
                "select count(*) from pg_stat_activity where datname = current_database() and "
                "state like 'idle in transaction%' and pid <> pg_backend_pid()"),
            0);
  int calls = 0;
  (*it)([&](auto, auto) {
    ++calls;
    return true;
  });
  EXPECT_EQ(calls, 0);
  // A range beyond it runs and finds nothing.
  auto none = Fetch("5:9", "(BODY[])");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());
  // The item list's errors come from building the iterator.
  auto bad = FetchIterator(ctx, Folder(), "1", "(BODY[MIME])", false, Db(prefix));
  ASSERT_FALSE(bad);
  EXPECT_EQ(trace::UnTrace(bad.error()).Text(), "fetch. mime only for part");
  auto unknown = Fetch("1", "(X-NOTHING)");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(trace::UnTrace(unknown.error()).Text(), "fetch. unknown kw");
}

TEST_F(FetchIter, AConsumerThatStopsGetsNoMoreAndKeepsNoMark) {
  for (int i = 0; i < 5; ++i) Add(kSmall);
  auto it = FetchIterator(ctx, Folder(), "1:*", "(UID BODY[])", false, Db(prefix));
  ASSERT_TRUE(it);
  int calls = 0;
  (*it)([&](auto, auto e) {
    EXPECT_FALSE(e);
    ++calls;
    return calls < 2;
  });
  EXPECT_EQ(calls, 2);
  // A consumer stops when its client has gone: nothing is kept \Seen, not
  // even the messages it was given, which the client may not have had.
  EXPECT_EQ(Unseen(), 5u);
  EXPECT_EQ(Db(prefix)->Stat().Acquired, 0);
  // It runs once.
  (*it)([&](auto, auto) {
    ++calls;
    return true;
  });
  EXPECT_EQ(calls, 2);

  // The same with rows of a few small values, which are read in one result.
  auto small = FetchIterator(ctx, Folder(), "1:*", "(UID FLAGS RFC822.SIZE)", false, Db(prefix));
  ASSERT_TRUE(small);
  std::vector<std::uint64_t> nums;
  (*small)([&](auto v, auto e) {
    EXPECT_FALSE(e);
    nums.push_back(v->Num);
    return nums.size() < 3;
  });
  EXPECT_EQ(nums, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(Db(prefix)->Stat().Acquired, 0);
}

TEST_F(FetchIter, AFailedCommitReachesTheConsumer) {
  Add(kSmall);
  Add(kSmall);
  // A check at commit time refuses every flag change.
  Exec(prefix,
       "create function pg_temp_fail() returns trigger language plpgsql as $$ begin raise "
       "exception 'refused at commit'; end $$;"
       "create constraint trigger refuse after update on " +
           T(prefix, "message_flag") +
           " deferrable initially deferred for each row execute function pg_temp_fail()");
  auto r = Fetch("1:2", "(UID BODY[])");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("refused at commit"), std::string::npos) << r.error().Text();
  // Nothing of the command stays.
  EXPECT_EQ(Unseen(), 2u);
  EXPECT_EQ(Flags(1), "FLAGS ()");
  // Without marking, the same statement commits.
  EXPECT_TRUE(Fetch("1:2", "(UID BODY.PEEK[])"));
}

TEST_F(FetchIter, PlansUseTheFolderIndexes) {
  // 100,000 messages written straight into the tables (appending them one by
  // one would take minutes), in two folders.
  Exec(prefix, "insert into " + T(prefix, "folder") + " (name) values ('Other')");
  const std::string m = T(prefix, "message");
  // Every tenth message in the other folder; numbers and UIDs 1..n in each.
  Exec(prefix, "insert into " + m + " (folder_id, date, size, uid, num) select (select id from " +
                   T(prefix, "folder") +
                   " where name = case when i % 10 = 0 then 'Other' else 'INBOX' end), 0, 10, n, n "
                   "from generate_series(1, 100000) i, lateral (select case when i % 10 = 0 then "
                   "i / 10 else i - i / 10 end as n) z");
  Exec(prefix, "insert into " + T(prefix, "message_payload") +
                   " (message_id, data) select id, 'x'::bytea from " + m);
  Exec(prefix, "insert into " + T(prefix, "envelope") +
                   " (message_id, data, fields) select id, 'NIL', '{}' from " + m);
  Exec(prefix, "insert into " + T(prefix, "message_flag") + " (message_id) select id from " + m);
  Exec(prefix, "update " + T(prefix, "folder") + " f set msg_count = (select count(*) from " + m +
                   " where folder_id = f.id), uid_next = (select coalesce(max(uid), 0) + 1 from " +
                   m + " where folder_id = f.id)");
  Exec(prefix, "analyze");
  struct Case {
    std::string set, items;
    bool uid;
    std::string index;
  };
  const Case cases[] = {
      {"100:200", "(FLAGS BODY.PEEK[])", false, "msg_fid_num_idx"},
      {"5,70000:70010", "(UID ENVELOPE)", false, "msg_fid_num_idx"},
      // Most of the mailbox: any of the folder's indexes, or none for the
      // flag rows.
      {"1:*", "(UID FLAGS)", false, "msg_fid"},
      {"5000:5100", "(FLAGS)", true, "msg_fid_uid_uidx"},
      {"89000:*", "(BODY[])", true, "msg_fid_uid_uidx"},
  };
  // The plan's lines of the statement under the EXPLAIN options given.
  auto explain = [&](const std::string& how, const auto& stmt, std::string& plan) {
    return pgpool::Query(*Db(prefix))
        .EachRow(
            ctx,
            [&](pgpool::Rows& r) -> orvo::Error {
              std::string line;
              if (auto e = r.Scan(line)) return e;
              plan += line + "\n";
              return {};
            },
            gq::RawDataset("explain " + how + stmt->text, stmt->args));
  };
  for (const auto& c : cases) {
    auto stmt = FetchStatement(ctx, Folder(), c.set, c.items, c.uid);
    ASSERT_TRUE(stmt && *stmt);
    std::string plan;
    auto err = explain("", *stmt, plan);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_NE(plan.find(prefix + "_" + c.index), std::string::npos)
        << c.set << " " << c.items << "\n"
        << plan;
    // The message table itself is never read whole.
    std::istringstream lines(plan);
    for (std::string line; std::getline(lines, line);)
      if (line.find("Seq Scan") != std::string::npos) {
        auto at = line.find(prefix + "_message");
        EXPECT_TRUE(at == std::string::npos || line.compare(at + prefix.size() + 8, 1, "_") == 0)
            << c.set << " " << c.items << "\n"
            << plan;
      }
  }
  // Once the flag rows' pages are all visible, FLAGS reads the flags from
  // the rows' key alone.
  Exec(prefix, "vacuum " + T(prefix, "message_flag"));
  auto stmt = FetchStatement(ctx, Folder(), "5000:5100", "(FLAGS)", true);
  ASSERT_TRUE(stmt && *stmt);
  std::string plan;
  auto err = explain("(analyze, costs off, timing off) ", *stmt, plan);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_NE(plan.find("Index Only Scan using " + prefix + "_msg_flag_"), std::string::npos) << plan;
  EXPECT_NE(plan.find("Heap Fetches: 0"), std::string::npos) << plan;
  // The flags of a whole folder that is a tenth of the mailbox come from its
  // own flag rows in one pass of their folder key, not from a look-up of
  // each message's row nor from every flag row of the mailbox.
  auto other = Folder();
  other.name = "Other";
  other.getUidNext = [](const Context&) { return orvo::Result<std::uint64_t>(10001); };
  other.getCurrentMsgCount = [](const Context&) { return orvo::Result<std::uint64_t>(10000); };
  stmt = FetchStatement(ctx, other, "1:*", "(FLAGS)", false);
  ASSERT_TRUE(stmt && *stmt);
  plan.clear();
  {
    // In a transaction that plans as the iterator's does.
    auto tx = Db(prefix)->Begin(ctx, {});
    ASSERT_TRUE(tx) << tx.error().Text();
    ASSERT_TRUE(tx->Query(ctx, gq::SQL{"set local enable_seqscan = off", {}}));
    auto rows = tx->Query(
        ctx, gq::SQL{"explain (analyze, costs off, timing off) " + (*stmt)->text, (*stmt)->args});
    ASSERT_TRUE(rows) << rows.error().Text();
    for (int r = 0; r < rows->Count(); ++r) {
      std::string line;
      ASSERT_FALSE(rows->ScanRow(r, line));
      plan += line + "\n";
    }
  }
  EXPECT_NE(plan.find("Index Only Scan using " + prefix + "_msg_flag_fid_uid_idx"),
            std::string::npos)
      << plan;
  EXPECT_EQ(plan.find("loops=10000"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("Seq Scan on " + prefix + "_message_flag"), std::string::npos) << plan;

  // Under a session's numbering the flags and the header fields of that
  // folder come from their own table's (folder, UID) key in its order:
  // neither the message rows nor a sort, and no row of the other folder.
  Exec(prefix, "vacuum analyze");
  other.view = std::make_shared<set::View>(std::vector<set::View::Run>{{1, 10000}});
  struct ViewCase {
    std::string items, index;
  } viewCases[] = {
      {"(FLAGS)", "Index Only Scan using " + prefix + "_msg_flag_fid_uid_idx"},
      {"(UID BODY.PEEK[HEADER.FIELDS (SUBJECT FROM DATE)])",
       "Index Scan using " + prefix + "_envelope_fid_uid_idx"},
  };
  for (const auto& c : viewCases) {
    stmt = FetchStatement(ctx, other, "1:*", c.items, false);
    ASSERT_TRUE(stmt && *stmt);
    plan.clear();
    auto tx = Db(prefix)->Begin(ctx, {});
    ASSERT_TRUE(tx) << tx.error().Text();
    ASSERT_TRUE(tx->Query(ctx, gq::SQL{"set local enable_seqscan = off", {}}));
    ASSERT_TRUE(tx->Query(ctx, gq::SQL{"set local enable_bitmapscan = off", {}}));
    auto rows = tx->Query(
        ctx, gq::SQL{"explain (analyze, costs off, timing off) " + (*stmt)->text, (*stmt)->args});
    ASSERT_TRUE(rows) << rows.error().Text();
    for (int r = 0; r < rows->Count(); ++r) {
      std::string line;
      ASSERT_FALSE(rows->ScanRow(r, line));
      plan += line + "\n";
    }
    EXPECT_NE(plan.find(c.index), std::string::npos) << c.items << "\n" << plan;
    EXPECT_NE(plan.find("rows=10000 loops=1"), std::string::npos) << c.items << "\n" << plan;
    EXPECT_EQ(plan.find("Sort"), std::string::npos) << c.items << "\n" << plan;
    EXPECT_EQ(plan.find("Join"), std::string::npos) << c.items << "\n" << plan;
    EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << c.items << "\n" << plan;
  }
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::iterators
