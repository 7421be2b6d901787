// The per-user mailbox layer through which the consumers of mail reach a
// mailbox: it holds the mailbox's INBOX folder object, which also answers for
// the mailbox as a whole, the subscription list and at most one selected
// folder. Folder names are in their stored form (IMAP modified UTF-7, path
// elements joined by the separator).
//
// Built so far: opening and closing, selecting and examining, creating,
// removing and renaming folders, subscriptions, LIST/LSUB rows, STATUS,
// what the background tasks ask about deleted folders, appending, copying
// and expunging messages, the webmail's reads, the quota figures, and
// SEARCH, FETCH and STORE on the selected folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/types/imap.h"

namespace orvo::engines::mail::mbox {

// "mailbox does not exists": the named folder is not in the mailbox.
extern const orvo::Error ErrImapMailboxNameDoesNotExists;
// "invalid name of mailbox".
extern const orvo::Error ErrInvalidMailboxName;
extern const orvo::Error ErrImapMailboxNameExists;         // "mailbox with same name exists"
extern const orvo::Error ErrImapMailboxHasSubfolder;       // "mailbox has subfolder"
extern const orvo::Error ErrImapMailboxNotEmpty;           // "mailbox not empty"
// "mailbox is still being deleted": the name's earlier removal still runs.
extern const orvo::Error ErrImapMailboxBeingDeleted;
extern const orvo::Error ErrImapMailboxSystemFolder;       // "system folder"
extern const orvo::Error ErrImapMailboxSharedFolderRoot;   // "shared folder root"
extern const orvo::Error ErrImapMailboxAlreadySubscribed;  // "mailbox already subscribed"
extern const orvo::Error ErrImapMailboxNotSubscribed;      // "mailbox not subscibed"
extern const orvo::Error ErrImapSyntaxError;               // "syntax error"
extern const orvo::Error ErrImapMailboxSameFolder;         // "same folder"
extern const orvo::Error ErrImapMailboxOsError;            // "mailbox. os error"
extern const orvo::Error ErrImapUserQuotaExceeded;         // "user quota exceeded"
extern const orvo::Error ErrImapMsgSizeLimitExceeded;      // "message size limit exceeded"
// "no folder selected": an operation on the selected folder without one.
extern const orvo::Error ErrNoFolderSelected;
// "charset is nil": SEARCH named a character set no encoding label knows.
extern const orvo::Error ErrCharsetIsNil;

// Texts no folder name may contain.
extern const std::vector<std::string> MboxNameBadChars;
// The piece size in bytes in which large FETCH replies are written.
constexpr std::size_t FILECHUNK = 262144;

// One LIST or LSUB row: attributes, the quoted delimiter, the name in its
// reply form.
struct ListRow {
  std::vector<std::string> Attrs;
  std::vector<std::string> Delim;
  std::vector<std::string> Name;
};

// Whether the mailbox's usage reached the notification threshold, and the
// usage in whole percent of the quota.
struct QuotaLevel {
  bool Reached = false;
  std::int64_t Percent = 0;
};
// The level of usage against quota (both KiB) at the threshold (percent);
// a quota of 0 or less is never reached.
QuotaLevel QuotaPercent(std::int64_t quota, std::int64_t usage, std::int64_t threshold);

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
  // Selects the folder keeping its recent messages and marks it read-only.
  orvo::Result<types::ImapMboxInfo> ExamineFolder(const common::Context& ctx,
                                                  const std::string& name);
  // Creates the folder and every missing ancestor.
  orvo::Error AddFolder(const common::Context& ctx, const std::string& name);
  // Removes an empty folder without subfolders; a selected one is closed.
  orvo::Error RemoveFolder(const common::Context& ctx, const std::string& name);
  // Renames the folder and its subfolders; the selection follows them.
  orvo::Error RenameFolder(const common::Context& ctx, const std::string& oldName,
                           const std::string& newName);
  orvo::Error SubscribeFolder(const common::Context& ctx, const std::string& name);
  orvo::Error UnsubscribeFolder(const common::Context& ctx, const std::string& name);
  // LIST rows of the INBOX and the visible folders matching the reference
  // and the pattern; the "\Noselect" row telling the separator when none
  // match.
  orvo::Result<std::vector<ListRow>> ListFolders(const common::Context& ctx,
                                                 const std::string& base,
                                                 const std::string& filter);
  // LSUB rows: the matching subscribed names; none when nothing matches.
  orvo::Result<std::vector<ListRow>> ListSubscribedFolders(const common::Context& ctx,
                                                           const std::string& base,
                                                           const std::string& filter);
  // The visible folder names.
  orvo::Result<std::vector<std::string>> ListMboxFolders(const common::Context& ctx);
  // The STATUS items asked for (upper-case names); Unseen is the number of
  // unseen messages.
  orvo::Result<types::ImapMboxInfo> FolderStatus(const common::Context& ctx,
                                                 const std::string& name,
                                                 const std::vector<std::string>& statEl);
  // The selected folder's counters without keeping its recent messages
  // (NOOP, CHECK); an error without a selected folder.
  orvo::Result<types::ImapMboxInfo> SelectedNoop(const common::Context& ctx);
  // The INBOX object's count of messages still marked deleted in the named
  // deleted folder, and its removal of that folder.
  orvo::Result<int> GetDeletedFolderMessagesCount(const common::Context& ctx,
                                                  const std::string& folderName);
  orvo::Error RemoveDeletedFolder(const common::Context& ctx, const std::string& folderName);

