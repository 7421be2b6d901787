#include "internal/engines/mail/imap/session/session.h"

#include <uuid/uuid.h>

#include <charconv>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "internal/common/dbi/pgpool/pool.h"
#include "internal/common/journal/journal.h"
#include "internal/common/rawmessage/io.h"
#include "internal/common/trace/trace.h"
#include "internal/common/unavailable.h"
#include "internal/common/util/mailnet/netio.h"
#include "internal/common/util/text.h"
#include "internal/engines/mail/parsers/parser_tools/parser_tools.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/settingsdb/cluster_status.h"
#include "internal/settings_v2/settings.h"
#include "internal/settings_v2/tlsconf.h"

namespace orvo::engines::mail::imap::session {

namespace trace = common::trace;
namespace journal = common::journal;
namespace helpers = common::helpers;
namespace util = common::util;
namespace tools = parsers::parser_tools;
namespace imap_parser = parsers::imap_parser;
using settings_v2::S;

const orvo::Error ErrContinue = orvo::NewError("continue");
const orvo::Error ErrLogout = orvo::NewError("logout");
const orvo::Error ErrStartTLS = orvo::NewError("starttls");
const orvo::Error ErrImapSyntaxError = orvo::NewError("syntax error");
const orvo::Error ErrAuthOK = orvo::NewError("auth ok");
const orvo::Error ErrAuthFailed = orvo::NewError("auth failed");
const orvo::Error ErrBanned = orvo::NewError("imap client ip banned");
const orvo::Error ErrAuthUnavailable = orvo::NewError("auth unavailable");

namespace {

constexpr size_t kLineLimit = 4096;
// An ID line may hold 30 pairs of a 30-octet field and a 1,024-octet value,
// each quoted and, at worst, every octet escaped.
constexpr size_t kIdLineLimit = kLineLimit + 30 * (2 * (30 + 1024) + 6);
constexpr size_t kWriterSize = 4096;
constexpr int kMaxSyntaxErrors = 5;
constexpr auto kWatchEvery = std::chrono::milliseconds(500);
// Before login a literal can only carry a user name, a password or the
// list of ID, and the literals of one command together no more than a few
// of them.
constexpr uint64_t kNoAuthLiteralLimit = kLineLimit;
constexpr uint64_t kNoAuthCommandBudget = 3 * kLineLimit;
// After login the literals and lines of a command other than APPEND (names,
// search strings, flag lists) hold a few lines' worth; APPEND holds a
// message besides.
constexpr uint64_t kCommandBudget = 16 * kLineLimit;
constexpr int64_t kDefaultMsgSizeLimitMiB = 30;
constexpr int64_t kDefaultDBTimeoutSec = 30;
// A literal above the limit of the session: it is never asked for.
const orvo::Error ErrLiteralTooLarge = orvo::NewError("literal too large");
// A literal the command may not have in the session's state, or beyond
// what the command's literals may hold together: never asked for either.
const orvo::Error ErrLiteralRefused = orvo::NewError("literal refused");
// A tag with a byte that is no tag character.
const orvo::Error ErrInvalidTag = orvo::NewError("invalid tag");

// The commands that take arguments before login; the literals of any
// other command are refused unread.
const std::set<std::string, std::less<>> imapNoauthArgCommands = {
    "login", "authenticate", "starttls", "capability", "id", "noop", "logout"};

// A tag is one or more characters of an atom or ']', but no '+': printable
// ASCII without the atom specials. A '*' or '+' tag would read as an
// untagged reply or a continuation, an 8-bit one could not come back as
// it was sent.
bool ValidTag(std::string_view tag) {
  constexpr std::string_view specials = "(){ %*\"\\+";
  if (tag.empty()) return false;
  for (char c : tag) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f || specials.find(c) != std::string_view::npos) return false;
  }
  return true;
}

const std::set<std::string, std::less<>> imapNoauthCommands = {"login", "authenticate"};
const std::set<std::string, std::less<>> imapAuthCommands = {
    "append", "create", "delete",    "examine",     "list",     "lsub",         "rename",
    "select", "status", "subscribe", "unsubscribe", "getquota", "getquotaroot", "namespace"};
