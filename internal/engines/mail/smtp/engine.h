// The SMTP server: a plain listener with STARTTLS and, when the certificate
// and key exist, an implicit-TLS listener, each running one session per
// connection, bounded in time and ended when the logged-in user's mailbox
// starts being renamed.
#pragma once

#include <memory>

#include "internal/engines/engine.h"
#include "internal/engines/mail/conn.h"
#include "internal/engines/mail/smtp/session/session.h"

namespace orvo::engines::mail::smtp {

class Engine : public engines::Engine {
 public:
  // Sessions log in through the user directory.
  Engine();
  // Sessions with the given neighbours and limits.
  explicit Engine(session::Options opts);

  // Starts nothing without a settings database or an open queue. The
  // listeners take the SMTP settings as they are now.
  orvo::Error Load(const common::Context& ctx) override;
  void WaitExit() override;

 private:
  std::shared_ptr<const session::Options> opts_;
  ActiveTasks tasks_;
};

// Serves one connection of the SMTP listeners to its end.
orvo::Error Handler(const common::Context& rootCtx, const ConnPtr& conn, bool tlsEnabled,
                    const std::shared_ptr<const session::Options>& opts);

}  // namespace orvo::engines::mail::smtp
