/*
 * Exercises the folder, flag, counter and append statements on live PostgreSQL databases and
 * checks both the results and the rows left behind. Messages enter through AddMsg, which keeps the
 * counters cached in the folder row. The fixture reads those cached figures and can also recompute
 * them in a transaction that it rolls back, so a test can demand that the cheap path and the full
 * recalculation agree. The database tests address a mailbox by its table prefix, and each uses
 * addresses of its own, so they do not share rows. The final test is plain string work on the
 * cutting of text before it is indexed.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/folders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/sql/append.h"
#include "internal/plugins/mailstorage/pgsql2/sql/test_support.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {
namespace {

namespace pgpool = common::dbi::pgpool;
namespace trace = common::trace;
using testing::StoreTest;

// A small message as the append derives it.
NewMsg Message(std::vector<std::string> flags, std::int64_t date = 1700000000) {
  NewMsg m;
  m.dateTs = date;
  m.body = "Subject: hello\r\nFrom: a@example.org\r\n\r\nbody text\r\n";
  // Taken from the body, so the body has to be set first.
  m.size = static_cast<std::int64_t>(m.body.size());
  m.flagsL = std::move(flags);
  m.textParts = {"body text"};
  m.headerRoots = {{}};
  // Two fields, hence two message_header rows for each message; FolderRows counts on this when it
  // expects 4 rows for 2 messages.
  m.headerItems = {{{"Subject", "hello", "hello"}, {"From", "a@example.org", "a@example.org"}}};
  m.eFields = "(NIL \"hello\" NIL NIL NIL NIL NIL NIL NIL NIL)";
  // The 11 and the 1 describe the body above: "body text" with its CRLF is 11 bytes on 1 line.
  m.bStruct = "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 11 1)";
  m.bStructExt = m.bStruct;
  m.subject = "hello";
  return m;
}

class Folders : public StoreTest {
 protected:
  // A failed ASSERT leaves only this helper, so the calling test records the failure and runs on.
  void Append(const std::string& prefix, const std::string& folder,
              std::vector<std::string> flags = {}) {
    auto err = AddMsg(ctx, *pools, kDomain, prefix, folder, Message(std::move(flags)));
    ASSERT_FALSE(err) << err.Text();
  }
  // The order of the fields is that of the select lists below and of the expected values in the
  // tests: {2, 1, 1, 1, 0} is uid_next 2, one message, first unseen number 1, one unseen, none
  // deleted.
  struct Counters {
    std::int64_t uidNext, msgCount, firstUnseen, unseen, deleted;
    // Compares all five fields, so a single EXPECT_EQ covers the whole folder row.
    bool operator==(const Counters&) const = default;
  };
  // Reads the stored row as it stands, without recalculating. If the read fails, the failure is
  // recorded and the caller gets whatever was filled in, zeros to begin with.
  Counters Cached(const std::string& prefix, const std::string& folder) {
    Counters c{};
    auto err = pgpool::Query(*Db(prefix))
                   .QueryRow(ctx,
                             common::dbi::gq::Raw(
                                 "select uid_next, msg_count, first_unseen_num, unseen_count, "
                                 "deleted_count from " +
                                     T(prefix, "folder") + " where name = $1",
                                 folder),
                             c.uidNext, c.msgCount, c.firstUnseen, c.unseen, c.deleted);
    EXPECT_FALSE(err) << err.Text();
    return c;
  }
  // The counters as the full recalculations give them (then rolled back).
  Counters Recalculated(const std::string& prefix, const std::string& folder) {
    // A transaction sees its own writes, so the select below reads the recalculated row although
    // it is never committed.
    auto tx = Db(prefix)->Begin(ctx);
    EXPECT_TRUE(tx);
    EXPECT_FALSE(recalculateFolderNextUid(ctx, *tx, prefix, folder));
    // first_unseen_num is a sequence number, so the messages are renumbered before the unseen
    // step.
    EXPECT_FALSE(recalculateMessageNums(ctx, *tx, prefix, folder));
    EXPECT_FALSE(recalculateFolderMsgCount(ctx, *tx, prefix, folder));
    EXPECT_FALSE(RecalculateFolderUnseen(ctx, *tx, prefix, folder));
    EXPECT_FALSE(RecalculateFolderDeleted(ctx, *tx, prefix, folder));
    Counters c{};
    EXPECT_FALSE(pgpool::TxQuery(*tx).QueryRow(
        ctx,
        common::dbi::gq::Raw("select uid_next, msg_count, first_unseen_num, unseen_count, "
                             "deleted_count from " +
                                 T(prefix, "folder") + " where name = $1",
                             folder),
        c.uidNext, c.msgCount, c.firstUnseen, c.unseen, c.deleted));
    // Undoing the work keeps the check free of side effects: a wrong counter left by an append is
    // reported, not silently repaired for the steps that follow.
    EXPECT_FALSE(tx->Rollback(ctx));
    return c;
  }
  // Whether the stored numbers are 1..n in id order over the messages not
  // marked deleted.
  bool NumsInOrder(const std::string& prefix, const std::string& folder) {
    // Counts the rows whose number is out of place: the numbers 1, 2, 4 in id order meet the row
    // numbers 1, 2, 3, which is one mismatch and so false. A folder without messages passes. The
    // name is pasted into the statement, so it must not hold a quote.
    return One(prefix,
               "select count(*) from (select m.num, row_number() over (order by m.id) rn "
               "from " +
                   T(prefix, "message") + " m join " + T(prefix, "folder") +
                   " f on f.id = m.folder_id where f.name = '" + folder +
                   "' and not m.deleted) s where num <> rn") == 0;
  }
};

// Each query goes through the mailbox's own prefix, and current_database() names the database of
// that connection, so the check follows each mailbox to where it lies. Other tests build on the
// encoding, such as the one that expects an invalid byte to be refused.
TEST_F(Folders, DatabasesAreUTF8) {
  for (const char* user : {"main.enc@example.org", "enc@example.org"}) {
    auto prefix = Mailbox(user);
    EXPECT_EQ(One<std::string>(prefix,
                               "select pg_encoding_to_char(encoding) from pg_database "
                               "where datname = current_database()"),
              "UTF8");
  }
}

TEST_F(Folders, RegistryAndFlags) {
  auto prefix = Mailbox("main.reg@example.org");
  EXPECT_TRUE(MboxExists(ctx, *pools, kDomain, "main.reg@example.org"));
  EXPECT_FALSE(MboxExists(ctx, *pools, kDomain, "ghost@example.org"));
  // The address is registered, but the look-up goes by the domain given, so it is not found under
  // another one.
  EXPECT_FALSE(MboxExists(ctx, *pools, "unknown.org", "main.reg@example.org"));

  auto flags = GetFlags(ctx, *pools, kDomain, prefix);
  ASSERT_TRUE(flags);
  // Comparing vectors checks the order as well: "$" (0x24) comes before the backslash (0x5C).
  EXPECT_EQ(*flags, (std::vector<std::string>{"$Forwarded", "\\Answered", "\\Deleted", "\\Draft",
                                              "\\Flagged", "\\Seen"}));

  // A mailbox that already has \SEEN gets no second seen flag.
  const std::string other = tools::GetPrefix("shouty@example.org");
  // The mailbox is migrated and registered by hand, so that the \SEEN row is in place before
  // CreateDefaultFlags runs.
  ASSERT_FALSE(migrate::MboxMigrate(ctx, Db(""), other));
  ASSERT_FALSE(RegisterMbox(ctx, Db(""), kDomain, "shouty@example.org", other, ""));
  Exec(other, "insert into " + T(other, "flag") + "(name) values ('\\SEEN')");
  ASSERT_FALSE(CreateDefaultFlags(ctx, *pools, kDomain, other));
  // The existing row plus the five default flags that were missing.
  EXPECT_EQ(One(other, "select count(*) from " + T(other, "flag")), 6);
  EXPECT_EQ(One<std::string>(
                other, "select name from " + T(other, "flag") + " where lower(name) = '\\seen'"),
            "\\SEEN");

  // An unreachable registry counts as no mailbox.
  auto down = settings::EmptyParams("pgStorage");
  down->Domain = "down.org";
  down->Host = "127.0.0.1";
  // Nothing is expected to listen on this port of the loopback interface, so the connection fails
  // and MboxExists has an error to turn into false.
  down->Port = 1;
  down->MboxesDb = "none";
  down->StorageNotReady = false;
  // This changes the global settings, so the entry gets a domain that no other test here uses.
  settings_v2::S->System.MailStorages.Append("down.org", down);
  EXPECT_FALSE(MboxExists(ctx, *pools, "down.org", "main.reg@down.org"));
}

// The steps build on one another: Work is hidden, given a made-up count, listed, renamed to Play,
// filled and finally deleted. Moving a step changes the figures expected after it.
TEST_F(Folders, FolderRows) {
  auto prefix = Mailbox("main.rows@example.org");
  const std::string d = kDomain;
  ASSERT_FALSE(AddFolder(ctx, *pools, d, prefix, "Work", false));
  auto validity = GetUidValidity(ctx, *pools, d, prefix, "Work");
  ASSERT_TRUE(validity);
  // IMAP defines UIDVALIDITY as a 32-bit number, while the function returns 64 bits.
  EXPECT_LT(*validity, 1ull << 32);
  // Hiding the folder makes the next call telling: it asks for hide = false, and the flag must
  // still be true afterwards.
  ASSERT_FALSE(SetFolderHide(ctx, *pools, d, prefix, "Work", true));
  // Adding an existing name changes nothing.
  ASSERT_FALSE(AddFolder(ctx, *pools, d, prefix, "Work", false));
  EXPECT_EQ(*GetFolderHide(ctx, *pools, d, prefix, "Work"), true);
  EXPECT_EQ(*GetUidValidity(ctx, *pools, d, prefix, "Work"), *validity);
  // Asked for the count as well: an existing folder's own, unchanged; a new
  // folder's nothing; no id drawn for a folder that exists.
  Exec(prefix, "update " + T(prefix, "folder") + " set msg_count = 7 where name = 'Work'");
  // Reading the sequence this way draws an id itself. If AddFolder draws none between two
  // readings, the second is exactly one higher; an insert that took an id before meeting the
  // existing name would make it two.
  const std::string nextId =
      "select nextval(pg_get_serial_sequence('" + T(prefix, "folder") + "', 'id'))";
  auto drawn = One(prefix, nextId);
  // A value that no folder has, so a call that leaves n unwritten is noticed.
  std::uint64_t n = 99;
  ASSERT_FALSE(AddFolder(ctx, *pools, d, prefix, "Work", false, &n));
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(*GetFolderHide(ctx, *pools, d, prefix, "Work"), true);
  EXPECT_EQ(One(prefix, nextId), drawn + 1);
  ASSERT_FALSE(AddFolder(ctx, *pools, d, prefix, "Counted", false, &n));
  // n still held 7 from the call before, so the 0 was really written.
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(*GetMsgCount(ctx, *pools, d, prefix, "Counted"), 0u);

  ASSERT_FALSE(AddFolder(ctx, *pools, d, prefix, "Old", false));
  // Marks the folder deleted by hand, flag and new name together, so the list must drop it because
  // of the flag.
  Exec(prefix, "update " + T(prefix, "folder") +
                   " set deleted = true, name = '__DELETED__Old' where name = 'Old'");
  auto all = GetFolderNames(ctx, *pools, d, prefix, "", false);
  ASSERT_TRUE(all);
  std::set<std::string> names(all->begin(), all->end());
  EXPECT_TRUE(names.count("Work"));
  EXPECT_TRUE(names.count("__RECOVERY__"));
  EXPECT_FALSE(names.count("INBOX"));
  EXPECT_FALSE(names.count("__DELETED__Old"));
  // is_sorted compares bytes, so the list has to come in byte order: Work (0x57) before
  // __RECOVERY__ (0x5F), whereas a language's collation may skip the underscores and put them the
  // other way round.
  EXPECT_TRUE(std::is_sorted(all->begin(), all->end()));
  auto visible = GetFolderNames(ctx, *pools, d, prefix, "", true);
  ASSERT_TRUE(visible);
  EXPECT_EQ(visible->size(), all->size() - 2);  // Work and the recovery folder are hidden
  auto without = GetFolderNames(ctx, *pools, d, prefix, "Work", false);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->size(), all->size() - 1);

  // A rename keeps UIDVALIDITY; the old name is gone.
  ASSERT_FALSE(RenameFolder(ctx, *pools, d, prefix, "Work", "Play"));
  EXPECT_EQ(*GetUidValidity(ctx, *pools, d, prefix, "Play"), *validity);
  EXPECT_TRUE(trace::Is(GetUidValidity(ctx, *pools, d, prefix, "Work").error(), pgpool::ErrNoRows));

  // Reads of a missing folder: no rows, except the first unseen number.
  for (auto read : {GetMsgCount, GetUidNext, GetUnseenCount, GetDeletedCount})
    EXPECT_TRUE(trace::Is(read(ctx, *pools, d, prefix, "Nope").error(), pgpool::ErrNoRows));
  // A folder in which everything is seen gives 0 too, so this call cannot tell a caller whether
  // the folder exists.
  auto first = GetFirstUnseenNum(ctx, *pools, d, prefix, "Nope");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 0u);

  Append(prefix, "INBOX");
  Append(prefix, "INBOX", {"\\Seen"});
  auto unseen = GetUnseenCounts(ctx, *pools, d, prefix, {"INBOX", "Nope", "Play"});
  ASSERT_TRUE(unseen);
  // A missing folder has no entry at all, while an existing one without unseen messages is there
  // with 0.
  EXPECT_EQ(*unseen, (std::map<std::string, std::uint64_t>{{"INBOX", 1}, {"Play", 0}}));
  // An empty list of names is valid input and gives an empty map, not an error.
  EXPECT_TRUE(GetUnseenCounts(ctx, *pools, d, prefix, {})->empty());

  // Both messages carry the default date 1700000000 and the comparison is strict: one second
  // earlier finds both, the same second finds neither.
  auto recent = GetRecentUIDs(ctx, *pools, d, prefix, "INBOX", 1700000000 - 1);
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->size(), 2u);
  EXPECT_TRUE(GetRecentUIDs(ctx, *pools, d, prefix, "INBOX", 1700000000)->empty());

  // Deleting a folder takes its messages and their rows with it.
  Append(prefix, "Play");
  ASSERT_FALSE(DeleteFolder(ctx, *pools, d, prefix, "Play"));
  // Three messages were stored; the two of INBOX remain, with two header rows each.
  EXPECT_EQ(One(prefix, "select count(*) from " + T(prefix, "message")), 2);
  EXPECT_EQ(One(prefix, "select count(*) from " + T(prefix, "message_header")), 4);
}

// Follows one folder through removal, marking and emptying. The rule under test is that uid_next
// only rises, whatever rows are left.
TEST_F(Folders, UidsAreNeverGivenTwice) {
  auto prefix = Mailbox("main.uid@example.org");
  ASSERT_FALSE(AddFolder(ctx, *pools, kDomain, prefix, "F", false));
  Append(prefix, "F");
  EXPECT_EQ(Cached(prefix, "F"), (Counters{2, 1, 1, 1, 0}));
  // Packs two columns into one number: UID 1 and sequence number 1 give 1 * 10 + 1 = 11.
  EXPECT_EQ(One(prefix, "select uid * 10 + num from " + T(prefix, "message")), 11);
  Append(prefix, "F");
  Append(prefix, "F");
  // The message with the highest UID is expunged and removed for good.
  Exec(prefix, "delete from " + T(prefix, "message") + " where uid = 3");
  Append(prefix, "F");
  // UIDs 1 and 2 were left, so counting on from the rows alone would have given 3 a second time;
  // the stored uid_next was already 4.
  EXPECT_EQ(One(prefix, "select max(uid) from " + T(prefix, "message")), 4);
  // Rows marked deleted keep their UIDs taken.
  Exec(prefix, "update " + T(prefix, "message") + " set deleted = true where uid = 4");
  Append(prefix, "F");
  EXPECT_EQ(One(prefix, "select max(uid) from " + T(prefix, "message")), 5);
  // All gone: the folder still remembers.
  Exec(prefix, "delete from " + T(prefix, "message"));
  // With no rows there is no highest UID to go by, and the recalculation has to leave uid_next at
  // 6 instead of starting again at 1.
  auto tx = Db(prefix)->Begin(ctx);
  ASSERT_TRUE(tx);
  ASSERT_FALSE(recalculateFolderNextUid(ctx, *tx, prefix, "F"));
  ASSERT_FALSE(tx->Commit(ctx));
  EXPECT_EQ(*GetUidNext(ctx, *pools, kDomain, prefix, "F"), 6u);
  Append(prefix, "F");
  EXPECT_EQ(One(prefix, "select uid from " + T(prefix, "message")), 6);
  EXPECT_EQ(*GetUidNext(ctx, *pools, kDomain, prefix, "F"), 7u);
}

TEST_F(Folders, MailboxFromBeforeTheUidStepContinuesAboveItsRowIds) {
  // Only the prefix is derived here; the tables are built below by hand, since the test needs them
  // at an earlier step than a prepared mailbox has.
  const std::string address = "main.old@example.org", prefix = tools::GetPrefix(address);
  // The table set as the first ten steps left it, with messages of two
  // folders interleaved.
  const std::filesystem::path dir =
      ORVO_SOURCE_DIR "/internal/plugins/mailstorage/pgsql2/migrate/migrations/per_user";
  std::vector<std::filesystem::path> steps;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // The step number is read from the first eight characters of the name, and stoi throws when
    // they do not start with a number, so each .up.sql file here needs one. Steps above 10 are
    // left for PrepareMailbox.
    if (name.ends_with(".up.sql") && std::stoi(name.substr(0, 8)) <= 10) steps.push_back(e.path());
  }
  // directory_iterator promises no order, but the steps have to run in sequence.
  std::sort(steps.begin(), steps.end());
  ASSERT_EQ(steps.size(), 10u);
  for (const auto& file : steps) {
    std::stringstream text;
    text << std::ifstream(file).rdbuf();
    std::string sql = text.str();
    // Replaces the 11 characters of the placeholder until none is found. Each search starts from
    // the beginning, so the loop ends only because the prefix does not contain the placeholder
    // itself.
    for (std::size_t at; (at = sql.find("{{.prefix}}")) != std::string::npos;)
      sql.replace(at, 11, prefix);
    Exec("", sql);
  }
  const std::string f = T(prefix, "folder"), m = T(prefix, "message");
  // Relies on a fresh table giving the folders the ids 1, 2 and 3 in this order, because the ids
  // are written out below. Even g go to INBOX and odd g to A. The migration row records step 10 as
  // done and not dirty, so that PrepareMailbox continues from there.
  Exec("", "insert into " + f +
               "(name) values ('INBOX'), ('A'), ('Empty');"
               "insert into " +
               m +
               "(folder_id, date, size) select case when g % 2 = 0 then 1 "
               "else 2 end, 0, 10 from generate_series(1, 7) g;"
               "create table \"" +
               prefix +
               "_schema_migrations\" (version bigint not null primary "
               "key, dirty boolean not null); insert into \"" +
               prefix + "_schema_migrations\" values (10, false);");
  ASSERT_FALSE(PrepareMailbox(ctx, *pools, kDomain, address, prefix));

  // Each old row gets its own id as UID, which leaves gaps in a folder where rows of the other one
  // lie.
  EXPECT_EQ(One(prefix, "select count(*) from " + m + " where uid <> id"), 0);
  // INBOX has the rows 2, 4, 6, numbered 1..3; A the rows 1, 3, 5, 7.
  EXPECT_EQ(One<std::string>(prefix, "select string_agg(uid || ':' || num, ',' order by id) from " +
                                         m + " where folder_id = 1"),
            "2:1,4:2,6:3");
  // The highest UID is 6, so uid_next is 7; none of the three messages is seen, so the first
  // unseen number is 1.
  EXPECT_EQ(Cached(prefix, "INBOX"), (Counters{7, 3, 1, 3, 0}));
  EXPECT_EQ(Cached(prefix, "A"), (Counters{8, 4, 1, 4, 0}));
  EXPECT_EQ(Cached(prefix, "Empty"), (Counters{1, 0, 0, 0, 0}));
  Append(prefix, "INBOX");
  // UID 7 and number 4. A row of A has UID 7 as well, which is allowed because UIDs are unique
  // only within a folder.
  EXPECT_EQ(One(prefix, "select uid * 10 + num from " + m +
                            " where folder_id = 1 order by id "
                            "desc limit 1"),
            74);
  Append(prefix, "Empty");
  // A folder that never held a message starts at 1, however high the row ids of the table already
  // are.
  EXPECT_EQ(One(prefix, "select uid from " + m + " where folder_id = 3"), 1);
}

TEST_F(Folders, CountersFollowAppendsAndRecalculations) {
  auto prefix = Mailbox("main.cnt@example.org");
  ASSERT_FALSE(AddFolder(ctx, *pools, kDomain, prefix, "F", false));
  // All steps append to the same folder, so each expected row is the running total. Two seen
  // messages leave the first unseen number at 0; the third is unseen and sets it to 3, where later
  // unseen ones leave it. The \Deleted flag raises only deleted_count: the message stays in
  // msg_count until its row is marked deleted.
  struct step {
    std::vector<std::string> flags;
    Counters after;
  };
  // uid_next, msg_count, first_unseen_num, unseen_count, deleted_count.
  const step steps[] = {
      {{"\\SEEN", "\\Flagged"}, {2, 1, 0, 0, 0}},
      {{"\\seen"}, {3, 2, 0, 0, 0}},
      {{}, {4, 3, 3, 1, 0}},
      {{"\\Deleted"}, {5, 4, 3, 2, 1}},
      {{"\\Seen", "\\DELETED"}, {6, 5, 3, 2, 2}},
      {{"", "$Label1", ""}, {7, 6, 3, 3, 2}},
  };
  for (const auto& s : steps) {
    Append(prefix, "F", s.flags);
    EXPECT_EQ(Cached(prefix, "F"), s.after) << s.flags.size();
    EXPECT_TRUE(NumsInOrder(prefix, "F"));
    // What the append left is what recalculating everything gives.
    EXPECT_EQ(Recalculated(prefix, "F"), s.after);
  }
  // Existing flags were found in any case; empty names are no flags.
  EXPECT_EQ(One(prefix, "select count(*) from " + T(prefix, "flag")), 7);
  EXPECT_EQ(One<std::string>(prefix, "select array_to_string(flags, ',') from " +
                                         T(prefix, "message_flag") + " order by id desc limit 1"),
            std::to_string(
                One(prefix, "select id from " + T(prefix, "flag") + " where name = '$Label1'")));

  // Expunging the first unseen message moves the first unseen number on.
  Exec(prefix, "update " + T(prefix, "message") + " set deleted = true where uid in (1, 3)");
  auto tx = Db(prefix)->Begin(ctx);
  ASSERT_TRUE(tx);
  ASSERT_FALSE(recalculateMessageNums(ctx, *tx, prefix, "F"));
  ASSERT_FALSE(recalculateFolderMsgCount(ctx, *tx, prefix, "F"));
  ASSERT_FALSE(RecalculateFolderUnseen(ctx, *tx, prefix, "F"));
  ASSERT_FALSE(RecalculateFolderDeleted(ctx, *tx, prefix, "F"));
  ASSERT_FALSE(tx->Commit(ctx));
  // UIDs 2, 4, 5 and 6 remain and become 1 to 4. Of these, 4 and 6 are unseen, so the first unseen
  // number is 2 and the count 2; 4 and 5 carry \Deleted. uid_next does not move.
  EXPECT_EQ(Cached(prefix, "F"), (Counters{7, 4, 2, 2, 2}));
  EXPECT_TRUE(NumsInOrder(prefix, "F"));
  // Deleted rows keep their last number.
  EXPECT_EQ(One(prefix, "select num from " + T(prefix, "message") + " where uid = 3"), 3);
  // An append after the expunge numbers on from the remaining messages.
  Append(prefix, "F", {"\\Seen"});
  // The new message is seen, so only uid_next and msg_count change.
  EXPECT_EQ(Cached(prefix, "F"), (Counters{8, 5, 2, 2, 2}));
  EXPECT_TRUE(NumsInOrder(prefix, "F"));

  // All expunged: every counter is 0.
  Exec(prefix, "update " + T(prefix, "message") + " set deleted = true");
  // uid_next is the exception and keeps its 8, since it never goes down.
  EXPECT_EQ(Recalculated(prefix, "F"), (Counters{8, 0, 0, 0, 0}));
  // Without a \Seen flag row nothing is seen.
  Exec(prefix, "update " + T(prefix, "message") + " set deleted = false; delete from " +
                   T(prefix, "flag") + " where lower(name) = '\\seen'");
  // The six messages of the steps and the one added after the expunge, all brought back by the
  // update.
  EXPECT_EQ(Recalculated(prefix, "F").unseen, 7);
}

// Covers the case in which an added row does not come last in id order, so numbering the added row
// alone would not do. The new row's id lies between 1 and 1000000: it becomes number 2, and the
// planted row has to move from 2 to 3.
TEST_F(Folders, AnAddedRowBelowANumberedOneRenumbersTheFolder) {
  auto prefix = Mailbox("main.odd@example.org");
  ASSERT_FALSE(AddFolder(ctx, *pools, kDomain, prefix, "F", false));
  Append(prefix, "F");
  // A row that came from elsewhere with an id above the sequence.
  Exec(prefix, "insert into " + T(prefix, "message") +
                   "(id, folder_id, date, size, uid, num) select 1000000, id, 0, 1, 50, 2 from " +
                   T(prefix, "folder") + " where name = 'F'");
  Append(prefix, "F");
  EXPECT_TRUE(NumsInOrder(prefix, "F"));
  EXPECT_EQ(One(prefix, "select num from " + T(prefix, "message") + " where id = 1000000"), 3);
  EXPECT_EQ(Cached(prefix, "F").msgCount, 3);
  // The planted UID 50 counts although the cached uid_next knew nothing of it: the new message
  // gets 51, and 52 is next.
  EXPECT_EQ(Cached(prefix, "F").uidNext, 52);
}

TEST_F(Folders, SixteenThreadsAppendToOneFolder) {
  auto prefix = Mailbox("main.busy@example.org");
  constexpr int kThreads = 16, kEach = 25;
  // Holds every thread until all are running, so that the appends really compete for the folder.
  std::barrier start(kThreads);
  // One slot for each thread, so no lock is needed; the main thread reads them after the join.
  std::vector<std::string> errors(kThreads);
  {
    // The inner scope matters: jthread joins in its destructor, so all appends are over before the
    // errors and the tables are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kEach; ++i) {
          // Every thread creates the same new keyword at about the same time.
          std::vector<std::string> flags{fmt::format("$Round{}", i)};
          if ((t + i) % 3 == 0) flags.push_back("\\Seen");
          if ((t + i) % 5 == 0) flags.push_back("\\Deleted");
          if (auto err = AddMsg(ctx, *pools, kDomain, prefix, "INBOX", Message(flags))) {
            errors[t] = err.Text();
            return;
          }
        }
      });
  }
  for (const auto& e : errors) EXPECT_EQ(e, "");
  const std::string m = T(prefix, "message");
  constexpr int n = kThreads * kEach;
  EXPECT_EQ(One(prefix, "select count(distinct uid) from " + m), n);
  // With 400 distinct UIDs and a highest of 400, none was skipped either.
  EXPECT_EQ(One(prefix, "select max(uid) from " + m), n);
  // UIDs grow with the order in which the messages entered the folder.
  EXPECT_EQ(
      One(prefix, "select count(*) from (select uid, row_number() over (order by id) rn from " + m +
                      ") s where uid <> rn"),
      0);
  EXPECT_TRUE(NumsInOrder(prefix, "INBOX"));
  // Sixteen threads asked for each of the 25 keywords, and each keyword must exist once.
  EXPECT_EQ(One(prefix, "select count(*) from " + T(prefix, "flag") + " where name like '$Round%'"),
            kEach);
  int seen = 0, deleted = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) {
      // Repeats the conditions of the threads; a comparison adds 0 or 1.
      seen += (t + i) % 3 == 0;
      deleted += (t + i) % 5 == 0;
    }
  auto c = Cached(prefix, "INBOX");
  EXPECT_EQ(c.msgCount, n);
  EXPECT_EQ(c.uidNext, n + 1);
  EXPECT_EQ(c.unseen, n - seen);
  EXPECT_EQ(c.deleted, deleted);
  // The first unseen number depends on how the threads interleaved, so it can only be checked
  // against the full recalculation.
  EXPECT_EQ(Recalculated(prefix, "INBOX"), c);
}

TEST_F(Folders, AppendToAMissingFolderLeavesNothing) {
  auto prefix = Mailbox("main.miss@example.org");
  // Adds up the rows of four tables, so that a leftover in one of them changes the sum.
  auto rows = [&] {
    return One(prefix, "select (select count(*) from " + T(prefix, "message") +
                           ") + (select count(*) from " + T(prefix, "flag") +
                           ") + (select count(*) from " + T(prefix, "message_header") +
                           ") + (select count(*) from " + T(prefix, "message_payload") + ")");
  };
  const auto before = rows();
  // The keyword is new to the mailbox, so a flag row made before the folder is found missing would
  // show up in the count.
  auto err = AddMsg(ctx, *pools, kDomain, prefix, "Nope", Message({"$Brandnew"}));
  ASSERT_TRUE(err);
  EXPECT_TRUE(trace::Is(err, ErrAppendNoFolder)) << err.Text();
  EXPECT_EQ(rows(), before);
  // A statement that fails late rolls back the rows before it.
  NewMsg bad = Message({"$Brandnew"});
  // The byte 0xff cannot occur in UTF-8, so the database refuses the subject.
  bad.subject = "\xff";
  EXPECT_TRUE(AddMsg(ctx, *pools, kDomain, prefix, "INBOX", bad));
  EXPECT_EQ(rows(), before);
}

// The stored vector holds the words of the text itself, whatever a word is
// to the parser and wherever it stands, so every full-text match finds the
// same messages.
TEST_F(Folders, TheIndexedTextHoldsTheWordsOfTheText) {
  auto prefix = Mailbox("main.words@example.org");
  const std::vector<std::vector<std::string>> parts = {
      {"the quick brown fox\r\nthe quick brown fox\r\nthe quick brown fox 0001"},
      {"./x ./x ~/x ./x"},
      {"  -5 .5 -5 .5 x@y.com x@y.com. http://a.b/c http://a.b/c ..", "./x"},
      {"мама мыла раму\r\nмама мыла раму\r\nёлка-палка ёлка-палка дом."},
      {"a b a <b class=\"x y\"> a b x y <!-- c d --> c d"},
      {"quoted\r\n> line one\r\n> line one\r\nJohn <john@example.org> wrote"},
      {"<p>hello world</p>\r\n<p>hello world</p>"},
      {"word", "word", "word"},
      {"1.2.3 v1.2 1.2.3 a-b a- -a a-b C++ C++ o'neil o'neil"},
      {"\t\r\n"},
      {},
  };
  for (const auto& text : parts) {
    NewMsg m = Message({});
    m.textParts = text;
    auto err = AddMsg(ctx, *pools, kDomain, prefix, "INBOX", m);
    ASSERT_FALSE(err) << err.Text();
    std::string joined;
    // Joins the parts with one space, as the expected text: three times "word" becomes "word word
    // word", and no parts give an empty text.
    for (std::size_t i = 0; i < text.size(); ++i) joined += (i ? " " : "") + text[i];
    bool same = false;
    // strip() drops the positions and weights, which may differ once repeats are left out, and
    // only the words are compared. The highest id is the row just appended.
    err = pgpool::Query(*Db(prefix))
              .QueryRow(
                  ctx,
                  common::dbi::gq::Raw(
                      "select strip(ts_field) = strip(to_tsvector('russian', $1)) from " +
                          T(prefix, "message_part_tsvector") + " where id = (select max(id) from " +
                          T(prefix, "message_part_tsvector") + ")",
                      joined),
                  same);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(same) << joined;
  }
  // A repeated body is parsed once.
  std::string log;
  for (int i = 0; i < 200; ++i) log += "the quick brown fox jumps over the lazy dog\r\n";
  // The log is 200 lines of 45 bytes, 9000 in all; under 100 bytes there is room for two of them
  // at most.
  EXPECT_LT(indexedText(log).size(), 100u);

  // Texts made of words that the parser reads in many ways, markup among
  // them, repeated and separated by every kind of blank.
  const std::vector<std::string> words = {
      "-5",         "+5",       ".5",          "5.",           "-5.5e3",
      "a.b",        "a.b.",     "x@y.com",     "http://a.b/c", "/usr/bin",
      "./x",        "~/x",      "a-b",         "a-",           "-a",
      "1.2.3",      "&amp;",    "&#65;",       "foo's",        "ёлка",
      "ёлка-палка", "дом.",     "1e5",         "a/b",          "..",
      "--",         "-",        "a:b",         "a.b:80/x",     "http://",
      "www.x.ru/",  "5-a",      "a5-b",        "Word",         "WORD",
      "the",        "и",        "fox,",        "(fox)",        "\"fox\"",
      "fox.",       "?",        ",",           "&x",           "x;",
      "\xc2\xa0x",  "a\u3000b", "caf\xc3\xa9", "$5",           "5%",
      "C++",        "'x",       "x'",          "mailto:a@b.c", "a@b",
      "@b",         "1:2",      "#x",          "x_y",          "<",
      ">",          "a<b",      "<b>",         "</b>",         "<a",
      "href=\"x",   "y\">",     "<!--",        "-->",          "<br/>",
      "&lt;b&gt;"};
  const std::vector<std::string> blanks = {" ", "  ", "\r\n", "\t", "\n", " \r\n "};
  // The seed is fixed, so a failing text turns up again on the next run of the same build.
  std::mt19937 rnd(59);
  auto pick = [&](const auto& v) { return v[rnd() % v.size()]; };
  std::vector<std::string> texts, indexed;
  for (int i = 0; i < 3000; ++i) {
    // Up to eight words are drawn first and the text is then put together from these few, up to
    // thirty times, so repeats are frequent.
    std::vector<std::string> some;
    for (int k = 1 + rnd() % 8; k > 0; --k) some.push_back(pick(words));
    std::string t = rnd() % 3 == 0 ? pick(blanks) : "";
    for (int n = 1 + rnd() % 30; n > 0; --n) t += pick(some) + pick(blanks);
    if (rnd() % 2) t.erase(t.find_last_not_of(" \t\r\n") + 1);
    // Must come before the move below, which empties t.
    indexed.push_back(indexedText(t));
    texts.push_back(std::move(t));
  }
  // Starts at -1, so a result that was never filled in cannot pass for 0.
  std::int64_t differ = -1;
  std::string example;
  // unnest pairs the two arrays element by element, so one query compares all 3000 texts. min(t)
  // supplies an example for the failure message and is null when nothing differs, hence the
  // coalesce.
  auto err = pgpool::Query(*Db(prefix))
                 .QueryRow(ctx,
                           common::dbi::gq::Raw(
                               "select count(*), coalesce(min(t), '') from unnest($1::text[], "
                               "$2::text[]) x(t, d) where strip(to_tsvector('russian', t)) <> "
                               "strip(to_tsvector('russian', d))",
                               texts, indexed),
                           differ, example);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(differ, 0) << example;
}

TEST(TruncateString, CutsOnACharacterBoundary) {
  const std::string ru = "абвгд";  // two bytes each
  // Whole characters are added until the length passes limit - 4. As a character has at most 4
  // bytes, the result stays within the limit: with limit 8, one emoji makes 4, which is not above
  // 4, so a second brings it to 8. In a text that has to be cut, an invalid byte turns into the
  // 3-byte U+FFFD: 2 + 3 = 5 ends it.
  const struct {
    std::string text;
    std::int64_t limit;
    std::string want;
  } cases[] = {
      {"abc", 0, ""},
      {"abc", -1, ""},
      {"abc", 3, "abc"},
      {"abc\xff", 4, "abc\xff"},   // fits: unchanged
      {"abcdefghij", 8, "abcde"},  // stops once above limit - 4
      {ru, 8, "абв"},              // 6 bytes: the first above 4
      {"a€€€", 8, "a€€"},          // 7 bytes
      {"ab\xff\xfe"
       "cdefgh",
       8, "ab\xef\xbf\xbd"},
      {"😀😀😀", 8, "😀😀"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncateString(c.text, c.limit), c.want) << c.text;
  // At the size the append uses: never more than the limit, never less
  // than limit - 3, on a boundary.
  for (int pad = 0; pad < 4; ++pad) {
    // The repeated group has 2 + 3 + 4 = 9 bytes, and 0 to 3 leading bytes shift it, so the cut
    // meets the characters at different offsets.
    std::string text(pad, 'x');
    while (text.size() < 600000) text += "я€😀";
    auto cut = truncateString(text, kMaxIndexedText);
    EXPECT_LE(cut.size(), 524288u);
    EXPECT_GE(cut.size(), 524285u);
    // The cut text must be an exact beginning of the original.
    EXPECT_EQ(text.compare(0, cut.size(), cut), 0);
  }
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::sql