const std::set<std::string, std::less<>> imapNottlsCommands = {"starttls"};
const std::set<std::string, std::less<>> imapSelectCommands = {"check", "close", "expunge", "copy",
                                                               "fetch", "store", "search"};
const std::set<std::string, std::less<>> imapModifyDataCommands = {
    "append", "copy", "create", "delete", "expunge", "rename", "store", "subscribe", "unsubscribe"};

// The commands that read or change messages by their numbers and during
// whose replies no message may leave the client's numbering.
const std::set<std::string, std::less<>> kReadCommands = {"fetch", "store", "search"};
// The commands that tell the changes of the selected folder themselves, or
// that leave it.
const std::set<std::string, std::less<>> kUntoldCommands = {
    "select", "examine", "close", "logout", "noop", "check", "append", "expunge"};

bool IsEnd(const orvo::Error& err) {
  return trace::Is(err, common::rawmessage::ErrEOF) ||
         trace::Is(err, util::mailnet::ErrNetClosed) ||
         err.Text().find("connection reset by peer") != std::string::npos;
}

// The line for the debug log: a login line only up to its command word, so
// that no password reaches the log.
std::string LoggableLine(std::string_view line) {
  auto tokens = tools::ImapTokenSplitter(line, 3);
  if (tokens.size() < 2) {
    // A line the tokenizer refuses may still be a login: look at its words.
    std::vector<std::string> words;
    for (size_t at = 0; words.size() < 3 && at < line.size();) {
      size_t sp = line.find(' ', at);
      if (sp == std::string_view::npos) sp = line.size();
      if (sp > at) words.emplace_back(line.substr(at, sp - at));
      at = sp + 1;
    }
    tokens = words;
  }
  size_t word = tokens.size() > 1 && util::ToLower(tokens[1]) == "uid" ? 2 : 1;
  if (tokens.size() > word) {
    std::string cmd = util::ToLower(tokens[word]);
    if (cmd == "login" || cmd == "authenticate") {
      std::string out;
      for (size_t i = 0; i <= word; ++i) out += (i ? " " : "") + tokens[i];
      return out;
    }
  }
  return std::string(line);
}

// The tag at the start of a command line, or "*" when the line does not
// begin with one: the refusal of a line that does not parse carries its
// tag, for a client waits for the tagged reply of every command it sent.
std::string LineTag(std::string_view line) {
  std::string_view tag = line.substr(0, line.find(' '));
  if (tag.size() == line.size() || !ValidTag(tag)) return "*";
  return std::string(tag);
}

orvo::Result<std::string> NewSid() {
  uuid_t id;
  uuid_generate_random(id);
  if (uuid_is_null(id)) return Fail(orvo::NewError("cannot make a random session id"));
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : id) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace

orvo::Result<std::shared_ptr<Session>> Session::New(bool tlsEnabled, ConnPtr conn,
                                                    std::shared_ptr<const Options> opts) {
  std::shared_ptr<Session> s(new Session());
  s->opts_ = std::move(opts);
  s->SenderIP = RemoteIP(conn->RemoteAddr());
  s->senderPort_ = RemotePort(conn->RemoteAddr());
  s->Conn = conn;
  s->reader_ = std::make_unique<helpers::NetReader>(conn, kLineLimit, s->opts_->ReadTimeout);
  s->writer_ = std::make_unique<helpers::BufWriter>(conn, kWriterSize);
  s->sslAvailable_ = settings_v2::CertKeyExists();
  s->TLS = tlsEnabled;
  s->initCmdMap();
  auto sid = NewSid();
  if (!sid) return trace::Failure(sid);
  s->Sid = *sid;
  return s;
}

void Session::Send(std::string_view text) {
  if (tellAtTag_ && text.size() > cmdTag_.size() && text.starts_with(cmdTag_) &&
      text[cmdTag_.size()] == ' ') {
    // Changes of the folder that the command did not tell of go out before
    // its tagged reply, where the client takes them; a failure to read them
    // leaves them for the next command.
    if (auto err = tellChanges(*cmdCtx_, true)) journal::Debug(trace::Trace(err));
  }
  std::ignore = helpers::SendMsg(*writer_, text);
}

