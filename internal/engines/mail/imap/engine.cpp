/*
 * Ties IMAP sessions to the mailbox layer and starts the listeners that run them. The default
 * options give a session its login functions and NewMBox, which opens a mailbox and wraps it in an
 * adapter for the session's interface. Load reads the settings, builds one handler around the
 * shared options and starts a task per listener; WaitExit then waits for those tasks.
 */
#include "internal/engines/mail/imap/engine.h"

#include "internal/common/trace/trace.h"
#include "internal/engines/mail/mbox/mbox.h"
#include "internal/engines/mail/service.h"
#include "internal/plugins/settingsdb/plugin.h"
#include "internal/settings_v2/settings.h"
#include "internal/settings_v2/tlsconf.h"

namespace orvo::engines::mail::imap {

namespace trace = common::trace;
using settings_v2::S;

namespace {

// Lets a session work on an interface instead of the mailbox class, so that options with another
// NewMBox can supply a different one. The methods pass arguments, results and errors through
// unchanged; the adapter keeps no state of its own beyond the pointer.
class LayerMBox : public session::MBox {
 public:
  explicit LayerMBox(std::shared_ptr<mbox::MBox> m) : m_(std::move(m)) {}
  // Closes the mailbox but keeps the pointer; the object itself lives until its last owner lets
  // go.
  orvo::Error Close(const common::Context& ctx) override { return m_->Close(ctx); }
  // Read from the mailbox at each call, so it follows every change of selection. The returned
  // pointer shares ownership, and the folder outlives a later ClearSelected for as long as the
  // caller holds it.
  std::shared_ptr<types::ImapFolder> Selected() const override { return m_->Selected; }
  orvo::Result<types::ImapMboxInfo> SelectedNoop(const common::Context& ctx) override {
    return m_->SelectedNoop(ctx);
  }
  orvo::Result<types::ImapMboxInfo> SelectFolder(const common::Context& ctx,
                                                 const std::string& name,
                                                 bool keepRecent) override {
    return m_->SelectFolder(ctx, name, keepRecent);
  }
  orvo::Result<types::ImapMboxInfo> ExamineFolder(const common::Context& ctx,
                                                  const std::string& name) override {
    return m_->ExamineFolder(ctx, name);
  }
  orvo::Error AddFolder(const common::Context& ctx, const std::string& name) override {
    return m_->AddFolder(ctx, name);
  }
  orvo::Error RemoveFolder(const common::Context& ctx, const std::string& name) override {
    return m_->RemoveFolder(ctx, name);
  }
  orvo::Error RenameFolder(const common::Context& ctx, const std::string& oldName,
                           const std::string& newName) override {
    return m_->RenameFolder(ctx, oldName, newName);
  }
  orvo::Error SubscribeFolder(const common::Context& ctx, const std::string& name) override {
    return m_->SubscribeFolder(ctx, name);
  }
  orvo::Error UnsubscribeFolder(const common::Context& ctx, const std::string& name) override {
    return m_->UnsubscribeFolder(ctx, name);
  }
  orvo::Result<std::vector<mbox::ListRow>> ListFolders(const common::Context& ctx,
                                                       const std::string& base,
                                                       const std::string& filter) override {
    return m_->ListFolders(ctx, base, filter);
  }
  orvo::Result<std::vector<mbox::ListRow>> ListSubscribedFolders(
      const common::Context& ctx, const std::string& base, const std::string& filter) override {
    return m_->ListSubscribedFolders(ctx, base, filter);
  }
  orvo::Result<types::ImapMboxInfo> FolderStatus(const common::Context& ctx,
                                                 const std::string& name,
                                                 const std::vector<std::string>& statEl) override {
    return m_->FolderStatus(ctx, name, statEl);
  }
  std::shared_ptr<types::ImapFolder> Inbox() const override { return m_->Inbox; }
  // Drops the mailbox's own reference to the folder and nothing more: it takes no context and can
  // report no error.
  void ClearSelected() override { m_->Selected.reset(); }
  std::string NormalizeFolderName(const std::string& name) const override {
    return m_->NormalizeFolderName(name);
  }
  // The result has three forms: an error, success with the folder's info, and success with an
  // empty optional, so callers must check both layers.
  orvo::Result<std::optional<types::ImapMboxInfo>> AppendMessage(
      const common::Context& ctx, const std::string& name, const std::string& setFlags,
      const std::string& date, const std::string& message) override {
    return m_->AppendMessage(ctx, name, setFlags, date, message);
  }
  orvo::Result<std::vector<std::uint64_t>> ExpungeMessages(const common::Context& ctx) override {
    return m_->ExpungeMessages(ctx);
  }
  orvo::Error Copy(const common::Context& ctx, const std::string& msgSet, const std::string& name,
                   bool uid) override {
    return m_->Copy(ctx, msgSet, name, uid);
  }
  orvo::Result<std::int64_t> GetQuota(const common::Context& ctx) override {
    return m_->GetQuota(ctx);
  }
  orvo::Result<std::int64_t> MbUsage(const common::Context& ctx) override {
    return m_->MbUsage(ctx);
  }
  orvo::Result<types::ImapSearchIter> Search(const common::Context& ctx,
                                             const std::string& charsetName,
                                             const std::string& query, bool uid) override {
    return m_->Search(ctx, charsetName, query, uid);
  }
  orvo::Result<types::ImapFetchIter> Fetch(const common::Context& ctx, const std::string& msgSet,
                                           const std::string& query, bool uid) override {
    return m_->Fetch(ctx, msgSet, query, uid);
  }
  orvo::Result<types::ImapStoreFlagsIter> Store(const common::Context& ctx,
                                                const std::string& msgSet, const std::string& op,
                                                const std::string& flagsS, bool uid,
                                                bool silent) override {
    return m_->Store(ctx, msgSet, op, flagsS, uid, silent);
  }

