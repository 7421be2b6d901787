// The IMAP server: a plain listener with STARTTLS and, when the certificate
// and key exist, an implicit-TLS listener, each running one session per
// connection.
#pragma once

#include <memory>

#include "internal/engines/engine.h"
#include "internal/engines/mail/imap/session/session.h"

namespace orvo::engines::mail::imap {

class Engine : public engines::Engine {
 public:
  // Sessions log in through the user directory and open the mailbox layer.
  Engine();
  // Sessions with the given neighbours and limits.
  explicit Engine(session::Options opts);

  // Starts nothing without a settings database. The listeners take the
  // IMAP settings as they are now.
  orvo::Error Load(const common::Context& ctx) override;
  void WaitExit() override;

 private:
  std::shared_ptr<const session::Options> opts_;
  ActiveTasks tasks_;
};

// The session's view of the mailbox layer over the layer itself.
orvo::Result<std::shared_ptr<session::MBox>> NewMBox(const common::Context& ctx,
                                                     const std::string& address);

}  // namespace orvo::engines::mail::imap
