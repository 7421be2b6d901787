// Feeds arbitrary bytes to the IMAP command reader and to the argument
// parsers behind it. The bytes reach a session on a socket as a client's
// would (lines, literals and their budgets, tags, the gates before login);
// each line is also parsed as after login, and the criteria of a SEARCH, the
// items of a FETCH and the message sets of FETCH, STORE and COPY are built
// into their trees and SQL. Crashes, sanitizer reports and a session that
// does not end are findings.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/engines/mail/conn.h"
#include "internal/engines/mail/imap/session/session.h"
#include "internal/engines/mail/parsers/imap_parser/imap_parser.h"
#include "internal/engines/mail/parsers/parser_tools/parser_tools.h"
#include "internal/plugins/mailstorage/pgsql2/fetch/fetch.h"
#include "internal/plugins/mailstorage/pgsql2/search/search.h"
#include "internal/plugins/mailstorage/pgsql2/set/set.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"
#include "internal/settings_v2/settings.h"

namespace {

namespace mail = orvo::engines::mail;
namespace session = orvo::engines::mail::imap::session;
namespace imap_parser = orvo::engines::mail::parsers::imap_parser;
namespace tools = orvo::engines::mail::parsers::parser_tools;
namespace pgsql2 = orvo::plugins::mailstorage::pgsql2;
using orvo::common::Context;

// A folder of 100 messages whose next UID is 150.
class view : public pgsql2::ifaces::MBox {
 public:
  std::string Domain() override { return "example.org"; }
  orvo::Result<std::uint64_t> GetCurrentMsgCount(const Context&) override { return 100; }
  orvo::Result<std::uint64_t> GetUidNext(const Context&) override { return 150; }
  std::string Name() override { return "INBOX"; }
  std::string Prefix() override { return prefix; }
  std::vector<std::uint64_t> Recent() override { return {}; }
  std::string prefix = pgsql2::tools::GetPrefix("fuzz@example.org");
};

std::shared_ptr<const session::Options> Options() {
  session::Options o;
  // No password is right: a login ends the session before any storage.
  o.Auth = [](const Context&, const std::string&, const std::string&,
              bool) -> orvo::Result<orvo::plugins::userdb::AuthResult> {
    return orvo::plugins::userdb::AuthResult{};
  };
  o.FindUser = [](const Context&, const std::string& a) -> orvo::Result<std::string> { return a; };
  o.NewMBox = [](const Context&,
                 const std::string&) -> orvo::Result<std::shared_ptr<session::MBox>> {
    return orvo::Fail(orvo::NewError("no mailbox"));
  };
  o.ReadTimeout = std::chrono::seconds(5);
  o.WriteTimeout = std::chrono::seconds(5);
  return std::make_shared<const session::Options>(std::move(o));
}

// The bytes as a client's: all of them wait on the socket, then the
// client is gone, so that every read ends and every reply fails quietly.
void Session(std::string_view in) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  while (!in.empty()) {
    ssize_t n = send(fds[1], in.data(), in.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    in.remove_prefix(static_cast<size_t>(n));
  }
  close(fds[1]);
  auto conn = std::make_shared<mail::Conn>(fds[0], "127.0.0.1:1");
  static const auto opts = Options();
  auto s = session::Session::New(false, conn, opts);
  if (!s) std::abort();
  auto ctx = Context::Background();
  (*s)->Banner();
  // Every line ends the session or is answered; input of a few KiB cannot
  // hold more lines than this.
  for (int i = 0; i < 1 << 20; ++i) {
    orvo::Error out = (*s)->Process(ctx);
    if (!orvo::common::trace::Is(out, session::ErrContinue) &&
        !orvo::common::trace::Is(out, session::ErrImapSyntaxError))
      return;
  }
  std::abort();
}

// One command line as the reader makes it when no literal follows, and
// what the handlers of SEARCH, FETCH, STORE and COPY build of it.
void Arguments(std::string_view line) {
  std::string word = imap_parser::ValidCmd(line);
  if (word.empty()) return;
  const auto& caps = imap_parser::CmdCaps().at(word);
  auto parts = tools::ImapTokenSplitter(line, caps.ArgNum >= 0 ? caps.ArgNum + 3 : -1);
  tools::FindLiteral(line);
  if (parts.size() < 2) return;
  bool uid = orvo::common::util::ToLower(parts[1]) == "uid";
  size_t args = uid ? 3 : 2;
  if (parts.size() < args || (uid && !caps.CanUID)) return;
  imap_parser::ImapCmdParams cmd;
  cmd.Cmd = caps.Cmd;
  cmd.ArgNum = caps.ArgNum;
  cmd.Uid = uid;
  cmd.Params["tag"] = parts[0];
  for (size_t i = args; i < parts.size(); ++i) cmd.Tokens.push_back({parts[i], false});
  auto done = caps.Process(std::move(cmd));
  if (!done) return;
  auto ctx = Context::Background();
  view folder;
  auto& p = done->Params;
  if (word == "search") {
    auto root = pgsql2::search::CondChainConstruct(ctx, p["query"], folder);
    if (root) {
      pgsql2::search::Params values;
      values.Bind(std::string("INBOX"));
      std::ignore = (*root)->Condition(values);
    }
  }
  if (word == "fetch") {
    auto chain = pgsql2::fetch::GenChainConstruct(p["query"], folder.prefix);
    if (chain) {
      std::vector<orvo::common::dbi::types::Value> values;
      pgsql2::fetch::Binder b(values);
      for (const auto& kw : *chain) std::ignore = kw->QueryPart(b);
    }
  }
  if (p.contains("msg_set"))
    std::ignore = pgsql2::set::NewConditionGenerator(ctx, p["msg_set"], 100, uid).Condition();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvo::settings_v2::Init();
  orvo::common::journal::SetTargetType(2);  // nowhere
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // More than a socket buffer would only be cut.
  std::string_view in(reinterpret_cast<const char*>(data), std::min<size_t>(size, 64 * 1024));
  Session(in);
  for (size_t at = 0; at < in.size();) {
    size_t nl = in.find('\n', at);
    if (nl == std::string_view::npos) nl = in.size();
    std::string_view line = in.substr(at, nl - at);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Arguments(line);
    at = nl + 1;
  }
  return 0;
}