std::string Session::GetAuthId() const {
  std::lock_guard lk(authMu_);
  return authID_;
}

void Session::setAuthID(const std::string& id) {
  std::lock_guard lk(authMu_);
  authID_ = id;
}

void Session::Banner() { Send(fmt::format("* OK [CAPABILITY {}]", capsLine())); }

orvo::Error Session::SyntaxError(const std::string& tag) {
  Send(fmt::format("{} BAD Error in IMAP command", tag));
  if (++syntaxErrors_ < kMaxSyntaxErrors) return ErrImapSyntaxError;
  Send("* BYE Too many invalid IMAP commands");
  return ErrLogout;
}

uint64_t Session::LiteralLimit(std::string_view cmd) const {
  if (!authenticated_) return kNoAuthLiteralLimit;
  if (cmd != "append") return kCommandBudget;
  int64_t mib = S->Srv.MsgSizeLimit.Get();
  if (mib <= 0) mib = kDefaultMsgSizeLimitMiB;
  return static_cast<uint64_t>(mib) * 1048576;
}

uint64_t Session::CommandBudget(std::string_view cmd) const {
  if (!authenticated_) return kNoAuthCommandBudget;
  if (cmd != "append") return kCommandBudget;
  return LiteralLimit(cmd) + kCommandBudget;
}

orvo::Error Session::UpgradeTLS() {
  auto cfg = settings_v2::GetTLSConfig();
  if (!cfg) return trace::Trace(cfg.error());
  if (auto err = Conn->StartTLS(*cfg, opts_->HandshakeTimeout)) return trace::Trace(err);
  reader_->Reset(Conn);
  writer_->Reset(Conn);
  TLS = true;
  return {};
}

void Session::CloseMbox(const Context& ctx) {
  if (!mbox_) return;
  if (auto err = mbox_->Close(ctx)) journal::Debug(trace::Trace(err));
  mbox_.reset();
}

