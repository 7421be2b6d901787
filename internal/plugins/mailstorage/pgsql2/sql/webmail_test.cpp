/*
 * Exercises the webmail's list, batch, folder, message and attachment reads on a stored mailbox,
 * and its text parsers on plain strings. The Webmail fixture prepares a mailbox, its Add stores
 * raw messages through boxes::AddMsg, and the tests then call the query functions with the row ids
 * Add returned. Expected UIDs are read back from the table, so no test depends on how numbers are
 * assigned. The WebmailText tests use no fixture and no database.
 */
#include <gtest/gtest.h>

#include <set>

#include "internal/common/helpers/bytes_rw.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/append.h"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.h"
#include "internal/plugins/mailstorage/pgsql2/sql/test_support.h"
#include "internal/plugins/mailstorage/pgsql2/sql/webmail_list.h"
#include "internal/plugins/mailstorage/pgsql2/sql/webmail_view.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {
namespace {

namespace trace = common::trace;
using testing::StoreTest;

// Builds a plain text message. An empty to leaves the To header out altogether, which gives the
// list a message without recipients. The Date header is the same for all, so tests that check an
// order sort by something else.
std::string Msg(const std::string& from, const std::string& to, const std::string& subject,
                const std::string& body) {
  std::string m = "From: " + from + "\r\n";
  if (!to.empty()) m += "To: " + to + "\r\n";
  return m + "Subject: " + subject +
         "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
         body + "\r\n";
}

// Holds one mailbox per test, with its prefix and database handle. INBOX is used without being
// created here, so it has to come with Mailbox.
class Webmail : public StoreTest {
 protected:
  void SetUp() override {
    // The base goes first, as the lines below work with what it sets up. AddFolder returns an
    // error value, so ASSERT_FALSE means that it succeeded.
    StoreTest::SetUp();
    prefix = Mailbox(user);
    db = Db(prefix);
    ASSERT_FALSE(AddFolder(ctx, *pools, kDomain, prefix, "Sent", false));
  }
  // Stores a message and returns its row id, not its UID. The id is read as the highest in the
  // table, which holds as long as nothing else adds to this mailbox in between. The date is the
  // time of receipt in seconds, separate from any Date header in the bytes.
  std::int64_t Add(const std::string& bytes, std::vector<std::string> flags = {},
                   const std::string& folder = "INBOX", std::int64_t date = 1700000000) {
    auto rw = common::helpers::NewBytesReaderWriter(bytes);
    rw->SetFlags(std::move(flags));
    auto r = boxes::AddMsg(ctx, *pools, kDomain, user, prefix, folder, rw,
                           std::chrono::system_clock::time_point(std::chrono::seconds(date)));
    EXPECT_TRUE(r) << r.error().Text();
    return One(prefix, "select max(id) from " + T(prefix, "message"));
  }
  // Wraps ZarnGetMails with defaults for a first page of INBOX without search or filters, so a
  // test names just what it varies.
  orvo::Result<MailsPage> List(const std::string& sort, const std::string& order,
                               std::uint64_t offset = 0, std::uint64_t count = 50,
                               const std::string& search = "", bool flagged = false,
                               bool unseen = false, const std::string& folder = "INBOX") {
    return ZarnGetMails(ctx, db, prefix, folder, flagged, unseen, search, sort, order, offset,
                        count);
  }
  // Keeps the order of the page, so comparing the result checks the sorting as well as the
  // selection.
  static std::vector<std::string> Subjects(const MailsPage& p) {
    std::vector<std::string> out;
    for (const auto& m : p.mails) out.push_back(m.Subject);
    return out;
  }

