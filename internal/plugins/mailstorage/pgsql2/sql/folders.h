// The statements of the message store over one mailbox's folder, flag and
// message tables: the registry check, flags, folder rows, the cached folder
// counters with their recalculation and the UID rule, the recent messages,
// and the single-message reads of the webmail. Folder names are always the
// stored form (IMAP modified UTF-7).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pool.h"
#include "internal/plugins/mailstorage/pgsql2/sql/sql.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

using common::dbi::pgpool::Rows;
using common::dbi::pgpool::Tx;

// Registry and flags.

// Whether the registry of the domain's main database has the address. A
// failure counts as no (and goes to the debug log): callers then refuse the
// mailbox.
bool MboxExists(const Context& ctx, Pool& p, const std::string& domain, const std::string& address);
// The same, with the failure of the look-up as an error, for callers that
// must tell a database that did not answer from a mailbox that is not there.
orvo::Result<bool> MboxRegistered(const Context& ctx, Pool& p, const std::string& domain,
                                  const std::string& address);
// Whether the domain's registry (main database) and the mailbox's tables
// lie in one database, so that one statement can test the registry and read
// the mailbox's rows. False when either is not found: the registry check
// of its own then tells what is wrong.
bool RegistryBesideMailbox(const Context& ctx, Pool& p, const std::string& domain,
                           const std::string& prefix);
// Every flag name of the mailbox, ordered by name.
orvo::Result<std::vector<std::string>> GetFlags(const Context& ctx, Pool& p,
                                                const std::string& domain,
                                                const std::string& prefix);
// The six default flags, on the mailbox's database.
orvo::Error CreateDefaultFlags(const Context& ctx, Pool& p, const std::string& domain,
                               const std::string& prefix);

// Folder rows.

// The folder unless one of that name exists; a concurrent insert of the same
// name is harmless. With msgCount, the folder's message count is read in
// the same statement.
orvo::Error AddFolder(const Context& ctx, Pool& p, const std::string& domain,
                      const std::string& prefix, const std::string& name, bool hide,
                      std::uint64_t* msgCount = nullptr);
// The same inside the caller's transaction.
orvo::Error addFolderTx(const Context& ctx, Tx& tx, const std::string& prefix,
                        const std::string& name, bool hide);
// Deletes the folder; its messages and their rows and its subscription go
// with it.
orvo::Error DeleteFolder(const Context& ctx, Pool& p, const std::string& domain,
                         const std::string& prefix, const std::string& name);
orvo::Result<bool> GetFolderHide(const Context& ctx, Pool& p, const std::string& domain,
                                 const std::string& prefix, const std::string& name);
orvo::Error SetFolderHide(const Context& ctx, Pool& p, const std::string& domain,
                          const std::string& prefix, const std::string& name, bool hide);
// The registry check of the address and, when it is registered, AddFolder;
// false (and no row made) for an address that is not registered. One
// statement when RegistryBesideMailbox, else two.
orvo::Result<bool> AddRegisteredFolder(const Context& ctx, Pool& p, const std::string& domain,
                                       const std::string& prefix, const std::string& address,
                                       const std::string& name, bool hide,
                                       std::uint64_t* msgCount);
// The registry check of the address and, when it is registered, the values
// of the query's one text column in the order of its rows; the query's
// parameters are $1.. as args gives them, and it is not run for an address
// that is not registered. One statement when RegistryBesideMailbox, else
// two.
struct CheckedTexts {
  bool registered = false;
  std::vector<std::string> texts;
};
orvo::Result<CheckedTexts> GetCheckedTexts(const Context& ctx, Pool& p, const std::string& domain,
                                           const std::string& prefix, const std::string& address,
                                           const std::string& query,
                                           std::vector<common::dbi::gq::Value> args);
// Names of the folders not marked deleted, except INBOX and except the one
// named (when not empty), only the visible ones when asked; ordered by name.
orvo::Result<std::vector<std::string>> GetFolderNames(const Context& ctx, Pool& p,
                                                      const std::string& domain,
                                                      const std::string& prefix,
                                                      const std::string& exclude, bool onlyVisible);
// Renames the one folder; subfolders are renamed by their own calls.
orvo::Error RenameFolder(const Context& ctx, Pool& p, const std::string& domain,
                         const std::string& prefix, const std::string& oldName,
                         const std::string& newName);
orvo::Result<std::uint64_t> GetUidValidity(const Context& ctx, Pool& p, const std::string& domain,
                                           const std::string& prefix, const std::string& name);
// The registry check of the address and, when it is registered, the folder
// row of the name as the folder list (GetFolderNames, hidden folders
// included) would hold it: its msg_count, none when the list has no such
// folder. One statement when RegistryBesideMailbox, else two. The row is
// never made here.
struct ListedFolder {
  bool registered = false;
  std::optional<std::uint64_t> msgCount;
};
orvo::Result<ListedFolder> FindListedFolder(const Context& ctx, Pool& p, const std::string& domain,
                                            const std::string& prefix, const std::string& address,
                                            const std::string& name, const std::string& exclude);

// Counters, as cached in the folder row. A missing folder is the no-rows
// error, except for GetFirstUnseenNum, which gives 0.
orvo::Result<std::uint64_t> GetMsgCount(const Context& ctx, Pool& p, const std::string& domain,
                                        const std::string& prefix, const std::string& name);
orvo::Result<std::uint64_t> GetUidNext(const Context& ctx, Pool& p, const std::string& domain,
                                       const std::string& prefix, const std::string& name);
orvo::Result<std::uint64_t> GetFirstUnseenNum(const Context& ctx, Pool& p,
                                              const std::string& domain, const std::string& prefix,
                                              const std::string& name);