orvo::Error Session::Process(const Context& ctx) {
  auto read = reader_->ReadLine(kIdLineLimit);
  if (!read) {
    const orvo::Error& err = read.error();
    if (IsEnd(err)) return ErrLogout;
    if (trace::Is(err, ErrTimeout)) {
      Send("* BYE Disconnected for inactivity.");
      return ErrLogout;
    }
    journal::Debug(err);
    return SyntaxError("*");
  }
  if (read->tooLong ||
      (read->bytes.size() > kLineLimit && imap_parser::ValidCmd(read->bytes) != "id")) {
    // Only an ID may be longer than a line: any other command is refused
    // with its tag and the rest of its line is dropped as it arrives,
    // never kept beyond the longest ID nor logged (a login line may
    // hold a password): read as lines of their own, its pieces would get
    // untagged refusals and the client would wait for its tag for ever.
    std::string tag = LineTag(read->bytes);
    for (bool more = read->tooLong; more;) {
      auto rest = reader_->ReadLine();
      if (!rest) {
        if (IsEnd(rest.error())) return ErrLogout;
        break;
      }
      more = rest->tooLong;
    }
    return SyntaxError(tag);
  }
  std::string line = std::move(read->bytes);
  if (util::TrimSpace(line).empty()) return SyntaxError("*");

  if (plugins::settingsdb::IsMailboxRenaming(GetAuthId())) {
    // Told as an untagged BYE, which every client understands as the end.
    Send("* BYE Mailbox rename in process.");
    return ErrLogout;
  }

  std::string logged = LoggableLine(line);
  std::string raw = line;
  auto parsed = parse(ctx, std::move(line));
  if (!parsed) {
    // A session that ended while a literal was awaited ends quietly.
    if (IsEnd(parsed.error())) return ErrLogout;
    journal::Debug(fmt::format("IMAP_LINE: {}\nERROR: {}", logged, parsed.error().Text()));
    // A client waits for the tagged reply of its command (or for "+"), and
    // would never take an untagged refusal as its end.
    std::string tag = LineTag(raw);
    if (trace::Is(parsed.error(), ErrLiteralTooLarge) && imap_parser::ValidCmd(raw) == "append") {
      Send(fmt::format("{} NO [CANNOT] Message size limit exceeded", tag));
      return ErrContinue;
    }
    return SyntaxError(tag);
  }
  ImapCmdParams& cmd = *parsed;
  const std::string& tag = cmd.Params["tag"];
  if ((imapNoauthCommands.contains(cmd.Cmd) && authenticated_) ||
      (imapAuthCommands.contains(cmd.Cmd) && !authenticated_) ||
      (imapNottlsCommands.contains(cmd.Cmd) && TLS))
    return SyntaxError(tag);
  if (imapSelectCommands.contains(cmd.Cmd) && (!mbox_ || !mbox_->Selected())) {
    Send(fmt::format("{} NO mailbox selected", tag));
    return ErrContinue;
  }
  if (imapModifyDataCommands.contains(cmd.Cmd)) {
    auto archived = plugins::mailstorage::CheckMailboxArchived(ctx, GetAuthId());
    if (archived && *archived) {
      Send(fmt::format("{} NO [CANNOT] Mailbox is archived", tag));
      return ErrContinue;
    }
  }

  // The map has a handler for every command of the command table.
  auto it = cmdMap_.find(cmd.Cmd);
  if (it == cmdMap_.end()) return SyntaxError(tag);
  if (mbox_ && mbox_->Selected() && kReadCommands.contains(cmd.Cmd)) {
    // While FETCH, STORE and SEARCH answer, the client's numbers must stay
    // as they are: only new messages and keywords are told first. The UID
    // forms number nothing the client sent, and may be told everything.
    // The command is not run without them, but it is answered: the client
    // waits for its tag.
    if (auto err = tellChanges(ctx, cmd.Uid)) return unmapped(err, tag);
  }
  cmdTag_ = tag;
  cmdCtx_ = &ctx;
  tellAtTag_ = mbox_ && mbox_->Selected() && !kUntoldCommands.contains(cmd.Cmd) &&
               !kReadCommands.contains(cmd.Cmd);
  orvo::Error outcome = (this->*(it->second))(ctx, cmd);
  tellAtTag_ = false;
  cmdCtx_ = nullptr;
  // A database that did not answer in time ends the command, not the
  // session: the client may try again once it answers.
  if (!trace::Is(outcome, ErrContinue) && !trace::Is(outcome, ErrLogout) &&
      !trace::Is(outcome, ErrStartTLS) && unavailable(outcome, tag))
    return ErrContinue;
  if (trace::Is(outcome, ErrImapSyntaxError)) {
    std::string joined;
    if (cmd.Cmd != "login" && cmd.Cmd != "authenticate") {
      for (size_t i = 0; i < cmd.Tokens.size(); ++i) {
        const std::string& v = cmd.Tokens[i].Value;
        joined +=
            (i ? " " : "") + (cmd.Cmd == "append" && v.size() > 256 ? "[ -= LONG LINE =- ]" : v);
      }
    }
    journal::Debug(
        fmt::format("cmd parser failed\nIMAP_LINE: {}\nERROR: {}", joined, outcome.Text()));
    return ErrContinue;
  }
  return outcome;
}

