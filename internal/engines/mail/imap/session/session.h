// One IMAP connection: the session record, the command loop that reads a
// line with its literals, checks it against the session's state and runs
// its command, and the commands that log in and that do not touch mail
// (LOGIN, AUTHENTICATE, CAPABILITY, ID, NAMESPACE, NOOP, LOGOUT, STARTTLS).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/helpers/net_reader.h"
#include "internal/common/trace/error.h"
#include "internal/engines/auth/auth.h"
#include "internal/engines/mail/conn.h"
#include "internal/engines/mail/mbox/mbox.h"
#include "internal/engines/mail/parsers/imap_parser/imap_parser.h"
#include "internal/types/imap.h"

namespace orvo::engines::mail::imap::session {

using common::Context;
using parsers::imap_parser::ImapCmdParams;

// What a command handler tells the loop: the command is answered (read the
// next line), the session ends, or the connection switches to TLS.
extern const orvo::Error ErrContinue;  // "continue"
extern const orvo::Error ErrLogout;    // "logout"
extern const orvo::Error ErrStartTLS;  // "starttls"
// The BAD reply has been sent; read the next line.
extern const orvo::Error ErrImapSyntaxError;  // "syntax error"
// Outcomes of the login handlers.
extern const orvo::Error ErrAuthOK;      // "auth ok"
extern const orvo::Error ErrAuthFailed;  // "auth failed"
extern const orvo::Error ErrBanned;      // "imap client ip banned"
// A login that could not be checked: the directory or the storage did not
// answer in time or could not be reached ("auth unavailable").
extern const orvo::Error ErrAuthUnavailable;

// The reply to a command that a database or directory could not serve in
// time: a temporary failure the client may try again, never a refusal.
inline constexpr std::string_view kUnavailableText =
    "NO [UNAVAILABLE] Temporary failure, try again later.";

// What a session needs of the mailbox layer it opens at login.
class MBox {
 public:
  virtual ~MBox() = default;
  virtual orvo::Error Close(const Context& ctx) = 0;
  // The selected folder, or none.
  virtual std::shared_ptr<types::ImapFolder> Selected() const = 0;
  // The selected folder's counters, without keeping its recent messages.
  virtual orvo::Result<types::ImapMboxInfo> SelectedNoop(const Context& ctx) = 0;
  // The folder operations of the mailbox layer (mbox::MBox), failing with
  // its errors.
  virtual orvo::Result<types::ImapMboxInfo> SelectFolder(const Context& ctx,
                                                         const std::string& name,
                                                         bool keepRecent) = 0;
  virtual orvo::Result<types::ImapMboxInfo> ExamineFolder(const Context& ctx,
                                                          const std::string& name) = 0;
  virtual orvo::Error AddFolder(const Context& ctx, const std::string& name) = 0;
  virtual orvo::Error RemoveFolder(const Context& ctx, const std::string& name) = 0;
  virtual orvo::Error RenameFolder(const Context& ctx, const std::string& oldName,
                                   const std::string& newName) = 0;
  virtual orvo::Error SubscribeFolder(const Context& ctx, const std::string& name) = 0;
  virtual orvo::Error UnsubscribeFolder(const Context& ctx, const std::string& name) = 0;
  virtual orvo::Result<std::vector<mbox::ListRow>> ListFolders(const Context& ctx,
                                                               const std::string& base,
                                                               const std::string& filter) = 0;
  virtual orvo::Result<std::vector<mbox::ListRow>> ListSubscribedFolders(
      const Context& ctx, const std::string& base, const std::string& filter) = 0;
  virtual orvo::Result<types::ImapMboxInfo> FolderStatus(
      const Context& ctx, const std::string& name, const std::vector<std::string>& statEl) = 0;
  // The message operations of the mailbox layer, failing with its errors.
  // The INBOX object the layer keeps open, and the end of the selection.
  virtual std::shared_ptr<types::ImapFolder> Inbox() const = 0;
  virtual void ClearSelected() = 0;
  // The name as the layer looks it up (mbox::MBox::NormalizeFolderName).
  virtual std::string NormalizeFolderName(const std::string& name) const = 0;
  virtual orvo::Result<std::optional<types::ImapMboxInfo>> AppendMessage(
      const Context& ctx, const std::string& name, const std::string& setFlags,
      const std::string& date, const std::string& message) = 0;
  virtual orvo::Result<std::vector<std::uint64_t>> ExpungeMessages(const Context& ctx) = 0;
  virtual orvo::Error Copy(const Context& ctx, const std::string& msgSet, const std::string& name,
                           bool uid) = 0;
  // KiB; a quota of 0 or less is none.
  virtual orvo::Result<std::int64_t> GetQuota(const Context& ctx) = 0;
  virtual orvo::Result<std::int64_t> MbUsage(const Context& ctx) = 0;
  // SEARCH, FETCH and STORE on the selected folder: an iterator the command
  // runs at once (mbox::MBox).
  virtual orvo::Result<types::ImapSearchIter> Search(const Context& ctx,
                                                     const std::string& charsetName,
                                                     const std::string& query, bool uid) = 0;
  virtual orvo::Result<types::ImapFetchIter> Fetch(const Context& ctx, const std::string& msgSet,
                                                   const std::string& query, bool uid) = 0;
  virtual orvo::Result<types::ImapStoreFlagsIter> Store(const Context& ctx,
                                                        const std::string& msgSet,
                                                        const std::string& op,
                                                        const std::string& flagsS, bool uid,
                                                        bool silent) = 0;
};
using NewMBoxFunc =
    std::function<orvo::Result<std::shared_ptr<MBox>>(const Context& ctx, const std::string&)>;

// What the sessions of an engine share: the neighbours a login goes
// through, and the time limits.
struct Options {
  // The user directory's password check and owner look-up.
  auth::AuthFunc Auth;
  auth::FindUserFunc FindUser;
  // Opens the mailbox layer of an address.
  NewMBoxFunc NewMBox;
  // Without a complete line or literal for this long the session ends.
  Clock::duration ReadTimeout = std::chrono::seconds(600);
  // A client that takes no byte of a reply for this long is disconnected.
  Clock::duration WriteTimeout = kWriteTimeout;
  // A session ends this long after its connection was accepted.
  Clock::duration SessionLimit = std::chrono::minutes(30);
  // The TLS handshake after STARTTLS must end within this.
  Clock::duration HandshakeTimeout = kTLSHandshakeTimeout;
};

class Session;
using CmdHandler = orvo::Error (Session::*)(const Context&, ImapCmdParams&);

class Session {
 public:
  // A session over conn; fails when no random session identifier can be
  // made.
  static orvo::Result<std::shared_ptr<Session>> New(bool tlsEnabled, ConnPtr conn,
                                                    std::shared_ptr<const Options> opts);

