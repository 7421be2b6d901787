/*
 * Drives the start-up code in process: plugin registration, the pass loop, a failed settings
 * database and the opening of the delivery queue. The loop tests swap the real engines for a list
 * of their own; the restart test runs Start on a second thread, steers it with a restart request
 * and a real SIGTERM, then compares the recorded events with the expected order. Log text is read
 * back from a file that stands in for standard output. Plugin pool, settings database, queue,
 * configuration and settings tree are globals shared by the tests, so a test that changes them has
 * to put them back.
 */
#include "internal/start.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "config/sys.h"
#include "internal/common/journal/journal.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/base/plugin.h"
#include "internal/plugins/pool/pool.h"
#include "internal/plugins/settingsdb/cluster_status.h"
#include "internal/plugins/settingsdb/pgsql/plugin.h"
#include "internal/plugins/settingsdb/plugin.h"
#include "internal/plugins/smtpqueue/pgsql/test_support.h"
#include "internal/engines/mail/queue/queue.h"
#include "internal/plugins/smtpqueue/plugin.h"

namespace base = orvo::plugins::base;
namespace pool = orvo::plugins::pool;
namespace jsoncodec = orvo::common::jsoncodec;
namespace journal = orvo::common::journal;
namespace trace = orvo::common::trace;
using orvo::common::Context;

namespace {

// Events of the fake engines and the loop, in the order they happened.
class Events {
 public:
  // Called on the thread that runs Start, while the test's own thread may read the list, hence the
  // lock.
  void Add(std::string e) {
    std::lock_guard lk(mu_);
    list_.push_back(std::move(e));
  }
  std::vector<std::string> List() {
    std::lock_guard lk(mu_);
    return list_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> list_;
};

// Fake engine that reports its calls to Events. With fail set, Load returns an error, and a later
// WaitExit on it would show up in the list as "waited for failed".
class Recorded : public orvo::engines::Engine {
 public:
  Recorded(Events& ev, std::string name, bool fail)
      : ev_(ev), name_(std::move(name)), fail_(fail) {}
  orvo::Error Load(const Context& ctx) override {
    ev_.Add("load " + name_);
    if (fail_) return orvo::NewError("cannot load " + name_);
    // Kept so that WaitExit can tell whether the pass was already cancelled; this is the pass's
    // context, not the root one, which is not cancelled here.
    ctx_ = ctx;
    return {};
  }
  void WaitExit() override {
    // Only a loaded engine is waited for, and only after the pass ended.
    ev_.Add(std::string(fail_ ? "waited for failed " : "wait ") + name_ +
            (ctx_.Done() ? " after cancel" : " before cancel"));
  }

