/*
 * Assembles the web engine. Load creates the restart flag, builds the router with its middleware,
 * registers the routes and starts one or two listeners that share the same handler. Errors that
 * handlers or middleware return end in ErrorHandler, which picks the reply by status. The restart
 * flag is shared by the guard in the router and the admin routes, so setting it affects requests
 * on both listeners.
 */
#include "internal/engines/ui/ui.h"

#include <fmt/format.h>

#include "config/ini.h"
#include "internal/common/embed/embed.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/router/middleware.h"
#include "internal/engines/server.h"
#include "internal/engines/ui/handlers/admin/admin.h"
#include "internal/engines/ui/handlers/auth/auth.h"
#include "internal/engines/ui/handlers/user/user.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/settings_v2/settings.h"
#include "internal/settings_v2/tlsconf.h"

ORVO_EMBEDDED_FS(web_frontends)

namespace orvo::engines::ui {

namespace journal = orvo::common::journal;
namespace auth = handlers::auth;
using router::Ctx;

namespace {}  // namespace

// Headers get 30 seconds and at most 64 KiB (64 << 10 = 65536 bytes); reading and writing get 120
// seconds.
ServerTimeouts Timeouts() {
  ServerTimeouts t;
  t.Header = std::chrono::seconds(30);
  t.IO = std::chrono::seconds(120);
  t.MaxHeaderBytes = uint64_t(64) << 10;
  return t;
}

namespace {

// Used twice, by the CORS middleware and by the refusal of cross-site writes, so an origin added
// here is admitted by both.
router::CORSConfig CORSSettings() {
  router::CORSConfig c;
  // The frontends' development servers and the desktop client's shell.
  c.AllowOrigins = {"http://localhost:7777", "http://localhost:8808", "wails://wails*"};
  c.AllowMethods = {"GET", "HEAD", "PUT", "PATCH", "POST", "DELETE"};
  c.AllowHeaders = {"Origin",
                    "Content-Type",
                    "Accept",
                    "Access-Control-Allow-Origin",
                    "Access-Control-Allow-Credentials",
                    "Access-Control-Allow-Headers",
                    "Access-Control-Request-Headers",
                    "Authorization",
                    "X-Requested-With"};
  // Browsers reject a bare "*" origin once credentials are allowed, which is why the origins above
  // are listed.
  c.AllowCredentials = true;
  c.ExposeHeaders = {"X-Orvo-TS"};
  return c;
}

}  // namespace

// The results of sending are dropped, since this is the last step and nobody is left to take
// another error.
void ErrorHandler(const orvo::Error& err, Ctx& c) {
  const router::HTTPError* he = router::AsHTTPError(err);
  if (!he) {
    // A handler that gave up without answering: the frontend still gets an
    // envelope.
    journal::Debug(err);
    std::ignore = tools::Serve500(c);
    return;
  }
  if (he->Code() == 500) journal::Debug(err);
  switch (he->Code()) {
    case 400:
      std::ignore = tools::Serve400(c);
      return;
    case 401:
      std::ignore = tools::Serve401(c);
      return;
    case 403:
      std::ignore = tools::Serve403(c);
      return;
    case 404:
    case 405: {
      std::string uri = c.RequestURI();
      // An API caller needs JSON, a browser needs a page: a 404 for /backend/x gets the envelope,
      // one for /x goes to /?redirect=/x.
      if (uri.compare(0, 8, "/backend") == 0) {
        std::ignore = he->Code() == 404 ? tools::Serve404(c) : tools::Serve405(c);
      } else {
        std::ignore = c.Redirect(307, fmt::format("/?redirect={}", uri));
      }
      return;
    }
    case 503:
      std::ignore = tools::ServeStatus(c, 503, "Server is restarting");
      return;
    default:
      // Takes 500 itself and every code without a case of its own.
      std::ignore = tools::Serve500(c);
  }
}

std::unique_ptr<router::Router> NewRouter(const common::Context& rootCtx, RestartFlag restart) {
  auto r = std::make_unique<router::Router>();
  r->SetErrorHandler(ErrorHandler);
  r->Use(router::Recover());
  r->Use(router::CORS(CORSSettings()));
  r->Use(router::Gzip(6));
  r->Use([restart](router::Handler next) -> router::Handler {
    return [restart, next = std::move(next)](Ctx& c) -> orvo::Error {
      // The flag is read on each request, so setting it takes effect without rebuilding the
      // router. A null flag turns the guard off.
      if (restart && restart->load()) return router::NewHTTPError(503);
      return next(c);
    };
  });
  r->Use([rootCtx](router::Handler next) -> router::Handler {
    return [rootCtx, next = std::move(next)](Ctx& c) -> orvo::Error {
      c.Set(tools::kRootCtxKey, rootCtx);
      // Stores the address of c, so the binding may be used only while this request is handled.
      // Work that goes on longer must take the root context instead.
      c.SetContext(common::WithValue(c.Context(), tools::kRouterCtxKey, &c));
      return next(c);
    };
  });
  return r;
}

const router::FileTree& Frontend() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid; C++ makes this first build thread-safe.
  static const router::FileTree tree{&orvo::embedded::web_frontends(),
                                     {{"", "admin"}, {"assets/shared", "shared"}},
                                     router::ProgramModTime()};
  return tree;
}