orvo::Result<std::uint64_t> GetUnseenCount(const Context& ctx, Pool& p, const std::string& domain,
                                           const std::string& prefix, const std::string& name);
// The figures of a SELECT from the folder row in one statement: the
// no-rows error for a missing folder.
struct FolderCounters {
  std::uint64_t uidValidity = 0, msgCount = 0, uidNext = 0, firstUnseenNum = 0;
};
orvo::Result<FolderCounters> GetFolderCounters(const Context& ctx, Pool& p,
                                               const std::string& domain, const std::string& prefix,
                                               const std::string& name);
// The registry check of the address and, when it is registered, the bytes
// of the messages not marked deleted of INBOX and of the folders not marked
// deleted, except the two folders named (the recovery folder, and a row
// named like the shared-folder root, which the folder list leaves out).
// One statement when RegistryBesideMailbox, else two.
struct CheckedUsage {
  bool registered = false;
  std::int64_t bytes = 0;
};
orvo::Result<CheckedUsage> GetOwnUsage(const Context& ctx, Pool& p, const std::string& domain,
                                       const std::string& prefix, const std::string& address,
                                       const std::string& recovery, const std::string& root);
// The registry check of the address and GetFolderCounters, in one statement
// when RegistryBesideMailbox; the counters are none for a missing folder
// and are not read for an address that is not registered.
struct CheckedCounters {
  bool registered = false;
  std::optional<FolderCounters> counters;
};
orvo::Result<CheckedCounters> GetCheckedFolderCounters(const Context& ctx, Pool& p,
                                                       const std::string& domain,
                                                       const std::string& prefix,
                                                       const std::string& address,
                                                       const std::string& name);
orvo::Result<std::uint64_t> GetDeletedCount(const Context& ctx, Pool& p, const std::string& domain,
                                            const std::string& prefix, const std::string& name);
// Unseen counts of the named folders that exist.
orvo::Result<std::map<std::string, std::uint64_t>> GetUnseenCounts(
    const Context& ctx, Pool& p, const std::string& domain, const std::string& prefix,
    const std::vector<std::string>& names);

// UIDs of the folder's messages (not marked deleted) whose internal date is
// later than since (Unix seconds), in no particular order.
orvo::Result<std::vector<std::uint64_t>> GetRecentUIDs(const Context& ctx, Pool& p,
                                                       const std::string& domain,
                                                       const std::string& prefix,
                                                       const std::string& name, std::int64_t since);

// Recalculations, inside the transaction that made the change, over the
// folder's messages not marked deleted. Each writes only what differs.

// uid_next up to the highest UID of the folder plus one; it never goes down.
orvo::Error recalculateFolderNextUid(const Context& ctx, Tx& tx, const std::string& prefix,
                                     const std::string& name);
// Sequence numbers 1..n in the order of the rows' ids.
orvo::Error recalculateMessageNums(const Context& ctx, Tx& tx, const std::string& prefix,
                                   const std::string& name);
orvo::Error recalculateFolderMsgCount(const Context& ctx, Tx& tx, const std::string& prefix,
                                      const std::string& name);
// first_unseen_num and unseen_count.
orvo::Error RecalculateFolderUnseen(const Context& ctx, Tx& tx, const std::string& prefix,
                                    const std::string& name);
orvo::Error RecalculateFolderDeleted(const Context& ctx, Tx& tx, const std::string& prefix,
                                     const std::string& name);

// What the messages added to a folder in one transaction bring to its
// counters: how many, how many lack \Seen, the place among them (from 1,
// in the order added) of the first that lacks it, how many hold \Deleted.
struct AddedMessages {
  std::int64_t count = 0;
  std::int64_t unseen = 0;
  std::int64_t firstUnseen = 0;
  std::int64_t deleted = 0;
};
// The recalculations after messages were added with sequence number 0 to the
// folder (locked by the transaction): uid_next, the numbers, msg_count, and
// deleted_count and the unseen counters as the added messages require. The
// results are those of the recalculations above, but when the added rows
// come after every other row of the folder, as they do under the folder's
// lock, only the added rows and the folder row are touched, so the cost does
// not grow with the folder.
orvo::Error recalculateAfterAdd(const Context& ctx, Tx& tx, const std::string& prefix,
                                const std::string& name, std::int64_t folderId,
                                const AddedMessages& added);
// recalculateAfterAdd in two halves, for a caller that sends its statement
// together with others: the statement, for the folder named as the first
// parameter, with the figures of what was added; and what follows its row.
orvo::Result<common::dbi::gq::SQL> AfterAddStatement(const std::string& prefix,
                                                     const std::string& name,
                                                     const AddedMessages& added);
orvo::Error AfterAddRest(const Context& ctx, Tx& tx, const std::string& prefix,
                         const std::string& name, const AddedMessages& added, const Rows& row);

// Single messages by row id, for the webmail.

// Lower-cased field name -> raw value of the message's own header (one value
// of a repeated field).
orvo::Result<std::map<std::string, std::string>> GetZarnMsgHeaders(const Context& ctx,
                                                                   const DbPool& db,
                                                                   const std::string& prefix,
                                                                   std::int64_t id);
// The BODY and BODYSTRUCTURE texts.
orvo::Result<std::pair<std::string, std::string>> GetMsgBodystructure(const Context& ctx,
                                                                      const DbPool& db,
                                                                      const std::string& prefix,
                                                                      std::int64_t id);
// The raw message.
orvo::Result<std::string> GetMsgPayload(const Context& ctx, const DbPool& db,
                                        const std::string& prefix, std::int64_t id);
// The internal date in Unix seconds.
orvo::Result<std::int64_t> GetMsgTimestamp(const Context& ctx, const DbPool& db,
                                           const std::string& prefix, std::int64_t id);

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
