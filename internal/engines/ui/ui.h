// The web administration engine: the JSON API under /backend (login, the
// administrator's and the user's routes) and the embedded single-page
// frontend for every other path, on the INI ports httpPort and, when the
// certificate and key exist, httpsPort.
#pragma once

#include <atomic>
#include <memory>

#include "internal/common/context.h"
#include "internal/engines/engine.h"
#include "internal/engines/router/router.h"
#include "internal/engines/router/static.h"
#include "internal/engines/server.h"

namespace orvo::engines::ui {

using RestartFlag = std::shared_ptr<std::atomic<bool>>;

// The router of the web engines with their error handler and middleware
// chain: panic recovery, CORS, gzip, the restart guard (503 once restart is
// set) and the binding of the pass's root context ("rootCtx") and of the
// router's request context.
std::unique_ptr<router::Router> NewRouter(const common::Context& rootCtx, RestartFlag restart);

// Answers a failed request: the envelope of its HTTP status; for 404 and
// 405 outside "/backend" a 307 to the frontend with the request URI as
// "redirect"; an error without a status gives the 500 envelope.
void ErrorHandler(const orvo::Error& err, router::Ctx& c);

// The listeners' limits: the API takes small bodies, and a slow or endless
// request must not hold a task for long.
inline constexpr uint64_t kMaxBodyBytes = uint64_t(32) << 20;
ServerTimeouts Timeouts();

// The embedded administration frontend.
const router::FileTree& Frontend();

// Registers the engine's routes (ping, login, admin, user, frontend).
void RegisterRoutes(router::Router& r, const RestartFlag& restart);

class Engine : public engines::Engine {
 public:
  orvo::Error Load(const common::Context& ctx) override;
  void WaitExit() override;

 private:
  std::unique_ptr<router::Router> router_;
  ActiveTasks tasks_;
};

}  // namespace orvo::engines::ui