  std::string user = "main.web@example.org";
  std::string prefix;
  DbPool db;
};

TEST_F(Webmail, SortFieldsAndOrdersAreAWhitelist) {
  Add(Msg("a@x.org", "b@x.org", "one", "text"));
  // An empty error marks a pair that must be accepted. The rejected ones cover wrong case, empty
  // words and texts that would extend the order by if they reached the SQL.
  struct Case {
    std::string field, order, error;
  } cases[] = {
      {"id", "asc", ""},
      {"date", "desc", ""},
      {"from", "asc", ""},
      {"to", "desc", ""},
      {"subject", "asc", ""},
      {"ID", "asc", "unknown sort field"},
      {"", "asc", "unknown sort field"},
      {"subject\" desc; drop table x; --", "asc", "unknown sort field"},
      {"id", "ASC", "unknown sort order"},
      {"id", "", "unknown sort order"},
      {"id", "asc, id", "unknown sort order"},
  };
  for (const auto& c : cases) {
    auto r = List(c.field, c.order);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.field << " " << c.order << ": " << r.error().Text();
      EXPECT_EQ(r->total, 1u);
    } else {
      ASSERT_FALSE(r) << c.field << " " << c.order;
      // The error is compared after UnTrace, so the expected text is the bare message.
      EXPECT_EQ(trace::UnTrace(r.error()).Text(), c.error);
    }
  }
}

TEST_F(Webmail, PagesCarryTheTotalAndFiltersAndSearchWork) {
  // The subjects are stored as delta, alpha, charlie, bravo, echo, so an order by subject cannot
  // be mistaken for the order of arrival.
  Add(Msg("Carol <c@x.org>", "z@x.org", "delta", "nothing here"), {"\\Flagged"});
  Add(Msg("alice@x.org", "y@x.org", "alpha", "кошка спит"));
  Add(Msg("=?UTF-8?B?0JHQvtCx?= <b@x.org>", "", "charlie", "text"));
  Add(Msg("d@x.org", "\"Doe, John\" <j@x.org>, k@x.org", "bravo", "text"), {"\\Flagged"});
  Add(Msg("e@x.org", "w@x.org", "echo", "text"));

  // No message ever got \Seen: the unread filter lists them all.
  auto unread = List("subject", "asc", 0, 50, "", false, true);
  ASSERT_TRUE(unread) << unread.error().Text();
  EXPECT_EQ(unread->total, 5u);
  for (const auto& m : unread->mails) EXPECT_FALSE(m.Seen);

  // Sorted by subject the five are alpha, bravo, charlie, delta, echo; skipping one and taking two
  // leaves bravo and charlie, while the total still counts all five.
  auto page = List("subject", "asc", 1, 2);
  ASSERT_TRUE(page);
  EXPECT_EQ(Subjects(*page), (std::vector<std::string>{"bravo", "charlie"}));
  EXPECT_EQ(page->total, 5u);
  // A quoted display name with a comma stays one item; an absent To is empty.
  ASSERT_EQ(page->mails[0].To.size(), 2u);
  EXPECT_EQ(page->mails[0].To[0].Name, "Doe, John");
  EXPECT_EQ(page->mails[0].To[0].Email, "j@x.org");
  EXPECT_TRUE(page->mails[1].To.empty());
  // The sender was stored as a base64 encoded word, so this checks that the list decodes display
  // names.
  EXPECT_EQ(page->mails[1].From.Name, "Боб");
  EXPECT_EQ(page->mails[1].From.Email, "b@x.org");

  auto desc = List("subject", "desc", 0, 2);
  ASSERT_TRUE(desc);
  EXPECT_EQ(Subjects(*desc), (std::vector<std::string>{"echo", "delta"}));

  // The total travels in the rows: no rows, no total.
  for (auto [offset, count] : {std::pair<std::uint64_t, std::uint64_t>{0, 0}, {5, 10}, {99, 1}}) {
    // The pairs are a page of size zero, an offset equal to the five messages and one far beyond
    // them.
    auto none = List("id", "asc", offset, count);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->mails.empty());
    EXPECT_EQ(none->total, 0u);
  }

  auto flagged = List("subject", "asc", 0, 50, "", true);
  ASSERT_TRUE(flagged);
  EXPECT_EQ(Subjects(*flagged), (std::vector<std::string>{"bravo", "delta"}));
  EXPECT_TRUE(flagged->mails[0].Flagged);

  // Body words, and subject words: the from and to come from all headers.
  auto body = List("id", "asc", 0, 50, "кошки");
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(Subjects(*body), (std::vector<std::string>{"alpha"}));
  auto subj = List("id", "asc", 0, 50, "delta");
  ASSERT_TRUE(subj);
  // The word stands in the subject alone, yet sender and recipient must still be filled.
  ASSERT_EQ(subj->mails.size(), 1u);
  EXPECT_EQ(subj->total, 1u);
  EXPECT_EQ(subj->mails[0].From.Name, "Carol");
  ASSERT_EQ(subj->mails[0].To.size(), 1u);
  EXPECT_EQ(subj->mails[0].To[0].Email, "z@x.org");
  // Search text is a parameter, never SQL.
  auto odd = List("id", "asc", 0, 50, "'); drop table x; --");
  ASSERT_TRUE(odd) << odd.error().Text();
  EXPECT_EQ(odd->total, 0u);

  // Another folder's messages are not listed.
  auto sent = List("id", "asc", 0, 50, "", false, false, "Sent");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->total, 0u);
}