  // Stores one delivered message as the incoming rules decided: into
  // DestDir, then into each folder of CopyToDir in order, creating missing
  // folders and stopping at the first failure; nothing when Store is false.
  // A message to the calendar sender address goes to the calendar instead.
  orvo::Error Deliver(const common::Context& ctx, const types::DeliveryItem& item,
                      const types::DeliveryState& state);
  // The mailbox's personal rules in their order, and their replacement.
  orvo::Result<std::vector<std::shared_ptr<types::RuleStruct>>> GetParsedRules(
      const common::Context& ctx);
  orvo::Error SaveRules(const common::Context& ctx,
                        const std::vector<std::shared_ptr<types::RuleStruct>>& rules);

  // Stores the message in the folder with the flags (split at single
  // spaces) and the IMAP date-time (the current time when empty). The
  // selected folder's fresh counters when the message went into it.
  orvo::Result<std::optional<types::ImapMboxInfo>> AppendMessage(const common::Context& ctx,
                                                                 const std::string& name,
                                                                 const std::string& setFlags,
                                                                 const std::string& date,
                                                                 const std::string& message);
  // Copies the messages of the set from the selected folder into the
  // named one, within the quota.
  orvo::Error Copy(const common::Context& ctx, const std::string& msgSet, const std::string& name,
                   bool uid);
  // Removes the selected folder's messages marked deleted; their former
  // sequence numbers in the folder's order.
  orvo::Result<std::vector<std::uint64_t>> ExpungeMessages(const common::Context& ctx);

  // The webmail's reads of the selected folder.
  orvo::Result<types::ImapFolder::MailsPage> ZarnGetMails(
      const common::Context& ctx, const std::string& filterStatus, const std::string& search,
      const types::zarn::MailboxSort& sort, const types::zarn::MailboxPagination& pagination);
  orvo::Result<std::shared_ptr<types::zarn::MailboxMailContent>> ZarnGetMail(
      const common::Context& ctx, std::int64_t id);
  orvo::Result<std::vector<std::int64_t>> ZarnFindMessagesUIds(const common::Context& ctx,
                                                               const std::vector<std::int64_t>& ids,
                                                               const std::string& batchType);
  orvo::Result<types::ImapFolder::Attachment> ZarnGetMailAttachment(
      const common::Context& ctx, std::int64_t messageID, const std::vector<int>& section);

  // Quota figures in KiB; a quota of 0 means none.
  orvo::Result<std::int64_t> GetQuota(const common::Context& ctx);
  // Percent of the quota at which the user is told.
  orvo::Result<std::int64_t> GetQuotaThreshold(const common::Context& ctx);
  // The bytes of the INBOX and every own folder, in whole KiB.
  orvo::Result<std::int64_t> MbUsage(const common::Context& ctx);
  // Whether a quota is set and the usage is at or above it.
  orvo::Result<bool> IsQuotaExceeded(const common::Context& ctx);
  orvo::Result<QuotaLevel> IsQuotaThresholdReached(const common::Context& ctx);
  // Both of the above from one reading of the quota and of the usage.
  struct QuotaState {
    QuotaLevel Level;
    bool Exceeded = false;
  };
  orvo::Result<QuotaState> QuotaStatus(const common::Context& ctx);

