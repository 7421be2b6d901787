// The background-task engine against the test run's PostgreSQL, with
// in-process mail storage and user-directory plugins.
#include "internal/engines/bg_tasks_queue/bg_tasks_queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/common/journal/journal.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/scheduler/manual_clock.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/bg_tasks_queue/test_fakes.h"
#include "internal/engines/ui/handlers/user/calendars/events/approvals.h"
#include "internal/migration/migration.h"
#include "internal/plugins/pool/pool.h"
#include "internal/plugins/settingsdb/cluster_status.h"
#include "internal/plugins/settingsdb/pgsql/test_plugin.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::bg_tasks_queue {
namespace {

namespace json = boost::json;
namespace jsoncodec = common::jsoncodec;
namespace journal = common::journal;
namespace trace = common::trace;
namespace settingsdb = plugins::settingsdb;
namespace mailstorage = plugins::mailstorage;
namespace userdb = plugins::userdb;
namespace events = ui::handlers::user::calendars::events;
using namespace std::chrono_literals;
using testing::FakeStorage;
using testing::FakeUserDB;

// Builds a queue row holding just the payload's JSON bytes, for calling a handler without the
// queue. Its other fields keep their defaults.
types::BGTask Task(const json::value& payload) {
  types::BGTask t;
  auto text = jsoncodec::Serialize(payload).value();
  t.Data.emplace(text.begin(), text.end());
  return t;
}

// Standard output of fn, with the debug log switched on.
template <class F>
std::string DebugLog(F&& fn) {
  // Captures everything written to standard output while fn runs, and callers compare it exactly.
  // The tests using it therefore call the jobs and handlers directly and do not load the engine,
  // whose background work could add lines. The target type stays set afterwards; only debug is
  // switched off.
  journal::SetTargetType(1);
  journal::SetDebug(true);
  ::testing::internal::CaptureStdout();
  fn();
  auto out = ::testing::internal::GetCapturedStdout();
  journal::SetDebug(false);
  return out;
}

// Gives each test a fresh plugin pool with in-process fakes and one domain, example.com. A test
// that needs the queue calls OpenDatabase and then Load, in that order, because the engine
// registers its handlers only if a settings database is open when it loads.
class BgTasks : public ::testing::Test {
 protected:
  // The settings are initialised first because AddDomain appends to them.
  void SetUp() override {
    settings_v2::Init();
    auto pool = plugins::pool::NewPluginPool();
    ASSERT_FALSE(pool->Set(testing::kStorageName, plugins::base::TypeMailStorage, storage));
    ASSERT_FALSE(pool->Set(testing::kUserDBName, plugins::base::TypeUserDB, udb));
    plugins::pool::Pool.store(pool);
    AddDomain("example.com");
  }
  // The pass is cancelled before WaitExit, which returns only once the pass has ended. Renames
  // running in their own tasks are waited for as well, and only then are the globals they use
  // cleared.
  void TearDown() override {
    cancel();
    if (engine) engine->WaitExit();
    WaitRenames();
    settingsdb::Settings.store(nullptr);
    plugins::pool::Pool.store(nullptr);
  }