orvo::Result<ImapCmdParams> Session::parse(const Context&, std::string line) {
  std::string word = imap_parser::ValidCmd(line);
  if (word.empty()) return Fail(trace::Error("invalid keyword"));
  auto row = imap_parser::CmdCaps().find(word);
  if (row == imap_parser::CmdCaps().end()) return Fail(trace::Error("unsupported keyword"));
  const imap_parser::ImapCmd& caps = row->second;
  // Checked before any literal is asked for: a refused line costs the
  // client its line, nothing more.
  if (auto first = tools::ImapTokenSplitter(line, 1); first.empty() || !ValidTag(first[0]))
    return trace::Failure(ErrInvalidTag);
  const uint64_t budget_bytes = CommandBudget(word);
  uint64_t used = 0;

  bool limited = caps.ArgNum >= 0;
  int budget = limited ? caps.ArgNum + 3 : -1;
  std::vector<imap_parser::Token> tokens;
  while (budget != 0) {
    std::string size = tools::FindLiteral(line);
    if (!size.empty()) {
      std::string marker = "{" + size + "}";
      if (std::string_view(line).ends_with(marker)) line.resize(line.size() - marker.size());
      line = std::string(util::TrimSpace(line));
    }
    auto parts = tools::ImapTokenSplitter(line, limited ? budget : -1);
    for (auto& p : parts) tokens.push_back({std::move(p), false});
    if (size.empty()) break;
    if (limited) {
      budget = std::max(0, budget - static_cast<int>(parts.size()));
      if (budget == 0) break;
    }
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), n);
    // A size too large for 64 bits is over the limit as well.
    if (ec == std::errc::result_out_of_range)
      return Fail(
          trace::Errorf("cannot parse literal size: {}, error: strconv.Atoi: parsing {}: "
                        "value out of range: {}",
                        size, util::GoQuote(size), orvo::W(ErrLiteralTooLarge)));
    if (ec != std::errc() || end != size.data() + size.size())
      return Fail(trace::Error(
          fmt::format("cannot parse literal size: {}, error: strconv.Atoi: parsing {}: {}", size,
                      util::GoQuote(size), "invalid syntax")));
    // Bounded before anything is allocated or the client is asked for it.
    if (!authenticated_ && !imapNoauthArgCommands.contains(word))
      return Fail(
          trace::Errorf("{} takes no literal before login: {}", word, orvo::W(ErrLiteralRefused)));
    if (n > LiteralLimit(word))
      return Fail(trace::Errorf("literal size {} exceeds the limit of {} bytes: {}", n,
                                LiteralLimit(word), orvo::W(ErrLiteralTooLarge)));
    // Each literal counts with its line end, so that no run of empty ones
    // is free.
    if (n + 2 > budget_bytes - used)
      return Fail(trace::Errorf("the literals of the command exceed {} bytes: {}", budget_bytes,
                                orvo::W(ErrLiteralRefused)));
    used += n + 2;
    Send("+ Ready for literal data");
    auto [bytes, rerr] = reader_->ReadSize(n);
    if (rerr) {
      if (IsEnd(rerr)) return Fail(rerr);
      return Fail(trace::Error(fmt::format("cannot read literal bytes. error: {}", rerr.Text())));
    }
    tokens.push_back({std::move(bytes), true});
    if (limited) --budget;
    auto tail = reader_->ReadLine();
    if (!tail) {
      if (IsEnd(tail.error())) return Fail(tail.error());
      return Fail(
          trace::Error(fmt::format("cannot read tail line. error {}", tail.error().Text())));
    }
    if (tail->tooLong) return Fail(trace::Error("command line without new line"));
    // The lines between literals count as well: literals of no bytes would
    // otherwise let a command grow without end.
    used = std::min(budget_bytes, used + tail->bytes.size() + 2);
    line = std::move(tail->bytes);
  }

  if (tokens.size() < 2) return trace::Failure(ErrImapSyntaxError);
  bool uid = false;
  size_t args = 2;
  if (util::ToLower(tokens[1].Value) == "uid") {
    if (tokens.size() < 3) return trace::Failure(ErrImapSyntaxError);
    uid = true;
    args = 3;
  }
  if (uid && !caps.CanUID)
    return Fail(trace::Error(fmt::format("command do not support uid. command: {}", word)));
  ImapCmdParams cmd;
  cmd.Cmd = caps.Cmd;
  cmd.ArgNum = caps.ArgNum;
  cmd.Uid = uid;
  cmd.Params["tag"] = tokens[0].Value;
  cmd.Tokens.assign(std::make_move_iterator(tokens.begin() + static_cast<long>(args)),
                    std::make_move_iterator(tokens.end()));
  auto done = caps.Process(std::move(cmd));
  if (!done) return Fail(trace::Error(fmt::format("process command failed. command: {}", word)));
  return std::move(*done);
}

