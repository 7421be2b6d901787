/*
 * Checks the date parser, the two rewriting steps and the migrator that schedules them, working on
 * real databases. The step tests append messages through the normal path, strip the derived data
 * and lower the data version, then run a step and compare the result with what the append had
 * produced. The migrator tests add a settings database, which holds the cluster lock, and mostly
 * replace the steps with ones that count, fail or block. A run works in the background, so a test
 * waits for it before it looks at versions, counters or captured log text. One test has a second
 * process as its rival, and that process takes its role from a global test environment in this
 * same binary.
 */
#include "internal/plugins/mailstorage/pgsql2/datamigrate/datamigrate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "internal/common/helpers/bytes_rw.h"
#include "internal/common/helpers/helpers.h"
#include "internal/common/journal/journal.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/append.h"
#include "internal/plugins/mailstorage/pgsql2/sql/test_support.h"
#include "internal/plugins/settingsdb/pgsql/test_plugin.h"

namespace orvo::plugins::mailstorage::pgsql2::datamigrate {
namespace {

namespace journal = common::journal;
using sql::testing::StoreTest;
using namespace std::chrono_literals;

// A file that is missing or empty gives an empty string and a non-fatal failure naming the file,
// so the calling test goes on and may fail again further down.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(ORVO_SOURCE_DIR) +
                   "/internal/plugins/mailstorage/pgsql2/datamigrate/testdata/" + name);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}

// This is 2023-11-14 22:13:20 UTC, the sort date the tests expect for a message whose Date header
// does not have the fixed form.
constexpr std::int64_t kInternalDate = 1700000000;

class DataMigrate : public StoreTest {
 protected:
  // The assertion is fatal only for this helper: after a failed append it returns and the test
  // continues with fewer messages.
  void Add(const std::string& prefix, const std::string& user, const std::string& file) {
    auto rw = common::helpers::NewBytesReaderWriter(Fixture(file));
    std::ignore = rw->ReadAll();
    auto r = boxes::AddMsg(ctx, *pools, kDomain, user, prefix, "INBOX", rw,
                           Time(std::chrono::seconds(kInternalDate)));
    ASSERT_TRUE(r) << r.error().Text();
  }
  // The mailbox's messages as a server without the derived data left them.
  void MakeOld(const std::string& p) {
    // Version 0 is below every step's version, so each step selects these messages again. The sort
    // rows have to go because the step inserts rows and does not update existing ones.
    Exec(p, "update " + T(p, "message") + " set data_version = 0; update " + T(p, "envelope") +
                " set data = ''; delete from " + T(p, "message_sort_data"));
  }
  // Gives the first column of every row in the order of the query. Values are scanned into
  // strings, which is why numeric columns are cast to text by the callers.
  std::vector<std::string> Column(const std::string& p, const std::string& sql) {
    std::vector<std::string> out;
    auto err = common::dbi::pgpool::Query(*Db(p)).EachRow(
        ctx,
        [&](common::dbi::pgpool::Rows& rows) {
          std::string v;
          if (auto e = rows.Scan(v)) return e;
          out.push_back(v);
          return orvo::Error();
        },
        common::dbi::gq::Raw(sql));
    EXPECT_FALSE(err) << sql << ": " << err.Text();
    return out;
  }
  // Ordering by message lets a list taken before a step be compared position by position with one
  // taken after it.
  std::vector<std::string> Envelopes(const std::string& p) {
    return Column(p, "select data from " + T(p, "envelope") + " order by message_id");
  }
  // Joins subject and date into one string, with the date converted to UTC so that the expected
  // text does not depend on the time zone of the database session.
  std::vector<std::string> SortData(const std::string& p) {
    return Column(p,
                  "select s.subject || ' | ' || to_char(s.date at time zone 'UTC', "
                  "'YYYY-MM-DD HH24:MI:SS') from " +
                      T(p, "message_sort_data") + " s order by s.message_id");
  }
  std::vector<std::string> Versions(const std::string& p) {
    return Column(p, "select data_version::text from " + T(p, "message") + " order by id");
  }
};

