// Taking messages and folders away: the expunge of a folder's \Deleted
// messages (at once, or marked for removal by background tasks), the
// choice of the messages the recovery folder saves, the removal of marked
// messages and folders for good, and the emptying of a folder in batches.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/plugins/mailstorage/pgsql2/sql/sql.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

// Called inside the transaction of a change, after the change and before
// the commit, with the message row ids it touched; its error rolls the
// change back.
using BeforeCommit = std::function<orvo::Error(const std::vector<std::uint64_t>& ids)>;

struct Expunged {
  std::vector<std::uint64_t> nums;  // former sequence numbers, ascending
  std::vector<std::uint64_t> ids;   // message row ids
};
// Takes the folder's \Deleted messages out of it: marked deleted in the
// background mode, else deleted; the folder is renumbered and its counters
// recomputed in the same transaction, under the folder row's lock.
orvo::Result<Expunged> ExpungeFolder(const Context& ctx, Pool& p, const std::string& domain,
                                     const std::string& prefix, const std::string& name,
                                     bool background, const BeforeCommit& beforeCommit = {});
// UIDs of the folder's \Deleted messages (only those marked deleted among
// the given ids when ids are given) whose Message-ID occurs in no other
// folder of the mailbox. Messages without a Message-ID are never saved.
orvo::Result<std::vector<std::uint64_t>> RecoveryCandidates(
    const Context& ctx, Pool& p, const std::string& domain, const std::string& prefix,
    const std::string& name, const std::optional<std::vector<std::uint64_t>>& ids);
// "mailbox is still being deleted": a folder of the name was removed before
// and its removal still waits for messages to go.
extern const orvo::Error ErrFolderStillDeleting;
// Marks the folder deleted and frees its name ("__DELETED__" before it);
// ErrFolderStillDeleting when the marked name is still taken.
orvo::Error MarkFolderAsDeleted(const Context& ctx, Pool& p, const std::string& domain,
                                const std::string& prefix, const std::string& name,
                                const BeforeCommit& beforeCommit = {});
// Deletes the message rows of those ids that are marked deleted.
orvo::Error RemoveDeletedMessages(const Context& ctx, Pool& p, const std::string& domain,
                                  const std::string& prefix, const std::vector<std::uint64_t>& ids);
// Messages still marked deleted in the removed folder of the former name.
orvo::Result<std::uint64_t> GetDeletedFolderMessagesCount(const Context& ctx, Pool& p,
                                                          const std::string& domain,
                                                          const std::string& prefix,
                                                          const std::string& name);
// Deletes the removed folder of the former name with what is left in it.
orvo::Error RemoveDeletedFolder(const Context& ctx, Pool& p, const std::string& domain,
                                const std::string& prefix, const std::string& name);
// Empties the folder in transactions of at most 1000 messages (marked in the
// background mode, else deleted), recomputing its counters after each; the
// ids taken. A failing batch ends it; earlier batches stay.
orvo::Result<std::vector<std::uint64_t>> TruncateFolder(const Context& ctx, Pool& p,
                                                        const std::string& domain,
                                                        const std::string& prefix,
                                                        const std::string& name, bool background);

// Messages per background deletion task.
inline constexpr std::size_t kDeleteBatch = 1000;

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
