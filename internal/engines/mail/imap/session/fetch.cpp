// The commands that run an iterator of the selected folder while they
// write its replies: SEARCH, FETCH and STORE, with their UID forms.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string_view>

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/mailnet/netio.h"
#include "internal/common/util/text.h"
#include "internal/engines/mail/imap/session/session.h"
#include "internal/types/nesting.h"

namespace orvo::engines::mail::imap::session {

namespace journal = common::journal;
namespace trace = common::trace;
namespace util = common::util;
using util::mailnet::AppendMsg;

namespace {

// Whether the flag list names \Deleted, in any letter case.
bool NamesDeleted(std::string_view flags) {
  return util::ToLower(flags).find("\\deleted") != std::string::npos;
}

}  // namespace

orvo::Error Session::cmdSearch(const Context& ctx, ImapCmdParams& cmd) {
  const std::string& tag = cmd.Params["tag"];
  bool uid = !cmd.Params["uid"].empty();
  auto it = mbox_->Search(ctx, cmd.Params["charset"], cmd.Params["query"], uid);
  // Criteria nested deeper than any client writes them are refused like a
  // line that does not parse; other bad criteria end the session.
  if (!it && trace::Is(it.error(), types::ErrNestedTooDeep)) return SyntaxError(tag);
  if (!it) return trace::Trace(it.error());
  AppendMsg(*writer_, "* SEARCH");
  orvo::Error failed;
  std::string piece;
  (*it)([&](std::vector<std::uint64_t> batch, orvo::Error err) {
    if (err) {
      failed = std::move(err);
      return false;
    }
    piece.clear();
    for (std::uint64_t n : batch) fmt::format_to(std::back_inserter(piece), " {}", n);
    AppendMsg(*writer_, piece);
    return !writer_->Err();
  });
  // A database that did not answer in time ends the command; otherwise
  // the line stays unterminated: the session ends without another word.
  if (failed && unavailable(failed, tag, "\r\n")) return ErrContinue;
  if (failed) return trace::Trace(failed);
  if (writer_->Err()) return ErrLogout;
  Send(fmt::format("\r\n{} OK {}SEARCH completed.", tag, uid ? "UID " : ""));
  return ErrContinue;
}

orvo::Error Session::cmdFetch(const Context& ctx, ImapCmdParams& cmd) {
  const std::string& tag = cmd.Params["tag"];
  bool uid = !cmd.Params["uid"].empty();
  auto it = mbox_->Fetch(ctx, cmd.Params["msg_set"], cmd.Params["query"], uid);
  if (!it) return unmapped(it.error(), tag);
  const bool readOnly = mbox_->Selected()->IsReadOnly();
  orvo::Error failed;
  // The line of a short answer, made in one buffer kept for the command.
  std::string line;
  (*it)([&](std::shared_ptr<types::FetchIterValue> v, orvo::Error err) {
    if (err) {
      failed = std::move(err);
      return false;
    }
    std::string_view res = v->Res;
    std::string flagList = learnFlags(v->Flags, readOnly);
    if (!flagList.empty()) AppendMsg(*writer_, flagList + "\r\n");
    if (res.size() <= mbox::FILECHUNK) {
      // Short answers share the writer's buffer, which goes out whenever
      // it fills and with the completion line: one write per answer would
      // cost a packet each.
      line.clear();
      fmt::format_to(std::back_inserter(line), "* {} FETCH (", v->Num);
      line.append(res).append(")\r\n");
      if (auto werr = writer_->Write(line); werr && !trace::Is(werr, util::mailnet::ErrNetClosed))
        journal::Debug(trace::Trace(werr));
      return !writer_->Err();
    }
    // A large answer is never put together in one text: it goes out piece
    // by piece as the iterator holds it.
    AppendMsg(*writer_, fmt::format("* {} FETCH (", v->Num));
    for (; !res.empty() && !writer_->Err();
         res.remove_prefix(std::min(res.size(), mbox::FILECHUNK)))
      AppendMsg(*writer_, res.substr(0, mbox::FILECHUNK));
    AppendMsg(*writer_, ")\r\n");
    // A client that stopped taking the answers (gone, or its connection
    // ended at the write time-out) ends the statement: the rows it would
    // not read are not read for it, and nothing it would have marked \Seen
    // is kept.
    return !writer_->Err();
  });
  // Also a failed commit after the last answer: the answers may show flags
  // that were not kept, so the command must not end in OK.
  if (failed) return unmapped(failed, tag);
  if (writer_->Err()) return ErrLogout;
  Send(fmt::format("{} OK {}FETCH completed.", tag, uid ? "UID " : ""));
  return ErrContinue;
}

orvo::Error Session::cmdStore(const Context& ctx, ImapCmdParams& cmd) {
  const std::string& tag = cmd.Params["tag"];
  bool uid = !cmd.Params["uid"].empty();
  bool silent = util::ToLower(cmd.Params["data_part"]).find("silent") != std::string::npos;
  std::string flags(util::TrimSpace(cmd.Params["flags"]));
  auto folder = mbox_->Selected();
  // The storage refuses a change of a folder opened with EXAMINE when the
  // change is set up, which would end the session; the client gets the
  // refusal EXPUNGE gives instead.
  if (folder->IsReadOnly()) {
    Send(fmt::format("{} NO [READ-ONLY] Mailbox not writeable.", tag));
    return ErrContinue;
  }
  // Any sign: even taking \Deleted away is no business of a client here.
  if (folder->IsRecovery() && NamesDeleted(flags)) {
    Send(fmt::format("{} NO [CANNOT] Can't delete from recovery folder.", tag));
    return ErrContinue;
  }
  // A name that is no flag would reach the replies of every client of the
  // folder as it is, line ends too.
  if (!mbox::ValidFlags(flags)) return SyntaxError(tag);
  auto it = mbox_->Store(ctx, cmd.Params["msg_set"], cmd.Params["op"], flags, uid, silent);
  if (!it) return trace::Trace(it.error());
  // A keyword the folder's flag list does not have yet is in it before the
  // first FETCH line that carries it.
  if (cmd.Params["op"] != "-")
    if (auto lines = learnFlags(mbox::SplitPath(flags, " "), false); !lines.empty()) Send(lines);
  orvo::Error failed;
  // The answers share the writer's buffer, which goes out whenever it fills
  // and with the completion line, as FETCH's short answers do: a write of
  // its own per changed message cost a packet each.
  std::string line;
  (*it)([&](std::shared_ptr<types::StoreIterValue> v, orvo::Error err) {
    if (err) {
      failed = std::move(err);
      return false;
    }
    if (!silent && !v->Res.empty()) {
      line = learnFlags(v->Flags, false);
      if (!line.empty()) line += "\r\n";
      fmt::format_to(std::back_inserter(line), "* {} FETCH (", v->Num);
      line.append(v->Res).append(")\r\n");
      if (auto werr = writer_->Write(line); werr && !trace::Is(werr, util::mailnet::ErrNetClosed))
        journal::Debug(trace::Trace(werr));
    }
    return true;
  });
  if (writer_->Err()) return ErrLogout;
  // A failed commit keeps none of the changes the answers announced.
  if (failed) return unmapped(failed, tag);
  Send(fmt::format("{} OK {}STORE completed.", tag, uid ? "UID " : ""));
  return ErrContinue;
}

}  // namespace orvo::engines::mail::imap::session
