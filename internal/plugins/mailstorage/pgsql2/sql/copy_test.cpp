/*
 * Runs copies between test mailboxes in one and in two databases and compares what is stored
 * afterwards. The fixture Copying appends generated messages, builds the condition with the real
 * set generator and reads back contents, UIDs and folder counters as plain values. The tests cover
 * equal contents, the seen and deleted counters, the recovery folder, quota stops and the rollback
 * after a failure. Mailboxes whose names start with "main." share a database, and the others used
 * here live in the second one, which decides the path a copy takes.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/copy.h"

#include <gtest/gtest.h>

#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/set/set.h"
#include "internal/plugins/mailstorage/pgsql2/sql/append.h"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.h"
#include "internal/plugins/mailstorage/pgsql2/sql/test_support.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {
namespace {

namespace pgpool = common::dbi::pgpool;
namespace trace = common::trace;
using testing::StoreTest;

// A message of the given size with header rows in two header blocks, a
// text that the full-text index keeps, and its stored texts.
NewMsg Message(int n, std::vector<std::string> flags, std::size_t size = 200) {
  // The number n goes into the date and most texts, so that a mix-up between two messages shows in
  // the comparison.
  NewMsg m;
  m.dateTs = 1700000000 + n;
  m.body = fmt::format("Subject: note {}\r\n\r\n", n);
  // Pads with 'x' up to size but does not cut a longer start. The quota cases rely on m.size being
  // exactly the size asked for.
  m.body.resize(std::max(size, m.body.size()), 'x');
  m.size = static_cast<std::int64_t>(m.body.size());
  m.flagsL = std::move(flags);
  m.textParts = {fmt::format("удивительный текст номер {}", n), "second part"};
  // Three section paths, the empty one among them, and three lists with five header items in all.
  // Content-Type occurs under two of them, so name alone does not tell the rows apart.
  m.headerRoots = {{}, {1}, {1, 2}};
  m.headerItems = {{{"Subject", fmt::format("note {}", n), fmt::format("заметка {}", n)},
                    {"Content-Type", "multipart/mixed; b=1", "multipart/mixed; b=1"},
                    {"X-Note", "a,\r\n b", "a, b"}},
                   {{"Content-Type", "text/plain", "text/plain"}},
                   {{"Content-ID", "<c@x>", "<c@x>"}}};
  m.eFields = fmt::format("(NIL \"note {}\" NIL NIL NIL NIL NIL NIL NIL NIL)", n);
  m.bStruct = fmt::format("(\"text\" \"plain\" NIL NIL NIL \"7bit\" {} 1)", n);
  m.bStructExt = m.bStruct + " ext";
  m.subject = fmt::format("заметка {}", n);
  return m;
}

// The helpers take a mailbox prefix as Mailbox returns it and build SQL from it with T, so folder
// names are pasted in and must be plain literals without quotes.
class Copying : public StoreTest {
 protected:
  // A failed ASSERT leaves only this helper; the test that called it goes on and fails later on
  // the missing message.
  void Append(const std::string& prefix, const std::string& folder, int n,
              std::vector<std::string> flags = {}, std::size_t size = 200) {
    auto err = AddMsg(ctx, *pools, kDomain, prefix, folder, Message(n, std::move(flags), size));
    ASSERT_FALSE(err) << err.Text();
  }
  // The source folder is fixed to INBOX and the trash name to "Trash". The default quota of 0
  // switches the limit off, so only the quota test has to pass numbers.
  orvo::Result<int> Copy(const std::string& src, const std::string& dst, const std::string& set,
                         const std::string& dstName = "INBOX", std::int64_t usage = 0,
                         std::int64_t quota = 0, bool shared = false, bool recovery = false,
                         std::int64_t trashQuota = 0) {
    auto cond = set::NewConditionGenerator(ctx, set, 1000, true).Condition();
    return ImapCopyMessageSet(ctx, *pools, kDomain, src, dst, "INBOX", dstName, usage, quota,
                              trashQuota, "Trash", cond, shared, recovery);
  }
  // Everything stored about the messages of a folder, in UID order, in a
  // form that does not depend on row ids: the copy must give the same.
  std::string Stored(const std::string& p, const std::string& folder) {
    // Builds one line per message and joins the lines in UID order. The UID itself is left out,
    // since copies get new ones, and flag names are lowercased because the destination may know a
    // flag in another case. The payload is compared by its hash. Messages marked deleted are
    // skipped, as an ordinary copy skips them.
    const std::string sql = fmt::format(
        "select string_agg(x, E'\\n' order by uid) from (select m.uid, concat_ws(' | ', m.date, "
        "m.size, m.data_version, (select encode(sha256(data), 'hex') from {2} where message_id = "
        "m.id), (select string_agg(section::text || name || '=' || raw_value || '/' || "
        "ts_field::text, ';' order by id) from {3} where message_id = m.id), (select "
        "string_agg(ts_field::text, ';') from {4} where message_id = m.id), (select struct || "
        "struct_ext from {5} where message_id = m.id), (select subject || date from {6} where "
        "message_id = m.id), (select data || fields::text from {7} where message_id = m.id), "
        "(select "
        "string_agg(lower(f.name), ',' order by lower(f.name)) from {8} mf join {9} f on f.id = "
        "any(mf.flags) "
        "where mf.message_id = m.id)) as x from {0} m join {1} fo on fo.id = m.folder_id where "
        "fo.name = '{10}' and not m.deleted) s",
        T(p, "message"), T(p, "folder"), T(p, "message_payload"), T(p, "message_header"),
        T(p, "message_part_tsvector"), T(p, "bodysrtucture"), T(p, "message_sort_data"),
        T(p, "envelope"), T(p, "message_flag"), T(p, "flag"), folder);
    return One<std::string>(p, sql);
  }
  std::string Uids(const std::string& p, const std::string& folder) {
    // Gives "uid:num" pairs such as "1:1,2:2", and "" for a folder without messages. Unlike Stored
    // it also lists messages marked deleted.
    return One<std::string>(p,
                            "select coalesce(string_agg(uid || ':' || num, ',' order by uid), "
                            "'') from " +
                                T(p, "message") + " m join " + T(p, "folder") +
                                " f on f.id = m.folder_id where f.name = '" + folder + "'");
  }
  // The order is next UID, message count, number of the first unseen message, unseen count,
  // deleted count; the expected lists in the tests follow it.
  std::vector<std::int64_t> Counters(const std::string& p, const std::string& folder) {
    std::int64_t a = 0, b = 0, c = 0, d = 0, e = 0;
    auto err = pgpool::Query(*Db(p)).QueryRow(
        ctx,
        common::dbi::gq::Raw("select uid_next, msg_count, first_unseen_num, unseen_count, "
                             "deleted_count from " +
                                 T(p, "folder") + " where name = $1",
                             folder),
        a, b, c, d, e);
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_FALSE(err) << err.Text();
    return {a, b, c, d, e};
  }
};

// Covers the three routes: inside mailbox a, from a to b across databases, and from a to c between
// mailboxes of one database. The two asserts on the pools make sure that the names really lead to
// those routes.
TEST_F(Copying, WithinOneMailboxAndAcrossTwoDatabases) {
  auto a = Mailbox("main.a@example.org");  // main database
  auto b = Mailbox("b@example.org");       // second database
  auto c = Mailbox("main.c@example.org");  // main database, another mailbox
  ASSERT_FALSE(Pool::ConnsIsEqual(Db(a), Db(b)));
  ASSERT_TRUE(Pool::ConnsIsEqual(Db(a), Db(c)));
  Append(a, "INBOX", 1, {"\\Seen", "$Work"});
  Append(a, "INBOX", 2, {"\\Flagged"});
  Append(a, "INBOX", 3, {"\\Seen"});
  Append(a, "INBOX", 4, {"$Gone"});
  // Sets the column that the copy filters on. The \Deleted flag is a separate thing and does not
  // keep a message from being copied.
  Exec(a, "update " + T(a, "message") + " set deleted = true where uid = 4");
  ASSERT_FALSE(AddFolder(ctx, *pools, kDomain, a, "Work", false));
  // The destination already knows one user flag in another case.
  Exec(b, "insert into " + T(b, "flag") + "(name) values ('$WORK')");
  Append(b, "INBOX", 9, {"\\Seen"});

  ASSERT_EQ(*Copy(a, a, "1:*", "Work"), 0);
  // Inside one mailbox the flag ids are the very same.
  EXPECT_EQ(One<std::string>(a,
                             "select string_agg(array_to_string(mf.flags, ','), ';' order by "
                             "m.uid) from " +
                                 T(a, "message_flag") + " mf join " + T(a, "message") +
                                 " m on m.id = mf.message_id join " + T(a, "folder") +
                                 " f on f.id = m.folder_id where f.name = "
                                 "'INBOX' and not m.deleted"),
            One<std::string>(a,
                             "select string_agg(array_to_string(mf.flags, ','), ';' order by "
                             "m.uid) from " +
                                 T(a, "message_flag") + " mf join " + T(a, "message") +
                                 " m on m.id = mf.message_id join " + T(a, "folder") +
                                 " f on f.id = m.folder_id where f.name = "
                                 "'Work'"));
  // Messages marked deleted stay behind.
  EXPECT_EQ(Uids(a, "Work"), "1:1,2:2,3:3");
  EXPECT_EQ(Stored(a, "Work"), Stored(a, "INBOX"));
  // Next UID 4 after three copies, the first unseen one is number 2 (the flagged message), one
  // unseen and none deleted.
  EXPECT_EQ(Counters(a, "Work"), (std::vector<std::int64_t>{4, 3, 2, 1, 0}));

  for (const auto& dst : {b, c}) {
    // The set names 3 before 1 and 2, yet the copies must come out in UID order.
    ASSERT_EQ(*Copy(a, dst, "3,1:2"), 0);
    // Header rows in the same order, the same texts and the same vectors,
    // after what the destination had; UIDs go on in source UID order.
    std::string want = Stored(a, "INBOX");
    // Mailbox b already holds message 9, so its text starts with that line and only the tail must
    // equal the source. In c the tail is the whole text.
    auto got = Stored(dst, "INBOX");
    EXPECT_EQ(got.substr(got.size() - want.size()), want);
    EXPECT_EQ(Uids(dst, "INBOX"), dst == b ? "1:1,2:2,3:3,4:4" : "1:1,2:2,3:3");
  }
  // A flag that exists in another case is reused; a new one is written as in
  // the source.
  EXPECT_EQ(One(b, "select count(*) from " + T(b, "flag") + " where lower(name) = '$work'"), 1);
  EXPECT_EQ(One(c, "select count(*) from " + T(c, "flag") + " where name = '$Work'"), 1);
  // Only message 2 is unseen.
  EXPECT_EQ(Counters(b, "INBOX"), (std::vector<std::int64_t>{5, 4, 3, 1, 0}));
  EXPECT_EQ(Counters(c, "INBOX"), (std::vector<std::int64_t>{4, 3, 2, 1, 0}));
  // The search finds the copied text in the other database.
  EXPECT_EQ(One(b, "select count(*) from " + T(b, "message_part_tsvector") +
                       " where ts_field @@ plainto_tsquery('russian', 'удивительные')"),
            4);
}

TEST_F(Copying, SeenAndDeletedDecideTheRecalculations) {
  auto p = Mailbox("main.flags@example.org");
  ASSERT_FALSE(AddFolder(ctx, *pools, kDomain, p, "Dst", false));
  Append(p, "INBOX", 1, {"\\Seen"});
  ASSERT_EQ(*Copy(p, p, "1", "Dst"), 0);
  // With nothing unseen the first unseen number is 0.
  EXPECT_EQ(Counters(p, "Dst"), (std::vector<std::int64_t>{2, 1, 0, 0, 0}));
  Append(p, "INBOX", 2, {"\\Deleted"});
  Append(p, "INBOX", 3, {"\\Seen", "\\Deleted"});
  ASSERT_EQ(*Copy(p, p, "2:3", "Dst"), 0);
  // Both new messages carry \Deleted, so deleted is 2. Only the first of them is unseen; it
  // follows one older message and is number 2.
  EXPECT_EQ(Counters(p, "Dst"), (std::vector<std::int64_t>{4, 3, 2, 1, 2}));
}

TEST_F(Copying, IntoTheRecoveryFolder) {
  auto p = Mailbox("main.rec@example.org");
  Append(p, "INBOX", 1, {"\\Deleted", "\\Seen"});
  Append(p, "INBOX", 2, {"\\DELETED"});
  Append(p, "INBOX", 3, {});
  // An ordinary copy would leave these two out, so their arrival shows that the recovery copy
  // drops the filter on the column.
  Exec(p, "update " + T(p, "message") + " set deleted = true where uid in (1, 2)");
  // However the mailbox spells it.
  Exec(p, "update " + T(p, "flag") + " set name = '\\DELETED' where name = '\\Deleted'");
  // The quota of 10 applies to this folder too, but both messages are below 1 KiB and add 0, so
  // the result stays 0.
  auto r =
      ImapCopyMessageSet(ctx, *pools, kDomain, p, p, "INBOX", "__RECOVERY__", 0, 10, 0, "Trash",
                         set::NewConditionGenerator(ctx, "1:2", 3, true).Condition(), false, true);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, 0);
  // Messages marked deleted are taken, without \Deleted in any spelling.
  EXPECT_EQ(Uids(p, "__RECOVERY__"), "1:1,2:2");
  // Message 1 keeps \Seen and is the one row counted. Message 2 ends with an empty array, whose
  // array_length is null and so not above 0. The copies are not marked deleted in the column
  // either.
  EXPECT_EQ(One(p, "select count(*) from " + T(p, "message") + " m join " + T(p, "message_flag") +
                       " mf on mf.message_id = m.id join " + T(p, "folder") +
                       " f on f.id = m.folder_id where f.name = '__RECOVERY__' and "
                       "array_length(mf.flags, 1) > 0 and not m.deleted"),
            1);
  // Message 2 had no \Seen and is the first unseen; the deleted count is 0 although both sources
  // had the flag.
  EXPECT_EQ(Counters(p, "__RECOVERY__"), (std::vector<std::int64_t>{3, 2, 2, 1, 0}));
}

TEST_F(Copying, QuotaStopsTheCopy) {
  // Sizes are in bytes, usage and limits in KiB. Into the trash with limit 150 the sums are 100
  // and 200, so one message fits; with usage 10000 and limit 10540 the last sum is 10300 and all
  // three do. Messages of 1023 bytes add 0, so usage 10240 passes at quota 10240, while 10241
  // stops before the first.
  const struct {
    const char* name;
    std::int64_t usage, quota, trashQuota;
    bool shared;
    const char* dst;
    std::size_t size;
    int result;
    const char* copied;
  } cases[] = {
      {"two of three fit", 10000, 10240, 0, false, "Work", 100 * 1024, 1, "1:1,2:2"},
      {"no quota", 10000, 0, 0, false, "Work", 100 * 1024, 0, "1:1,2:2,3:3"},
      {"shared destination", 10000, 10240, 0, true, "Work", 100 * 1024, 0, "1:1,2:2,3:3"},
      {"trash has its own limit", 0, 1000000, 150, false, "Trash", 100 * 1024, 1, "1:1"},
      {"trash takes more than the quota", 10000, 10240, 10540, false, "Trash", 100 * 1024, 0,
       "1:1,2:2,3:3"},
      {"1023 bytes are 0 KiB", 10240, 10240, 0, false, "Work", 1023, 0, "1:1,2:2,3:3"},
      {"usage already above", 10241, 10240, 0, false, "Work", 1023, 1, ""},
      {"the first one does not fit", 10200, 10240, 0, false, "Work", 100 * 1024, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Mailbox("main.quota@example.org");
    // The cases share one mailbox name, so what the last case left is deleted first. The folders
    // are made anew because the expected UIDs start at 1 each time.
    Exec(p, "delete from " + T(p, "folder") + " where name in ('Work', 'Trash'); delete from " +
                T(p, "message"));
    ASSERT_FALSE(AddFolder(ctx, *pools, kDomain, p, "Work", false));
    ASSERT_FALSE(AddFolder(ctx, *pools, kDomain, p, "Trash", false));
    for (int i = 1; i <= 3; ++i) Append(p, "INBOX", i, {}, c.size);
    // The set is "1:*" because INBOX is not made anew, so its UIDs need not start at 1 in later
    // cases.
    auto r = Copy(p, p, "1:*", c.dst, c.usage, c.quota, c.shared, false, c.trashQuota);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.result);
    EXPECT_EQ(Uids(p, c.dst), c.copied);
    // What was copied is committed with the counters right.
    const std::string copied = c.copied;
    // There is one colon per copied message: "1:1,2:2" gives n = 2 and the counters 3, 2, 1, 2, 0.
    // All messages are unseen, so the first unseen number is 1, or 0 when nothing was copied.
    const std::int64_t n = std::count(copied.begin(), copied.end(), ':');
    EXPECT_EQ(Counters(p, c.dst), (std::vector<std::int64_t>{n + 1, n, n ? 1 : 0, n, 0}));
  }
}

TEST_F(Copying, FailuresCopyNothing) {
  auto a = Mailbox("main.fail@example.org");
  auto b = Mailbox("fail@example.org");
  Append(a, "INBOX", 1);
  Append(a, "INBOX", 2);
  auto missing = Copy(a, b, "1:*", "Nope");
  ASSERT_FALSE(missing);
  // The kind of error must survive the wrapping by trace, so that a caller can tell a missing
  // folder from other failures.
  EXPECT_TRUE(trace::Is(missing.error(), pgpool::ErrNoRows));
  // A message without its raw message fails the copy, also after others.
  Exec(a, "delete from " + T(a, "message_payload") + " where message_id = (select id from " +
              T(a, "message") + " where uid = 2)");
  // The pass over a goes through the payload count of the single statement, the pass over b
  // through the failed read across databases. In both, message 1 was already inserted when message
  // 2 failed, so an empty folder with untouched counters proves the rollback.
  for (const auto& dst : {a, b}) {
    ASSERT_FALSE(AddFolder(ctx, *pools, kDomain, dst, "Work", false));
    EXPECT_FALSE(Copy(a, dst, "1:2", "Work"));
    EXPECT_EQ(Uids(dst, "Work"), "");
    EXPECT_EQ(Counters(dst, "Work"), (std::vector<std::int64_t>{1, 0, 0, 0, 0}));
  }
  // Only conditions as the message-set generator writes them.
  for (const char* cond : {"((m.uid in (1)) or true)", "((m.num in (1)));drop table x", "(id > 0)"})
    EXPECT_TRUE(ImapCopyMessageSet(ctx, *pools, kDomain, a, a, "INBOX", "Work", 0, 0, 0, "Trash",
                                   cond, false, false)
                    .error())
        << cond;
  // An empty set is a success with result 0, not an invalid condition.
  auto none = ImapCopyMessageSet(ctx, *pools, kDomain, a, a, "INBOX", "Work", 0, 0, 0, "Trash",
                                 std::string(set::EmptyCondition), false, false);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(Uids(a, "Work"), "");
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::sql