  // The selected folder's SEARCH over the criteria, converted to UTF-8 from
  // the character set named by charsetName (an encoding label; empty: the
  // text as it is); numbers are UIDs with uid set.
  orvo::Result<types::ImapSearchIter> Search(const common::Context& ctx,
                                             const std::string& charsetName,
                                             const std::string& query, bool uid);
  // The selected folder's FETCH of the items of query for msgSet; a
  // failure to start it is "syntax error" (the cause goes to the debug log),
  // but for a storage that could not answer, whose error comes as it is.
  orvo::Result<types::ImapFetchIter> Fetch(const common::Context& ctx, const std::string& msgSet,
                                           const std::string& query, bool uid);
  // The selected folder's STORE: op "" replaces, "+" adds, "-" removes the
  // flags of flagsS; silent leaves every reply text empty.
  orvo::Result<types::ImapStoreFlagsIter> Store(const common::Context& ctx,
                                                const std::string& msgSet, const std::string& op,
                                                const std::string& flagsS, bool uid, bool silent);

 private:
  // The quota allowed to copies into Trash.
  orvo::Result<std::int64_t> getTrashAdditionalQuota(const common::Context& ctx);
  // The INBOX object for "INBOX", else the folder it opens for the name,
  // which a TargetCloser closes.
  orvo::Result<std::shared_ptr<types::ImapFolder>> openTarget(const common::Context& ctx,
                                                              const std::string& name);
  // openTarget for a folder that must exist (the existence test first):
  // "mailbox does not exists" for a name the folder list does not hold. An
  // INBOX object that can tell both in one look is asked so.
  orvo::Result<std::shared_ptr<types::ImapFolder>> openExisting(const common::Context& ctx,
                                                                const std::string& name);
  // Closes a folder of openTarget (never the INBOX object) at the end of
  // the scope; a close failure goes to the debug log.
  struct TargetCloser {
    MBox& m;
    const common::Context& ctx;
    std::shared_ptr<types::ImapFolder> f;
    ~TargetCloser();
  };
  // The normalised name of a folder that can hold messages, or its
  // refusal (bad characters, the shared-folder root).
  orvo::Result<std::string> checkTarget(const common::Context& ctx, const std::string& name);
  orvo::Result<std::shared_ptr<types::ImapFolder>> selected() const;
  orvo::Error checkName(const std::string& name) const;
  orvo::Result<types::ImapMboxInfo> getInfo(const common::Context& ctx, bool keepRecent);
  // The domain's shared-folder root in modified UTF-7; empty when none.
  std::string sharedRoot(const common::Context& ctx) const;
  // Whether name is INBOX or among all folders; the list is read first.
  orvo::Error exists(const common::Context& ctx, const std::string& name);
  orvo::Result<std::vector<std::string>> filterFolders(const common::Context& ctx,
                                                       const std::string& base,
                                                       const std::string& filter);
  orvo::Result<std::map<std::string, std::string>> kindMap(const common::Context& ctx);
  orvo::Error deliverInto(const common::Context& ctx, const std::string& name,
                          const types::DeliveryItem& item, const std::vector<std::string>& flags);
  orvo::Error importCalendar(const common::Context& ctx, const types::DeliveryItem& item);
};

// The elements of a folder name between the separators.
std::vector<std::string> SplitPath(const std::string& s, const std::string& sep);

// Whether every name of the flag list (split at single spaces, empty names
// skipped) is a flag a client may set: an atom, or a backslash and an atom.
// Other bytes (line ends, parentheses, quotes, "]") would go out as they are
// in the FLAGS and PERMANENTFLAGS replies of every client of the folder.
bool ValidFlags(std::string_view setFlags);

// The decoded content of the message's first calendar attachment: a part
// whose file name ends in ".ics" in any letter case or whose content type
// has the piece "application/ics"; none when there is no such part. A
// message that does not parse or a content that does not decode fails.
orvo::Result<std::optional<std::string>> FindIcsAttachment(std::string_view message);

// Opens the mailbox of the address through its domain's mail storage.
orvo::Result<std::shared_ptr<MBox>> NewMBox(const common::Context& ctx,
                                            const std::string& userEmail);

}  // namespace orvo::engines::mail::mbox
