// The webmail's reads of a mailbox: the flat list of visible folders with
// their unseen counters, the unseen counters of the shared folders, one
// filtered, searched, sorted page of a folder's messages with the number of
// all matching ones, the UIDs a batch action applies to, and the seen and
// flagged state of one message. The webmail names a message by its row id.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/plugins/mailstorage/pgsql2/sql/sql.h"
#include "internal/types/zarn/zarn.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

// The mailbox's folders that are neither hidden nor marked deleted, with
// Key and Unseen; the folder named exclude (when not empty) is left out.
orvo::Result<std::vector<types::zarn::MailboxFolder>> ZarnGetFolders(const Context& ctx, Pool& p,
                                                                     const std::string& domain,
                                                                     const std::string& prefix,
                                                                     const std::string& exclude);
// Fills Unseen of the given shared-folder nodes, keyed
// <root><separator><name>, from the shared folders' table set; nodes the
// database does not name keep what they hold.
orvo::Error ZarnGetSharedFoldersUnseenCount(const Context& ctx, Pool& p, const std::string& domain,
                                            std::vector<types::zarn::MailboxFolder>& folders,
                                            const std::string& utf7Root,
                                            const std::string& separator);

struct MailsPage {
  std::vector<types::zarn::MailboxMailPreview> mails;
  std::uint64_t total = 0;  // all matching messages; 0 with an empty page
};
// One page of the folder's messages. sortField is one of "id", "date",
// "from", "to", "subject" ("unknown sort field"), sortOrder "asc" or "desc"
// ("unknown sort order"); a search text keeps the messages whose text or
// whose subject, from, to, cc, bcc or date header matches its words.
orvo::Result<MailsPage> ZarnGetMails(const Context& ctx, const DbPool& db,
                                     const std::string& prefix, const std::string& folder,
                                     bool flagged, bool unseen, const std::string& search,
                                     const std::string& sortField, const std::string& sortOrder,
                                     std::uint64_t offset, std::uint64_t count);
// The UIDs of the folder's messages a batch action applies to: "all",
// "unread" and "flagged" pick from the whole folder (or from the ids, when
// given); "none" and "current" pick only the given ids, so nothing at all
// when none are given. Another type is "unknown batch type".
orvo::Result<std::vector<std::int64_t>> ZarnFindMessagesUIds(const Context& ctx, const DbPool& db,
                                                             const std::string& prefix,
                                                             const std::string& folder,
                                                             const std::string& batchType,
                                                             const std::vector<std::int64_t>& ids);
struct MsgFlags {
  bool seen = false;
  bool flagged = false;
};
// An unknown id is the no-rows error.
orvo::Result<MsgFlags> ZarnGetMsgFlags(const Context& ctx, const DbPool& db,
                                       const std::string& prefix, std::int64_t id);

// The text cut at every comma outside double quotes (a quote escaped with a
// backslash does not end the quotes); always at least one piece, untrimmed.
std::vector<std::string> splitAtCommas(const std::string& text);
// One address as display name and address; a text that is no address gives
// an empty name and the whole text, decoded, as the address.
types::zarn::MailListItemAddress parseAddress(const std::string& text);

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
