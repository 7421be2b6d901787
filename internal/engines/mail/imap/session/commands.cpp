// The capability list and the commands that do not touch mail.
#include <fmt/format.h>

#include "config/sys.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/mail/imap/session/session.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::mail::imap::session {

namespace trace = common::trace;
using settings_v2::S;

namespace {

// The mechanisms of AUTHENTICATE, as the AUTH= capabilities name them.
const std::vector<std::string> kAuthMechNames = {"PLAIN", "LOGIN"};

constexpr std::string_view kVendor = "Orvo";
constexpr std::string_view kSupportURL = "https://orvo.org/support";

// A text as an IMAP quoted string.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::vector<std::string> Session::getCaps() const {
  std::vector<std::string> caps = {"ID"};
  if (authenticated_) {
    caps.push_back("QUOTA");
    caps.push_back("NAMESPACE");
  }
  if (!TLS) {
    if (sslAvailable_) caps.push_back("STARTTLS");
    if (AuthNeedTLS) caps.push_back("LOGINDISABLED");
  } else if (!authenticated_) {
    for (const auto& m : kAuthMechNames) caps.push_back("AUTH=" + m);
    caps.push_back("UTF8=USER");
  }
  return caps;
}

std::string Session::capsLine() const {
  return fmt::format("IMAP4rev1 {}", fmt::join(getCaps(), " "));
}

orvo::Error Session::cmdCapability(const Context&, ImapCmdParams& cmd) {
  Send(fmt::format("* CAPABILITY {}", capsLine()));
  Send(fmt::format("{} OK Capabilities listed", cmd.Params["tag"]));
  return ErrContinue;
}

orvo::Error Session::cmdId(const Context&, ImapCmdParams& cmd) {
  std::string version = config::Cfg.Read([](const config::systemConfig& c) { return c.Version; });
  Send(fmt::format("* ID (\"name\" \"Orvo\" \"version\" {} \"vendor\" {} \"support-url\" {})",
                   Quoted(version), Quoted(kVendor), Quoted(kSupportURL)));
  Send(fmt::format("{} OK ID command completed", cmd.Params["tag"]));
  return ErrContinue;
}

orvo::Error Session::cmdNamespace(const Context&, ImapCmdParams& cmd) {
  // The delimiter is the one the folder names are stored with.
  std::string sep = S->IMAP.PathSep.Get();
  Send(fmt::format("* NAMESPACE ((\"\" {})) NIL NIL", Quoted(sep.empty() ? "." : sep)));
  Send(fmt::format("{} OK NAMESPACE command completed", cmd.Params["tag"]));
  return ErrContinue;
}

orvo::Error Session::cmdNoop(const Context& ctx, ImapCmdParams& cmd) {
  if (mbox_ && mbox_->Selected()) {
    auto recent = mbox_->Selected()->CheckRecent(ctx, false);
    if (!recent) return trace::Trace(recent.error());
    if (auto err = tellChanges(ctx, true, *recent)) return err;
  }
  Send(fmt::format("{} OK NOOP completed", cmd.Params["tag"]));
  return ErrContinue;
}

orvo::Error Session::cmdLogout(const Context&, ImapCmdParams& cmd) {
  Send("* BYE Logging out");
  Send(fmt::format("{} OK Logout completed.", cmd.Params["tag"]));
  return ErrLogout;
}

orvo::Error Session::cmdStartTLS(const Context&, ImapCmdParams& cmd) {
  if (!sslAvailable_) return SyntaxError(cmd.Params["tag"]);
  // What the client sent behind the command is dropped unread: the next
  // bytes it may send are its TLS handshake.
  Conn->DropPending();
  Send(fmt::format("{} OK Begin TLS negotiation now", cmd.Params["tag"]));
  return ErrStartTLS;
}

}  // namespace orvo::engines::mail::imap::session
