// The commands that add, copy and remove messages and read the quota:
// APPEND, CHECK, CLOSE, EXPUNGE, COPY, GETQUOTA and GETQUOTAROOT.
#include <fmt/format.h>

#include <algorithm>
#include <any>

#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/common/util/tools/tools.h"
#include "internal/engines/mail/imap/session/session.h"
#include "internal/engines/mail/parsers/parser_tools/parser_tools.h"
#include "internal/plugins/mailstorage/iface.h"

namespace orvo::engines::mail::imap::session {

namespace trace = common::trace;
namespace util = common::util;
namespace mailstorage = plugins::mailstorage;
using parsers::parser_tools::QuoteMboxNameIfNeeded;
using parsers::parser_tools::UnquoteMboxName;

namespace {

// The one quota root of every mailbox, as replies write it.
constexpr std::string_view kQuotaRoot = "\"User quota\"";

}  // namespace

orvo::Error Session::cmdAppend(const Context& ctx, ImapCmdParams& cmd) {
  const std::string& tag = cmd.Params["tag"];
  std::string name = UnquoteMboxName(cmd.Params["mbname"]);
  if (emptyName(name, tag)) return ErrContinue;
  const auto* message = std::any_cast<std::string>(&cmd.Data);
  auto info = mbox_->AppendMessage(ctx, name, cmd.Params["flags"], cmd.Params["date"],
                                   message ? *message : std::string());
  if (!info) return refusal(info.error(), "append", tag, name);
  // Into the selected folder: the message joins the client's numbering.
  if (*info)
    if (auto err = tellChanges(ctx, true, (*info)->Recent)) return err;
  Send(fmt::format("{} OK APPEND completed.", tag));
  return ErrContinue;
}

orvo::Error Session::cmdCheck(const Context& ctx, ImapCmdParams& cmd) {
  auto recent = mbox_->Selected()->CheckRecent(ctx, false);
  if (!recent) return trace::Trace(recent.error());
  if (auto err = tellChanges(ctx, true, *recent)) return err;
  Send(fmt::format("{} OK CHECK completed", cmd.Params["tag"]));
  return ErrContinue;
}

orvo::Error Session::cmdClose(const Context& ctx, ImapCmdParams& cmd) {
  auto selected = mbox_->Selected();
  // The messages go without EXPUNGE lines: the client leaves the folder
  // and forgets its numbers with the tagged reply.
  if (!selected->IsReadOnly() && !selected->IsRecovery()) {
    auto nums = mbox_->ExpungeMessages(ctx);
    if (!nums) return trace::Trace(nums.error());
  }
  if (selected != mbox_->Inbox())
    if (auto err = selected->Close(ctx)) return trace::Trace(err);
  mbox_->ClearSelected();
  Send(fmt::format("{} OK CLOSE completed.", cmd.Params["tag"]));
  return ErrContinue;
}

orvo::Error Session::cmdExpunge(const Context& ctx, ImapCmdParams& cmd) {
  const std::string& tag = cmd.Params["tag"];
  auto selected = mbox_->Selected();
  if (selected->IsReadOnly()) {
    Send(fmt::format("{} NO [READ-ONLY] Mailbox not writeable.", tag));
    return ErrContinue;
  }
  if (selected->IsRecovery()) {
    Send(fmt::format("{} NO [CANNOT] Can't delete from recovery folder.", tag));
    return ErrContinue;
  }
  auto nums = mbox_->ExpungeMessages(ctx);
  if (!nums) return trace::Trace(nums.error());
  // The removed messages are told by the client's own numbers, together
  // with those other sessions removed meanwhile: each EXPUNGE line names its
  // message as it stands after the lines before it.
  if (auto err = tellChanges(ctx, true)) return err;
  Send(fmt::format("{} OK EXPUNGE completed.", tag));
  return ErrContinue;
}

orvo::Error Session::cmdCopy(const Context& ctx, ImapCmdParams& cmd) {
  const std::string& tag = cmd.Params["tag"];
  std::string name = UnquoteMboxName(cmd.Params["mbname"]);
  if (emptyName(name, tag)) return ErrContinue;
  // Nothing is copied into the recovery folder, however the client writes
  // its name (with separators around it, the layer finds it all the same);
  // when its name cannot be learnt the copy goes on.
  std::string domain = common::util::tools::SplitEmail(GetAuthId()).Domain;
  if (auto p = mailstorage::GetPlugin<mailstorage::Folders>(domain)) {
    auto recovery = (*p)->GetRecoveryName(ctx, domain);
    if (recovery && *recovery == mbox_->NormalizeFolderName(name)) {
      Send(fmt::format("{} NO [CANNOT] Can't copy to recovery folder.", tag));
      return ErrContinue;
    }
  }
  if (auto err = mbox_->Copy(ctx, cmd.Params["msg_set"], name, cmd.Uid))
    return refusal(err, "copy", tag, name);
  Send(fmt::format("{} OK {}COPY completed.", tag, cmd.Uid ? "UID " : ""));
  return ErrContinue;
}

orvo::Error Session::quotaLine(const Context& ctx, const std::string& root) {
  auto quota = mbox_->GetQuota(ctx);
  if (!quota) return trace::Trace(quota.error());
  std::string resources;
  if (*quota > 0) {
    auto usage = mbox_->MbUsage(ctx);
    if (!usage) return trace::Trace(usage.error());
    resources = fmt::format("STORAGE {} {}", *usage, *quota);
  }
  Send(fmt::format("* QUOTA {} ({})", root, resources));
  return {};
}

orvo::Error Session::cmdGetQuota(const Context& ctx, ImapCmdParams& cmd) {
  const std::string& tag = cmd.Params["tag"];
  const std::string& root = cmd.Params["quotaroot"];
  std::string bare = root;
  while (bare.starts_with('"')) bare.erase(0, 1);
  while (bare.ends_with('"')) bare.pop_back();
  if (util::ToLower(bare) != "user quota") {
    Send(fmt::format("{} NO Quota root doesn't exist", tag));
    return ErrContinue;
  }
  if (auto err = quotaLine(ctx, root)) return err;
  Send(fmt::format("{} OK GETQUOTA completed.", tag));
  return ErrContinue;
}

orvo::Error Session::cmdGetQuotaRoot(const Context& ctx, ImapCmdParams& cmd) {
  const std::string& tag = cmd.Params["tag"];
  std::string name = UnquoteMboxName(cmd.Params["mbname"]);
  if (emptyName(name, tag)) return ErrContinue;
  Send(fmt::format("* QUOTAROOT {} {}", QuoteMboxNameIfNeeded(name), kQuotaRoot));
  if (auto err = quotaLine(ctx, std::string(kQuotaRoot))) return err;
  Send(fmt::format("{} OK GETQUOTAROOT completed.", tag));
  return ErrContinue;
}

}  // namespace orvo::engines::mail::imap::session