 private:
  Events& ev_;
  std::string name_;
  bool fail_;
  Context ctx_ = Context::Background();
};

// Standard output, where the log goes with TargetType 1, sent to a file
// while the object lives.
class LogToFile {
 public:
  // The flush comes before the switch, so that text still buffered goes to the old output and not
  // into the log file. The old descriptor is kept in saved_ for the destructor.
  LogToFile() {
    char tmpl[] = "/tmp/orvo-start-log-XXXXXX";
    int fd = mkstemp(tmpl);
    // mkstemp has replaced the X characters in place, so the real file name can be copied only
    // now.
    path_ = tmpl;
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    journal::SetTargetType(1);
  }
  ~LogToFile() {
    // Flushed while descriptor 1 still points at the file; after the dup2 the rest of the log
    // would land in the restored output.
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    unlink(path_.c_str());
  }
  // Opens the file afresh at each call and reads from its start, so polling callers see what has
  // been written since and the writer's position is not moved.
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Waits, boundedly, until the log holds the text count times.
  bool WaitFor(const std::string& what, int count = 1) const {
    // 2000 rounds of 10 ms give the log about 20 seconds before the wait fails.
    for (int i = 0; i < 2000; i++) {
      std::string t = Text();
      int n = 0;
      // The search resumes one character after each hit, so overlapping matches count too: "aa" is
      // found twice in "aaa".
      for (size_t p = t.find(what); p != std::string::npos; p = t.find(what, p + 1)) n++;
      if (n >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::string path_;
  int saved_;
};

// Whether the loop is in its running state, where it catches SIGTERM.
bool CatchesSIGTERM() {
  struct sigaction cur {};
  // With a null new action the call only reads the current one and changes nothing.
  sigaction(SIGTERM, nullptr, &cur);
  return cur.sa_handler != SIG_DFL;
}

// Must succeed before a test sends SIGTERM: outside the running state the signal has its default
// action and would end the test process. It gives up after about 20 seconds.
bool WaitRunning() {
  for (int i = 0; i < 2000; i++) {
    if (CatchesSIGTERM()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

TEST(LoadPlugins, RegistersTheFiveBuiltInPlugins) {
  auto [ctx, cancel] = orvo::common::WithCancel(Context::Background());
  ASSERT_FALSE(orvo::LoadPlugins(ctx));
  auto p = pool::Pool.load();
  ASSERT_TRUE(p);
  struct Case {
    int64_t ptype;
    std::vector<pool::NameDesc> want;
  } cases[] = {
      {base::TypeUserDB, {{"ldapUserDB", "LDAP User DB"}, {"pgsqlUserDB", "PostgreSQL User DB"}}},
      {base::TypeMailStorage, {{"pgStorage", "PostgreSQL mail storage v2"}}},
      {base::TypeSmtpQueue, {{"pgsqlSmtpQueue", "PostgreSQL smtp queue"}}},
      {base::TypeSettingsDB, {{"pgsqlSettingsDB", "PostgreSQL settings database"}}},
  };
  // Compares the full name list of each type, so an extra plugin fails as well as a missing one,
  // and then looks each name up by itself.
  for (const auto& c : cases) {
    auto got = p->GetPluginNamesDesc(ctx, c.ptype);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.ptype;
    for (const auto& [name, desc] : c.want) {
      auto plugin = p->Get(name, c.ptype);
      ASSERT_TRUE(plugin) << name;
      EXPECT_EQ(*(*plugin)->GetPType(ctx), c.ptype);
    }
  }
  // The name is registered, but under another type: a lookup has to match both.
  auto wrongType = p->Get("pgsqlSettingsDB", base::TypeUserDB);
  ASSERT_FALSE(wrongType);
  EXPECT_EQ(trace::UnTrace(wrongType.error()).Text(), "plugin not found");

  // Each plugin's settings record with its defaults.
  struct Empty {
    std::string name;
    int64_t ptype;
    // Only the keys listed here are compared; a record may hold more, as the mail storage's does
    // with its AccessKey, which has no fixed value to compare.
    std::vector<std::pair<std::string, boost::json::value>> want;
  } empties[] = {
      {"ldapUserDB",
       base::TypeUserDB,
       {{"CacheTTL", 10}, {"GALCacheTTL", 1440}, {"ConnectTLSMinVer", "1.3"}, {"PluginName", ""}}},
      {"pgsqlUserDB",
       base::TypeUserDB,
       {{"Host", "localhost"},
        {"Port", 5432},
        {"Db", "orvo_userdb"},
        {"User", "orvo"},
        {"Pass", ""},
        {"MaxConn", 5},
        {"PluginName", ""}}},
      {"pgsqlSmtpQueue",
       base::TypeSmtpQueue,
       {{"PluginName", "pgsqlSmtpQueue"},
        {"Host", "localhost"},
        {"Port", 5432},
        {"Db", "orvo_queue"},
        {"User", "orvo"},
        {"Pass", ""},
        {"MaxConn", 5},
        {"MaxQueueItems", 20}}},
      {"pgsqlSettingsDB",
       base::TypeSettingsDB,
       {{"Host", "localhost"},
        {"Port", 5432},
        {"Db", "orvo_settings"},
        {"User", "orvo"},
        {"Pass", ""},
        {"MaxConn", 40}}},
      {"pgStorage",
       base::TypeMailStorage,
       {{"PluginName", "pgStorage"},
        {"MailboxDistributionPattern", "*"},
        {"MboxesDb", "orvo_mailboxes"},
        {"MaxConn", 40},
        {"DefaultUserQuota", 51200},
        {"TrashAdditionalQuota", 100},
        {"QuotaNotifyThreshold", 90},
        {"MultiStorageConnects", boost::json::array()},
        {"SmartHost", nullptr},
        {"StorageNotReady", true},
        {"Recovery", "__RECOVERY__"},
        {"SharedRoot", "Общие папки"}}},
  };
  for (const auto& e : empties) {
    auto plugin = p->Get(e.name, e.ptype);
    ASSERT_TRUE(plugin);
    auto settings = (*plugin)->GetEmptySettings();
    ASSERT_TRUE(settings) << e.name;
    boost::json::object doc = settings->ToJson().as_object();
    for (const auto& [key, value] : e.want) {
      ASSERT_TRUE(doc.contains(key)) << e.name << " " << key;
      EXPECT_EQ(doc.at(key), value) << e.name << " " << key;
    }
    // A new record at every call.
    EXPECT_NE((*plugin)->GetEmptySettings(), settings);
  }
  // The storage's access key is new at every call.
  auto storage = *p->Get("pgStorage", base::TypeMailStorage);
  auto key1 = storage->GetEmptySettings()->ToJson().at("AccessKey").as_string();
  auto key2 = storage->GetEmptySettings()->ToJson().at("AccessKey").as_string();
  EXPECT_EQ(key1.size(), 8u);
  EXPECT_NE(key1, key2);
  cancel();
}

TEST(Start, PassesRestartAndStopInOrder) {
  LogToFile log;
  Events ev;
  // Atomic because the engine list is built on Start's thread while the test's thread polls the
  // count.
  std::atomic<int> passes{0};
  auto engines = [&] {
    int n = ++passes;
    ev.Add("pass " + std::to_string(n));
    return std::vector<orvo::engines::EnginePtr>{
        std::make_shared<Recorded>(ev, "a" + std::to_string(n), false),
        std::make_shared<Recorded>(ev, "broken" + std::to_string(n), true),
        std::make_shared<Recorded>(ev, "c" + std::to_string(n), false)};
  };
  // The future's destructor waits for the task. It is declared after ev and engines, so the thread
  // has ended before the objects it refers to are destroyed.
  auto returned = std::async(std::launch::async, [&] {
    auto err = orvo::Start(Context::Background(), engines);
    EXPECT_FALSE(err) << err.Text();
    ev.Add("returned");
  });
  // A failed assertion below must end the loop too, or the future would
  // wait for it for ever.
  struct StopOnExit {
    std::future<void>& f;
    ~StopOnExit() {
      if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) kill(getpid(), SIGTERM);
    }
  } stopOnExit{returned};
  // RunUntilStop notes the last-restart time before it installs its handlers, so once SIGTERM is
  // caught, a restart request is sure to differ from the noted time.
  ASSERT_TRUE(WaitRunning());
  // A restart request without a settings database changes the in-memory
  // status; the next tick sees it.
  ASSERT_FALSE(orvo::plugins::settingsdb::SetLastRestartTS(Context::Background()));
  ASSERT_TRUE(log.WaitFor("[System] Service restarted\n"));
  // The restart line is logged while the first pass still has its handler in place, so WaitRunning
  // alone could answer for the old pass. The second call of the engine list comes after that
  // handler is gone.
  for (int i = 0; i < 2000 && passes.load() < 2; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(WaitRunning());
  kill(getpid(), SIGTERM);
  ASSERT_EQ(returned.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The loop's end has put the default action back.
  EXPECT_FALSE(CatchesSIGTERM());

  // Each pass asks for its list once and loads in list order. The broken engine does not stop
  // those after it and is never waited for; the others are waited for in load order, after the
  // cancel.
  std::vector<std::string> want{"pass 1",
                                "load a1",
                                "load broken1",
                                "load c1",
                                "wait a1 after cancel",
                                "wait c1 after cancel",
                                "pass 2",
                                "load a2",
                                "load broken2",
                                "load c2",
                                "wait a2 after cancel",
                                "wait c2 after cancel",
                                "returned"};
  EXPECT_EQ(ev.List(), want);
  std::string text = log.Text();
  EXPECT_NE(text.find("[System] Service restarted\n"), std::string::npos);
  // Start logs this as its last step, so nothing may follow it, not even from the engines' stop.
  EXPECT_TRUE(text.ends_with("[System] System exit\n")) << text;
}

TEST(Start, ASettingsDatabaseThatCannotBeOpenedEndsTheLoop) {
  LogToFile log;
  journal::SetDebug(true);
  orvo::config::Cfg.Write([](orvo::config::systemConfig& c) {
    // Names a plugin but gives no parameters, so the pass fails in loadSettings, before the engine
    // list is asked for; passes therefore stays 0.
    c.SettingsDB = std::make_shared<orvo::config::SettingsDB>();
    c.SettingsDB->PluginName = "pgsqlSettingsDB";
  });
  int passes = 0;
  auto err = orvo::Start(Context::Background(), [&] {
    passes++;
    return std::vector<orvo::engines::EnginePtr>{};
  });
  // Cfg is global: a record left here would make later passes in this process try to open the same
  // database.
  orvo::config::Cfg.Write([](orvo::config::systemConfig& c) { c.SettingsDB.reset(); });
  journal::SetDebug(false);
  EXPECT_EQ(passes, 0);
  // The failure comes back to the caller, and nothing of the pass is left.
  EXPECT_EQ(trace::UnTrace(err).Text(), "empty pgsql host");
  // Start drops the pool as it returns, and the failed pass clears Settings in ClosePass.
  EXPECT_FALSE(pool::Pool.load());
  EXPECT_FALSE(orvo::plugins::settingsdb::Settings.load());
  // No parameters: the start-up check cannot reach the database.
  EXPECT_NE(log.Text().find("[DEBUG] empty pgsql host"), std::string::npos) << log.Text();
  // That line belongs to a stop by signal; a failed pass returns its error without it.
  EXPECT_EQ(log.Text().find("System exit"), std::string::npos);
}

TEST(OpenQueue, PublishesTheNamedQueuePluginOnlyWhenItOpens) {
  namespace smtpqueue = orvo::plugins::smtpqueue;
  namespace qtest = orvo::plugins::smtpqueue::pgsql::testing;
  auto ctx = Context::Background();
  ASSERT_FALSE(orvo::LoadPlugins(ctx));
  orvo::settings_v2::Init();
  auto cfg = orvo::common::dbi::pgtest::NewDatabase();
  ASSERT_TRUE(cfg) << cfg.error().Text();
  qtest::SetQueueSettings(*cfg);

  // Without a settings database nothing is opened.
  smtpqueue::Queue.store(std::make_shared<qtest::Probe>());
  EXPECT_FALSE(orvo::engines::mail::queue::OpenQueue(ctx));
  EXPECT_FALSE(smtpqueue::Queue.load());

  // The test itself does not open this plugin; it only makes Settings non-null, and the old value
  // is kept to be put back at the end.
  auto savedDb = orvo::plugins::settingsdb::Settings.exchange(
      orvo::plugins::settingsdb::pgsql::GetPlugin());
  ASSERT_FALSE(orvo::engines::mail::queue::OpenQueue(ctx));
  auto q = smtpqueue::Queue.load();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->GetName(ctx).value(), "pgsqlSmtpQueue");
  // The plugin of the pool, opened: it answers.
  EXPECT_TRUE(q->GetQueueItems(ctx)) << "queue not usable";
  std::ignore = q->Close(ctx);

  // A queue that cannot be opened leaves Queue empty and says why.
  auto bad = *cfg;
  bad.Password = "wrong";
  qtest::SetQueueSettings(bad);
  EXPECT_TRUE(orvo::engines::mail::queue::OpenQueue(ctx));
  EXPECT_FALSE(smtpqueue::Queue.load());
  // Puts the shared state back: the earlier settings database, no plugin pool, and a tree without
  // the bad queue settings.
  orvo::plugins::settingsdb::Settings.store(savedDb);
  pool::Pool.store(nullptr);
  orvo::settings_v2::Init();
}
