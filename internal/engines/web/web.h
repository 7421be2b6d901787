// The DAV web server: CalDAV and CardDAV behind Basic authentication, the well-known discovery
// paths, a liveness ping, and the administration frontend for every other request. It serves plain
// HTTP and, with a certificate and key, HTTPS with the same routes.
#pragma once

#include <memory>
#include <vector>

#include "internal/common/context.h"
#include "internal/engines/engine.h"
#include "internal/engines/router/router.h"
#include "internal/engines/web/dav/webdav/caldav/caldav.h"
#include "internal/engines/web/dav/webdav/carddav/carddav.h"

namespace orvo::engines::web {

// The stores behind the DAV protocols.
struct Stores {
  std::shared_ptr<dav::webdav::caldav::Backend> CalDAV;
  std::shared_ptr<dav::webdav::carddav::Backend> CardDAV;
};

// The router of one listener.
std::unique_ptr<router::Router> davRouter(const common::Context& ctx, const Stores& stores);

class Engine : public engines::Engine {
 public:
  explicit Engine(Stores stores) : stores_(std::move(stores)) {}

  // Starts nothing without a settings database; else the plain listener on
  // HTTP.PlainPort (8808 when 0) and, when the files of
  // TransportEnc.SslCert and TransportEnc.SslKey exist, the TLS listener on
  // HTTP.SslPort (8809 when 0). Both have the web administration's
  // deadlines: a request's header (and the next request of a kept-alive
  // connection) must arrive within 30 s. Never fails.
  orvo::Error Load(const common::Context& ctx) override;
  void WaitExit() override;

 private:
  Stores stores_;
  std::vector<std::unique_ptr<router::Router>> routers_;
  ActiveTasks tasks_;
};

}  // namespace orvo::engines::web
