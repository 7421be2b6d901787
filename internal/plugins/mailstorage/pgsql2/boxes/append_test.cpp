/*
 * Appends messages to mailboxes of the test store through AddMsg and reads the rows back with SQL.
 * The fixture's helpers wrap the bytes, flags and a fixed date for the append, count full-text
 * matches and count rows over the message tables. Where the stored text comes from imap_tools, the
 * expected value is mostly computed by running the same derivation on a separate parse, so a test
 * compares the store with the derivation and not with a form written out by hand. The rest covers
 * the limits of the text index, NUL bytes and refused appends, which must leave the tables as they
 * were.
 */
#include "internal/plugins/mailstorage/pgsql2/boxes/append.h"

#include <gtest/gtest.h>

#include "internal/common/helpers/bytes_rw.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/folder.h"
#include "internal/plugins/mailstorage/pgsql2/imap_tools/imap_tools.h"
#include "internal/plugins/mailstorage/pgsql2/sql/append.h"
#include "internal/plugins/mailstorage/pgsql2/sql/test_support.h"

namespace orvo::plugins::mailstorage::pgsql2::boxes {
namespace {

namespace trace = common::trace;
using sql::testing::StoreTest;

// The nesting gives the section paths the tests look for: {1} is the first text, {2} the inner
// multipart, {2,1} the text within it and {3} the attachment. From and Subject are encoded words,
// so that a raw value and a decoded one can be told apart.
const std::string kMultipart =
    "From: =?UTF-8?B?0JjQstCw0L0=?= <ivan@example.org>\r\n"
    "To: b@example.org\r\n"
    "Subject: =?UTF-8?B?0J/RgNC40LLQtdGC?= world\r\n"
    "Date: Mon, 1 Jan 2024 10:00:00 +0300\r\n"
    "Message-ID: <m1@example.org>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
    "\r\n"
    "--b1\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Привет, удивительный мир\r\n"
    "--b1\r\n"
    "Content-Type: multipart/alternative; boundary=\"b2\"\r\n"
    "\r\n"
    "--b2\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "inner\r\n"
    "--b2--\r\n"
    "--b1\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Disposition: attachment; filename=\"a.bin\"\r\n"
    "\r\n"
    "AAAA\r\n"
    "--b1--\r\n";

class Append : public StoreTest {
 protected:
  // The table prefix and the user are separate arguments, so a test can name a user who is not the
  // owner of the tables it appends to.
  orvo::Result<std::string> Add(const std::string& prefix, const std::string& user,
                                const std::string& bytes, std::vector<std::string> flags = {},
                                const std::string& folder = "INBOX") {
    auto rw = common::helpers::NewBytesReaderWriter(bytes);
    // AddMsg takes the flags from the reader and has no parameter for them, so they must be set
    // before the call.
    rw->SetFlags(std::move(flags));
    // Left at its end by the writer.
    std::ignore = rw->ReadAll();
    // The date is fixed at 1700000000 seconds, which the tests expect back in the message and sort
    // rows.
    return AddMsg(ctx, *pools, kDomain, user, prefix, folder, rw,
                  std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  }
  // Counts the full-text rows that match the word under the russian configuration. The word goes
  // into the statement as it is, so it must hold no quote.
  std::int64_t Matches(const std::string& p, const std::string& word) {
    return One(p, "select count(*) from " + T(p, "message_part_tsvector") +
                      " where ts_field @@ plainto_tsquery('russian', '" + word + "')");
  }
  // Adds up the row counts of the eight tables. As no count can be negative, a sum of 0 proves
  // that each table is empty.
  std::int64_t Rows(const std::string& p) {
    std::int64_t n = 0;
    for (const char* t :
         {"message", "message_payload", "message_flag", "message_header", "message_part_tsvector",
          "envelope", "bodysrtucture", "message_sort_data"})
      n += One(p, std::string("select count(*) from ") + T(p, t));
    return n;
  }
};

TEST_F(Append, StoresEverythingDerivedFromTheMessage) {
  const std::string user = "main.app@example.org";
  auto p = Mailbox(user);
  // The capitals in \SEEN are deliberate input: the flag must be matched to the existing \Seen
  // whatever its case.
  auto r = Add(p, user, kMultipart, {"\\SEEN", "\\Flagged"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "");

  // Header rows per header block, in the order of the parts and fields.
  EXPECT_EQ(One<std::string>(p,
                             "select string_agg(section::text || ' ' || name, ', ' order by "
                             "id) from " +
                                 T(p, "message_header")),
            "{} From, {} To, {} Subject, {} Date, {} Message-ID, {} MIME-Version, {} "
            "Content-Type, {1} Content-Type, {2} Content-Type, {2,1} Content-Type, {3} "
            "Content-Type, {3} Content-Disposition");
  // Decoded for the index, raw as written.
  EXPECT_EQ(One(p, "select count(*) from " + T(p, "message_header") +
                       " where name = 'Subject' and raw_value = '=?UTF-8?B?0J/RgNC40LLQtdGC?= "
                       "world' and ts_field @@ plainto_tsquery('russian', 'привет')"),
            1);
  // The texts FETCH sends, as the derivations give them.
  auto rw = common::helpers::NewBytesReaderWriter(kMultipart);
  auto msg = imap_tools::GetRawImapMessage(ctx, rw);
  ASSERT_TRUE(msg);
  EXPECT_EQ(One<std::string>(p, "select data from " + T(p, "envelope")),
            imap_tools::EnvelopeFields(ctx, *(*msg)->GetHeader()));
  // Parsed again before each body structure, because a derivation that reads the body leaves
  // nothing for the next one.
  msg = imap_tools::GetRawImapMessage(ctx, rw);
  std::string body = imap_tools::ToolBodyStruct(ctx, **msg, false);
  msg = imap_tools::GetRawImapMessage(ctx, rw);
  std::string ext = imap_tools::ToolBodyStruct(ctx, **msg, true);
  // Were the two forms equal, the next check could not notice them stored in each other's columns.
  EXPECT_NE(body, ext);
  EXPECT_EQ(One<std::string>(p, "select struct || '|' || struct_ext from " + T(p, "bodysrtucture")),
            body + "|" + ext);
  // Both halves of the sort row at once: the subject with its encoded word decoded, and the date
  // in seconds, which extract prints with six decimals.
  EXPECT_EQ(One<std::string>(p, "select subject || '|' || extract(epoch from date) from " +
                                    T(p, "message_sort_data")),
            "Привет world|1700000000.000000");
  EXPECT_EQ(One<std::string>(p, "select data from " + T(p, "message_payload")), kMultipart);
  // One sum covers three columns: the size in bytes, the date given by Add and the data version
  // that new messages carry.
  EXPECT_EQ(One(p, "select size + date::bigint + data_version from " + T(p, "message")),
            static_cast<std::int64_t>(kMultipart.size()) + 1700000000 + sql::LatestDataVersion);
  // Text parts one level deep only.
  EXPECT_EQ(Matches(p, "удивительный"), 1);
  // This word lies in part {2,1}, inside the nested multipart, while the word above lies in part
  // {1}.
  EXPECT_EQ(Matches(p, "inner"), 0);
  // The existing \Seen and \Flagged, in the order given; the message is seen.
  EXPECT_EQ(One<std::string>(p, "select string_agg(f.name, ',' order by t.ord) from " +
                                    T(p, "message_flag") +
                                    " mf, unnest(mf.flags) with ordinality t(id, ord) join " +
                                    T(p, "flag") + " f on f.id = t.id"),
            "\\Seen,\\Flagged");
  // Still six flags: neither \SEEN nor \Flagged added a row of its own.
  EXPECT_EQ(One(p, "select count(*) from " + T(p, "flag")), 6);
  // Packs two counters into one number: 0 unseen * 10 + 1 message = 1. An unseen message would
  // give 11.
  EXPECT_EQ(One(p, "select unseen_count * 10 + msg_count from " + T(p, "folder") +
                       " where name = 'INBOX'"),
            1);
}

// What the store keeps of a message is what a parse of its own gives for
// each derivation, whatever the shape: the append reads the body fewer
// times than it derives things from it.
TEST_F(Append, StoresWhatSeparateParsesDerive) {
  const std::string user = "main.shapes@example.org";
  auto p = Mailbox(user);
  // Besides the nested multipart: lines that end in LF alone, a message attached within a message,
  // raw bytes outside ASCII in header and body, and a multipart whose closing boundary is missing.
  const std::pair<const char*, std::string> shapes[] = {
      {"multipart", kMultipart},
      {"bare LF", "Subject: lf\nContent-Type: multipart/alternative; boundary=x\n\n--x\n"
                  "Content-Type: text/plain\n\none\n--x\nContent-Type: text/html\n\n<p>2</p>\n"
                  "--x--\n"},
      {"attached", "Subject: fwd\r\nContent-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\n"
                   "Content-Type: message/rfc822\r\n\r\nFrom: =?ISO-8859-1?Q?Andr=E9?= <a@x>\r\n"
                   "Subject: inner\r\n\r\ntext\r\n--o--\r\n"},
      {"8-bit", "Subject: caf\xe9 =?koi8-r?B?8NLJ18XU?=\r\nFrom: \xe9 <e@x>\r\n"
                "Content-Type: text/plain; charset=iso-8859-1\r\n\r\nd\xe9j\xe0\r\n"},
      {"broken", "Subject: cut\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                 "Content-Type: text/plain\r\n\r\nno end"},
  };
  for (const auto& [name, bytes] : shapes) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(Add(p, user, bytes));
    // All shapes go to the same mailbox, so the highest message id picks out the one just
    // appended.
    const std::string last = " where message_id = (select max(id) from " + T(p, "message") + ")";
    // Each call makes a new reader and a new parse, so no derivation sees a body that another one
    // has consumed.
    auto fresh = [&] {
      auto m = imap_tools::GetRawImapMessage(ctx, common::helpers::NewBytesReaderWriter(bytes));
      EXPECT_TRUE(m);
      return *m;
    };
    EXPECT_EQ(One<std::string>(p, "select data from " + T(p, "envelope") + last),
              imap_tools::EnvelopeFields(ctx, *fresh()->GetHeader()));
    EXPECT_EQ(One<std::string>(p, "select struct from " + T(p, "bodysrtucture") + last),
              imap_tools::ToolBodyStruct(ctx, *fresh(), false));
    EXPECT_EQ(One<std::string>(p, "select struct_ext from " + T(p, "bodysrtucture") + last),
              imap_tools::ToolBodyStruct(ctx, *fresh(), true));
    auto parts = imap_tools::GetPartsHeaders(ctx, *fresh());
    std::string rows;
    // Paths and Items run in parallel: Items[i] holds the header fields of the part at Paths[i].
    for (size_t i = 0; i < parts.Paths.size(); i++)
      for (const auto& item : parts.Items[i]) {
        std::string path;
        // Builds the text form of a PostgreSQL array without its braces: 2 and 1 become "2,1", and
        // the message's own header, with an empty path, becomes "{}" below.
        for (int k : parts.Paths[i]) path += (path.empty() ? "" : ",") + std::to_string(k);
        rows += "{" + path + "} " + item.Name + ": " + item.RawValue + "\n";
      }
    // string_agg over no rows gives null, so coalesce turns it into the empty string that the loop
    // above leaves for a message without header fields.
    EXPECT_EQ(One<std::string>(p, "select coalesce(string_agg(section::text || ' ' || name || "
                                  "': ' || raw_value || E'\\n', '' order by id), '') from " +
                                      T(p, "message_header") + last),
              rows);
  }
}

TEST_F(Append, TextEdges) {
  const std::string user = "main.text@example.org";
  auto p = Mailbox(user);
  // No text part: still one full-text row, with an empty vector.
  ASSERT_TRUE(Add(p, user,
                  "Subject: bin\r\nContent-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\n"
                  "Content-Type: image/png\r\n\r\nPNG\r\n--x--\r\n"));
  // The single part is an image, so nothing is there to index.
  EXPECT_EQ(One(p, "select count(*) from " + T(p, "message_part_tsvector") +
                       " where length(ts_field) = 0"),
            1);

  // The indexed text ends at 524288 bytes; the message is stored whole.
  std::string text = "начало ";
  while (text.size() < 524288 - 40) text += "ёж ";
  // Placed to end just below the limit. The first word takes 13 bytes and each filler 5, so the
  // loop above stops at 524248; these 15 bytes end at 524263, under 524288.
  text += "граница ";
  while (text.size() < 524288 + 100) text += "ёж ";
  // The second loop stops at 524388 bytes, so this word begins 100 bytes past the limit and must
  // not be found.
  text += "хвостик";
  const std::string big = "Subject: big\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text;
  ASSERT_TRUE(Add(p, user, big));
  EXPECT_EQ(Matches(p, "начало"), 1);
  EXPECT_EQ(Matches(p, "граница"), 1);
  EXPECT_EQ(Matches(p, "хвостик"), 0);
  // The maximum is the length of this message, as the one appended before it is far shorter.
  EXPECT_EQ(One(p, "select max(length(data)) from " + T(p, "message_payload")),
            static_cast<std::int64_t>(big.size()));

  // A header whose words make a text vector above PostgreSQL's limit is
  // stored with an empty vector; the headers around it keep theirs, in
  // their order.
  std::string words;
  // Writes 200000 different words of six letters, the digits of i in base 26 with the lowest
  // first: 0 gives "aaaaaa" and 27 gives "bbaaaa". They must differ, since a text vector stores a
  // repeated word once and would stay small.
  for (int i = 0; i < 200000; ++i) {
    for (int k = 0, v = i; k < 6; ++k, v /= 26) words += static_cast<char>('a' + v % 26);
    words += ' ';
  }
  ASSERT_TRUE(Add(p, user, "X-First: one\r\nSubject: " + words + "\r\nX-Last: two\r\n\r\nbody\r\n"));
  // The cast yields "true" or "false" for each field, so one string shows both the order of the
  // rows and which of the vectors is empty.
  EXPECT_EQ(One<std::string>(p, "select string_agg(name || ':' || (length(ts_field) > 0)::text, "
                                "',' order by id) from " +
                                    T(p, "message_header") + " where message_id = (select max(id) "
                                    "from " + T(p, "message") + ")"),
            "X-First:true,Subject:false,X-Last:true");

  // A NUL byte in a header does not lose the message.
  static const char withNul[] = "Subject: a\0b\r\nX-Bin: c\0d\r\n\r\nbody\r\n";
  // The length comes from the array, less its terminator; a string built from the pointer alone
  // would end at the first NUL.
  auto nul = Add(p, user, std::string(withNul, sizeof withNul - 1));
  ASSERT_TRUE(nul) << nul.error().Text();
  // PostgreSQL text cannot hold a NUL, so the byte is dropped and its neighbours join: "a\0b" is
  // stored as "ab".
  EXPECT_EQ(
      One(p, "select count(*) from " + T(p, "message_header") + " where raw_value in ('ab', 'cd')"),
      2);
}

// Each refused append carries $New, a flag the mailbox does not have, so the final counts also
// show whether a refusal left a flag behind.
TEST_F(Append, RefusedMessagesStoreNothing) {
  const std::string user = "main.bad@example.org";
  auto p = Mailbox(user);
  // An unknown user's mailbox.
  auto r = Add(p, "ghost@example.org", kMultipart, {"$New"});
  ASSERT_FALSE(r);
  // The tables behind p exist; it is the registration of the given user that fails the append.
  EXPECT_TRUE(trace::Is(r.error(), ErrInvalidMailbox));
  EXPECT_EQ(trace::UnTrace(r.error()).Text(), "invalid mailbox");
  // A header that does not parse.
  r = Add(p, user, " folded first line\r\nSubject: x\r\n\r\nbody", {"$New"});
  // The first line starts with a space and so continues a field that does not exist. The parse
  // fails before any statement that stores the message runs.
  EXPECT_FALSE(r);
  // A folder that does not exist.
  r = Add(p, user, kMultipart, {"$New"}, "Nope");
  ASSERT_FALSE(r);
  // AddMsg turns the store's missing folder error into the one that callers of the folder code
  // know.
  EXPECT_TRUE(trace::Is(r.error(), ErrMailboxDoesNotExist));
  EXPECT_EQ(trace::UnTrace(r.error()).Text(), "mailbox does not exists");
  EXPECT_EQ(Rows(p), 0);
  // A seventh row here would mean that $New outlived an append that was refused.
  EXPECT_EQ(One(p, "select count(*) from " + T(p, "flag")), 6);
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::boxes
