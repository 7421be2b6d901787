/*
 * Serves the Zarn web client: a typed API under /backend, optional documentation pages, and the
 * embedded frontend for other GET paths. Load picks the provider, registers the routes on one
 * router and starts a plain and possibly a TLS listener that share its handler. RegisterRoutes
 * puts the provider into each request's context, which is how the handlers reach it.
 */
#include "internal/engines/zarn/client/client.h"

#include <fmt/format.h>

#include "config/ini.h"
#include "internal/common/embed/embed.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/server.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/engines/ui/ui.h"
#include "internal/engines/zarn/client/handlers.h"
#include "internal/engines/zarn/providers/direct/direct.h"
#include "internal/plugins/settingsdb/cluster_status.h"
#include "internal/plugins/settingsdb/plugin.h"
#include "internal/settings_v2/settings.h"
#include "internal/settings_v2/tlsconf.h"

ORVO_EMBEDDED_FS(zarn_web)

namespace orvo::engines::zarn::client {

namespace trace = common::trace;
namespace typed = router::typed;
namespace settingsdb = plugins::settingsdb;
using router::Ctx;

const router::FileTree& Frontend() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // and concurrent first calls are safe.
  static const router::FileTree tree{
      &orvo::embedded::zarn_web(), {{"", "frontend/dist"}}, router::ProgramModTime()};
  return tree;
}

namespace {

const router::FileTree& DocsTree() {
  static const router::FileTree tree{
      &orvo::embedded::zarn_web(), {{"", "docs"}}, router::ProgramModTime()};
  return tree;
}

}  // namespace

typed::Middleware RestartTimeMiddleware() {
  return [](typed::OpContext& ctx, const typed::Next& next) {
    // Read again for every request, in whole seconds since the clock's epoch, so a later restart
    // time shows without registering anything anew.
    auto ts = std::chrono::duration_cast<std::chrono::seconds>(
                  settingsdb::GetLastRestartTS().time_since_epoch())
                  .count();
    // Set before the next step runs, while the response headers can still be changed.
    ctx.Router().Res().set("X-Orvo-TS", std::to_string(ts));
    next(ctx);
  };
}

orvo::Error RegisterRoutes(router::Router& r, const providers::ProviderPtr& provider, bool docs) {
  // The closure shares ownership of the provider and stores it before calling next, so a handler
  // can rely on finding it under kProviderKey.
  r.Use([provider](router::Handler next) -> router::Handler {
    return [provider, next = std::move(next)](Ctx& c) -> orvo::Error {
      c.Set(providers::kProviderKey, provider);
      return next(c);
    };
  });
  typed::Config cfg;
  cfg.Title = "Zarn API";
  cfg.Version = "1.0.0";
  // Send and draft forms carry attachments: only the listener's own cap
  // bounds them.
  cfg.MaxMultipartBytes = ui::kMaxBodyBytes;
  auto backend = r.NewGroup("/backend");
  // Handler errors go to the debug log as the typed layer writes them.
  typed::API api(backend, cfg);
  // The documentation routes exist only when asked for. Their files come from the embedded tree,
  // and a file missing there answers 404.
  if (docs) {
    backend.GET("/docs", [](Ctx& c) -> orvo::Error {
      auto page = DocsTree().fs->Get("docs/index.html");
      if (!page) return router::NewHTTPError(404);
      return c.Blob(200, "text/html; charset=utf-8", std::string(*page));
    });
    backend.GET("/docs/docs.js", [](Ctx& c) -> orvo::Error {
      auto script = DocsTree().fs->Get("docs/docs.js");
      if (!script) return router::NewHTTPError(404);
      return c.Blob(200, "text/javascript; charset=utf-8", std::string(*script));
    });
  }
  // A failed registration ends here, before the frontend route is added.
  if (auto err = RegisterOperations(api)) return trace::Trace(err);
  r.Add("GET", "/*", [](Ctx& c) {
    // Both headers forbid showing the frontend inside a frame of another page; the first serves
    // browsers that do not know the second.
    c.Res().set("X-Frame-Options", "DENY");
    c.Res().set("Content-Security-Policy", "frame-ancestors 'none'");
    return router::ServeTree(c, Frontend(), router::NotFoundHandler);
  });
  return {};
}

orvo::Error Engine::Load(const common::Context& ctx) {
  providers::ProviderPtr provider = Options.Provider;
  // Direct access is the default when the options name no provider.
  if (!provider) provider = std::make_shared<providers::direct::Provider>();
  // A flag of its own that nothing sets: this engine never answers as
  // restarting.
  router_ = ui::NewRouter(ctx, std::make_shared<std::atomic<bool>>(false));
  // A registration error is only logged: Load still reports success, but no listener starts.
  if (auto err = RegisterRoutes(*router_, provider, config::Ini.Global.EnableZarnDocs)) {
    common::journal::Debug(err);
    return {};
  }
  const bool haveSettings = settingsdb::Settings.load() != nullptr;
  int64_t port = 0;
  // A port given in the options lets the engine run without a settings database. It is used as it
  // is, while a 0 from the settings becomes 8080.
  if (Options.HttpPort) {
    port = *Options.HttpPort;
  } else {
    if (!haveSettings) return {};
    port = settings_v2::S->Zarn.WebHttpPort.Get();
    if (port == 0) port = 8080;
  }
  // Zero is replaced by 5 before the listeners start, so no request meets the unset limit.
  if (haveSettings && settings_v2::S->Zarn.MaxSessionsPerUser.Get() == 0)
    settings_v2::S->Zarn.MaxSessionsPerUser.Set(5);
  auto handler = router_->Handler();
  tasks_.Go([ctx, handler, port](std::function<void()> done) {
    StartServer(ctx, port, std::nullopt, handler, std::move(done), ui::kMaxBodyBytes,
                ui::Timeouts());
  });
  // The HTTPS port and the certificate come from the settings, so a port in the options alone
  // starts only the plain listener.
  if (settings_v2::CertKeyExists() && haveSettings) {
    int64_t httpsPort = settings_v2::S->Zarn.WebHttpsPort.Get();
    if (httpsPort == 0) httpsPort = 8081;
    SSLParams ssl{settings_v2::S->TransportEnc.SslCert.Get(),
                  settings_v2::S->TransportEnc.SslKey.Get()};
    tasks_.Go([ctx, handler, httpsPort, ssl](std::function<void()> done) {
      StartServer(ctx, httpsPort, ssl, handler, std::move(done), ui::kMaxBodyBytes, ui::Timeouts());
    });
  }
  return {};
}

void Engine::WaitExit() { tasks_.WaitExit(); }

}  // namespace orvo::engines::zarn::client
