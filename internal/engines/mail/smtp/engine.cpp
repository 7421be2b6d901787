/*
 * Turns each accepted SMTP connection into a session and drives it until it ends. Load starts one
 * listener task for plain connections and, with a certificate pair, a second for TLS; both hand
 * their connections to Handler with the same shared options. Handler greets the client, then calls
 * Process repeatedly and reads its returned error as the next step: quit, upgrade to TLS, carry on
 * or fail. Meanwhile a second thread shares the session and the connection, and ends both from
 * outside.
 */
#include "internal/engines/mail/smtp/engine.h"

#include <thread>

#include <fmt/format.h>

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/mailnet/netio.h"
#include "internal/engines/mail/service.h"
#include "internal/plugins/settingsdb/cluster_status.h"
#include "internal/plugins/settingsdb/plugin.h"
#include "internal/plugins/smtpqueue/plugin.h"
#include "internal/settings_v2/settings.h"
#include "internal/settings_v2/tlsconf.h"

namespace orvo::engines::mail::smtp {

namespace trace = common::trace;
namespace journal = common::journal;
namespace util = common::util;
using settings_v2::S;

namespace {

constexpr auto kWatchEvery = std::chrono::milliseconds(500);

session::Options DefaultOptions() {
  session::Options o;
  o.Auth = auth::DirectoryAuth;
  o.FindUser = auth::DirectoryFindUser;
  return o;
}

// Errors that merely say the peer or the other thread closed first; Handler leaves them out of the
// debug log.
bool Quiet(const orvo::Error& err) {
  return trace::Is(err, util::mailnet::ErrNetClosed) ||
         err.Text().find("failed to send closeNotify alert") != std::string::npos;
}

}  // namespace

Engine::Engine() : Engine(DefaultOptions()) {}

Engine::Engine(session::Options opts)
    : opts_(std::make_shared<const session::Options>(std::move(opts))) {}

orvo::Error Engine::Load(const common::Context& ctx) {
  // Without the settings database or the pass's queue no mail could be
  // taken: no port is opened.
  if (!plugins::settingsdb::Settings.load() || !plugins::smtpqueue::Queue.load()) return {};
  auto handler = [opts = opts_](const common::Context& c, const ConnPtr& conn, bool tls) {
    return Handler(c, conn, tls, opts);
  };
  std::string ip = S->SMTP.ListenIP.Get();
  int64_t maxClients = S->SMTP.MaxClients.Get();
  int64_t plainPort = S->SMTP.PlainListenPort.Get();
  int64_t perIP = S->SMTP.MaxClientsPerIP.Get();
  // Zero or a negative setting means the default limit, not an unlimited number of connections.
  PerClientLimit perClient{perIP > 0 ? perIP : settings_v2::smtp::kDefaultMaxClientsPerIP,
                           "421 4.7.0 Too many connections from your address\r\n"};
  tasks_.Go([=](std::function<void()> done) {
    Service(ctx, done, ip, plainPort, maxClients, "SMTP", false, handler, perClient);
  });
  // Looked at once per Load, so a certificate pair added later opens no TLS port until the next
  // Load.
  if (settings_v2::CertKeyExists()) {
    int64_t sslPort = S->SMTP.SslListenPort.Get();
    tasks_.Go([=](std::function<void()> done) {
      Service(ctx, done, ip, sslPort, maxClients, "SMTPS", true, handler, perClient);
    });
  }
  return {};
}

void Engine::WaitExit() { tasks_.WaitExit(); }

orvo::Error Handler(const common::Context& rootCtx, const ConnPtr& conn, bool tlsEnabled,
                    const std::shared_ptr<const session::Options>& opts) {
  // The time limit covers the whole session, however busy the client is.
  auto [ctx, cancel] = common::WithTimeout(rootCtx, opts->SessionLimit);
  auto made = session::Session::New(tlsEnabled, conn, opts);
  if (!made) {
    cancel();
    std::ignore = conn->Close();
    return trace::Trace(made.error());
  }
  std::shared_ptr<session::Session> s = *made;
  bool logOpenClose = S->Log.ConnOpenClose.Get();
  if (logOpenClose)
    journal::SMTPSessionInfo(s->Sid, fmt::format("Incoming connection from {}", s->SenderIP));
  // Copied before the first command is read, so one connection keeps one rule while a changed
  // setting reaches the next.
  s->AuthNeedTLS = S->Auth.NeedTLS.Get();
  std::ignore = s->Banner();

  // The watcher ends the session when its mailbox is being renamed, and
  // closes the connection when the session's context ends for any reason
  // (the time limit, the end of the pass), so that a read waiting in the
  // loop returns and the session ends without a reply.
  std::jthread watcher([ctx = ctx, cancel = cancel, conn, s] {
    while (!ctx.Done()) {
      if (plugins::settingsdb::IsMailboxRenaming(s->GetAuthId())) {
        journal::SMTPSessionInfo(s->Sid, "Session closed because of renaming.");
        cancel();
        break;
      }
      ctx.WaitFor(kWatchEvery);
    }
    // Handler may have closed the connection first; that case is normal and not logged.
    if (auto err = conn->Close(); err && !trace::Is(err, util::mailnet::ErrNetClosed))
      journal::Debug(trace::Trace(err));
  });

  // Declared after the watcher and so destroyed before it, on every return path below.
  struct Finish {
    std::function<void()> fn;
    ~Finish() { fn(); }
  } finish{[&] {
    if (logOpenClose) journal::SMTPSessionInfo(s->Sid, "Session finished.");
    if (auto err = conn->Close(); err && !Quiet(err)) journal::Debug(trace::Trace(err));
    // Must come before the join: the watcher loops until the context ends, so joining first could
    // wait for the session limit.
    cancel();
    watcher.join();
  }};

  while (!ctx.Done()) {
    orvo::Error outcome = s->Process(ctx);
    if (trace::Is(outcome, session::ErrQuit)) break;
    // The same session object goes on after the upgrade, which is how an envelope begun in plain
    // text is kept.
    if (trace::Is(outcome, session::ErrStartTLS)) {
      if (auto err = s->UpgradeTLS()) return trace::Trace(err);
      continue;
    }
    if (trace::Is(outcome, session::ErrContinue) || trace::Is(outcome, session::ErrSyntaxError))
      continue;
    return trace::Trace(outcome);
  }
  return {};
}

}  // namespace orvo::engines::mail::smtp