  // Publishes an empty database and refreshes the cluster status from it, so that the marks and
  // reset times a test sees start from that database. The assertions here leave only this helper,
  // not the calling test.
  void OpenDatabase() {
    o = plugins::settingsdb::pgsql::testing::OpenFresh(ctx);
    ASSERT_TRUE(o.plugin);
    settingsdb::Settings.store(o.plugin);
    ASSERT_FALSE(settingsdb::RefreshClusterStatus(ctx));
  }
  void Load() {
    engine = std::make_unique<Engine>();
    auto err = engine->Load(ctx);
    ASSERT_FALSE(err) << err.Text();
  }
  // Every domain added here names the same plugin, so one fake serves them all and its journal
  // shows the calls for each domain.
  void AddDomain(const std::string& domain) {
    auto sp = std::make_shared<mailstorage::StorageParams>();
    sp->PluginName = testing::kStorageName;
    sp->Domain = domain;
    settings_v2::S->System.MailStorages.Append(domain, sp);
  }
  // Providers are keyed by source id and not by domain; a domain rename has to change the record
  // while its key stays.
  void AddProvider(const std::string& sid, const std::string& domain) {
    auto p = std::make_shared<userdb::ConnParams>();
    p->PluginName = testing::kUserDBName;
    p->SourceID = sid;
    p->MailDomain = domain;
    settings_v2::S->System.UserDBProviders.Append(sid, p);
  }
  void Put(const std::string& method, const std::string& module, const json::value& payload) {
    auto err = o.plugin->PutBGTasksToQueue(ctx, method, module, {payload});
    ASSERT_FALSE(err) << err.Text();
  }
  // The single row of the queue once its last error is want.
  types::BGTask AwaitLastError(const std::string& want) {
    // Polls up to 300 times 50 ms, about 15 seconds, while the engine runs the task in the
    // background. It requires exactly one row in the queue, so tests call it with a single task
    // outstanding. On timeout it records a failure and returns an empty task.
    for (int i = 0; i < 300; ++i) {
      auto page = o.plugin->GetBGTasksFromQueue(ctx, {});
      if (page && page->Tasks.size() == 1 && page->Tasks[0].LastError == want)
        return page->Tasks[0];
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no row failed with " << want;
    return {};
  }
  // A row leaves the queue when its handler succeeds, so this is how tests wait for success; a
  // task that keeps failing runs into the timeout of about 15 seconds. A failed read of the queue
  // is simply tried again.
  void AwaitEmptyQueue() {
    for (int i = 0; i < 300; ++i) {
      auto page = o.plugin->GetBGTasksFromQueue(ctx, {});
      if (page && page->Tasks.empty()) return;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the queue did not empty";
  }
  // Looks the storage up by domain but returns the domain stored in the record, so a rename that
  // changed only one of the two is noticed.
  std::string StorageDomain(const std::string& domain) {
    auto e = std::dynamic_pointer_cast<types::MailStorageMetaHolder>(
        settings_v2::S->System.MailStorages.GetStorage(domain));
    return e ? e->GetDomain() : "<none>";
  }
  std::string ProviderDomain(const std::string& sid) {
    auto e = std::dynamic_pointer_cast<types::UserDBProviderMetaHolder>(
        settings_v2::S->System.UserDBProviders.GetUserDB(sid));
    return e ? e->GetDomain() : "<none>";
  }

  std::shared_ptr<FakeStorage> storage = std::make_shared<FakeStorage>();
  std::shared_ptr<FakeUserDB> udb = std::make_shared<FakeUserDB>();
  // Stands for one pass of the engine: cancelling it is what ends the scheduler.
  std::pair<common::Context, common::CancelFunc> pass = common::WithCancel(Context::Background());
  Context ctx = pass.first;
  common::CancelFunc cancel = pass.second;
  std::unique_ptr<Engine> engine;
  // Members are destroyed in reverse order, so this database goes before the engine; TearDown has
  // to have waited for the engine by then.
  plugins::settingsdb::pgsql::testing::Opened o;
};

TEST_F(BgTasks, WithoutASettingsDatabaseOnlyTheJobsRun) {
  // Loaded before the reset time is recorded, because the watch ignores times that were already
  // there when it was made.
  Load();
  // The storage reset watch runs: a reset time recorded now (in memory, as
  // there is no database) resets that domain's connections.
  ASSERT_FALSE(settingsdb::SetMultiStorageResetTime(ctx, "example.com"));
  storage->journal.Await("ResetStorageConns example.com");
  cancel();
  engine->WaitExit();
  // Dropped here so that TearDown does not wait for the engine a second time.
  engine.reset();
}

// Registration cannot be read back, so the test tries to register every pair again and expects a
// refusal that names the method and its module.
TEST_F(BgTasks, LoadRegistersTheSixHandlers) {
  OpenDatabase();
  Load();
  std::pair<const char*, const char*> kinds[] = {
      {"mailstorage", "clear_recovery"},  {"mailstorage", "rename_mailbox"},
      {"domains", "rename_domain"},       {"mailstorage", "change_storage"},
      {"mailstorage", "delete_messages"}, {"mailstorage", "delete_folder"}};
  for (auto [module, method] : kinds) {
    auto err = o.plugin->RegisterBGTaskQueueHandler(
        ctx, module, method, [](const Context&, const types::BGTask&) { return orvo::Error(); },
        nullptr, 1);
    ASSERT_TRUE(err) << method;
    // The trace is stripped first, leaving the bare message to compare.
    EXPECT_EQ(trace::UnTrace(err).Text(),
              fmt::format("task handler for method \"{}\" already registered by module with id "
                          "\"{}\"",
                          method, module));
  }
}

TEST_F(BgTasks, AFailingMailboxRenameKeepsItsMarkUntilTheTaskIsDeleted) {
  OpenDatabase();
  ASSERT_FALSE(settingsdb::AddMailboxRename(ctx, "old@example.com"));
  // Set before the engine loads, so that even the first attempt fails.
  storage->fail["RenameMailbox"] = trace::Error("storage busy");
  Load();
  Put("rename_mailbox", "mailstorage",
      json::object{{"Domain", "example.com"},
                   {"OldEmail", "old@example.com"},
                   {"NewEmail", "new@example.com"}});
  auto row = AwaitLastError("storage busy");
  // The row has failed but is still queued, so the mark has to stay and no reset time may be
  // recorded: another attempt may yet rename the mailbox.
  ASSERT_FALSE(settingsdb::RefreshClusterStatus(ctx));
  EXPECT_TRUE(settingsdb::IsMailboxRenaming("old@example.com"));
  EXPECT_FALSE(settingsdb::GetMultiStorageResetTime().contains("example.com"));

  // Deleting the row runs the task's drop handler. The injected failure is still in place, so the
  // mark goes although the rename has not succeeded.
  ASSERT_FALSE(o.plugin->DeleteBGTaskFromQueue(ctx, row.ID));
  ASSERT_FALSE(settingsdb::RefreshClusterStatus(ctx));
  EXPECT_FALSE(settingsdb::IsMailboxRenaming("old@example.com"));
  EXPECT_TRUE(settingsdb::GetMultiStorageResetTime().contains("example.com"));
}

TEST_F(BgTasks, AMailboxRenameThatSucceedsClearsItsMark) {
  OpenDatabase();
  ASSERT_FALSE(settingsdb::AddMailboxRename(ctx, "old@example.com"));
  Load();
  Put("rename_mailbox", "mailstorage",
      json::object{{"Domain", "example.com"},
                   {"OldEmail", "old@example.com"},
                   {"NewEmail", "new@example.com"}});
  // The row goes only after the handler has succeeded, so the journal and the mark can be read
  // without further waiting.
  AwaitEmptyQueue();
  EXPECT_EQ(storage->journal.Lines(),
            std::vector<std::string>{"RenameMailbox example.com old@example.com "
                                     "new@example.com"});
  ASSERT_FALSE(settingsdb::RefreshClusterStatus(ctx));
  EXPECT_FALSE(settingsdb::IsMailboxRenaming("old@example.com"));
  EXPECT_TRUE(settingsdb::GetMultiStorageResetTime().contains("example.com"));
}

TEST_F(BgTasks, AMoveIsDoneOnceStartedAndDeletingAQueuedOneStopsIt) {
  OpenDatabase();
  Load();
  auto payload =
      json::object{{"Domain", "example.com"}, {"Email", "u@example.com"}, {"NewAccessKey", "db2"}};
  Put("change_storage", "mailstorage", payload);
  // The row goes as soon as the storage has accepted the start; the outcome of the move itself is
  // not the queue's concern.
  AwaitEmptyQueue();
  EXPECT_EQ(storage->journal.Lines(),
            std::vector<std::string>{"StartChangeStorage example.com u@example.com db2 false"});

  // A move that cannot start stays queued; deleting it stops it.
  storage->journal.Clear();
  storage->fail["StartChangeStorage"] = trace::Error("target database unreachable");
  Put("change_storage", "mailstorage", payload);
  auto row = AwaitLastError("target database unreachable");
  ASSERT_FALSE(o.plugin->DeleteBGTaskFromQueue(ctx, row.ID));
  storage->journal.Await("DropChangeStorage example.com u@example.com");
}

TEST_F(BgTasks, AFolderIsRemovedOnlyOnceItsDeletedMessagesAreGone) {
  OpenDatabase();
  auto box = storage->AddMailbox("u@example.com");
  // Stands for two messages already marked deleted whose removal is still pending. It is set
  // before the engine loads, so that the first attempt meets them.
  box->deletedLeft["Trash.Old"] = 2;
  Load();
  Put("delete_folder", "mailstorage",
      json::object{{"Folder", "Trash.Old"}, {"Email", "u@example.com"}});
  // The handler reports the wait as an error, which keeps the row queued and makes the queue try
  // it again.
  AwaitLastError("folder still has deleted messages, waiting");
  {
    // The engine's worker may be reading the same fake at this moment, hence the lock.
    std::lock_guard lk(box->mu);
    box->deletedLeft["Trash.Old"] = 0;
  }
  // Nothing wakes the task when the count drops to zero: the next retry has to find it, within the
  // 15 seconds this allows.
  AwaitEmptyQueue();
  storage->journal.Await("remove folder Trash.Old");
}

// Calls the handlers directly, with a database open but no engine loaded, so the journal holds
// only what the handler under test did.
TEST_F(BgTasks, HandlersReadTheirPayloads) {
  OpenDatabase();
  auto box = storage->AddMailbox("u@example.com", {"Work", "&BCAEMAQxBD4EQgQw-"});
  box->movedToRecovery = 2;
  // The calls are compared whole and in order: recovery of 5,6,7 has to come before their removal,
  // and the folders are closed last. A row without data succeeds without a call, so the queue
  // would not retry it. When the folder is gone, the messages are still removed by id through
  // INBOX.
  struct Case {
    std::string name;
    settingsdb::TaskHandler handler;
    std::optional<json::value> payload;  // none: a row without data
    std::string err;                     // expected text, empty: success
    std::vector<std::string> calls;
  } cases[] = {
      {"no data", handleRenameDomain, std::nullopt, "", {}},
      {"no new domain",
       handleRenameDomain,
       json::object{{"OldDomain", "example.com"}},
       R"(invalid task data: {"OldDomain":"example.com"})",
       {}},
      {"clear recovery",
       handleClearRecovery,
       json::object{{"Domain", "example.com"}, {"Email", "u@example.com"}},
       "",
       {"ClearRecovery example.com u@example.com"}},
      {"unknown domain",
       handleClearRecovery,
       json::object{{"Domain", "other.example"}, {"Email", "u@other.example"}},
       "no mailstorage for this domain `other.example`. Existing domains: example.com",
       {}},
      {"folder gone",
       handleDeleteMessages,
       json::object{{"Folder", "Gone"}, {"Email", "u@example.com"}, {"MessagesIds", {1, 2}}},
       "",
       {"remove messages INBOX 1,2", "close INBOX"}},
      {"messages",
       handleDeleteMessages,
       json::object{{"Folder", "&BCAEMAQxBD4EQgQw-"},
                    {"Email", "u@example.com"},
                    {"MoveToRecovery", true},
                    {"MessagesIds", {5, 6, 7}}},
       "",
       {"recover &BCAEMAQxBD4EQgQw- 5,6,7", "remove messages &BCAEMAQxBD4EQgQw- 5,6,7",
        "close &BCAEMAQxBD4EQgQw-", "close INBOX"}},
      {"messages without recovery",
       handleDeleteMessages,
       json::object{{"Folder", "INBOX"}, {"Email", "u@example.com"}, {"MessagesIds", {9}}},
       "",
       {"remove messages INBOX 9", "close INBOX"}},
      {"no mailbox",
       handleDeleteFolder,
       json::object{{"Folder", "Work"}, {"Email", "nobody@example.com"}},
       "no such mailbox",
       {}},
      {"move dropped",
       handleChangeStorageOnDrop,
       json::object{{"Domain", "example.com"}, {"Email", "u@example.com"}, {"NewAccessKey", "k"}},
       "",
       {"DropChangeStorage example.com u@example.com"}},
  };
  for (const auto& c : cases) {
    storage->journal.Clear();
    types::BGTask task;
    // Without a payload the task keeps an empty Data, which is different from a payload that lacks
    // a field: that one is an error quoting the payload.
    if (c.payload) task = Task(*c.payload);
    auto err = c.handler(ctx, task);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      ASSERT_TRUE(err) << c.name;
      // Handlers have to return errors that carry a trace, while the text compared next is the
      // message without it.
      EXPECT_TRUE(trace::IsTracedError(err)) << c.name;
      EXPECT_EQ(trace::UnTrace(err).Text(), c.err) << c.name;
    }
    EXPECT_EQ(storage->journal.Lines(), c.calls) << c.name;
  }
}

// Folder names are stored in the modified UTF-7 of IMAP, and the log has to show them readable:
// &BCAEMAQxBD4EQgQw- becomes Работа.
TEST_F(BgTasks, DeletingMessagesIsLoggedWithTheFolderNameInUTF8) {
  OpenDatabase();
  auto box = storage->AddMailbox("u@example.com", {"&BCAEMAQxBD4EQgQw-"});
  // Differs from the three ids in the payload on purpose, so the log line shows which number is
  // the ids given and which is the count reported by the mailbox.
  box->movedToRecovery = 2;
  auto out = DebugLog([&] {
    EXPECT_FALSE(handleDeleteMessages(ctx, Task(json::object{{"Folder", "&BCAEMAQxBD4EQgQw-"},
                                                             {"Email", "u@example.com"},
                                                             {"MoveToRecovery", true},
                                                             {"MessagesIds", {5, 6, 7}}})));
  });
  EXPECT_EQ(out,
            "[DEBUG] BG_DeleteMessages: deleted 3 messages from folder \"Работа\", recovery "
            "enabled - true, moved to recovery - 2\n");
  // With no deleted messages left, the folder is removed at once and the handler does not report
  // that it is waiting.
  box->deletedLeft["&BCAEMAQxBD4EQgQw-"] = 0;
  out = DebugLog([&] {
    EXPECT_FALSE(handleDeleteFolder(
        ctx, Task(json::object{{"Folder", "&BCAEMAQxBD4EQgQw-"}, {"Email", "u@example.com"}})));
  });
  EXPECT_EQ(out, "[DEBUG] BG_DeleteFolder: deleted folder \"Работа\"\n");
}

// Gives the old domain a record in each place the rename has to reach, then checks that it is
// found under the new name and no longer under the old one.
TEST_F(BgTasks, ADomainRenameMovesTheDomainEverywhereAndClearsItsMark) {
  OpenDatabase();
  AddProvider("src1", "example.com");
  auto& s = *o.plugin;
  ASSERT_FALSE(s.SetDkimKeySelector(ctx, "example.com", "KEY", "sel"));
  ASSERT_FALSE(s.SetEnabledCidrAccess(ctx, "example.com", true));
  ASSERT_FALSE(migration::SetSettings(ctx, "example.com", "v.example.com", {}, {}));
  ASSERT_FALSE(settingsdb::AddDomainRename(ctx, "example.com"));

  // An asynchronous rename returns once the storage plugin is found, so nothing may be checked
  // before WaitRenames.
  ASSERT_FALSE(RenameDomain(ctx, "example.com", "example.org", true));
  WaitRenames();

  EXPECT_EQ(storage->journal.Lines(),
            std::vector<std::string>{"RenameDomain example.com example.org"});
  EXPECT_EQ(udb->journal.Lines(),
            std::vector<std::string>{"RenameDomain src1 example.com example.org"});
  EXPECT_EQ(StorageDomain("example.org"), "example.org");
  EXPECT_EQ(StorageDomain("example.com"), "<none>");
  // The source id is unchanged; only the domain inside the provider's record is new.
  EXPECT_EQ(ProviderDomain("src1"), "example.org");
  auto moved = s.GetDkimKeySelector(ctx, "example.org").value();
  EXPECT_EQ(moved.Key + " " + moved.Selector, "KEY sel");
  // A domain without a key gives an empty one and not an error, so the move is shown by the value.
  EXPECT_EQ(s.GetDkimKeySelector(ctx, "example.com").value().Key, "");
  EXPECT_TRUE(s.GetEnabledCidrAccess(ctx, "example.org").value());
  EXPECT_FALSE(s.GetEnabledCidrAccess(ctx, "example.com").value());
  EXPECT_FALSE(migration::EnabledForDom(ctx, "example.com"));
  ASSERT_FALSE(settingsdb::RefreshClusterStatus(ctx));
  EXPECT_FALSE(settingsdb::GetDomainRename("example.com"));
  // The reset time is recorded under the old name, under which connections were opened before the
  // rename.
  EXPECT_TRUE(settingsdb::GetMultiStorageResetTime().contains("example.com"));
}

TEST_F(BgTasks, AFailedDomainRenameIsPutBackAndRecordedWhileItsTaskSucceeds) {
  OpenDatabase();
  AddProvider("src1", "example.com");
  AddProvider("src2", "example.com");
  // The second provider fails after the first has been renamed, so there is something to put back.
  udb->failFor["src2"] = trace::Error("directory down");
  ASSERT_FALSE(o.plugin->SetDkimKeySelector(ctx, "example.com", "KEY", "sel"));
  ASSERT_FALSE(settingsdb::AddDomainRename(ctx, "example.com"));

  // The handler reports success although the rename failed: the failure is kept in the rename's
  // record, and the queue does not repeat the task.
  EXPECT_FALSE(handleRenameDomain(
      ctx, Task(json::object{{"OldDomain", "example.com"}, {"NewDomain", "example.org"}})));

  // The third line is the undo: src1 is renamed back from example.org to example.com. src2 failed,
  // so it has nothing to reverse.
  EXPECT_EQ(udb->journal.Lines(),
            (std::vector<std::string>{"RenameDomain src1 example.com example.org",
                                      "RenameDomain src2 example.com example.org",
                                      "RenameDomain src1 example.org example.com"}));
  EXPECT_EQ(StorageDomain("example.com"), "example.com");
  EXPECT_EQ(ProviderDomain("src1"), "example.com");
  EXPECT_EQ(ProviderDomain("src2"), "example.com");
  EXPECT_EQ(o.plugin->GetDkimKeySelector(ctx, "example.com").value().Key, "KEY");
  ASSERT_FALSE(settingsdb::RefreshClusterStatus(ctx));
  // The record stays and now holds the error text, so the failure can still be shown after the
  // task has left the queue.
  auto rename = settingsdb::GetDomainRename("example.com");
  ASSERT_TRUE(rename);
  EXPECT_EQ(rename->Error, "directory down");
  // A domain whose rename failed no longer counts as renaming.
  EXPECT_FALSE(settingsdb::IsDomainRenaming("example.com"));
  EXPECT_FALSE(settingsdb::GetMultiStorageResetTime().contains("example.com"));
}

TEST_F(BgTasks, TheDailyResetSkipsStoragesThatAreNotReady) {
  OpenDatabase();
  AddDomain("example.net");
  // Both domains share one fake, so only this entry makes it answer differently for example.net.
  storage->notReady.insert("example.net");
  auto out = DebugLog([&] { dailyCounterReset(ctx); });
  EXPECT_EQ(out, "[DEBUG] start mailstorage daily reset\n");
  EXPECT_EQ(storage->journal.Lines(),
            std::vector<std::string>{"ResetDailySentMsgCount example.com"});
}

TEST_F(BgTasks, ADailyResetStillRunningAtTheNextMidnightSkipsIt) {
  std::tm noon{};
  // std::tm counts years from 1900 and months from 0, so this is 5 March 2024.
  noon.tm_year = 2024 - 1900;
  noon.tm_mon = 2;
  noon.tm_mday = 5;
  noon.tm_hour = 12;
  noon.tm_isdst = -1;
  // Gives local time on a day counted from 5 March; mktime carries days over the end of a month,
  // and tm_isdst of -1 lets it work out daylight saving. For example at(1, 0, 0) is midnight at
  // the start of 6 March, and at(2, 0, 30) is 30 seconds into 7 March.
  auto at = [&](int days, int hour, int sec) {
    std::tm t = noon;
    t.tm_mday += days;
    t.tm_hour = hour;
    t.tm_sec = sec;
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
  };
  // Storage plugins are looked up while a settings database is open:
  // without one no reset would ever come.
  ASSERT_NO_FATAL_FAILURE(OpenDatabase());
  auto clock = std::make_shared<common::scheduler::ManualClock>(at(0, 12, 0));
  std::mutex mu;
  std::condition_variable cv;
  bool hold = true;
  // Holds the first reset inside the storage call until the test releases it, which makes it last
  // beyond the following midnight. It refers to locals of the test, so no reset may still be
  // running when the test ends.
  storage->onDailyReset = [&] {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !hold; });
  };
  // May run twice, here and from the Releaser, since setting hold to false again changes nothing.
  // The flag is changed under the lock so that the waiting reset cannot miss the notification.
  auto release = [&] {
    {
      std::lock_guard lk(mu);
      hold = false;
    }
    cv.notify_all();
  };
  auto cron = startCron(ctx, clock);
  ASSERT_TRUE(cron) << cron.error().Text();
  // The held reset ends on every way out, so that the scheduler's shutdown
  // never waits for it.
  struct Releaser {
    // Declared after cron and so destroyed before it: even when an assertion leaves the test
    // early, the reset is let go before the scheduler is destroyed.
    std::function<void()> fn;
    ~Releaser() { fn(); }
  } releaser{release};