// Three INBOX messages differ in their flags, one seen, one flagged and one with neither, so each
// batch type has a distinct answer. The fourth lies in Sent and must never be picked.
TEST_F(Webmail, BatchSelections) {
  auto a = Add(Msg("a@x.org", "b@x.org", "a", "t"), {"\\Seen"});
  auto b = Add(Msg("a@x.org", "b@x.org", "b", "t"), {"\\Flagged"});
  auto c = Add(Msg("a@x.org", "b@x.org", "c", "t"));
  auto other = Add(Msg("a@x.org", "b@x.org", "o", "t"), {}, "Sent");
  // The function under test takes row ids and returns UIDs, so the expected sets are translated
  // through the table.
  auto uid = [&](std::int64_t id) {
    return One(prefix,
               "select uid from " + T(prefix, "message") + " where id = " + std::to_string(id));
  };
  struct Case {
    std::string type;
    std::vector<std::int64_t> ids;
    std::set<std::int64_t> want;
  } cases[] = {
      {"all", {}, {uid(a), uid(b), uid(c)}},
      {"unread", {}, {uid(b), uid(c)}},
      {"flagged", {}, {uid(b)}},
      // Nothing selected selects nothing.
      {"none", {}, {}},
      {"current", {}, {}},
      {"none", {a, c}, {uid(a), uid(c)}},
      {"current", {b}, {uid(b)}},
      {"unread", {a, b}, {uid(b)}},
      // A message of another folder is not taken by its id.
      {"current", {other}, {}},
  };
  for (const auto& cs : cases) {
    auto r = ZarnFindMessagesUIds(ctx, db, prefix, "INBOX", cs.type, cs.ids);
    ASSERT_TRUE(r) << cs.type << ": " << r.error().Text();
    // The query promises no order, hence the comparison as sets.
    EXPECT_EQ(std::set<std::int64_t>(r->begin(), r->end()), cs.want) << cs.type;
  }
  // Batch types are matched with their case, so "All" is refused although "all" is valid.
  auto bad = ZarnFindMessagesUIds(ctx, db, prefix, "INBOX", "All", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(trace::UnTrace(bad.error()).Text(), "unknown batch type");

  auto f = ZarnGetMsgFlags(ctx, db, prefix, a);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->seen);
  EXPECT_FALSE(f->flagged);
  // An id without a row must be an error, not a pair of false flags.
  EXPECT_FALSE(ZarnGetMsgFlags(ctx, db, prefix, 999999));
}