 private:
  // Shared with whoever else holds the mailbox. The methods dereference it without a check, so it
  // must not be null.
  std::shared_ptr<mbox::MBox> m_;
};

}  // namespace

// Has the form the session options expect, which lets DefaultOptions pass it on directly. When
// opening fails, the error is returned and no adapter is made.
orvo::Result<std::shared_ptr<session::MBox>> NewMBox(const common::Context& ctx,
                                                     const std::string& address) {
  auto m = mbox::NewMBox(ctx, address);
  if (!m) return trace::Failure(m);
  return std::make_shared<LayerMBox>(*m);
}

namespace {
session::Options DefaultOptions() {
  session::Options o;
  o.Auth = auth::DirectoryAuth;
  o.FindUser = auth::DirectoryFindUser;
  o.NewMBox = NewMBox;
  return o;
}
}  // namespace

Engine::Engine() : Engine(DefaultOptions()) {}

// The options become const and shared here, so all sessions see the same values and none can
// change them.
Engine::Engine(session::Options opts)
    : opts_(std::make_shared<const session::Options>(std::move(opts))) {}

// Returns no error on either path; what becomes of a listener afterwards is not part of the
// result.
orvo::Error Engine::Load(const common::Context& ctx) {
  if (!plugins::settingsdb::Settings.load()) return {};
  // Captures the shared options rather than the engine, so a running session keeps them alive by
  // itself.
  auto handler = [opts = opts_](const common::Context& c, const ConnPtr& conn, bool tls) {
    return session::Handler(c, conn, tls, opts);
  };
  // The settings are read into locals and the tasks copy those, so a later change does not reach a
  // listener through them.
  std::string ip = S->IMAP.ListenIP.Get();
  int64_t maxClients = S->IMAP.MaxClients.Get();
  int64_t plainPort = S->IMAP.PlainListenPort.Get();
  int64_t perIP = S->IMAP.MaxClientsPerIP.Get();
  // Zero or a negative setting selects the default limit and does not lift it: 5 stays 5, 0
  // becomes the default. The text is a complete IMAP line, with the line ending the protocol
  // requires.
  PerClientLimit perClient{perIP > 0 ? perIP : settings_v2::imap::kDefaultMaxClientsPerIP,
                           "* BYE Too many connections from your address\r\n"};
  // The capture copies ctx as well, although it is a reference here, so the task does not depend
  // on the caller's object.
  tasks_.Go([=](std::function<void()> done) {
    Service(ctx, done, ip, plainPort, maxClients, "IMAP", false, handler, perClient);
  });
  // Looked at once per Load: a certificate and key put in place later open no TLS listener until
  // Load runs again.
  if (settings_v2::CertKeyExists()) {
    int64_t sslPort = S->IMAP.SslListenPort.Get();
    tasks_.Go([=](std::function<void()> done) {
      // Uses the same address, handler and limits as the plain listener; only the port, the name
      // and the TLS flag differ.
      Service(ctx, done, ip, sslPort, maxClients, "IMAPS", true, handler, perClient);
    });
  }
  return {};
}

// Has tasks to wait for only after a Load that found the settings database.
void Engine::WaitExit() { tasks_.WaitExit(); }

}  // namespace orvo::engines::mail::imap