  // The greeting with the capabilities of the session's state.
  void Banner();
  // Reads and answers one command line; the outcome for the loop.
  orvo::Error Process(const Context& ctx);
  // The BAD reply; at the fifth of the session also the BYE and ErrLogout.
  orvo::Error SyntaxError(const std::string& tag);
  // The mailbox address the session is logged in to; empty before login.
  std::string GetAuthId() const;
  // Switches the connection to TLS after STARTTLS was answered.
  orvo::Error UpgradeTLS();
  // Closes the mailbox layer, if open.
  void CloseMbox(const Context& ctx);

  std::string Sid;
  std::string SenderIP;
  bool TLS = false;
  bool AuthNeedTLS = false;
  ConnPtr Conn;

 private:
  Session() = default;

  orvo::Result<ImapCmdParams> parse(const Context& ctx, std::string line);
  std::vector<std::string> getCaps() const;
  std::string capsLine() const;
  void Send(std::string_view text);
  // A literal of the command may be at most this long in the session's
  // state, and all literals and lines of the command together at most
  // CommandBudget.
  uint64_t LiteralLimit(std::string_view cmd) const;
  uint64_t CommandBudget(std::string_view cmd) const;
  void setAuthID(const std::string& id);

  // Command handlers.
  orvo::Error cmdCapability(const Context& ctx, ImapCmdParams& cmd);
  orvo::Error cmdId(const Context& ctx, ImapCmdParams& cmd);
  orvo::Error cmdNamespace(const Context& ctx, ImapCmdParams& cmd);
  orvo::Error cmdNoop(const Context& ctx, ImapCmdParams& cmd);
  orvo::Error cmdLogout(const Context& ctx, ImapCmdParams& cmd);
  orvo::Error cmdStartTLS(const Context& ctx, ImapCmdParams& cmd);
  orvo::Error cmdLogin(const Context& ctx, ImapCmdParams& cmd);
  orvo::Error cmdAuthenticate(const Context& ctx, ImapCmdParams& cmd);
  orvo::Error cmdSelect(const Context& ctx, ImapCmdParams& cmd);
  orvo::Error cmdExamine(const Context& ctx, ImapCmdParams& cmd);
  orvo::Error cmdCreate(const Context& ctx, ImapCmdParams& cmd);
  orvo::Error cmdDelete(const Context& ctx, ImapCmdParams& cmd);
  orvo::Error cmdRename(const Context& ctx, ImapCmdParams& cmd);
  orvo::Error cmdSubscribe(const Context& ctx, ImapCmdParams& cmd);
  orvo::Error cmdUnsubscribe(const Context& ctx, ImapCmdParams& cmd);
  orvo::Error cmdList(const Context& ctx, ImapCmdParams& cmd);
  orvo::Error cmdLsub(const Context& ctx, ImapCmdParams& cmd);
  orvo::Error cmdStatus(const Context& ctx, ImapCmdParams& cmd);
  orvo::Error cmdAppend(const Context& ctx, ImapCmdParams& cmd);
  orvo::Error cmdCheck(const Context& ctx, ImapCmdParams& cmd);
  orvo::Error cmdClose(const Context& ctx, ImapCmdParams& cmd);
  orvo::Error cmdExpunge(const Context& ctx, ImapCmdParams& cmd);
  orvo::Error cmdCopy(const Context& ctx, ImapCmdParams& cmd);
  orvo::Error cmdGetQuota(const Context& ctx, ImapCmdParams& cmd);
  orvo::Error cmdGetQuotaRoot(const Context& ctx, ImapCmdParams& cmd);
  // Tells the client what changed in its selected folder since it was
  // last told (SyncView of the folder): with expunges false no message
  // leaves its numbering; with recent the RECENT line goes out, and the
  // EXISTS line also when no message came nor went.
  orvo::Error tellChanges(const Context& ctx, bool expunges,
                          std::optional<std::uint64_t> recent = std::nullopt);
  // The "* QUOTA" line of the root.
  orvo::Error quotaLine(const Context& ctx, const std::string& root);
  orvo::Error cmdSearch(const Context& ctx, ImapCmdParams& cmd);
  orvo::Error cmdFetch(const Context& ctx, ImapCmdParams& cmd);
  orvo::Error cmdStore(const Context& ctx, ImapCmdParams& cmd);
  orvo::Error doSelect(const Context& ctx, const std::string& name, bool select,
                       const std::string& tag);
  // The reply of the command to a mailbox-layer refusal, from the one table
  // of refusals; name is the folder named (the old one of RENAME), newName
  // the new one of CREATE and RENAME. The outcome for the loop.
  orvo::Error refusal(const orvo::Error& err, std::string_view command, const std::string& tag,
                      const std::string& name, const std::string& newName = "");
  // The reply to a mailbox-layer error no command maps: logged, then BAD;
  // a temporary failure gets the NO [UNAVAILABLE] reply instead.
  orvo::Error unmapped(const orvo::Error& err, const std::string& tag);
  // Whether err is a temporary failure (common::ErrUnavailable); if so the
  // NO [UNAVAILABLE] reply with the tag has been sent.
  bool unavailable(const orvo::Error& err, const std::string& tag, std::string_view before = "");
  // The NO reply to an empty name; whether it was sent.
  bool emptyName(const std::string& name, const std::string& tag, std::string_view which = "");