TEST_F(Webmail, FolderListAndSharedCounters) {
  // The last argument makes the folder hidden. The next one is created visible and then marked
  // deleted by SQL, so each of the two conditions in the folder query is tested by a folder of its
  // own.
  ASSERT_FALSE(AddFolder(ctx, *pools, kDomain, prefix, "Hidden", true));
  ASSERT_FALSE(AddFolder(ctx, *pools, kDomain, prefix, "Gone", false));
  Exec(prefix, "update " + T(prefix, "folder") + " set deleted = true where name = 'Gone'");
  // Stored without \Seen, this message is what brings INBOX's counter to 1.
  Add(Msg("a@x.org", "b@x.org", "a", "t"));
  auto all = ZarnGetFolders(ctx, *pools, kDomain, prefix, "");
  ASSERT_TRUE(all) << all.error().Text();
  std::map<std::string, std::uint64_t> got;
  for (const auto& f : *all) got[f.Key] = f.Unseen;
  EXPECT_FALSE(got.contains("Hidden"));
  EXPECT_FALSE(got.contains("Gone"));
  EXPECT_EQ(got["INBOX"], 1u);
  EXPECT_TRUE(got.contains("Sent") || got.size() > 2);
  auto without = ZarnGetFolders(ctx, *pools, kDomain, prefix, "INBOX");
  ASSERT_TRUE(without);
  for (const auto& f : *without) EXPECT_NE(f.Key, "INBOX");

  auto main = Db("");
  // These rows go into the shared folders' table set, whose names lack the root: "Root.Team" has
  // to be found as "Team" and "Root.Team.Sub" as "Team.Sub".
  Exec("", "insert into sh_fol_folder (name, unseen_count) values ('Team', 4), ('Team.Sub', 2)");
  std::vector<types::zarn::MailboxFolder> shared(3);
  shared[0].Key = "Root.Team";
  shared[1].Key = "Root.Team.Sub";
  shared[2].Key = "Root.None";
  // No row exists for this node, so the preset 7 shows whether an unmatched counter is left alone.
  shared[2].Unseen = 7;
  ASSERT_FALSE(ZarnGetSharedFoldersUnseenCount(ctx, *pools, kDomain, shared, "Root", "."));
  EXPECT_EQ(shared[0].Unseen, 4u);
  EXPECT_EQ(shared[1].Unseen, 2u);
  EXPECT_EQ(shared[2].Unseen, 7u);
}

TEST(WebmailText, SplitAtCommasAndAddresses) {
  EXPECT_EQ(splitAtCommas(""), std::vector<std::string>{""});
  EXPECT_EQ(splitAtCommas("a, b"), (std::vector<std::string>{"a", " b"}));
  // Both commas lie within the quotes: the escaped quote before y does not end them, so the text
  // is cut just once, after <a>.
  EXPECT_EQ(splitAtCommas("\"x, \\\"y, z\" <a>, b"),
            (std::vector<std::string>{"\"x, \\\"y, z\" <a>", " b"}));
  auto a = parseAddress("=?UTF-8?B?0JHQvtCx?= <b@x.org>");
  EXPECT_EQ(a.Name, "Боб");
  EXPECT_EQ(a.Email, "b@x.org");
  // The unclosed bracket keeps this from being an address, so the whole text lands in Email, with
  // its encoded word still decoded.
  auto bad = parseAddress("not =?UTF-8?B?0JHQvtCx?= an address <");
  EXPECT_EQ(bad.Name, "");
  EXPECT_EQ(bad.Email, "not Боб an address <");
}