  // The clock may move only once the scheduler is asleep until midnight; moved earlier, the jump
  // could come before that midnight was planned.
  ASSERT_TRUE(clock->AwaitSleeper(at(1, 0, 0)));
  clock->Set(at(1, 0, 0));
  ASSERT_TRUE(storage->journal.Await("ResetDailySentMsgCount example.com"));
  // Passes the second midnight while the first reset is still held, which is the overlap being
  // tested.
  clock->Set(at(2, 0, 30));
  release();
  // The next wake-up is the third midnight, so the second one has been dealt with and its run can
  // no longer come late.
  ASSERT_TRUE(clock->AwaitSleeper(at(3, 0, 0)));
  int resets = 0;
  // One reset in two midnights: the overlapping run was dropped, not queued behind the first.
  for (const auto& l : storage->journal.Lines()) resets += l.starts_with("ResetDaily");
  EXPECT_EQ(resets, 1);
  (*cron)->Shutdown();
}

TEST_F(BgTasks, TheStorageResetWatchResetsChangedDomainsOnce) {
  OpenDatabase();
  AddDomain("example.net");
  // Recorded before the watch began: no reset.
  ASSERT_FALSE(settingsdb::SetMultiStorageResetTime(ctx, "example.com"));
  ASSERT_FALSE(settingsdb::RefreshClusterStatus(ctx));
  // Remembers the reset times known at this moment, so the refresh above has to come first;
  // otherwise example.com would look like a change.
  storageResetWatch watch;
  watch(ctx);
  EXPECT_TRUE(storage->journal.Lines().empty());

  // Another node records a reset: this node's cluster status picks it up.
  ASSERT_FALSE(o.plugin->SetMultiStorageResetTime(ctx, "example.net"));
  ASSERT_FALSE(settingsdb::RefreshClusterStatus(ctx));
  watch(ctx);
  // Every storage plugin is told once, here the one plugin of both domains.
  EXPECT_EQ(storage->journal.Lines(), (std::vector<std::string>{"ResetStorageConns example.net"}));
  // The time was remembered by the previous run and has not changed since, so the journal stays at
  // one line.
  watch(ctx);
  EXPECT_EQ(storage->journal.Lines().size(), 1u);
}

