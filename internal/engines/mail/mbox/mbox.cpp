/*
 * Opens a user's mailbox from an address, selects folders in it, reports their counters and closes
 * it all again. NewMBox fills the MBox with the INBOX object, the subscription list and the
 * separator, and later calls reach the storage through the INBOX object. SelectFolder checks the
 * name, opens the folder, lets go of the former selection and ends in getInfo, which NOOP shares.
 * Selected and Inbox may be the same object, so a selection is compared with Inbox before it is
 * closed. Names are normalised first, because the later comparisons are exact.
 */
#include "internal/engines/mail/mbox/mbox.h"

#include <algorithm>
#include <vector>

#include "internal/common/helpers/helpers.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/common/util/tools/tools.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/settings_v2/settings.h"
#include "internal/types/folder_counters.h"

namespace orvo::engines::mail::mbox {

namespace trace = common::trace;
namespace journal = common::journal;
namespace mailstorage = plugins::mailstorage;

// The text matters as well as the object: AppendMessage recognises the storage's own refusal by
// comparing texts with this one, so a changed wording here would stop that match.
const orvo::Error ErrImapMailboxNameDoesNotExists = orvo::NewError("mailbox does not exists");
const orvo::Error ErrInvalidMailboxName = orvo::NewError("invalid name of mailbox");
const orvo::Error ErrImapMailboxNameExists = orvo::NewError("mailbox with same name exists");
const orvo::Error ErrImapMailboxHasSubfolder = orvo::NewError("mailbox has subfolder");
const orvo::Error ErrImapMailboxNotEmpty = orvo::NewError("mailbox not empty");
const orvo::Error ErrImapMailboxBeingDeleted = orvo::NewError("mailbox is still being deleted");
const orvo::Error ErrImapMailboxSystemFolder = orvo::NewError("system folder");
const orvo::Error ErrImapMailboxSharedFolderRoot = orvo::NewError("shared folder root");
const orvo::Error ErrImapMailboxAlreadySubscribed = orvo::NewError("mailbox already subscribed");
const orvo::Error ErrImapMailboxNotSubscribed = orvo::NewError("mailbox not subscibed");

// checkName searches for each entry as a substring, so an entry may be longer than one character.
const std::vector<std::string> MboxNameBadChars = {"^"};

// The result holds at least one element, which NormalizeFolderName relies on for elems[0]. Empty
// pieces are kept: "a..b" at "." gives "a", "" and "b", and an empty string gives one empty
// element.
std::vector<std::string> SplitPath(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  // An empty separator would match at every position without moving start forward, and the loop
  // would not end.
  if (sep.empty()) return {s};
  size_t start = 0;
  for (size_t at; (at = s.find(sep, start)) != std::string::npos; start = at + sep.size())
    out.push_back(s.substr(start, at - start));
  out.push_back(s.substr(start));
  return out;
}

orvo::Result<std::shared_ptr<MBox>> NewMBox(const common::Context& ctx,
                                            const std::string& userEmail) {
  auto m = std::make_shared<MBox>();
  m->email = userEmail;
  auto parts = common::util::tools::SplitEmail(userEmail);
  m->Lp = parts.LocalPart;
  m->Dom = parts.Domain;
  auto p = mailstorage::GetPlugin<mailstorage::Inboxes>(m->Dom);
  if (!p) return trace::Failure(p);
  auto inbox = (*p)->GetInbox(ctx, m->Dom, m->Lp);
  if (!inbox) return trace::Failure(inbox);
  m->Inbox = *inbox;
  auto sub = m->Inbox->GetSubscription(ctx);
  if (!sub) return trace::Failure(sub);
  m->subscription = *sub;
  m->pathSep = settings_v2::S->IMAP.PathSep.Get();
  // The separator is read once per mailbox and is not empty from here on, so names can be split
  // and joined with it.
  if (m->pathSep.empty()) m->pathSep = ".";
  return m;
}

orvo::Error MBox::Close(const common::Context& ctx) {
  // A selection that is the INBOX object is left to the last step, so that object is closed once.
  if (Selected && Selected != Inbox) {
    if (auto err = Selected->Close(ctx)) journal::Debug(trace::Trace(err));
    Selected.reset();
  }
  if (subscription) {
    if (auto err = subscription->Close(ctx)) journal::Debug(trace::Trace(err));
    subscription.reset();
  }
  if (Inbox) {
    if (auto err = Inbox->Close(ctx)) journal::Debug(trace::Trace(err));
    Inbox.reset();
  }
  return {};
}

// With "." as separator, "..inbox.Work." becomes "INBOX.Work", while "Work.inbox" and "Inboxes"
// stay as they are. Doubled separators inside the name are kept, and a name made only of
// separators becomes empty.
std::string MBox::NormalizeFolderName(const std::string& name) const {
  std::string n = name;
  while (!pathSep.empty() && n.starts_with(pathSep)) n.erase(0, pathSep.size());
  while (!pathSep.empty() && n.ends_with(pathSep)) n.erase(n.size() - pathSep.size());
  auto elems = SplitPath(n, pathSep);
  if (common::util::ToLower(elems[0]) == "inbox") elems[0] = "INBOX";
  std::string out;
  for (size_t i = 0; i < elems.size(); ++i) out += (i ? pathSep : "") + elems[i];
  return out;
}

orvo::Error MBox::checkName(const std::string& name) const {
  for (const auto& bad : MboxNameBadChars)
    if (name.find(bad) != std::string::npos) return trace::Trace(ErrInvalidMailboxName);
  // Names are echoed inside quoted strings, where a control byte (a line
  // break above all) would cut the reply and let the rest read as server
  // lines.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return trace::Trace(ErrInvalidMailboxName);
  return {};
}

orvo::Result<types::ImapMboxInfo> MBox::SelectFolder(const common::Context& ctx,
                                                     const std::string& folder, bool keepRecent) {
  auto checked = checkTarget(ctx, folder);
  if (!checked) return Fail(checked.error());
  const std::string& name = *checked;
  // The new folder is opened before the old one is let go, so an unknown name leaves the former
  // selection in place.
  auto target = openExisting(ctx, name);
  if (!target) return Fail(target.error());

  if (Selected && Selected != Inbox) {
    auto err = Selected->Close(ctx);
    if (err) {
      // The new folder has no owner yet and must be closed here, unless it is the INBOX object,
      // which the mailbox goes on using. The caller gets the first error; one from this second
      // close is dropped.
      if (*target != Inbox) std::ignore = (*target)->Close(ctx);
      return trace::Failure(err);
    }
  }
  Selected = *target;
  // The INBOX object outlives a selection and may still be marked read-only by an earlier examine,
  // so the mark is cleared each time.
  if (auto err = Selected->SetReadOnly(ctx, false)) return trace::Failure(err);
  return getInfo(ctx, keepRecent);
}

std::string MBox::sharedRoot(const common::Context& ctx) const {
  return common::helpers::ToImap4Utf7(mailstorage::GetSharedFolderRoot(ctx, Dom));
}

orvo::Error MBox::exists(const common::Context& ctx, const std::string& name) {
  // The list is read for INBOX too, so a storage that cannot list its folders fails here for every
  // name. INBOX itself need not be in the list.
  auto all = Inbox->ListFolders(ctx);
  if (!all) return trace::Trace(all.error());
  if (name != "INBOX" && std::find(all->begin(), all->end(), name) == all->end())
    return trace::Trace(ErrImapMailboxNameDoesNotExists);
  return {};
}

orvo::Result<types::ImapMboxInfo> MBox::getInfo(const common::Context& ctx, bool keepRecent) {
  // The same figures, from one look at the folder where it can give them so.
  if (auto* counters = dynamic_cast<types::ImapFolderCounters*>(Selected.get())) {
    auto info = counters->Counters(ctx, keepRecent);
    if (!info) return trace::Failure(info);
    return info;
  }
  types::ImapMboxInfo info;
  // Taking the result as auto lets one helper serve getters of different number types. The first
  // failure ends the reading, and no partly filled info is returned.
  auto read = [&](auto r, std::uint64_t& into) -> orvo::Error {
    if (!r) return trace::Trace(r.error());
    into = *r;
    return {};
  };
  if (auto e = read(Selected->GetUidValidity(ctx), info.Uidvalidity)) return Fail(e);
  if (auto e = read(Selected->GetCurrentMsgCount(ctx), info.Exists)) return Fail(e);
  if (auto e = read(Selected->GetUidNext(ctx), info.Uidnext)) return Fail(e);
  if (auto e = read(Selected->GetFirstUnseenNum(ctx), info.Unseen)) return Fail(e);
  if (auto e = read(Selected->CheckRecent(ctx, keepRecent), info.Recent)) return Fail(e);
  return info;
}

orvo::Result<types::ImapMboxInfo> MBox::SelectedNoop(const common::Context& ctx) {
  // getInfo uses Selected without a test of its own, so the check has to come first.
  if (!Selected) return Fail(trace::Error("no folder selected"));
  return getInfo(ctx, false);
}

orvo::Result<int> MBox::GetDeletedFolderMessagesCount(const common::Context& ctx,
                                                      const std::string& folderName) {
  // The folder name goes to the storage as given, without NormalizeFolderName or checkName.
  auto n = Inbox->GetDeletedFolderMessagesCount(ctx, folderName);
  if (!n) return trace::Failure(n);
  return n;
}

orvo::Error MBox::RemoveDeletedFolder(const common::Context& ctx, const std::string& folderName) {
  return trace::Trace(Inbox->RemoveDeletedFolder(ctx, folderName));
}

}  // namespace orvo::engines::mail::mbox
