// The per-user mailbox layer through which the consumers of mail reach a
// mailbox: it holds the mailbox's INBOX folder object, which also answers for
// the mailbox as a whole, the subscription list and at most one selected
// folder. Folder names are in their stored form (IMAP modified UTF-7, path
// elements joined by the separator).
//
// Built so far: opening and closing, selecting a folder, and what the
// background tasks ask about deleted folders.
#pragma once

#include <memory>
#include <string>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/types/imap.h"

namespace orvo::engines::mail::mbox {

// "mailbox does not exists": the named folder is not in the mailbox.
extern const orvo::Error ErrImapMailboxNameDoesNotExists;
// "invalid name of mailbox".
extern const orvo::Error ErrInvalidMailboxName;

struct MBox {
  std::shared_ptr<types::ImapFolder> Selected;  // may be Inbox itself
  std::shared_ptr<types::ImapFolder> Inbox;
  std::string email;  // as given to NewMBox
  std::string Lp;
  std::string Dom;
  std::shared_ptr<types::ImapSubscription> subscription;
  std::string pathSep;

  // Closes the selected folder, the subscription list and the INBOX; close
  // failures go to the debug log. May be called again.
  orvo::Error Close(const common::Context& ctx);
  // Without leading and trailing separators, a first element "inbox" in any
  // case written "INBOX".
  std::string NormalizeFolderName(const std::string& name) const;
  // Opens the folder read-write as Selected and gives its counters.
  orvo::Result<types::ImapMboxInfo> SelectFolder(const common::Context& ctx,
                                                 const std::string& name, bool keepRecent);
  // The selected folder's counters without keeping its recent messages
  // (NOOP, CHECK); an error without a selected folder.
  orvo::Result<types::ImapMboxInfo> SelectedNoop(const common::Context& ctx);
  // The INBOX object's count of messages still marked deleted in the named
  // deleted folder, and its removal of that folder.
  orvo::Result<int> GetDeletedFolderMessagesCount(const common::Context& ctx,
                                                  const std::string& folderName);
  orvo::Error RemoveDeletedFolder(const common::Context& ctx, const std::string& folderName);

 private:
  orvo::Error checkName(const std::string& name) const;
  orvo::Result<types::ImapMboxInfo> getInfo(const common::Context& ctx, bool keepRecent);
};

// Opens the mailbox of the address through its domain's mail storage.
orvo::Result<std::shared_ptr<MBox>> NewMBox(const common::Context& ctx,
                                            const std::string& userEmail);

}  // namespace orvo::engines::mail::mbox