void RegisterRoutes(router::Router& r, const RestartFlag& restart) {
  // The refresh cookie goes with every request to this host, whichever
  // site's page makes it (SameSite does not tell the ports of one host
  // apart): a write must show that it comes from the frontend.
  r.Use(router::RefuseCrossSiteWrites("/backend", CORSSettings()));
  auto backend = r.NewGroup("/backend");
  backend.GET("/ping", [](Ctx& c) { return tools::ServeData(c, true); });
  // This group has no SetAuth, because login must be reachable before the caller is logged in.
  auto login = backend.NewGroup("/auth/ui");
  auth::RegisterApi(login);
  auto admin = backend.NewGroup("/admin");
  auth::SetAuth(admin);
  // Being logged in is enough for /user, but /admin needs this second guard on top of SetAuth.
  admin.Use(auth::OnlyAdmin());
  handlers::admin::RegisterApi(admin, restart);
  auto user = backend.NewGroup("/user");
  auth::SetAuth(user);
  handlers::user::RegisterApi(user);
  // Takes the GET paths that no other route claims; NotFoundHandler is the fallback for those the
  // tree does not hold.
  r.Add("GET", "/*", [](Ctx& c) {
    // No other site may show the frontend's pages in a frame of its own.
    c.Res().set("X-Frame-Options", "DENY");
    c.Res().set("Content-Security-Policy", "frame-ancestors 'none'");
    return router::ServeTree(c, Frontend(), router::NotFoundHandler);
  });
}

orvo::Error Engine::Load(const common::Context& ctx) {
  auto restart = std::make_shared<std::atomic<bool>>(false);
  // Kept as a member so that the router outlives Load, as the listeners go on using its handler.
  router_ = NewRouter(ctx, restart);
  RegisterRoutes(*router_, restart);
  auto handler = router_->Handler();
  int64_t httpPort = config::Ini.WEB.HttpPort;
  // The captures are copies, because the task runs on after the locals of Load are gone. Calling
  // done is left to StartServer.
  tasks_.Go([ctx, handler, httpPort](std::function<void()> done) {
    StartServer(ctx, httpPort, std::nullopt, handler, std::move(done), kMaxBodyBytes, Timeouts());
  });
  // Looked at once per Load: a certificate stored later brings up the HTTPS listener only at the
  // next Load.
  if (settings_v2::CertKeyExists()) {
    SSLParams ssl{settings_v2::S->TransportEnc.SslCert.Get(),
                  settings_v2::S->TransportEnc.SslKey.Get()};
    int64_t httpsPort = config::Ini.WEB.HttpsPort;
    tasks_.Go([ctx, handler, httpsPort, ssl](std::function<void()> done) {
      StartServer(ctx, httpsPort, ssl, handler, std::move(done), kMaxBodyBytes, Timeouts());
    });
  }
  return {};
}

// Load returns while its listeners are still running, so their end must be awaited here before the
// engine is destroyed.
void Engine::WaitExit() { tasks_.WaitExit(); }

}  // namespace orvo::engines::ui
