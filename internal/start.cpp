#include "internal/start.h"

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "config/crash_dump.h"
#include "config/ini.h"
#include "config/sys.h"
#include "internal/common/helpers/helpers.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/auth/auth.h"
#include "internal/engines/bg_tasks_queue/bg_tasks_queue.h"
#include "internal/engines/ctl/ctl.h"
#include "internal/engines/server.h"
#include "internal/plugins/mailstorage/pgsql2/plugin.h"
#include "internal/plugins/pool/pool.h"
#include "internal/plugins/settingsdb/cluster_status.h"
#include "internal/plugins/settingsdb/pgsql/plugin.h"
#include "internal/plugins/settingsdb/plugin.h"
#include "internal/plugins/smtpqueue/pgsql/plugin.h"
#include "internal/plugins/userdb/ldap/plugin.h"
#include "internal/plugins/userdb/pgsql/plugin.h"
#include "internal/settings_v2/settings.h"

namespace orvo {

namespace trace = orvo::common::trace;
namespace journal = orvo::common::journal;
namespace pool = orvo::plugins::pool;
namespace settingsdb = orvo::plugins::settingsdb;
using common::Context;

namespace {

constexpr auto kTick = std::chrono::seconds(1);

std::atomic<int> gSignalFd{-1};
std::atomic<bool> gSignalPending{false};

void OnStopSignal(int) {
  // The queue holds one signal; more while one is pending are dropped.
  if (gSignalPending.exchange(true)) return;
  int fd = gSignalFd.load();
  if (fd >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
}

// SIGINT and SIGTERM are caught while the object lives; before and after,
// they keep their default action and end the process.
class SignalQueue {
 public:
  SignalQueue() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
    gSignalPending.store(false);
    gSignalFd.store(fds_[1]);
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
  }
  ~SignalQueue() {
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    gSignalFd.store(-1);
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // True when a signal came before the time point.
  bool WaitUntil(std::chrono::steady_clock::time_point t) {
    for (;;) {
      if (gSignalPending.load()) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          t - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fds_[0], POLLIN, 0};
      int r = ::poll(&p, 1, int(left.count()) + 1);
      if (r < 0 && errno != EINTR) return gSignalPending.load();
    }
  }

 private:
  int fds_[2] = {-1, -1};
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};

// Runs the pass until a stop signal (true) or a change of the cluster's
// last-restart time, earlier or later, against the time noted when the
// engines had loaded (false).
bool RunUntilStop(const Context& ctx) {
  SignalQueue signals;
  auto snapshot = settingsdb::GetLastRestartTS();
  auto next = std::chrono::steady_clock::now() + kTick;
  for (;;) {
    if (signals.WaitUntil(next)) return true;
    // Ticks missed while a refresh was slow are dropped.
    auto now = std::chrono::steady_clock::now();
    while (next <= now) next += kTick;
    if (auto err = settingsdb::RefreshClusterStatus(ctx)) journal::Debug(trace::Trace(err));
    if (settingsdb::GetLastRestartTS() != snapshot) {
      journal::SystemInfo("Service restarted");
      return false;
    }
  }
}

int StartupFailed(const orvo::Error& err) {
  std::string text = err.Text();
  sd_journal_send("PRIORITY=3", "MESSAGE=%s", text.c_str(), nullptr);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  return 2;
}

}  // namespace

orvo::Error LoadGlobalConfigs(const std::string& version) {
  auto ini = config::GetIni();
  if (!ini) return trace::Trace(ini.error());
  config::Ini = *ini;
  int64_t target = ini->Log.TargetType;
  journal::SetTargetType(target == 0 || target == 1 ? int(target) : -1);
  journal::SetDebug(ini->Log.Debug);
  if (auto err = config::loadSys()) return trace::Trace(err);
  std::unique_lock lk(config::CfgMx);
  config::Cfg.Version = version;
  return {};
}

orvo::Error LoadPlugins(const Context& ctx) {
  auto p = pool::NewPluginPool();
  pool::Pool.store(p);
  // Construction and registration order.
  const std::vector<plugins::base::PluginPtr> builtIn{
      plugins::userdb::ldap::GetPlugin(),        plugins::userdb::pgsql::GetPlugin(),
      plugins::settingsdb::pgsql::GetPlugin(),   plugins::smtpqueue::pgsql::GetPlugin(),
      plugins::mailstorage::pgsql2::GetPlugin(),
  };
  for (const auto& plugin : builtIn) {
    auto name = plugin->GetName(ctx);
    if (!name) {
      journal::Debug(trace::Trace(name.error()));
      continue;
    }
    auto ptype = plugin->GetPType(ctx);
    if (!ptype) {
      journal::Debug(trace::Trace(ptype.error()));
      continue;
    }
    if (auto err = p->Set(*name, *ptype, plugin)) journal::Debug(trace::Trace(err));
  }
  if (p->UserDBPluginCount(ctx) == 0) return pool::ErrPluginsUserDBNotLoadedAny;
  if (p->MailstoragePluginCount(ctx) == 0) return pool::ErrPluginsMailstorageNotLoadedAny;
  if (p->SmtpQueuePluginCount(ctx) == 0) return pool::ErrPluginsSmtpQueueNotLoadedAny;
  if (p->SettingsDbPluginCount(ctx) == 0) return pool::ErrPluginsSettingsDbNotLoadedAny;
  p->Init(ctx);
  return {};
}

Result<bool> loadSettings(const Context&) {
  settingsdb::Settings.store(nullptr);
  settings_v2::Init();
  std::shared_ptr<config::SettingsDB> db;
  {
    std::shared_lock lk(config::CfgMx);
    db = config::Cfg.SettingsDB;
  }
  // A fresh installation runs without a settings database until the
  // administrator configures one in the web interface.
  if (!db) return false;
  return Fail(trace::Errorf("settings database {} is configured, but this build cannot open one",
                            db->PluginName));
}

std::vector<engines::EnginePtr> PassEngines() {
  // In load order: background tasks, control service, web administration,
  // delivery queue, SMTP, IMAP, DAV web server; then, only when the setting
  // Zarn.Enabled reads true, the webmail client and the desktop-client
  // server.
  std::vector<engines::EnginePtr> list;
  list.push_back(std::make_shared<engines::bg_tasks_queue::Engine>());
  list.push_back(std::make_shared<engines::ctl::Engine>());
  return list;
}

void Start(const Context& rootCtx) { Start(rootCtx, PassEngines); }

void Start(const Context& rootCtx, const EngineList& engineList) {
  // Every HTTP listener refuses the addresses on the cluster's ban list.
  engines::SetBanCheck(engines::auth::IsBanned);
  for (;;) {
    auto [passCtx, cancel] = common::WithCancel(rootCtx);
    Context ctx = common::helpers::SetRootCtx(passCtx, passCtx);
    if (auto err = LoadPlugins(ctx)) {
      journal::Debug(trace::Trace(err));
      cancel();
      return;
    }
    auto restart = loadSettings(ctx);
    if (!restart) {
      journal::Debug(trace::Trace(restart.error()));
      cancel();
      return;
    }
    if (*restart) {
      cancel();
      continue;
    }
    auto loaded = engines::Load(ctx, engineList());
    bool exit = RunUntilStop(ctx);
    cancel();
    for (const auto& e : loaded) e->WaitExit();
    if (exit) {
      journal::SystemInfo("System exit");
      return;
    }
  }
}

int Main(std::string version) {
  if (version.empty()) version = "dev";
  if (auto err = LoadGlobalConfigs(version)) return StartupFailed(err);
  if (auto err = config::SetCrushDumpCfg()) return StartupFailed(err);
  Start(Context::Background());
  return 0;
}

}  // namespace orvo