// Unlike splitAtCommas, a text of nothing but a comma and spaces stays one recipient here. A name
// with empty brackets likewise comes back whole as the address, so nothing typed is lost.
TEST(WebmailText, Recipients) {
  struct Case {
    std::string in;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"", {}},
      {"a@x.org, b@x.org", {{"", "a@x.org"}, {"", "b@x.org"}}},
      {"\"Ann\" <a@x.org>,  Bob  < b@x.org >", {{"Ann", "a@x.org"}, {"Bob", "b@x.org"}}},
      {"Only Name <>", {{"", "Only Name <>"}}},
      {" , ", {{"", " , "}}},
  };
  for (const auto& c : cases) {
    auto got = parseRecipients(c.in);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& r : got) pairs.emplace_back(r.Name, r.Email);
    EXPECT_EQ(pairs, c.want) << c.in;
  }
}

// Adjacent groups are separate tokens even without a space between them, and a parenthesis inside
// quotes does not open a group. The literal {3} takes the three bytes after its line break, here
// ") (", so those parentheses do not count either and x remains as the last token.
TEST(WebmailText, BodyStructureTokens) {
  EXPECT_EQ(
      splitBodystructureTokens("(\"a\")(\"b\") NIL \"q\\\"(\" {3}\r\n) ( x"),
      (std::vector<std::string>{"(\"a\")", "(\"b\")", "NIL", "\"q\\\"(\"", "{3}\r\n) (", "x"}));
  auto nodes = getBodystructure("(\"text\" \"plain\" (\"name\" \"a\\\\b \\\"c) d\") NIL)");
  ASSERT_EQ(nodes.size(), 4u);
  ASSERT_TRUE(nodes[2].list());
  // The inner string has an escaped backslash, an escaped quote and a closing parenthesis. The
  // text must come back without the escapes, and the parenthesis must not end the list.
  EXPECT_EQ(*(*nodes[2].list())[1].text(), "a\\b \"c) d");
  EXPECT_TRUE(nodes[3].nil());
  EXPECT_FALSE(readBodyStructure(getBodystructure("(\"text\" \"plain\" NIL NIL NIL \"7bit\")")));
  EXPECT_FALSE(readBodyStructure(getBodystructure("(\"text\" \"plain\" NIL NIL NIL \"7bit\" 10)")));
}

// Four top-level parts: 1 is the alternative pair of plain text and HTML, 2 a base64 attachment, 3
// an inline image with a Content-ID and 4 a form-data part. The part numbers expected below follow
// from this order, so a part inserted in the middle shifts them.
const std::string kMixed =
    "From: \"Ann Smith\" <ann@x.org>\r\n"
    "To: bob@x.org, =?UTF-8?B?0JHQvtCx?= <bob2@x.org>\r\n"
    "Cc: carl@x.org\r\n"
    "Subject: =?UTF-8?B?0J/RgNC40LLQtdGC?=\r\n"
    "Date: Tue, 2 Jan 2024 10:00:00 +0300\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"out\"\r\n"
    "\r\n"
    "--out\r\n"
    "Content-Type: multipart/alternative; boundary=\"alt\"\r\n"
    "\r\n"
    "--alt\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "=D0=BF=D1=80=D0=B8=D0=B2=D0=B5=D1=82\r\n"
    "--alt\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<p>hi</p>\r\n"
    "--alt--\r\n"
    "--out\r\n"
    "Content-Type: application/octet-stream; name=\"ignored.bin\"\r\n"
    "Content-Disposition: attachment; filename=\"=?UTF-8?B?0YTQsNC50Ls=?=.bin\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "AAECAwQFBgcICf8=\r\n"
    "--out\r\n"
    "Content-Type: image/png; name=\"p(1.png\"\r\n"
    "Content-Disposition: inline\r\n"
    "Content-ID: <img1@x.org>\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "iVBORw0K\r\n"
    "--out\r\n"
    "Content-Type: application/x-form\r\n"
    "Content-Disposition: form-data; name=\"f\"\r\n"
    "\r\n"
    "skipped\r\n"
    "--out--\r\n";