TEST_F(BgTasks, TheHourlyJobRemovesExpiredSessions) {
  dropExpiredAuthSessions(ctx);  // nothing to do without a database
  OpenDatabase();
  for (auto email : {"gone@example.com", "kept@example.com"})
    ASSERT_TRUE(o.plugin->CreateAuthSession(ctx, email, "fp", "sealed", false, "::1"));
  // Moves one session's expiry a minute into the past by the database's own clock; the test needs
  // no waiting, and the other session keeps its normal lifetime.
  o.Run(ctx,
        "update auth_sessions set expires_in = now() - interval '1 minute' "
        "where email = 'gone@example.com'");
  dropExpiredAuthSessions(ctx);
  // Joins the addresses that remain, so this one comparison shows both that the expired session
  // went and that the valid one stayed.
  EXPECT_EQ(o.Text(ctx, "select string_agg(email, ',') from auth_sessions"), "kept@example.com");
}

TEST_F(BgTasks, TheApprovalCheckRunsThePlannersCheck) {
  approvalCheck(ctx);  // without a planner there is nothing to check
  int runs = 0;
  events::SetApprovalCheck([&](const Context&) { ++runs; });
  approvalCheck(ctx);
  // The check holds a reference to the local counter, so it has to be removed before the test
  // returns.
  events::SetApprovalCheck(nullptr);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace orvo::engines::bg_tasks_queue