  // The login path LOGIN and AUTHENTICATE share.
  bool plaintextRefused(const std::string& tag);
  orvo::Error authLogin(const Context& ctx, const std::string& user, const std::string& pass,
                        const std::string& tag);
  orvo::Error saslPlain(const Context& ctx, const std::string& creds, const std::string& tag);
  orvo::Error saslLogin(const Context& ctx, const std::string& creds, const std::string& tag);
  // The reply to a failed login; the outcome for the login command.
  orvo::Error failureReply(const orvo::Error& outcome, const std::string& user,
                           const std::string& tag);
  // What the loop does after a login command: none for an internal error.
  std::optional<orvo::Error> loginDone(const orvo::Error& outcome, const std::string& tag);
  // One continuation answer of a SASL exchange, decoded; none after a
  // failure, for which the NO has been sent.
  std::optional<std::string> readSaslAnswer(const std::string& tag);
  orvo::Error doAuth(const Context& ctx, const std::string& user, const std::string& pass,
                     const std::string& tag);
  void loggedIn(const std::string& tag);

  std::shared_ptr<const Options> opts_;
  mutable std::mutex authMu_;  // authID_ is read by the watcher
  std::string authID_;
  std::string masterUser_;
  int senderPort_ = 0;
  bool authenticated_ = false;
  bool sslAvailable_ = false;
  std::shared_ptr<MBox> mbox_;
  int8_t syntaxErrors_ = 0;
  std::unique_ptr<common::helpers::NetReader> reader_;
  std::unique_ptr<common::helpers::BufWriter> writer_;
  std::map<std::string, CmdHandler, std::less<>> cmdMap_;
  // While a command runs: its tag, its context, and whether the changes of
  // the selected folder are told just before its tagged reply.
  std::string cmdTag_;
  const Context* cmdCtx_ = nullptr;
  bool tellAtTag_ = false;
  // The flag list the client was last given for its selected folder, and
  // its names in lower case, which every FETCH line's flags are held to.
  std::vector<std::string> flags_;
  std::unordered_set<std::string> flagsLower_;
  void setFlags(std::vector<std::string> flags);
  // Whether the client has had every one of names in its flag list.
  bool knowsFlags(const std::vector<std::string>& names) const;
  // The FLAGS and PERMANENTFLAGS lines of the client's flag list with the
  // names it has not had yet added, the list then kept; empty when it has
  // had every one. A line that shows a flag goes out after the list that
  // names it: another session may have made it since the client was told.
  std::string learnFlags(const std::vector<std::string>& names, bool readOnly);
  // The FLAGS and PERMANENTFLAGS lines of the flag list.
  std::string flagLines(const std::vector<std::string>& flags, bool readOnly) const;
  void initCmdMap();
};

// The connection handler of the IMAP listeners: greets, runs the session
// loop until the session ends and closes the connection.
orvo::Error Handler(const Context& rootCtx, const ConnPtr& conn, bool tlsEnabled,
                    const std::shared_ptr<const Options>& opts);

// The base64 of a SASL answer: the URL-safe alphabet when the text holds
// '-' or '_', else the standard one; padding is required.
orvo::Result<std::string> DecodeSaslAnswer(std::string_view text);

}  // namespace orvo::engines::mail::imap::session
