/*
 * Reports the state of the server to the administrator's pages and handles the restart request.
 * ServerMeta first gathers flags that need no settings database, then adds the domains with their
 * providers if that database is loaded. Restart builds a handler that holds the shared restart
 * flag and raises it once the restart time has been stored.
 */
#include <algorithm>
#include <chrono>

#include "config/sys.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/ui/handlers/admin/admin.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/settingsdb/bg_tasks.h"
#include "internal/plugins/settingsdb/cluster_status.h"
#include "internal/plugins/settingsdb/plugin.h"
#include "internal/plugins/smtpqueue/plugin.h"
#include "internal/plugins/userdb/iface.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::ui::handlers::admin {

namespace trace = orvo::common::trace;
namespace settingsdb = orvo::plugins::settingsdb;
namespace mailstorage = orvo::plugins::mailstorage;
namespace userdb = orvo::plugins::userdb;
using settings_v2::S;

orvo::Error ServerMeta(Ctx& c) {
  serverMeta m;
  m.Version = config::Cfg.Read([](const config::systemConfig& s) { return s.Version; });
  m.SettingsDBBGTasksSupport = settingsdb::BgTasksQueueEnabled(c.Context());
  m.ZarnEnabled = S->Zarn.Enabled.Get();
  m.SettingsDBExist = settingsdb::Settings.load() != nullptr;
  m.SMTPQueueExist = plugins::smtpqueue::Queue.load() != nullptr;
  // Without a settings database the reply still succeeds, with the flags above and no domains
  // added.
  if (m.SettingsDBExist) {
    m.MigrationMode = S->Srv.MigrationMode.Get();
    for (const auto& domain : mailstorage::GetLocalDomains()) {
      domainMeta d;
      d.Name = domain;
      // A domain that has no provider (the look-up's error) lists none.
      if (auto providers = userdb::GetPlugins(domain)) {
        for (const auto& [sid, plugin] : *providers) {
          auto meta = userdb::GetPluginMeta(sid);
          // A listed provider without metadata fails the whole reply; the domains gathered so far
          // are dropped.
          if (!meta) return tools::ServeError(c, trace::Trace(meta.error()));
          d.UDBProviders.push_back(
              {(*meta)->GetName(), (*meta)->GetSourceID(), (*meta)->GetPluginName()});
        }
      }
      // Providers of equal name keep the order in which the map gave them. The comparison is by
      // character code, so "Zeta" comes before "alpha".
      std::stable_sort(d.UDBProviders.begin(), d.UDBProviders.end(),
                       [](const udbMeta& a, const udbMeta& b) { return a.Name < b.Name; });
      d.IsRenaming = settingsdb::GetDomainRename(domain).has_value();
      m.Domains.push_back(std::move(d));
    }
    std::sort(m.Domains.begin(), m.Domains.end(),
              [](const domainMeta& a, const domainMeta& b) { return a.Name < b.Name; });
  }
  return tools::ServeData(c, m);
}

router::Handler Restart(const RestartFlag& restart) {
  // The handler keeps its own copy of the flag's pointer, so it can run after Restart has
  // returned.
  return [restart](Ctx& c) -> orvo::Error {
    // A moment for the reply of the page's last request to reach the
    // browser before every node goes.
    c.Context().WaitFor(std::chrono::seconds(2));
    // The time is stored before the flag is raised: if storing fails, the error is served and the
    // flag stays as it was.
    if (auto err = settingsdb::SetLastRestartTS(c.Context()))
      return tools::ServeError(c, trace::Trace(err));
    restart->store(true);
    return tools::ServeData(c);
  };
}

}  // namespace orvo::engines::ui::handlers::admin