TEST_F(Webmail, MessageViewAndAttachment) {
  auto id = Add(kMixed, {"\\Seen"});
  auto m = ZarnGetMail(ctx, *pools, kDomain, prefix, "INBOX", id);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ((*m)->ID, id);
  EXPECT_TRUE((*m)->Seen);
  EXPECT_FALSE((*m)->Flagged);
  EXPECT_EQ((*m)->Subject, "Привет");
  EXPECT_EQ((*m)->Date, "Tue, 2 Jan 2024 10:00:00 +0300");
  EXPECT_EQ((*m)->From.Name, "Ann Smith");
  EXPECT_EQ((*m)->From.Email, "ann@x.org");
  ASSERT_EQ((*m)->To.size(), 2u);
  EXPECT_EQ((*m)->To[1].Name, "Боб");
  ASSERT_EQ((*m)->Cc.size(), 1u);
  // The quoted-printable text is decoded, and the line break before the next boundary is not part
  // of it, as MIME counts that break to the delimiter.
  EXPECT_EQ((*m)->Body.Plain.Content, "привет");
  ASSERT_TRUE((*m)->Body.HTML);
  EXPECT_EQ((*m)->Body.HTML->Content, "<p>hi</p>");
  // The form-data part appears neither here nor among the inline attachments.
  ASSERT_EQ((*m)->Attachments.size(), 1u);
  const auto& a = (*m)->Attachments[0];
  EXPECT_EQ(a.PartNum, "2");
  // The disposition's filename wins over the name "ignored.bin" in Content-Type, and its encoded
  // word is decoded.
  EXPECT_EQ(a.Filename, "файл.bin");
  EXPECT_EQ(a.MimeType, "application/octet-stream");
  EXPECT_EQ(a.DispositionType, "attachment");
  EXPECT_EQ(a.ContentID, "");
  ASSERT_EQ((*m)->InlineAttachments.size(), 1u);
  EXPECT_EQ((*m)->InlineAttachments[0].PartNum, "3");
  // The angle brackets of the Content-ID header are gone. The filename checked next comes from the
  // name parameter of Content-Type, as this part's disposition has none.
  EXPECT_EQ((*m)->InlineAttachments[0].ContentID, "img1@x.org");
  EXPECT_EQ((*m)->InlineAttachments[0].Filename, "p(1.png");

  auto json = *common::jsoncodec::Marshal(**m);
  EXPECT_NE(json.find("\"partNum\":\"2\""), std::string::npos) << json;

  auto bytes = ZarnGetMailAttachment(ctx, *pools, kDomain, prefix, "INBOX", id, {2});
  ASSERT_TRUE(bytes) << bytes.error().Text();
  // The length is given because the data starts with a zero byte, at which a string built from the
  // bare literal would stop.
  EXPECT_EQ(bytes->data, std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\xff", 11));
  EXPECT_EQ(bytes->contentType, "application/octet-stream");
  // The attachment's header value is returned as it was sent, encoded word included, while the
  // message view shows the decoded name.
  EXPECT_EQ(bytes->contentDisposition, "attachment; filename=\"=?UTF-8?B?0YTQsNC50Ls=?=.bin\"");
  EXPECT_FALSE(ZarnGetMailAttachment(ctx, *pools, kDomain, prefix, "INBOX", id, {9}));
  // The message is not one of another folder's.
  EXPECT_FALSE(ZarnGetMailAttachment(ctx, *pools, kDomain, prefix, "Sent", id, {2}));
  auto other = ZarnGetMail(ctx, *pools, kDomain, prefix, "Sent", id);
  ASSERT_FALSE(other);
  EXPECT_EQ(trace::UnTrace(other.error()).Text(),
            "headers not found for prefix: " + prefix + ", id: " + std::to_string(id));
}

TEST_F(Webmail, PlainMessageAndMissingDate) {
  // The expected date is written in local time, so the zone is fixed first; tzset makes the C
  // library take up the change. Both calls are repeated at the end to drop the setting for later
  // tests.
  setenv("TZ", "Europe/Moscow", 1);
  tzset();
  auto id = Add("From: a@x.org\r\nTo: x@y.org\r\nSubject: s\r\n\r\nbody line\r\n", {}, "INBOX",
                1700000000);
  auto m = ZarnGetMail(ctx, *pools, kDomain, prefix, "INBOX", id);
  ASSERT_TRUE(m) << m.error().Text();
  // The message has no Date header, so the time of receipt steps in: 1700000000 is 14 November
  // 2023, 22:13:20 UTC, which is 01:13:20 on the 15th at +0300.
  EXPECT_EQ((*m)->Date, "Wed, 15 Nov 2023 01:13:20 +0300");
  // A body that is not multipart keeps its final line break, since no boundary claims it.
  EXPECT_EQ((*m)->Body.Plain.Content, "body line\r\n");
  EXPECT_FALSE((*m)->Body.HTML);
  EXPECT_TRUE((*m)->Attachments.empty());
  auto json = *common::jsoncodec::Marshal(**m);
  // An absent HTML body leaves its key out of the JSON, while an empty attachment list is still
  // written as [].
  EXPECT_EQ(json.find("\"html\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"attachments\":[]"), std::string::npos) << json;
  unsetenv("TZ");
  tzset();
}

TEST_F(Webmail, AttachedMessageWithALongSubject) {
  // The attached message has a subject of 120 characters, which the stored body structure holds as
  // a counted literal rather than a quoted string. The assertion after Add confirms that form
  // first, because otherwise the test would pass without reading a literal.
  const std::string longSubject(120, 's');
  const std::string inner = "From: in@x.org\r\nSubject: " + longSubject +
                            "\r\nContent-Type: multipart/mixed; boundary=in\r\n\r\n"
                            "--in\r\nContent-Type: text/plain\r\n\r\ninner\r\n--in\r\n"
                            "Content-Type: text/plain\r\nContent-Disposition: attachment;"
                            " filename=deep.txt\r\n\r\ndeep\r\n--in--\r\n";
  const std::string outer =
      "From: a@x.org\r\nSubject: fwd\r\nContent-Type: multipart/mixed; boundary=o\r\n\r\n"
      "--o\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n--o\r\n"
      "Content-Type: message/rfc822\r\nContent-Disposition: attachment; filename=\"f(w\\\"d).eml\""
      "\r\n\r\n" +
      inner +
      "--o\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=last.txt"
      "\r\n\r\nlast\r\n--o--\r\n";
  auto id = Add(outer);
  ASSERT_NE(One<std::string>(prefix, "select struct_ext from " + T(prefix, "bodysrtucture"))
                .find("{120}\r\n"),
            std::string::npos);
  auto m = ZarnGetMail(ctx, *pools, kDomain, prefix, "INBOX", id);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ((*m)->Body.Plain.Content, "see attached");
  // The attached message counts as one attachment: deep.txt inside it is not listed, and last.txt
  // is part 3 of the outer message.
  ASSERT_EQ((*m)->Attachments.size(), 2u);
  EXPECT_EQ((*m)->Attachments[0].PartNum, "2");
  EXPECT_EQ((*m)->Attachments[0].MimeType, "message/rfc822");
  // The filename carries a parenthesis and an escaped quote, both of which mean something in the
  // body structure's own syntax.
  EXPECT_EQ((*m)->Attachments[0].Filename, "f(w\"d).eml");
  EXPECT_EQ((*m)->Attachments[1].PartNum, "3");
  EXPECT_EQ((*m)->Attachments[1].Filename, "last.txt");
  // Fetching by the number just listed shows that view and attachment read agree on the numbering
  // past a nested message.
  auto last = ZarnGetMailAttachment(ctx, *pools, kDomain, prefix, "INBOX", id, {3});
  ASSERT_TRUE(last) << last.error().Text();
  EXPECT_EQ(last->data, "last");
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::sql