// The zone is subtracted from the local time: 10:11:12 +0300 is 07:11:12 UTC, and 10:11:12 -0130
// is 11:41:12 UTC, four and a half hours later, which is the 16200 seconds between the first two
// expected values. Names of days and months match in any case. The refused texts each break one
// part of the form, among them a day that is not in the calendar and an hour of 24.
TEST(SortDate, OnlyTheFixedFormParses) {
  using std::chrono::seconds;
  struct Case {
    std::string text;
    // Without a value the text has to be refused.
    std::optional<std::int64_t> unix;
  } cases[] = {
      {"Tue, 05 Mar 2024 10:11:12 +0300", 1709622672},
      {"tue, 05 mar 2024 10:11:12 -0130", 1709638872},
      {"Sun, 31 Dec 2023 23:59:59 +0000", 1704067199},
      {"Tue, 5 Mar 2024 10:11:12 +0300", std::nullopt},
      {"05 Mar 2024 10:11:12 +0300", std::nullopt},
      {"Tue, 05 Mar 2024 10:11:12 MSK", std::nullopt},
      {"Tue, 05 Mar 2024 10:11:12 +0300 (MSK)", std::nullopt},
      {"Tue, 31 Feb 2024 10:11:12 +0300", std::nullopt},
      {"Tue, 05 Mrz 2024 10:11:12 +0300", std::nullopt},
      {"Tue, 05 Mar 2024 24:11:12 +0300", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = ParseSortDate(c.text);
    // This has to be fatal, since the comparison below dereferences the expected value as soon as
    // the parser returns one.
    ASSERT_EQ(t.has_value(), c.unix.has_value()) << c.text;
    if (t) {
      EXPECT_EQ(std::chrono::duration_cast<seconds>(t->time_since_epoch()).count(), *c.unix)
          << c.text;
    }
  }
}

TEST_F(DataMigrate, OldMessagesGetTheirEnvelopesAndSortDataBack) {
  // One mailbox in the main database, an archived one in the second.
  const auto a = Mailbox("mainbox@example.org");
  const auto b = Mailbox("other@example.org");
  // Archiving before the messages are added puts this mailbox's tables in the second database, so
  // a single call of a step has to reach both databases.
  ASSERT_FALSE(sql::SetArchived(ctx, *pools, kDomain, b, true));
  for (const char* f : {"encoded_subject.eml", "short_day.eml", "plain.eml"})
    Add(a, "mainbox@example.org", f);
  Add(b, "other@example.org", "encoded_subject.eml");
  // What the append computed is the expected result, so it is read before the data is wiped.
  const auto envA = Envelopes(a), envB = Envelopes(b);
  ASSERT_EQ(envA.size(), 3u);
  MakeOld(a);
  MakeOld(b);

  // The version is passed in by the caller: the step handles messages below it and stamps them
  // with it, here from 0 to 1.
  ASSERT_FALSE(RepairEnvelope(ctx, *pools, kDomain, 1));
  EXPECT_EQ(Envelopes(a), envA);
  EXPECT_EQ(Envelopes(b), envB);
  EXPECT_EQ(Versions(a), (std::vector<std::string>{"1", "1", "1"}));
  // The first step restores envelopes only; sort rows are left to the second one.
  EXPECT_TRUE(SortData(a).empty());

  // The messages now stand at 1, which is still below 2, so the same three are selected again.
  ASSERT_FALSE(FillMsgSortData(ctx, *pools, kDomain, 2));
  // The header's date where it has the fixed form, else the message's own.
  EXPECT_EQ(SortData(a), (std::vector<std::string>{"Привет report | 2024-03-05 07:11:12",
                                                   "one-digit day | 2023-11-14 22:13:20",
                                                   "no date | 2023-11-14 22:13:20"}));
  EXPECT_EQ(SortData(b), (std::vector<std::string>{"Привет report | 2024-03-05 07:11:12"}));
  EXPECT_EQ(Versions(b), (std::vector<std::string>{"2"}));

  // Nothing is left to do: a second pass changes nothing.
  ASSERT_FALSE(FillMsgSortData(ctx, *pools, kDomain, 2));
  // The first pass left every message at 2 and the selection takes versions strictly below 2. The
  // insert has no conflict clause, so handling a message twice would show up here as an extra row
  // or above as an error.
  EXPECT_EQ(SortData(a).size(), 3u);
}

TEST_F(DataMigrate, AMessageWithoutPayloadStaysUnmigrated) {
  const auto a = Mailbox("mainbox@example.org");
  Add(a, "mainbox@example.org", "plain.eml");
  Add(a, "mainbox@example.org", "encoded_subject.eml");
  MakeOld(a);
  // The lowest id is the message added first, so it is also the first entry in the list of
  // versions below.
  Exec(a, "delete from " + T(a, "message_payload") + " where message_id = (select min(id) from " +
              T(a, "message") + ")");
  // A missing payload is no failure of the step: it skips that message, leaves its version at 0 so
  // that it still counts as unmigrated, and goes on to the next one.
  ASSERT_FALSE(RepairEnvelope(ctx, *pools, kDomain, 1));
  EXPECT_EQ(Versions(a), (std::vector<std::string>{"0", "1"}));
}

TEST_F(DataMigrate, AMailboxWhoseTablesWentIsPassedOverAndNotMadeAgain) {
  // The registry still names a mailbox whose table set has just been
  // dropped, as during its deletion, or a rename or move read before.
  const auto a = Mailbox("mainbox@example.org");
  const auto gone = Mailbox("gone@example.org");
  Add(a, "mainbox@example.org", "plain.eml");
  MakeOld(a);
  // Drops the mailbox's tables but leaves its row in the registry, so the step is still given this
  // prefix.
  ASSERT_FALSE(migrate::MboxUnMigrate(ctx, Db(gone), gone));
  const std::string left = "select count(*) from pg_tables where tablename like '" + gone + "%'";
  // Makes sure that the tables are really gone; otherwise the same count after the step would
  // prove nothing.
  ASSERT_EQ(One(gone, left), 0);

  ASSERT_FALSE(FillMsgSortData(ctx, *pools, kDomain, 2));
  EXPECT_EQ(Versions(a), (std::vector<std::string>{"2"}));
  // Still zero, so reaching the mailbox's database during the step did not create the table set
  // anew.
  EXPECT_EQ(One(gone, left), 0);
}

TEST_F(DataMigrate, AStepCutOffMidwayAddsNoSecondRowWhenRunAgain) {
  const auto a = Mailbox("mainbox@example.org");
  for (const char* f : {"encoded_subject.eml", "short_day.eml", "plain.eml"})
    Add(a, "mainbox@example.org", f);
  MakeOld(a);
  // The row of one message cannot be written: the run ends there, as one
  // stopped by a restart does.
  const auto second = One(a, "select id from " + T(a, "message") + " order by id offset 1 limit 1");
  // The trigger raises an exception for this one message before its row is written, which fails
  // the insert and with it the transaction that would also have marked the message.
  Exec(a,
       "create function stop_at() returns trigger language plpgsql as $$ begin if "
       "new.message_id = " +
           std::to_string(second) +
           " then raise exception 'stopped'; end if; return new; end $$; "
           "create trigger stop_at before insert on " +
           T(a, "message_sort_data") + " for each row execute function stop_at()");
  EXPECT_TRUE(FillMsgSortData(ctx, *pools, kDomain, 2));
  // Every message that has its row is marked, and only those.
  EXPECT_EQ(One(a, "select count(*) from " + T(a, "message") +
                       " m where (m.data_version = 2) <> "
                       "exists(select 1 from " +
                       T(a, "message_sort_data") + " s where s.message_id = m.id)"),
            0);
  EXPECT_EQ(One(a, "select count(*) from " + T(a, "message") +
                       " where data_version = 2 and id = " + std::to_string(second)),
            0);

  // With the trigger gone the second run can finish the messages still below version 2, the
  // stopped one among them.
  Exec(a, "drop trigger stop_at on " + T(a, "message_sort_data"));
  ASSERT_FALSE(FillMsgSortData(ctx, *pools, kDomain, 2));
  EXPECT_EQ(One(a, "select count(*) from " + T(a, "message_sort_data")), 3);
  // Three rows in total and three different messages together mean that each message has a row and
  // none has two.
  EXPECT_EQ(One(a, "select count(distinct message_id) from " + T(a, "message_sort_data")), 3);
}

// Another node as a process of its own: a migrator on the storage database
// named by its argument and the settings database of the test, whose one step
// says "step" and waits for a line before it ends. It says "done" once its
// run is over.
class MigratorNode : public ::testing::Environment {
 public:
  // The role name has to match the one given to the node by the test that starts it. The callback
  // builds its own storage settings, because a new process shares no memory with the test and gets
  // only the names of the databases.
  void SetUp() override {
    settingsdb::pgsql::testing::RunNodeRole(
        "migrate", [](settingsdb::pgsql::pgsqlSettingsDb& sdb, const std::string& storageDb) {
          auto cfg = common::dbi::pgtest::ServerConfig();
          if (!cfg) return 3;
          settings_v2::Init();
          auto entry = settings::EmptyParams("pgStorage");
          entry->Domain = "example.org";
          entry->Host = cfg->Host;
          entry->Port = cfg->Port;
          entry->MboxesDb = storageDb;
          entry->User = cfg->User;
          entry->Pass = cfg->Password;
          entry->StorageNotReady = false;
          settings_v2::S->System.MailStorages.Append("example.org", entry);
          // The settings plugin belongs to the caller, so the pointer is given a deleter that does
          // nothing.
          settingsdb::Settings.store(std::shared_ptr<settingsdb::pgsql::pgsqlSettingsDb>(
              &sdb, [](settingsdb::pgsql::pgsqlSettingsDb*) {}));
          auto root = common::Context::Background();
          auto pools = std::make_shared<pool::Pool>(root);
          Migrator m(root,
                     {{1,
                       [](auto&&...) {
                         // The answer is sent from inside the step, when the run already holds the
                         // cluster lock; the read then keeps it there until the test writes a
                         // line.
                         settingsdb::pgsql::testing::Answer("step");
                         char line[16];
                         std::ignore = std::fgets(line, sizeof line, stdin);
                         return orvo::Error();
                       }}},
                     1, 0s);
          std::ignore = m.Do(root, pools, "example.org");
          // Do only starts the run. Without this wait "done" could be written before the version
          // is recorded, and the test reads that version right after it.
          m.Wait();
          // The global pointer does not own the plugin, so it is cleared before the callback hands
          // control back to the plugin's owner.
          settingsdb::Settings.store(nullptr);
          settingsdb::pgsql::testing::Answer("done");
          return 0;
        });
  }
};
// Registered during static initialization, so its SetUp runs before any test does. GoogleTest
// takes ownership and deletes the object.
[[maybe_unused]] ::testing::Environment* const migratorNode =
    ::testing::AddGlobalTestEnvironment(new MigratorNode);

// Runs of the migrator against a settings database, with steps of the test.
class Runs : public DataMigrate {
 protected:
  // The settings plugin has to be in the global pointer before a migrator is triggered, since the
  // cluster lock lives there. The journal is switched to debug output because the tests search the
  // captured text for the migrator's messages.
  void SetUp() override {
    StoreTest::SetUp();
    o = settingsdb::pgsql::testing::OpenFresh(ctx);
    ASSERT_TRUE(o.plugin);
    settingsdb::Settings.store(o.plugin);
    journal::SetTargetType(1);
    journal::SetDebug(true);
  }
  // Undoes the global state in reverse, with the base class last, so that the next test starts
  // without this test's plugin.
  void TearDown() override {
    journal::SetDebug(false);
    settingsdb::Settings.store(nullptr);
    StoreTest::TearDown();
  }
  void SetVersion(std::int64_t v) {
    // An upsert, so a test can set a version before the first run as well as overwrite one that a
    // run has recorded.
    Exec("", fmt::format("insert into data_version (domain, version) values ('{}', {}) on "
                         "conflict (domain) do update set version = excluded.version",
                         kDomain, v));
  }
  // The version recorded for a domain, 0 without its row.
  std::int64_t Version(const std::string& domain = kDomain) {
    // The subquery inside coalesce yields one row even when the domain has none, so there is
    // always a value to read.
    return One("", "select coalesce((select version from data_version where domain = '" +
                       domain + "'), 0)");
  }
  std::shared_ptr<pool::Pool> Shared() {
    // The fixture keeps ownership of the pools, hence the deleter that does nothing. A run must
    // therefore be over before the fixture is torn down, which the tests ensure by waiting and by
    // the migrator's destructor.
    return std::shared_ptr<pool::Pool>(pools.get(), [](pool::Pool*) {});
  }
  // The release of the cluster lock deletes its row in the background; a
  // trigger right after a run waits for it, as a later one would find it.
  void AwaitLockFree() {
    // Polls up to 1000 times with 10 ms between tries, so it gives up after about ten seconds. An
    // empty state means that the lock's row has been deleted.
    for (int i = 0; i < 1000; ++i) {
      auto st = o.plugin->GetOrSetState(ctx, "data_migrate", std::nullopt,
                                        [](const auto&) { return false; });
      ASSERT_TRUE(st) << st.error().Text();
      if (!*st) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the cluster lock stays taken";
  }
  // Triggers one run and gives what it logged.
  std::string Trigger(Migrator& m) {
    // Comes before the capture starts, so that the captured text belongs to the run alone.
    AwaitLockFree();
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(m.Do(session, Shared(), kDomain));
    // The run has to end before the capture does, or part of its log would be missing.
    m.Wait();
    return ::testing::internal::GetCapturedStdout();
  }
  // Two steps that succeed and count their calls under their version. They refer to the fixture,
  // so it has to outlive the migrator.
  std::map<std::int64_t, Step> Counting() {
    return {{1,
             [this](auto&&...) {
               ++calls[1];
               return orvo::Error();
             }},
            {2, [this](auto&&...) {
               ++calls[2];
               return orvo::Error();
             }}};
  }

  settingsdb::pgsql::testing::Opened o;
  // Carries the test's root context, so a run triggered with it works under that root and not
  // under the migrator's own one.
  common::Context session = common::helpers::SetRootCtx(root, root);
  std::map<std::int64_t, std::atomic<int>> calls;
};

TEST_F(Runs, ACompletedDomainIsNotReadAgain) {
  // A start delay of zero replaces the default of one second, which each triggered run would
  // otherwise wait.
  Migrator m(root, Counting(), 2, 0s);
  auto log = Trigger(m);
  EXPECT_EQ(calls[1], 1);
  EXPECT_EQ(calls[2], 1);
  EXPECT_NE(log.find("[DataMigrate] version [2] migrated"), std::string::npos) << log;
  EXPECT_NE(log.find("[DataMigrate] migration process successfully complete"), std::string::npos);
  EXPECT_EQ(Version(), 2);

  // The node remembers the version: a lower row is not even read.
  SetVersion(0);
  // The empty log is the proof: had the row with 0 been read, both steps would have run again and
  // logged it.
  EXPECT_EQ(Trigger(m), "");
  EXPECT_EQ(calls[1], 1);

  // A new plugin instance reads it once.
  SetVersion(2);
  // A new migrator has nothing remembered. It reads 2, finds that equal to the latest version and
  // stops without running a step.
  Migrator fresh(root, Counting(), 2, 0s);
  EXPECT_EQ(Trigger(fresh), "");
  EXPECT_EQ(calls[1], 1);
}

// Two domains keep their mailboxes' registry and their progress in one
// main database: the run of one of them leaves the other's messages to its
// own run.
TEST_F(Runs, TwoDomainsOfOneDatabaseAreEachMigrated) {
  const std::string other = "example.net";
  // The connection data is copied from the first domain's storage entry, so that both domains
  // resolve to the same main database.
  auto entry = std::dynamic_pointer_cast<StorageParams>(
      settings_v2::S->System.MailStorages.GetStorage(kDomain));
  ASSERT_TRUE(entry);
  auto shared = settings::EmptyParams("pgStorage");
  shared->Domain = other;
  shared->Host = entry->Host;
  shared->Port = entry->Port;
  shared->MboxesDb = entry->MboxesDb;
  shared->User = entry->User;
  shared->Pass = entry->Pass;
  shared->StorageNotReady = false;
  settings_v2::S->System.MailStorages.Append(other, shared);

  const auto a = Mailbox("mainbox@example.org");
  Add(a, "mainbox@example.org", "plain.eml");
  const std::string user = "box@example.net", b = tools::GetPrefix(user);
  // The fixture's mailbox helper is not given a domain, so this mailbox is prepared directly under
  // the other one.
  ASSERT_FALSE(sql::PrepareMailbox(ctx, *pools, other, user, b));
  auto rw = common::helpers::NewBytesReaderWriter(Fixture("encoded_subject.eml"));
  std::ignore = rw->ReadAll();
  ASSERT_TRUE(boxes::AddMsg(ctx, *pools, other, user, b, "INBOX", rw,
                            Time(std::chrono::seconds(kInternalDate))));
  // Both registries are in one database.
  ASSERT_EQ(One("", "select count(distinct domain) from mailboxes"), 2);
  MakeOld(a);
  // The other domain's mailbox, reached through the database both share.
  Exec("", "update " + T(b, "message") + " set data_version = 0; update " + T(b, "envelope") +
               " set data = ''; delete from " + T(b, "message_sort_data"));

  // The real steps are used here, because the point is which messages they select.
  Migrator m(root, Registry(), LatestDataVersion, 0s);
  for (const auto& domain : {std::string(kDomain), other}) {
    AwaitLockFree();
    ASSERT_FALSE(m.Do(session, Shared(), domain));
    m.Wait();
    // Each domain has its own row, so the second still starts from 0 after the first has been
    // completed.
    EXPECT_EQ(Version(domain), LatestDataVersion) << domain;
  }
  EXPECT_EQ(Versions(a), (std::vector<std::string>{"2"}));
  EXPECT_EQ(Column("", "select data_version::text from " + T(b, "message")),
            (std::vector<std::string>{"2"}));
  // Exactly one row, with the subject decoded, shows that the other domain's message was handled
  // once and in full.
  EXPECT_EQ(Column("", "select subject from " + T(b, "message_sort_data")),
            (std::vector<std::string>{"Привет report"}));
}

TEST_F(Runs, AVersionAboveTheLatestRunsNothingAndIsReadEachTime) {
  // As after a newer server has worked on the database: 5 is above the latest version of 2 that
  // this migrator knows.
  SetVersion(5);
  Migrator m(root, Counting(), 2, 0s);
  // The second round has to log the same message, which shows that such a version is not
  // remembered as completed.
  for (int i = 0; i < 2; ++i) {
    auto log = Trigger(m);
    EXPECT_NE(log.find("[DataMigrate] migration process has interrupted"), std::string::npos)
        << log;
  }
  EXPECT_EQ(calls[1] + calls[2], 0);
  EXPECT_EQ(Version(), 5);
}

TEST_F(Runs, AFailingStepLeavesTheVersionAndIsRetriedOnTheNextTrigger) {
  // Captured by reference by the second step. It is changed only between runs, after Trigger has
  // waited for the previous one.
  bool fail = true;
  Migrator m(
      root,
      {{1, [](auto&&...) { return orvo::Error(); }},
       {2, [&](auto&&...) { return fail ? common::trace::Error("no database") : orvo::Error(); }}},
      2, 0s);
  auto log = Trigger(m);
  EXPECT_NE(log.find("[DataMigrate] failed to execute migration(2) : no database"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[DataMigrate] migration process has interrupted"), std::string::npos);
  // Step 1 succeeded and was recorded before step 2 failed, so the progress made is kept.
  EXPECT_EQ(Version(), 1);
  fail = false;
  log = Trigger(m);
  // The retry starts from the recorded 1 and goes straight to step 2.
  EXPECT_EQ(log.find("starting to migrate version [1]"), std::string::npos) << log;
  EXPECT_EQ(Version(), 2);
}

TEST_F(Runs, OnlyOneRunAtATimeOnANodeAndInTheCluster) {
  // One promise reports that the step is running, the other holds it there, so the rival triggers
  // below are certain to meet a run in progress and no sleep is needed.
  std::promise<void> started, release;
  auto releaseFuture = release.get_future().share();
  Migrator first(root,
                 {{1,
                   [&](auto&&...) {
                     ++calls[1];
                     // A promise can be set only once, so a second execution of this step would
                     // throw here.
                     started.set_value();
                     releaseFuture.wait();
                     return orvo::Error();
                   }}},
                 1, 0s);
  ASSERT_FALSE(first.Do(session, Shared(), kDomain));
  started.get_future().wait();

  // A second trigger on the same node finds the domain's run going on.
  ASSERT_FALSE(first.Do(session, Shared(), kDomain));
  // Another node (another plugin instance) does not get the cluster lock.
  Migrator other(root,
                 {{1,
                   [&](auto&&...) {
                     ++calls[2];
                     return orvo::Error();
                   }}},
                 1, 0s);
  ASSERT_FALSE(other.Do(session, Shared(), kDomain));
  // Do reports success even when no run comes about, so only after this wait does a count of zero
  // mean that the step was not executed.
  other.Wait();
  EXPECT_EQ(calls[2], 0);

  release.set_value();
  first.Wait();
  EXPECT_EQ(calls[1], 1);
  EXPECT_EQ(Version(), 1);
}

TEST_F(Runs, OfTwoProcessesOnlyOneTakesTheClusterLock) {
  auto entry = settings::GetParams(kDomain);
  ASSERT_TRUE(entry);
  // The child is given the names of both databases, so the two processes compete for one lock and
  // record progress in one place.
  settingsdb::pgsql::testing::Node other("migrate", o.cfg.Database, (*entry)->MboxesDb,
                                         "Runs.OfTwoProcessesOnlyOneTakesTheClusterLock");
  ASSERT_TRUE(other.Started());
  // The other process is in the middle of its run.
  ASSERT_EQ(other.ReadLine(), "step");

  Migrator here(root, {{1, Counting().at(1)}}, 1, 0s);
  ASSERT_FALSE(here.Do(session, Shared(), kDomain));
  // The attempt ends without the lock instead of queuing for it; otherwise this would hang, as the
  // child is released only further down.
  here.Wait();
  EXPECT_EQ(calls[1], 0);
  EXPECT_EQ(Version(), 0);

  // Any line will do, since the child's step only waits for input and ignores what it reads.
  other.WriteLine("go");
  EXPECT_EQ(other.ReadLine(), "done");
  // Recorded by the other process, and visible here because both use the same storage database.
  EXPECT_EQ(Version(), 1);
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::datamigrate
