/*
 * Builds the DAV routes and serves them on a plain and, with a certificate, a TLS listener. Load
 * makes one router per listener, keeps it in routers_ and starts a task that runs the server with
 * that router's handler; WaitExit waits for these tasks. A DAV request passes Auth, then the user
 * check if it lies under a protocol prefix, and DAVRoute hands it to the CalDAV or CardDAV
 * handler.
 */
#include "internal/engines/web/web.h"

#include <array>
#include <string_view>

#include "internal/engines/router/middleware.h"
#include "internal/engines/server.h"
#include "internal/engines/ui/dav_tools/dav_tools.h"
#include "internal/engines/ui/ui.h"
#include "internal/engines/web/dav/caldav/approval.h"
#include "internal/engines/web/dav/caldav/freetime.h"
#include "internal/engines/web/dav/webdav/webdav.h"
#include "internal/engines/web/middlewares/middlewares.h"
#include "internal/plugins/settingsdb/plugin.h"
#include "internal/settings_v2/settings.h"
#include "internal/settings_v2/tlsconf.h"

namespace orvo::engines::web {

namespace caldav = dav::webdav::caldav;
namespace carddav = dav::webdav::carddav;
using router::Ctx;

namespace {

// Only these methods are routed to the protocol handlers. The route table test holds the same set,
// so the two have to change together.
constexpr std::array<std::string_view, 12> kDAVMethods = {
    "GET",    "POST",    "PUT",   "PATCH",    "HEAD",      "OPTIONS",
    "DELETE", "CONNECT", "TRACE", "PROPFIND", "PROPPATCH", "REPORT"};

constexpr int64_t kDefaultPlainPort = 8808;
constexpr int64_t kDefaultSslPort = 8809;

// The router's form of a protocol handler: it answers the request whole.
template <class H>
router::Handler DAVRoute(std::shared_ptr<H> h) {
  // The closure shares ownership of the handler, which keeps it alive as long as a route refers to
  // it.
  return [h = std::move(h)](Ctx& c) -> orvo::Error {
    h->ServeHTTP(c.Context(), c.Req(), c.Res());
    return nullptr;
  };
}

}  // namespace

std::unique_ptr<router::Router> davRouter(const common::Context&, const Stores& stores) {
  auto r = std::make_unique<router::Router>();
  r->Use(router::Recover());
  r->SetRedirectTrailingSlash(true);
  // Takes the requests that match no route, so the frontend does not pass through Auth.
  r->SetNoRoute(ui::dav_tools::Frontend);

  // Public routes, without authentication: a page's token is its only key.
  r->Add("GET", "/backend/ping", [](Ctx& c) { return ui::dav_tools::ServeData(c, false); });
  r->Add("GET", "/backend/shared/free_time/:token", dav::caldav::GetFreeTimeHandler);
  r->Add("GET", "/backend/shared/events/approval/:token", dav::caldav::GetEventsExternalApproval);
  r->Add("POST", "/backend/shared/events/approval/:token", dav::caldav::SetEventsExternalApproval);

  // One handler object serves all methods of its protocol, on the well-known path and under its
  // prefix.
  auto cal = DAVRoute(std::make_shared<caldav::Handler>(stores.CalDAV, "/caldav"));
  auto card = DAVRoute(std::make_shared<carddav::Handler>(stores.CardDAV, "/carddav"));
  // The empty prefix adds authentication to the routes below without changing their paths.
  auto root = r->NewRouteGroup("", {middlewares::Auth});
  for (auto m : kDAVMethods) {
    // These stay outside the user check, which would take "caldav" in "/.well-known/caldav" for a
    // user name and answer 403.
    root.Add(m, "/.well-known/caldav", cal);
    root.Add(m, "/.well-known/carddav", card);
  }
  // Nested in root, so that Auth has stored the user before the path is compared with it.
  auto caldavGroup = root.NewGroup("/caldav", {middlewares::DAVUserPathCheck});
  for (auto m : kDAVMethods) caldavGroup.Add(m, "/*path", cal);
  auto carddavGroup = root.NewGroup("/carddav", {middlewares::DAVUserPathCheck});
  for (auto m : kDAVMethods) carddavGroup.Add(m, "/*path", card);
  return r;
}

orvo::Error Engine::Load(const common::Context& ctx) {
  // Without a settings database there are no ports to read, and this counts as success.
  if (!plugins::settingsdb::Settings.load()) return {};
  auto& s = settings_v2::S;
  int64_t plainPort = s->HTTP.PlainPort.Get();
  if (plainPort == 0) plainPort = kDefaultPlainPort;
  // The engine keeps the router, while the task below captures only its handler.
  routers_.push_back(davRouter(ctx, stores_));
  auto plain = routers_.back()->Handler();
  tasks_.Go([ctx, plain, plainPort](std::function<void()> done) {
    StartServer(ctx, plainPort, std::nullopt, plain, std::move(done),
                dav::webdav::MaxRequestBodyBytes, ui::Timeouts());
  });
  if (settings_v2::CertKeyExists()) {
    // The certificate settings are copied into the task, so the listener does not read them again
    // from the settings object.
    SSLParams ssl{s->TransportEnc.SslCert.Get(), s->TransportEnc.SslKey.Get()};
    int64_t sslPort = s->HTTP.SslPort.Get();
    if (sslPort == 0) sslPort = kDefaultSslPort;
    routers_.push_back(davRouter(ctx, stores_));
    auto tls = routers_.back()->Handler();
    tasks_.Go([ctx, tls, sslPort, ssl](std::function<void()> done) {
      StartServer(ctx, sslPort, ssl, tls, std::move(done), dav::webdav::MaxRequestBodyBytes,
                  ui::Timeouts());
    });
  }
  return {};
}

void Engine::WaitExit() { tasks_.WaitExit(); }

}  // namespace orvo::engines::web