void Session::initCmdMap() {
  cmdMap_ = {
      {"login", &Session::cmdLogin},
      {"authenticate", &Session::cmdAuthenticate},
      {"capability", &Session::cmdCapability},
      {"id", &Session::cmdId},
      {"namespace", &Session::cmdNamespace},
      {"noop", &Session::cmdNoop},
      {"logout", &Session::cmdLogout},
      {"starttls", &Session::cmdStartTLS},
      {"select", &Session::cmdSelect},
      {"examine", &Session::cmdExamine},
      {"create", &Session::cmdCreate},
      {"delete", &Session::cmdDelete},
      {"rename", &Session::cmdRename},
      {"subscribe", &Session::cmdSubscribe},
      {"unsubscribe", &Session::cmdUnsubscribe},
      {"list", &Session::cmdList},
      {"lsub", &Session::cmdLsub},
      {"status", &Session::cmdStatus},
      {"append", &Session::cmdAppend},
      {"check", &Session::cmdCheck},
      {"close", &Session::cmdClose},
      {"expunge", &Session::cmdExpunge},
      {"copy", &Session::cmdCopy},
      {"getquota", &Session::cmdGetQuota},
      {"getquotaroot", &Session::cmdGetQuotaRoot},
      {"search", &Session::cmdSearch},
      {"fetch", &Session::cmdFetch},
      {"store", &Session::cmdStore},
  };
}

bool Session::unavailable(const orvo::Error& err, const std::string& tag, std::string_view before) {
  if (!trace::Is(err, common::ErrUnavailable)) return false;
  journal::Debug(err);
  Send(fmt::format("{}{} {}", before, tag, kUnavailableText));
  return true;
}

orvo::Error Handler(const Context& rootCtx, const ConnPtr& conn, bool tlsEnabled,
                    const std::shared_ptr<const Options>& opts) {
  // Every wait of the session for a database is bounded, so that a stalled
  // database gives its clients an answer instead of holding them.
  int64_t dbSec = S->Srv.DBTimeoutSec.Get();
  auto [sessionCtx, cancel] = common::WithTimeout(rootCtx, opts->SessionLimit);
  Context ctx = common::dbi::pgpool::WithDBTimeout(
      sessionCtx, std::chrono::seconds(dbSec > 0 ? dbSec : kDefaultDBTimeoutSec));
  auto made = Session::New(tlsEnabled, conn, opts);
  if (!made) {
    cancel();
    std::ignore = conn->Close();
    return trace::Trace(made.error());
  }
  std::shared_ptr<Session> s = *made;
  std::ignore = conn->SetWriteTimeout(opts->WriteTimeout);
  bool logOpenClose = S->Log.ConnOpenClose.Get();
  if (logOpenClose)
    journal::IMAPSessionInfo(s->Sid, fmt::format("Incoming connection from {}", s->SenderIP));
  s->AuthNeedTLS = S->Auth.NeedTLS.Get();

  // The watcher ends the session when its mailbox is being renamed, and
  // closes the connection when the session's context ends for any reason,
  // so that a read waiting in the loop returns.
  std::jthread watcher([ctx = ctx, cancel = cancel, conn, s] {
    while (!ctx.Done()) {
      if (plugins::settingsdb::IsMailboxRenaming(s->GetAuthId())) {
        journal::IMAPSessionInfo(s->Sid, "Session closed because of renaming.");
        cancel();
        break;
      }
      ctx.WaitFor(kWatchEvery);
    }
    if (auto err = conn->Close(); err && !trace::Is(err, util::mailnet::ErrNetClosed))
      journal::Debug(trace::Trace(err));
  });

  struct Finish {
    std::function<void()> fn;
    ~Finish() { fn(); }
  } finish{[&] {
    if (logOpenClose) journal::IMAPSessionInfo(s->Sid, "Session finished.");
    s->CloseMbox(ctx);
    if (auto err = conn->Close();
        err && !trace::Is(err, util::mailnet::ErrNetClosed) &&
        err.Text().find("failed to send closeNotify alert") == std::string::npos)
      journal::Debug(trace::Trace(err));
    cancel();
    watcher.join();
  }};

  s->Banner();
  while (!ctx.Done()) {
    orvo::Error outcome = s->Process(ctx);
    if (trace::Is(outcome, ErrLogout)) break;
    if (trace::Is(outcome, ErrStartTLS)) {
      if (auto err = s->UpgradeTLS()) return trace::Trace(err);
      continue;
    }
    if (trace::Is(outcome, ErrContinue) || trace::Is(outcome, ErrImapSyntaxError)) continue;
    return outcome;
  }
  return {};
}

}  // namespace orvo::engines::mail::imap::session
