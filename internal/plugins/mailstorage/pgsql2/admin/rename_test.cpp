/*
 * Runs mailbox and domain renames against live PostgreSQL databases and checks what moved and what
 * stayed. A test creates mailboxes, takes the object counts of the old prefix, renames, then
 * compares these counts with those of the new prefix and reads the registry and global tables back
 * as text. Failures are staged with triggers that raise, with a completion step that returns an
 * error, or by shutting a database off in the middle of a rename. The counts have to be taken
 * before the rename, since afterwards the old prefix has nothing left to compare with. An
 * orvo::Error is true when it holds a failure, so a successful call is checked with ASSERT_FALSE
 * or EXPECT_FALSE.
 */
#include "internal/plugins/mailstorage/pgsql2/admin/rename.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/sql/test_support.h"
#include "internal/plugins/mailstorage/rename_unfinished.h"

namespace orvo::plugins::mailstorage::pgsql2::admin {
namespace {

namespace trace = common::trace;
namespace journal = common::journal;
using sql::testing::StoreTest;

// Helpers shared by the tests here. They turn database state into short strings, so that one
// equality check covers a whole state and a mismatch prints it in readable form.
class Rename : public StoreTest {
 protected:
  // Objects of the prefix in the database, by kind.
  std::string Objects(const std::string& prefix, const pool::DbPool& db) {
    auto d = getRenameData(ctx, db, prefix);
    EXPECT_TRUE(d) << d.error().Text();
    // Counts are used instead of names because the names change with the prefix: the text taken
    // under the old prefix must equal the one taken under the new. Triggers are counted too,
    // although renameData::empty() leaves them out.
    return d ? fmt::format(
                   "{} tables, {} indexes, {} functions, {} procedures, {} constraints, {} "
                   "triggers",
                   d->TablesToRename.size(), d->IndexesToRename.size(), d->FunctionsToRename.size(),
                   d->ProceduresToRename.size(), d->ConstraintsToRename.size(),
                   d->TriggersToRename.size())
             : "";
  }
  std::string Registry(const std::string& where) {
    std::string out;
    auto err = common::dbi::pgpool::Query(*Db("")).EachRow(
        ctx,
        [&](common::dbi::pgpool::Rows& rows) {
          std::string e, p, k, d;
          if (auto x = rows.Scan(e, p, k, d)) return x;
          // An access key other than "second" is printed as "main", so a mailbox in some third
          // database would not show up as such. The prefix is cut at three characters to keep the
          // expected texts short.
          out += e + " " + p.substr(0, 3) + " " + (k == "second" ? k : "main") + " " + d + ";";
          return orvo::Error();
        },
        common::dbi::gq::Raw("select email, prefix, multistorage_access_key, domain from mailboxes "
                             "where " +
                             where + " order by email"));
    EXPECT_FALSE(err) << err.Text();
    return out;
  }
  // Derives both prefixes from the addresses, as the registry rows expect, and passes no inbox
  // defaults cache.
  orvo::Error Do(const std::string& from, const std::string& to) {
    return RenameMailbox(ctx, *pools, kDomain, from, to, tools::GetPrefix(from),
                         tools::GetPrefix(to), nullptr);
  }
  // A row in every global table that names the address.
  void GlobalRows(const std::string& a) {
    // The participants include "x" + a, an address that ends with the renamed one. A plain text
    // replacement would change it as well, so it must come back untouched. The address is pasted
    // into the SQL and therefore must not contain a quote.
    Exec("", "insert into share_free_time_data(domain, email, token) values ('example.org', '" + a +
                 "', 't-" + a +
                 "'); insert into shared_folder_access(domain, creator, name, email_access) values "
                 "('example.org', '" +
                 a + "', 'Team', '" + a +
                 "'); insert into events_events(domain, creator, mandatory_participants, "
                 "optional_participants, cal_object_uid) values ('example.org', '" +
                 a + "', '[\"" + a + "\", \"x" + a + "\"]', '[{\"email\": \"" + a + "\"}]', 'u1')");
  }
  // string_agg gives null over no rows, and null joined with || makes the whole text null, so the
  // three tables each need a row before this is called.
  std::string GlobalText() {
    return One<std::string>(
        "",
        "select (select string_agg(email, ',') from share_free_time_data) || ' | ' || "
        "(select string_agg(creator || '/' || email_access, ',') from shared_folder_access) || "
        "' | ' || (select string_agg(creator || ' ' || mandatory_participants::text || ' ' || "
        "optional_participants::text, ',') from events_events)");
  }
};

// Covers data, functions, triggers and global rows of a mailbox outside the main database, where
// the objects and the registry cannot share one transaction.
TEST_F(Rename, AMailboxInAFurtherDatabaseTakesANewPrefixStartingWithADigit) {
  const std::string from = "ann@example.org", to = "bob@example.org";
  const auto oldP = Mailbox(from), newP = tools::GetPrefix(to);
  // An SQL identifier that starts with a digit is valid only in quotes. These two checks make sure
  // the pair of addresses really goes from a letter to a digit, or the quoting would not be
  // exercised.
  ASSERT_TRUE(std::isalpha(oldP[0]));
  ASSERT_TRUE(std::isdigit(newP[0]));
  // Taken once, before the rename, and used for both prefixes afterwards, so that the counts
  // compare the same database.
  const auto db = Db(oldP);
  const auto before = Objects(oldP, db);
  Exec(oldP, "insert into " + T(oldP, "folder") + "(name) values ('Projects')");
  GlobalRows(from);

  ASSERT_FALSE(Do(from, to)) << before;

  EXPECT_EQ(Objects(newP, db), before);
  EXPECT_EQ(Objects(oldP, db),
            "0 tables, 0 indexes, 0 functions, 0 procedures, 0 constraints, 0 triggers");
  EXPECT_EQ(Registry("true"), "bob@example.org 97e second example.org;");
  EXPECT_EQ(One(newP, "select count(*) from " + T(newP, "folder") + " where name = 'Projects'"), 1);
  // The functions were made again under their quoted new names, over the
  // renamed tables.
  EXPECT_EQ(One(newP, "select count(*) from pg_proc where proname like '" + newP +
                          "%' and pg_get_functiondef(oid) like '%" + oldP + "%'"),
            0);
  // Calling the function shows that its new name resolves and its body runs. A null result becomes
  // 'none', whereas an empty array would give an empty text and fail the check.
  EXPECT_EQ(One<std::string>(newP, "select coalesce(array_to_string(\"" + newP +
                                       "_imap_fetch_headers\"(0, '{}'), ','), 'none')"),
            "none");
  // The migration state came along: preparing the new address runs nothing.
  EXPECT_EQ(One(newP, "select max(version) from " + T(newP, "schema_migrations")), 25);
  // A flag change of the renamed tables still takes the mailbox's next
  // change number: the counter kept its name under the renamed table.
  Exec(newP, "insert into " + T(newP, "message") +
                 "(folder_id, date, size, uid, num) select id, 0, 10, 1, 1 from " +
                 T(newP, "folder") + " where name = 'Projects'");
  Exec(newP, "insert into " + T(newP, "message_flag") + "(message_id) select id from " +
                 T(newP, "message"));
  // The flag row got its message's folder and UID from the function made
  // again over the renamed tables.
  EXPECT_EQ(One(newP, "select count(*) from " + T(newP, "message_flag") + " f join " +
                          T(newP, "message") +
                          " m on m.id = f.message_id and m.folder_id = f.folder_id and m.uid = "
                          "f.uid"),
            1);
  const auto numbered = One(newP, "select max(modseq) from " + T(newP, "message_flag"));
  Exec(newP, "update " + T(newP, "message_flag") + " set flags = '{1}'");
  const auto changed = One(newP, "select max(modseq) from " + T(newP, "message_flag"));
  // This update left modseq alone, so the higher number has to come from the trigger.
  EXPECT_GT(changed, numbered);
  // A writer that numbers its change itself (as STORE does) takes exactly
  // one number: the renamed trigger leaves such a change alone.
  Exec(newP, "update " + T(newP, "message_flag") + " set flags = '{1,2}', modseq = default");
  // If the trigger numbered this change as well, the maximum would be changed + 2.
  EXPECT_EQ(One(newP, "select max(modseq) from " + T(newP, "message_flag")), changed + 1);
  EXPECT_EQ(GlobalText(),
            "bob@example.org | bob@example.org/bob@example.org | bob@example.org "
            "[\"bob@example.org\", \"xann@example.org\"] [{\"email\": \"bob@example.org\"}]");
}

// Objects and registry are in the same database here, so a failure at the end must undo the
// renamed objects too.
TEST_F(Rename, AMailboxOfTheMainDatabaseIsRenamedInOneTransaction) {
  const std::string from = "mainy@example.org", to = "main1@example.org";
  const auto oldP = Mailbox(from), newP = tools::GetPrefix(to);
  const auto before = Objects(oldP, Db(""));
  // The last statement of the registry side fails.
  Exec("",
       "create function stop_events() returns trigger language plpgsql as $$ begin raise "
       "exception 'stopped'; end $$; create trigger stop_events before update on events_events "
       "for each row execute function stop_events()");
  // The trigger fires per updated row, so without a row in events_events for this address the
  // rename would not be stopped.
  GlobalRows(from);
  EXPECT_TRUE(Do(from, to));
  EXPECT_EQ(Objects(oldP, Db("")), before);
  EXPECT_EQ(Registry("true"), "mainy@example.org eac main example.org;");

  // The same rename now succeeds, which also shows that the failed attempt left nothing under the
  // new prefix to be reported as an artefact.
  Exec("", "drop trigger stop_events on events_events");
  ASSERT_FALSE(Do(from, to));
  EXPECT_EQ(Objects(newP, Db("")), before);
  EXPECT_EQ(Registry("true"), "main1@example.org 55d main example.org;");
}

// With two databases, a failure on the registry side must be noticed before the mailbox's own
// database is committed.
TEST_F(Rename, AFailingRegistryChangeLeavesAFurtherDatabaseUntouched) {
  const std::string from = "ann@example.org", to = "bob@example.org";
  const auto oldP = Mailbox(from);
  const auto db = Db(oldP);
  const auto before = Objects(oldP, db);
  Exec("",
       "create function stop_mb() returns trigger language plpgsql as $$ begin raise "
       "exception 'stopped'; end $$; create trigger stop_mb before update on mailboxes "
       "for each row execute function stop_mb()");
  EXPECT_TRUE(Do(from, to));
  // The mailbox stays whole under its old address.
  EXPECT_EQ(Objects(oldP, db), before);
  EXPECT_EQ(Objects(tools::GetPrefix(to), db),
            "0 tables, 0 indexes, 0 functions, 0 procedures, 0 constraints, 0 triggers");
  Exec("", "drop trigger stop_mb on mailboxes");
  EXPECT_FALSE(Do(from, to));
}

// The half-finished state is made by hand: only the registry row is changed, so the objects still
// carry oldP while the registry knows the mailbox as newP.
TEST_F(Rename, ARenameWhoseMailboxDatabaseDidNotCommitIsCompletedByTheNextAttempt) {
  const std::string from = "ann@example.org", to = "bob@example.org";
  const auto oldP = Mailbox(from), newP = tools::GetPrefix(to);
  const auto db = Db(oldP);
  const auto before = Objects(oldP, db);
  // The registry side committed; the objects kept the old prefix.
  Exec("", "update mailboxes set email = '" + to + "', prefix = '" + newP + "' where prefix = '" +
               oldP + "'");
  // The registry has no row for oldP any more, so the mailbox's database can be found only through
  // newP.
  auto done = CompleteMailboxRename(ctx, *pools, kDomain, oldP, newP);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_TRUE(*done);
  EXPECT_EQ(Objects(newP, db), before);
  // Nothing is left to complete, and an ordinary rename is not taken for one.
  done = CompleteMailboxRename(ctx, *pools, kDomain, oldP, newP);
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  const auto other = Mailbox("carl@example.org");
  // The reverse state: the registry still names the old prefix and has no row for the new one.
  // That is a rename not yet begun, so the answer is false and not an error.
  done = CompleteMailboxRename(ctx, *pools, kDomain, other, tools::GetPrefix("dina@example.org"));
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
}

TEST_F(Rename, TablesOfTheNewAddressAreArtefactsAndNothingChanges) {
  journal::SetTargetType(1);
  // The list of objects found is looked for in the log, so debug output is on during the rename
  // and off again before the checks.
  journal::SetDebug(true);
  const std::string from = "ann@example.org", to = "bob@example.org";
  const auto oldP = Mailbox(from);
  const auto newP = Mailbox(to);
  ::testing::internal::CaptureStdout();
  auto err = Do(from, to);
  auto log = ::testing::internal::GetCapturedStdout();
  journal::SetDebug(false);
  EXPECT_TRUE(trace::Is(err, ErrRenameArtefacts)) << err.Text();
  EXPECT_NE(log.find("Artefacts from previous rename detected: {["), std::string::npos) << log;
  EXPECT_EQ(Registry("true"),
            "ann@example.org a44 second example.org;bob@example.org 97e second "
            "example.org;");

  // Left-over tables of the new prefix without a registry row count too.
  Exec("", "delete from mailboxes where prefix = '" + newP + "'");
  // Without a registry row the new prefix no longer leads to a database, so the leftovers have to
  // be found by looking where the old mailbox lives.
  EXPECT_TRUE(trace::Is(Do(from, to), ErrRenameArtefacts));
}

// Domains that share the test's two databases.
class DomainRename : public Rename {
 protected:
  void SetUp() override {
    // Must run first: the entry of kDomain that is copied below has to exist.
    Rename::SetUp();
    auto org = std::dynamic_pointer_cast<StorageParams>(
        settings_v2::S->System.MailStorages.GetStorage(kDomain));
    ASSERT_TRUE(org);
    for (const char* d : {"example.co", "example.com", "example.net"}) {
      // A separate copy for each domain, because setting Domain on a shared object would change
      // the entry of kDomain too.
      auto copy = std::make_shared<StorageParams>(*org);
      copy->Domain = d;
      settings_v2::S->System.MailStorages.Append(d, copy);
    }
  }
  std::string Box(const std::string& address) {
    const auto domain = address.substr(address.find('@') + 1);
    const auto prefix = tools::GetPrefix(address);
    auto err = sql::PrepareMailbox(ctx, *pools, domain, address, prefix);
    EXPECT_FALSE(err) << err.Text();
    return prefix;
  }
  // The second database, which every domain here shares.
  pool::DbPool Second() {
    auto db = pools->GetByAccessKey(ctx, kDomain, "second");
    EXPECT_TRUE(db);
    return db ? *db : nullptr;
  }
  // Hides the two-address Do of the base class. The error returned by finish decides whether the
  // domain rename goes through.
  orvo::Error Do(const std::function<orvo::Error()>& finish) {
    return RenameDomain(ctx, *pools, "example.co", "example.net", finish, nullptr);
  }
  std::string Rows() {
    return One<std::string>(
        "",
        "select string_agg(creator || ' ' || mandatory_participants::text || ' ' || domain, "
        "', ' order by id) from events_events");
  }
};

TEST_F(DomainRename, OnlyAddressesOfTheWholeDomainMove) {
  journal::SetTargetType(1);
  journal::SetDebug(true);
  const auto mainBox = Box("main1@example.co");
  const auto furtherBox = Box("ann@example.co");
  const auto untouched = Box("ann@example.com");
  // Brings example.co to 12 mailboxes, 1 + 1 + 10, enough for the progress message at ten and a
  // separate final one. The mailbox in example.com is not counted.
  for (int i = 0; i < 10; ++i) Box(fmt::format("user{}@example.co", i));
  const auto before = Objects(furtherBox, Second());
  Exec("",
       "insert into events_events(domain, creator, mandatory_participants, cal_object_uid) "
       "values ('example.co', 'Main1@Example.CO', '[\"ann@example.co\", "
       "\"ann@example.com\", \"x@mail.example.co\"]', 'u1'), ('example.com', "
       "'ann@example.com', '[\"example.co@example.com\"]', 'u2'); insert into "
       "global_rules(rule, domain) values ('r', 'example.co'), ('r', 'example.com'); insert "
       "into data_version(domain, version) values ('example.co', 2), ('example.com', 1), "
       "('example.net', 1)");
  int finished = 0;
  ::testing::internal::CaptureStdout();
  auto err = Do([&] {
    ++finished;
    return orvo::Error();
  });
  auto log = ::testing::internal::GetCapturedStdout();
  journal::SetDebug(false);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(finished, 1);
  EXPECT_NE(log.find("Start rename domain example.co to example.net. Found 12 mailboxes"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("10 mailboxes renamed"), std::string::npos);
  EXPECT_NE(log.find("All 12 mailboxes renamed"), std::string::npos);

  EXPECT_EQ(Registry("email not like 'user%'"),
            "ann@example.com " + untouched.substr(0, 3) +
                " second example.com;ann@example.net 4f0 second example.net;main1@example.net 25f "
                "main example.net;");
  EXPECT_EQ(One("", "select count(*) from mailboxes where domain = 'example.net'"), 12);
  const auto renamed = tools::GetPrefix("ann@example.net");
  EXPECT_EQ(Objects(renamed, Second()), before);
  EXPECT_EQ(Objects(untouched, Second()), before);
  EXPECT_EQ(Objects(furtherBox, Second()),
            "0 tables, 0 indexes, 0 functions, 0 procedures, 0 constraints, 0 triggers");
  EXPECT_EQ(Rows(),
            "Main1@example.net [\"ann@example.net\", \"ann@example.com\", "
            "\"x@mail.example.co\"] example.net, ann@example.com "
            "[\"example.co@example.com\"] example.com");
  EXPECT_EQ(
      One<std::string>("", "select string_agg(domain, ',' order by domain) from global_rules"),
      "example.com,example.net");
  // Both domains had a row. One remains for example.net, with the 2 of the moved domain in place
  // of its own 1.
  EXPECT_EQ(One<std::string>("",
                             "select string_agg(domain || ':' || version, ',' order by "
                             "domain) from data_version"),
            "example.com:1,example.net:2");
  (void)mainBox;
}

// The completion step runs while the renames can still be undone, so its error must roll back both
// databases.
TEST_F(DomainRename, AFailingCompletionStepLeavesEveryDatabaseAsItWas) {
  const auto furtherBox = Box("ann@example.co");
  Box("main1@example.co");
  const auto before = Objects(furtherBox, Second());
  auto err = Do([] { return common::trace::Error("providers refused"); });
  EXPECT_TRUE(err);
  EXPECT_EQ(Objects(furtherBox, Second()), before);
  EXPECT_EQ(Registry("true"),
            "ann@example.co 318 second example.co;main1@example.co 782 main example.co;");

  // A domain without mailboxes still moves its rows and runs the step.
  Exec("", "delete from mailboxes");
  Exec("", "insert into global_rules(rule, domain) values ('r', 'example.co')");
  int finished = 0;
  ASSERT_FALSE(Do([&] {
    ++finished;
    return orvo::Error();
  }));
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(One<std::string>("", "select domain from global_rules"), "example.net");
}

// The further database stops at its commit: it refuses connections, so that
// the second attempt right after fails too. The registry and the domain's
// rows are renamed, the mailbox's tables are not; the domain's settings went
// to the new name with the completion step. A new attempt, once the
// database is back, completes the mailbox and runs nothing else again.
TEST_F(DomainRename, AFurtherDatabaseThatCannotCommitIsCompletedByTheNextAttempt) {
  const auto furtherBox = Box("ann@example.co");
  const auto mainBox = Box("main1@example.co");
  const auto renamed = tools::GetPrefix("ann@example.net");
  const auto before = Objects(furtherBox, Second());
  auto org = std::dynamic_pointer_cast<StorageParams>(
      settings_v2::S->System.MailStorages.GetStorage(kDomain));
  ASSERT_TRUE(org);
  const std::string second = org->MultiStorageConnects.at(0).MboxesDb;
  // Runs from the main database, since the second one cannot be asked to accept connections while
  // it refuses them. fmt prints the bool as true or false, which is what the statement takes.
  auto allow = [&](bool yes) {
    Exec("", fmt::format("alter database \"{}\" allow_connections {}", second, yes));
  };
  auto err = Do([&] {
    // New connections are refused before the open ones are ended; the other way round, a reconnect
    // could slip in between. Ending the sessions also kills the rename's open transaction there,
    // so its commit fails.
    allow(false);
    Exec("",
         "select pg_terminate_backend(pid) from pg_stat_activity where datname = '" + second + "'");
    // Stands for settings that moved to the new name: the next attempt finds no storage under
    // example.co and has to manage with that of example.net.
    settings_v2::S->System.MailStorages.DeleteStorage("example.co");
    return orvo::Error();
  });
  // Comes before the assertion, which leaves the test when it fails and would leave the database
  // closed. The counts below need to connect as well.
  allow(true);
  ASSERT_TRUE(trace::Is(err, ErrRenameUnfinished)) << err.Text();
  EXPECT_EQ(Registry("true"),
            "ann@example.net 4f0 second example.net;main1@example.net 25f main "
            "example.net;");
  EXPECT_EQ(Objects(furtherBox, Second()), before);
  EXPECT_EQ(Objects(renamed, Second()),
            "0 tables, 0 indexes, 0 functions, 0 procedures, 0 constraints, 0 triggers");

  // Tried again (as the task queue does) until the database answers.
  int finished = 0;
  auto again = [&] {
    return Do([&] {
      ++finished;
      return orvo::Error();
    });
  };
  while (trace::Is(err = again(), ErrRenameUnfinished)) std::this_thread::yield();
  ASSERT_FALSE(err) << err.Text();
  // The step already ran with the committed main transaction, so completing the leftover mailbox
  // must not run it a second time.
  EXPECT_EQ(finished, 0);
  EXPECT_EQ(Objects(renamed, Second()), before);
  EXPECT_EQ(Objects(furtherBox, Second()),
            "0 tables, 0 indexes, 0 functions, 0 procedures, 0 constraints, 0 triggers");
  // Nothing is left: one more attempt changes nothing.
  ASSERT_FALSE(again());
  EXPECT_EQ(Objects(renamed, Second()), before);
  (void)mainBox;
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::admin
