/*
 * Serves the desktop client's HTTP requests through one shared provider. Load builds the router,
 * registers the routes and starts a plain listener and, with a certificate, a TLS one over the
 * same handler; WaitExit then waits for these tasks. A middleware puts the provider into each
 * request, and the handlers read it back, call it and wrap the result in an answer. The login
 * routes stay outside the authenticated group, since they are where a client gets its session.
 */
#include "internal/engines/zarn/server/server.h"

#include "config/sys.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/router/binder.h"
#include "internal/engines/server.h"
#include "internal/engines/ui/handlers/auth/auth.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/engines/ui/ui.h"
#include "internal/engines/zarn/providers/direct/direct.h"
#include "internal/plugins/settingsdb/plugin.h"
#include "internal/settings_v2/settings.h"
#include "internal/settings_v2/tlsconf.h"

namespace orvo::engines::zarn::server {

namespace journal = common::journal;
namespace tools = ui::tools;
namespace auth = ui::handlers::auth;
using providers::ProviderPtr;
using router::Ctx;

namespace {

const std::string kRealm = "zarn";

ProviderPtr ProviderOf(const Ctx& c) {
  // Gives null when the request holds no provider. The handlers use the result without a test, so
  // they may be registered only behind the middleware in RegisterRoutes.
  return c.GetAs<ProviderPtr>(providers::kProviderKey).value_or(nullptr);
}

// Login and Refresh both answer a refusal with this one text. The cause goes to the debug log and
// not to the client.
orvo::Error AuthFailed(Ctx& c) {
  return tools::ServeStatus(c, 422, auth::ErrAuthorizationFailed.Text());
}

orvo::Error AnswerSession(Ctx& c, const types::AuthSession& session) {
  auto data = auth::ReturnAuthData(c, session, true, kRealm);
  if (!data) return tools::ServeError(c, data.error());
  return tools::ServeData(c, *data);
}

orvo::Error Login(Ctx& c) {
  AuthLoginRequest in;
  if (auto err = router::Bind(c, in)) return tools::ServeError(c, err);
  auto session =
      ProviderOf(c)->Login(c.Context(), in.Username, in.Password, c.RealIP(), in.Fingerprint);
  if (!session) {
    journal::Debug(session.error());
    return AuthFailed(c);
  }
  return AnswerSession(c, *session);
}

orvo::Error Refresh(Ctx& c) {
  AuthRefreshRequest in;
  if (auto err = router::Bind(c, in)) return tools::ServeError(c, err);
  // A field missing from the body leaves the string empty, so a missing and an empty token get the
  // same 422, and the provider is not called.
  if (in.RefreshToken.empty())
    return tools::ServeStatus(c, 422, auth::ErrRefreshTokenRequired.Text());
  auto r = ProviderOf(c)->Refresh(c.Context(), in.RefreshToken, c.RealIP(), in.Fingerprint);
  if (!r.Session) {
    if (r.Err) journal::Debug(r.Err);
    return AuthFailed(c);
  }
  return AnswerSession(c, *r.Session);
}

orvo::Error Logout(Ctx& c) {
  AuthLogoutRequest in;
  if (auto err = router::Bind(c, in)) return tools::ServeError(c, err);
  if (in.RefreshToken.empty())
    return tools::ServeStatus(c, 422, auth::ErrRefreshTokenRequired.Text());
  // A provider error is logged and the answer still says success, so a client must not take it as
  // proof that the session was found and ended.
  if (auto err = ProviderOf(c)->Logout(c.Context(), in.RefreshToken)) journal::Debug(err);
  return tools::ServeData(c, AuthLogoutResponse{true});
}

orvo::Error ping(Ctx& c) {
  PingResponse out;
  // The lambda returns the version by value, so no reference into the configuration outlives the
  // Read call.
  out.OrvoVersion = config::Cfg.Read([](const config::systemConfig& s) { return s.Version; });
  return tools::ServeData(c, out);
}

orvo::Error testMailboxInfo(Ctx& c) {
  // A value absent from the request reaches the provider as an empty string.
  auto info =
      ProviderOf(c)->TestMailboxInfo(c.Context(), c.GetAs<std::string>("domain").value_or(""),
                                     c.GetAs<std::string>("user").value_or(""));
  if (!info) return tools::ServeError(c, info.error());
  return tools::ServeData(c, TestMailboxInfoResponse{*info});
}

// The desktop server's login routes.
void RegisterApi(router::Group& g) {
  g.POST("/login", Login);
  g.POST("/refresh", Refresh);
  g.POST("/logout", Logout);
}

}  // namespace

void RegisterRoutes(router::Router& r, const ProviderPtr& provider) {
  // Capturing the shared pointer by value keeps the provider alive as long as the router's
  // handlers. The value is set before next runs, because the handlers look it up there.
  r.Use([provider](router::Handler next) -> router::Handler {
    return [provider, next = std::move(next)](Ctx& c) -> orvo::Error {
      c.Set(providers::kProviderKey, provider);
      return next(c);
    };
  });
  auto backend = r.NewGroup("/backend");
  backend.GET("/ping", ping);
  auto login = backend.NewGroup("/auth/zarn");
  RegisterApi(login);
  auto mail = backend.NewGroup("/mail");
  auth::SetAuth(mail);
  mail.GET("/test-mailbox-info", testMailboxInfo);
}

orvo::Error Engine::Load(const common::Context& ctx) {
  // A missing database counts as success: router_ stays empty and WaitExit has no tasks to wait
  // for.
  if (!plugins::settingsdb::Settings.load()) return {};
  router_ = ui::NewRouter(ctx, std::make_shared<std::atomic<bool>>(false));
  RegisterRoutes(*router_, std::make_shared<providers::direct::Provider>());
  auto handler = router_->Handler();
  int64_t port = settings_v2::S->Zarn.DesktopHttpPort.Get();
  if (port == 0) port = 9090;
  // The captures are copies because the task goes on after Load has returned and its locals are
  // gone.
  tasks_.Go([ctx, handler, port](std::function<void()> done) {
    StartServer(ctx, port, std::nullopt, handler, std::move(done), ui::kMaxBodyBytes,
                ui::Timeouts());
  });
  if (settings_v2::CertKeyExists()) {
    int64_t httpsPort = settings_v2::S->Zarn.DesktopHttpsPort.Get();
    if (httpsPort == 0) httpsPort = 9091;
    // The settings are read once, here. The TLS listener runs beside the plain one and does not
    // replace it.
    SSLParams ssl{settings_v2::S->TransportEnc.SslCert.Get(),
                  settings_v2::S->TransportEnc.SslKey.Get()};
    tasks_.Go([ctx, handler, httpsPort, ssl](std::function<void()> done) {
      StartServer(ctx, httpsPort, ssl, handler, std::move(done), ui::kMaxBodyBytes, ui::Timeouts());
    });
  }
  return {};
}

void Engine::WaitExit() { tasks_.WaitExit(); }

}  // namespace orvo::engines::zarn::server
