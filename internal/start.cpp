#include "internal/start.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "config/crash_dump.h"
#include "config/ini.h"
#include "config/sys.h"
#include "internal/blockers/blockers.h"
#include "internal/common/helpers/helpers.h"
#include "internal/common/journal/journal.h"
#include "internal/common/task.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/secure/secure.h"
#include "internal/engines/auth/auth.h"
#include "internal/engines/bg_tasks_queue/bg_tasks_queue.h"
#include "internal/engines/ctl/ctl.h"
#include "internal/engines/mail/imap/engine.h"
#include "internal/engines/mail/queue/queue.h"
#include "internal/engines/mail/smtp/engine.h"
#include "internal/engines/server.h"
#include "internal/engines/ui/handlers/user/calendars/events/approvals.h"
#include "internal/engines/ui/handlers/user/calendars/events/events.h"
#include "internal/engines/ui/ui.h"
#include "internal/engines/web/dav/caldav/backend.h"
#include "internal/engines/web/dav/caldav/calendar_mail.h"
#include "internal/engines/web/dav/carddav/backend.h"
#include "internal/engines/web/web.h"
#include "internal/engines/zarn/client/client.h"
#include "internal/engines/zarn/server/server.h"
#include "internal/plugins/mailstorage/pgsql2/plugin.h"
#include "internal/plugins/pool/pool.h"
#include "internal/plugins/settingsdb/cluster_status.h"
#include "internal/plugins/settingsdb/pgsql/plugin.h"
#include "internal/plugins/settingsdb/plugin.h"
#include "internal/plugins/smtpqueue/pgsql/plugin.h"
#include "internal/plugins/smtpqueue/plugin.h"
#include "internal/plugins/userdb/ldap/plugin.h"
#include "internal/plugins/userdb/pgsql/plugin.h"
#include "internal/settings_v2/loader/loader.h"
#include "internal/settings_v2/settings.h"
#include "internal/settings_v2/utils/utils.h"

namespace orvo {

namespace trace = orvo::common::trace;
namespace journal = orvo::common::journal;
namespace pool = orvo::plugins::pool;
namespace settingsdb = orvo::plugins::settingsdb;
namespace smtpqueue = orvo::plugins::smtpqueue;
using common::Context;

namespace {

constexpr auto kTick = std::chrono::seconds(1);
// The cluster-status query of a tick ends before the next tick, so that a
// stop signal is acted on within about a tick whatever the database does.
constexpr auto kTickQueryTimeout = std::chrono::milliseconds(800);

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
  // Noted before signals are caught: whoever sees the loop running may
  // request a restart at once, and that request must count.
  auto snapshot = settingsdb::GetLastRestartTS();
  SignalQueue signals;
  auto next = std::chrono::steady_clock::now() + kTick;
  for (;;) {
    if (signals.WaitUntil(next)) return true;
    // Ticks missed while a refresh was slow are dropped.
    auto now = std::chrono::steady_clock::now();
    while (next <= now) next += kTick;
    auto [query, endQuery] = common::WithTimeout(ctx, kTickQueryTimeout);
    if (auto err = settingsdb::RefreshClusterStatus(query)) journal::Debug(trace::Trace(err));
    endQuery();
    if (settingsdb::GetLastRestartTS() != snapshot) {
      journal::SystemInfo("Service restarted");
      return false;
    }
  }
}

// The settings loader and storer of the pass; they end with the pass
// context and are joined before the next pass builds its tree.
common::TaskGroup gSettingsTasks;

// Every key at its default. The storages, user directories and queue of a
// document that has them are kept: an empty server name alone must not cut
// the node off from its mailboxes.
void loadDefaultSettings() {
  auto tree = settings_v2::S.get();
  boost::json::value users, storages, queue;
  settings_v2::utils::Tx.Read([&](const settings_v2::utils::TxState&) {
    users = tree->System.UserDBProviders.ToJson();
    storages = tree->System.MailStorages.ToJson();
    queue = tree->System.SmtpQueue.ToJson();
  });
  settings_v2::LoadDefaultSettings(config::Ini.Global.DataDir);
  settings_v2::utils::Tx.Write([&](settings_v2::utils::TxState&) {
    for (auto err :
         {tree->System.UserDBProviders.FromJson(users),
          tree->System.MailStorages.FromJson(storages), tree->System.SmtpQueue.FromJson(queue)})
      if (err) journal::Debug(trace::Trace(err));
  });
}

// Ends what the pass opened once its engines and settings tasks have
// stopped, so that passes do not pile up connections and nothing of a pass
// is left for the next one or for the static destructors at exit: the
// settings database is closed and let go on every way out of a pass.
void ClosePass() {
  gSettingsTasks.Wait();
  if (auto q = smtpqueue::Queue.exchange(nullptr)) {
    if (auto err = q->Close(Context::Background())) journal::Debug(trace::Trace(err));
  }
  if (auto db = settingsdb::Settings.exchange(nullptr)) {
    if (auto err = db->Close(Context::Background())) journal::Debug(trace::Trace(err));
  }
}

enum class PassEnd { Restart, Exit };

// One pass, from the plugins to the stop of its engines; its end (also a
// failure) cancels the pass context and closes what the pass opened.
orvo::Result<PassEnd> RunPass(const Context& rootCtx, const EngineList& engineList) {
  auto [passCtx, cancel] = common::WithCancel(rootCtx);
  struct End {
    common::CancelFunc cancel;
    ~End() {
      cancel();
      ClosePass();
    }
  } end{cancel};
  Context ctx = common::helpers::SetRootCtx(passCtx, passCtx);
  if (auto err = LoadPlugins(ctx)) return trace::Failure(err);
  auto restart = loadSettings(ctx);
  if (!restart) return trace::Failure(restart);
  if (*restart) return PassEnd::Restart;
  auto loaded = engines::Load(ctx, engineList());
  bool exit = RunUntilStop(ctx);
  cancel();
  for (const auto& e : loaded) e->WaitExit();
  return exit ? PassEnd::Exit : PassEnd::Restart;
}

int StartupFailed(const orvo::Error& err) {
  std::string text = err.Text();
  journal::SendToJournal(3, text);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  return 2;
}

}  // namespace

void RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    journal::Debug(trace::Errorf("open files limit: {}", std::strerror(errno)));
    return;
  }
  // Every client connection holds a descriptor: the soft limit a service
  // inherits (often 1,024) is far below what the listeners admit.
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit want = lim;
    want.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &want) == 0)
      lim = want;
    else
      journal::Debug(
          trace::Errorf("open files limit {}: {}", uint64_t(want.rlim_cur), std::strerror(errno)));
  }
  journal::SystemInfo(fmt::format("Open files limit: {} (hard limit {})", uint64_t(lim.rlim_cur),
                                  uint64_t(lim.rlim_max)));
}

orvo::Error LoadGlobalConfigs(const std::string& version) {
  auto ini = config::GetIni();
  if (!ini) return trace::Trace(ini.error());
  int64_t target = ini->Log.TargetType;
  journal::SetTargetType(target == 0 || target == 1 ? int(target) : -1);
  journal::SetDebug(ini->Log.Debug);
  // The key that seals what web tokens carry is the installation's own:
  // made once, kept in the INI file, never a built-in value.
  auto path = config::FindIniFile();
  if (!path) return trace::Trace(path.error());
  auto wrote = config::EnsureSealingKey(*path, *ini);
  if (!wrote) return trace::Trace(wrote.error());
  if (*wrote)
    journal::SystemInfo(fmt::format(
        "A new token sealing key was written to {}; every node of a cluster needs the same key",
        *path));
  auto key = config::SealingKeyBytes(ini->WEB.SealingKey);
  if (!key) return trace::Trace(key.error());
  if (auto err = common::util::secure::SetSealingKey(*key)) return trace::Trace(err);
  config::Ini = *ini;
  if (auto err = config::loadSys()) return trace::Trace(err);
  config::Cfg.Write([&](config::systemConfig& c) { c.Version = version; });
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

Result<bool> loadSettingsStruct(const Context& ctx) {
  auto db = settingsdb::Settings.load();
  if (!db) return Fail(trace::Error("settings is nil"));
  auto doc = db->LoadSettings(ctx);
  if (!doc) return trace::Failure(doc);
  auto err = settings_v2::utils::Tx.Write([&](settings_v2::utils::TxState&) {
    return settings_v2::DecodeDocument(*doc, *settings_v2::S.get());
  });
  if (err) return trace::Failure(err);
  return settings_v2::IsEmptyDocument(*doc);
}

Result<bool> loadSettings(const Context& ctx) {
  settingsdb::Settings.store(nullptr);
  settings_v2::Init();
  auto db = config::Cfg.Read([](const config::systemConfig& c) { return c.SettingsDB; });
  // A fresh installation runs without a settings database until the
  // administrator configures one in the web interface.
  if (!db) return false;

  if (auto err = blockers::Check(ctx)) {
    if (auto* blocker = trace::As<blockers::BlockerError>(err)) {
      journal::SystemInfo(blocker->Wrapped().Text());
      return Fail(orvo::Error(std::make_shared<blockers::BlockerError>(*blocker)));
    }
    return trace::Failure(err);
  }

  auto plugin = settingsdb::GetPlugin(ctx, db->PluginName);
  if (!plugin) return trace::Failure(plugin);
  settingsdb::Settings.store(*plugin);
  if (auto err = (*plugin)->Open(ctx, db->Params)) return trace::Failure(err);
  auto emptyDoc = loadSettingsStruct(ctx);
  if (!emptyDoc) return trace::Failure(emptyDoc);
  if (auto err = settingsdb::RefreshClusterStatus(ctx)) return trace::Failure(err);

  // The cluster's record wins whenever the stamps differ, older or newer;
  // the next pass opens the database it names.
  if (auto cluster = settingsdb::GetSettingsDBParams()) {
    if (cluster->Timestamp != db->Timestamp) {
      config::Cfg.Write([&](config::systemConfig& c) {
        c.SettingsDB = std::make_shared<config::SettingsDB>(*cluster);
      });
      if (auto err = config::SaveSysCfg()) return trace::Failure(err);
      return true;
    }
  } else if (auto err = settingsdb::SetSettingsDBParams(ctx, *db)) {
    return trace::Failure(err);
  }

  // Only a document that holds nothing gets the defaults: they would replace
  // every group of a document that merely lacks a server name.
  if (*emptyDoc) loadDefaultSettings();

  gSettingsTasks.Go([ctx] { settings_v2::loader::Loader(ctx); });
  gSettingsTasks.Go([ctx] { settings_v2::loader::Storer(ctx); });
  return false;
}

std::vector<engines::EnginePtr> PassEngines() {
  // In load order: background tasks, control service, web administration,
  // delivery queue, SMTP, IMAP, DAV web server; then, only when the setting
  // Zarn.Enabled reads true, the webmail client and the desktop-client
  // server.
  std::vector<engines::EnginePtr> list;
  list.push_back(std::make_shared<engines::bg_tasks_queue::Engine>());
  list.push_back(std::make_shared<engines::ctl::Engine>());
  list.push_back(std::make_shared<engines::ui::Engine>());
  // The queue engine opens the queue: without it the mail engines stay off
  // in this pass.
  list.push_back(std::make_shared<engines::mail::queue::Engine>());
  list.push_back(std::make_shared<engines::mail::smtp::Engine>());
  list.push_back(std::make_shared<engines::mail::imap::Engine>());
  list.push_back(std::make_shared<engines::web::Engine>(
      engines::web::Stores{std::make_shared<engines::web::dav::caldav::Backend>(),
                           std::make_shared<engines::web::dav::carddav::Backend>()}));

  if (settings_v2::S->Zarn.Enabled.Get()) {
    list.push_back(std::make_shared<engines::zarn::client::Engine>());
    list.push_back(std::make_shared<engines::zarn::server::Engine>());
  }
  return list;
}

orvo::Error Start(const Context& rootCtx) { return Start(rootCtx, PassEngines); }

orvo::Error Start(const Context& rootCtx, const EngineList& engineList) {
  // Every HTTP listener refuses the addresses on the cluster's ban list.
  engines::SetBanCheck(engines::auth::IsBanned);
  // Booking scripts send their mail as the domain's calendar mail.
  engines::web::dav::caldav::RegisterScriptMail();
  // The minute's job tells the planners' creators of ended approval cycles.
  engines::ui::handlers::user::calendars::events::SetApprovalCheck(
      engines::ui::handlers::user::calendars::events::CheckApprovalEvents);
  // A planner save with an approval time asks the outside participants for
  // their free time.
  engines::ui::handlers::user::calendars::events::SetApprovalStart(
      engines::ui::handlers::user::calendars::events::createAndSendApprovalData);
  // The plugins of the last pass go with Start, not with the static
  // destructors at exit.
  struct DropPlugins {
    ~DropPlugins() { pool::Pool.store(nullptr); }
  } dropPlugins;
  for (;;) {
    auto end = RunPass(rootCtx, engineList);
    if (!end) {
      journal::Debug(trace::Trace(end.error()));
      return end.error();
    }
    if (*end == PassEnd::Exit) {
      journal::SystemInfo("System exit");
      return {};
    }
  }
}

int Main(std::string version) { return Main(std::move(version), PassEngines); }

int Main(std::string version, const EngineList& engines) {
  if (version.empty()) version = "dev";
  if (auto err = LoadGlobalConfigs(version)) return StartupFailed(err);
  RaiseOpenFileLimit();
  if (auto err = config::SetCrushDumpCfg()) return StartupFailed(err);
  // A pass that cannot load its plugins or settings ends the process with a
  // failure, so that a supervisor sees it (and may start it again).
  if (auto err = Start(Context::Background(), engines)) {
    journal::SystemError(trace::UnTrace(err).Text());
    return 1;
  }
  return 0;
}

}  // namespace orvo
