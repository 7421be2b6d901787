// The webmail client engine: the webmail application and its typed JSON API
// under /backend on the ports Zarn.WebHttpPort (8080 when 0) and, when the
// certificate and key exist, Zarn.WebHttpsPort (8081 when 0). It starts
// nothing without a settings database.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "internal/common/context.h"
#include "internal/engines/engine.h"
#include "internal/engines/router/router.h"
#include "internal/engines/router/static.h"
#include "internal/engines/router/typed/typed.h"
#include "internal/engines/zarn/providers/providers.h"

namespace orvo::engines::zarn::client {

struct EngineOptions {
  std::optional<int64_t> HttpPort;  // none: from the settings
  providers::ProviderPtr Provider;  // none: the direct provider
};

// The embedded webmail application ("frontend/dist").
const router::FileTree& Frontend();

// The typed API's description and its operations, the application and, when
// docs is set, the documentation page, on the router.
orvo::Error RegisterRoutes(router::Router& r, const providers::ProviderPtr& provider, bool docs);

// The middleware of the typed protected groups that writes the cluster's
// last restart time (Unix seconds) as "X-Orvo-TS".
router::typed::Middleware RestartTimeMiddleware();

class Engine : public engines::Engine {
 public:
  EngineOptions Options;

  orvo::Error Load(const common::Context& ctx) override;
  void WaitExit() override;

 private:
  std::unique_ptr<router::Router> router_;
  ActiveTasks tasks_;
};

}  // namespace orvo::engines::zarn::client
