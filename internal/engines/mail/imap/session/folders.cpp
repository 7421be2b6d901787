// The commands on folders as a whole: SELECT, EXAMINE, CREATE, DELETE,
// RENAME, SUBSCRIBE, UNSUBSCRIBE, LIST, LSUB and STATUS, and the replies of
// every command to the mailbox layer's refusals.
#include <fmt/format.h>

#include <set>

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/engines/mail/imap/session/session.h"
#include "internal/engines/mail/parsers/parser_tools/parser_tools.h"

namespace orvo::engines::mail::imap::session {

namespace trace = common::trace;
namespace journal = common::journal;
namespace util = common::util;
using parsers::parser_tools::QuoteMboxNameIfNeeded;
using parsers::parser_tools::UnquoteMboxName;

namespace {

// The STATUS items, in the order of the reply.
const std::vector<std::string> validStatEl = {"MESSAGES", "RECENT",  "UIDNEXT", "UIDVALIDITY",
                                              "UNSEEN",   "DELETED", "SIZE"};

// The reply of a command to one refusal of the mailbox layer. A row serves
// the commands listed (separated by blanks). In the
// text {tag} is the command's tag, {name} the folder named, {new} the new
// name of CREATE and RENAME, {bad} the characters no name may hold. An
// empty text is the syntax-error reply.
struct Refusal {
  // Names are in lower case, as the command methods pass them to refusal. A name misspelt here
  // would match no command, and the error would fall through to unmapped.
  std::string_view commands;
  // Points at one of the mbox layer's error values. refusal dereferences it without a test, so a
  // row can't leave it null.
  const orvo::Error* err;
  std::string_view text;
  bool ends = false;  // the session ends after the reply
};

// The rows are tried from the top and the first that fits both command and error wins, so a second
// row for the same pair would have no effect. One error may have several rows when the wording
// depends on the command: ErrImapMailboxSharedFolderRoot has four.
const Refusal kRefusals[] = {
    {"select examine create delete rename subscribe unsubscribe status append copy",
     &mbox::ErrInvalidMailboxName,
     "{tag} NO [CANNOT] Invalid mailbox name. Name has one of ({bad})"},
    {"select examine delete rename subscribe unsubscribe status append copy",
     &mbox::ErrImapMailboxNameDoesNotExists, "{tag} NO [TRYCREATE] Mailbox doesn't exist: {name}"},
    {"select examine status append", &mbox::ErrImapMailboxSharedFolderRoot,
     "{tag} NO [CANNOT] Not material folder"},
    {"delete", &mbox::ErrImapMailboxSharedFolderRoot,
     "{tag} NO [CANNOT] Protected mailbox: {name}"},
    {"rename", &mbox::ErrImapMailboxSharedFolderRoot,
     "{tag} NO [CANNOT] Old or new name is name of not material folder"},
    {"copy", &mbox::ErrImapMailboxSharedFolderRoot,
     "{tag} NO [CANNOT] target mailbox is not material folder"},
    {"delete rename unsubscribe", &mbox::ErrImapMailboxSystemFolder,
     "{tag} NO [CANNOT] Protected mailbox: {name}"},
    {"create rename", &mbox::ErrImapMailboxNameExists,
     "{tag} NO [CANNOT] Mailbox already exist: {new}"},
    {"delete", &mbox::ErrImapMailboxHasSubfolder, "{tag} NO [CANNOT] Mailbox has subfolder"},
    {"delete", &mbox::ErrImapMailboxNotEmpty,
     "{tag} NO [CANNOT] Mailbox is not empty or permission denied"},
    {"delete", &mbox::ErrImapMailboxBeingDeleted,
     "{tag} NO [INUSE] Mailbox {name} is still being deleted, try again later"},
    {"subscribe", &mbox::ErrImapMailboxAlreadySubscribed,
     "{tag} NO [CANNOT] Mailbox already subscribed: {name}"},
    {"unsubscribe", &mbox::ErrImapMailboxNotSubscribed,
     "{tag} NO [CANNOT] Mailbox not subscribed: {name}"},
    {"append", &mbox::ErrImapSyntaxError, ""},
    {"append", &mbox::ErrImapUserQuotaExceeded, "{tag} NO [CANNOT] User quota exceeded"},
    {"append", &mbox::ErrImapMsgSizeLimitExceeded, "{tag} NO [CANNOT] Message size limit exceeded"},
    {"copy", &mbox::ErrImapMailboxSameFolder,
     "{tag} NO [CANNOT] Selected mailbox and target are the same"},
    {"copy", &mbox::ErrImapUserQuotaExceeded, "{tag} NO [CANNOT] No space for messages to copy"},
    {"append copy", &mbox::ErrImapMailboxOsError, "{tag} NO [CANNOT] OS error raised.", true},
};

// Compares whole words, not substrings, since "subscribe" is also part of "unsubscribe". For
// "append copy" and "copy" the first round compares "append", the second is left with "copy" and
// matches.
bool Serves(std::string_view commands, std::string_view command) {
  for (std::string_view rest = commands; !rest.empty();) {
    size_t sp = rest.find(' ');
    if (rest.substr(0, sp) == command) return true;
    // On the last word sp is npos, and the empty view ends the loop. Without that case npos + 1
    // would wrap to 0 and the same word would be tried forever.
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
  }
  return false;
}

}  // namespace

// Sends the reply to a failed command and returns what the command method should return in its
// turn. The error is matched through trace::Is against the table; a pair of command and error with
// no row goes to unmapped.
orvo::Error Session::refusal(const orvo::Error& err, std::string_view command,
                             const std::string& tag, const std::string& name,
                             const std::string& newName) {
  for (const auto& r : kRefusals) {
    if (!Serves(r.commands, command) || !trace::Is(err, *r.err)) continue;
    if (r.text.empty()) return SyntaxError(tag);
    // The text is picked at run time, so fmt can't check it when compiling: a placeholder other
    // than the four named here would throw on the first use of the row. Arguments a text doesn't
    // mention are ignored, and braces inside a folder name are harmless because inserted values
    // aren't parsed again.
    Send(fmt::format(fmt::runtime(r.text), fmt::arg("tag", tag),
                     fmt::arg("name", QuoteMboxNameIfNeeded(name)),
                     fmt::arg("new", QuoteMboxNameIfNeeded(newName)),
                     fmt::arg("bad", fmt::join(mbox::MboxNameBadChars, ", "))));
    // Only the OS error row of APPEND and COPY sets ends; after the other replies the session goes
    // on.
    return r.ends ? ErrLogout : ErrContinue;
  }
  return unmapped(err, tag);
}

// The last resort for errors without a row. An outage is tested first, because unavailable answers
// the tag itself when it returns true; a second reply to the same tag would confuse the client.
// Anything else is logged and answered as a syntax error.
orvo::Error Session::unmapped(const orvo::Error& err, const std::string& tag) {
  if (unavailable(err, tag)) return ErrContinue;
  journal::Debug(err);
  return SyntaxError(tag);
}

// Returns true when the name is empty or only blanks, and then the tagged NO has already been
// sent, so the caller just returns ErrContinue. Call it after UnquoteMboxName, or a quoted empty
// name would pass. The word in which brings its own trailing blank: "new " gives "Invalid mailbox
// new name".
bool Session::emptyName(const std::string& name, const std::string& tag, std::string_view which) {
  if (!util::TrimSpace(name).empty()) return false;
  Send(fmt::format("{} NO [CANNOT] Invalid mailbox {}name. Name is empty", tag, which));
  return true;
}

orvo::Error Session::cmdSelect(const Context& ctx, ImapCmdParams& cmd) {
  return doSelect(ctx, cmd.Params["mbname"], true, cmd.Params["tag"]);
}

orvo::Error Session::cmdExamine(const Context& ctx, ImapCmdParams& cmd) {
  return doSelect(ctx, cmd.Params["mbname"], false, cmd.Params["tag"]);
}

// Serves SELECT and EXAMINE, which differ in the mailbox call, the flag lines, the name used to
// look up refusals and the final reply. The untagged lines go out as one block, after every step
// that can fail, so the client never gets half a description of a folder.
orvo::Error Session::doSelect(const Context& ctx, const std::string& arg, bool select,
                              const std::string& tag) {
  // Must be read before SelectFolder or ExamineFolder, which change what Selected returns.
  bool wasSelected = mbox_->Selected() != nullptr;
  std::string name = UnquoteMboxName(arg);
  if (emptyName(name, tag)) return ErrContinue;
  auto info = select ? mbox_->SelectFolder(ctx, name, false) : mbox_->ExamineFolder(ctx, name);
  if (!info) return refusal(info.error(), select ? "select" : "examine", tag, name);
  // From here on the session numbers the folder's messages itself.
  auto exists = mbox_->Selected()->OpenView(ctx);
  if (!exists) return trace::Trace(exists.error());
  auto flags = mbox_->Selected()->ExistingFlags(ctx);
  if (!flags) return trace::Trace(flags.error());
  // The flag lines below are built from flags_, so the new folder's flags have to be stored first.
  setFlags(std::move(*flags));
  std::string block;
  // Comes ahead of everything else in the block: it tells the client that what follows is about
  // the new folder and no longer about the old one.
  if (wasSelected) block += "* OK [CLOSED] Previous mailbox closed.\r\n";
  block += flagLines(flags_, !select) + "\r\n";
  // EXISTS is the count returned by OpenView, not a figure from info, so that it agrees with the
  // numbering the session has just set up.
  block += fmt::format("* {} EXISTS\r\n* {} RECENT\r\n", *exists, info->Recent);
  // Here Unseen is the number of the first unseen message. Message numbers start at 1, so 0 means
  // there is none and the line is left out.
  if (info->Unseen != 0)
    block += fmt::format("* OK [UNSEEN {0}] Message {0} is first unseen\r\n", info->Unseen);
  block += fmt::format("* OK [UIDVALIDITY {}] UIDs valid\r\n", info->Uidvalidity);
  // The last line has no CRLF of its own, like the other single replies handed to Send.
  block += fmt::format("* OK [UIDNEXT {}] Predicted next UID", info->Uidnext);
  Send(block);
  Send(select ? fmt::format("{} OK [READ-WRITE] Select completed", tag)
              : fmt::format("{} OK [READ-ONLY] Examine completed", tag));
  return ErrContinue;
}

orvo::Error Session::cmdCreate(const Context& ctx, ImapCmdParams& cmd) {
  const std::string& tag = cmd.Params["tag"];
  std::string name = UnquoteMboxName(cmd.Params["mbname"]);
  if (emptyName(name, tag)) return ErrContinue;
  auto err = mbox_->AddFolder(ctx, name);
  // The name is passed twice because the "already exist" row, shared with RENAME, prints {new},
  // while other rows print {name}.
  if (err) return refusal(err, "create", tag, name, name);
  Send(fmt::format("{} OK CREATE completed.", tag));
  return ErrContinue;
}

// The conditions for a delete are checked by the layer, not here: a system folder, one with
// subfolders, one not empty or one still being deleted comes back as an error with its own row in
// the table.
orvo::Error Session::cmdDelete(const Context& ctx, ImapCmdParams& cmd) {
  const std::string& tag = cmd.Params["tag"];
  std::string name = UnquoteMboxName(cmd.Params["mbname"]);
  if (emptyName(name, tag)) return ErrContinue;
  auto err = mbox_->RemoveFolder(ctx, name);
  if (err) return refusal(err, "delete", tag, name);
  Send(fmt::format("{} OK DELETE completed.", tag));
  return ErrContinue;
}

orvo::Error Session::cmdRename(const Context& ctx, ImapCmdParams& cmd) {
  const std::string& tag = cmd.Params["tag"];
  std::string oldName = UnquoteMboxName(cmd.Params["oldname"]);
  std::string newName = UnquoteMboxName(cmd.Params["newname"]);
  // The new name is tested first, and the short circuit keeps it to one reply when both are empty.
  if (emptyName(newName, tag, "new ") || emptyName(oldName, tag, "old ")) return ErrContinue;
  auto err = mbox_->RenameFolder(ctx, oldName, newName);
  if (err) return refusal(err, "rename", tag, oldName, newName);
  Send(fmt::format("{} OK RENAME completed.", tag));
  return ErrContinue;
}

orvo::Error Session::cmdSubscribe(const Context& ctx, ImapCmdParams& cmd) {
  const std::string& tag = cmd.Params["tag"];
  std::string name = UnquoteMboxName(cmd.Params["mbname"]);
  if (emptyName(name, tag)) return ErrContinue;
  // Subscribing twice is an error of the layer, not a silent success: the client gets the "already
  // subscribed" NO.
  auto err = mbox_->SubscribeFolder(ctx, name);
  if (err) return refusal(err, "subscribe", tag, name);
  Send(fmt::format("{} OK SUBSCRIBE completed.", tag));
  return ErrContinue;
}

orvo::Error Session::cmdUnsubscribe(const Context& ctx, ImapCmdParams& cmd) {
  const std::string& tag = cmd.Params["tag"];
  std::string name = UnquoteMboxName(cmd.Params["mbname"]);
  if (emptyName(name, tag)) return ErrContinue;
  auto err = mbox_->UnsubscribeFolder(ctx, name);
  if (err) return refusal(err, "unsubscribe", tag, name);
  Send(fmt::format("{} OK UNSUBSCRIBE completed.", tag));
  return ErrContinue;
}

// The base and the pattern go to the layer as received, with no unquoting and no emptyName test,
// since an empty base is ordinary in LIST.
orvo::Error Session::cmdList(const Context& ctx, ImapCmdParams& cmd) {
  auto rows = mbox_->ListFolders(ctx, cmd.Params["base"], cmd.Params["f"]);
  if (!rows) return trace::Trace(rows.error());
  // Names are written as the layer returns them; no quoting is added here, unlike in STATUS.
  for (const auto& r : *rows)
    Send(fmt::format("* LIST ({}) {} {}", fmt::join(r.Attrs, " "), r.Delim.at(0), r.Name.at(0)));
  Send(fmt::format("{} OK LIST completed.", cmd.Params["tag"]));
  return ErrContinue;
}

orvo::Error Session::cmdLsub(const Context& ctx, ImapCmdParams& cmd) {
  auto rows = mbox_->ListSubscribedFolders(ctx, cmd.Params["base"], cmd.Params["f"]);
  if (!rows) return trace::Trace(rows.error());
  for (const auto& r : *rows)
    Send(fmt::format("* LSUB ({}) {} {}", fmt::join(r.Attrs, " "), r.Delim.at(0), r.Name.at(0)));
  Send(fmt::format("{} OK LSUB completed.", cmd.Params["tag"]));
  return ErrContinue;
}

// Checks the whole item list before asking the layer, so one unknown item refuses the command
// without the folder being looked up.
orvo::Error Session::cmdStatus(const Context& ctx, ImapCmdParams& cmd) {
  const std::string& tag = cmd.Params["tag"];
  std::string name = UnquoteMboxName(cmd.Params["mbname"]);
  if (emptyName(name, tag)) return ErrContinue;
  std::vector<std::string> items;
  std::set<std::string> asked;
  // Items are matched in upper case. Asking "unseen messages UNSEEN" fills items with three
  // entries and asked with two, and the reply is "MESSAGES n UNSEEN m": each item once, in the
  // order of the add calls.
  for (const auto& piece : mbox::SplitPath(cmd.Params["elements"], " ")) {
    std::string item = util::ToUpper(piece);
    if (std::find(validStatEl.begin(), validStatEl.end(), item) == validStatEl.end()) {
      Send(fmt::format("{} BAD Error in IMAP command STATUS: Invalid status item {}.", tag, item));
      return ErrContinue;
    }
    items.push_back(item);
    asked.insert(item);
  }
  auto info = mbox_->FolderStatus(ctx, name, items);
  if (!info) return refusal(info.error(), "status", tag, name);
  std::vector<std::string> out;
  // Writes an item only if it was asked for. A new item needs both an entry in validStatEl and an
  // add call; with the entry alone it would be accepted but missing from the reply.
  auto add = [&](const char* item, std::uint64_t v) {
    if (asked.contains(item)) out.push_back(fmt::format("{} {}", item, v));
  };
  add("MESSAGES", info->Exists);
  add("RECENT", 0);  // always 0, whatever the folder holds
  add("UIDNEXT", info->Uidnext);
  add("UIDVALIDITY", info->Uidvalidity);
  // A count of unseen messages, unlike the UNSEEN of SELECT, which is a message number.
  add("UNSEEN", info->Unseen);
  add("DELETED", info->Deleted);
  add("SIZE", info->Size);
  Send(fmt::format("* STATUS {} ({})", QuoteMboxNameIfNeeded(name), fmt::join(out, " ")));
  Send(fmt::format("{} OK STATUS completed.", tag));
  return ErrContinue;
}

}  // namespace orvo::engines::mail::imap::session
