// The statements of a domain's shared folders, on the domain's main storage
// database: the grants a user matches, and the administration of the
// folders (the owner row and the grants of table shared_folder_access, and
// the folder rows of the shared table set "sh_fol").
//
// The sh_fol folder rows carry no domain, so domains whose main database is
// the same share them. A name is therefore kept to the domain that first
// used it, unless the settings allow sharing across domains, and a folder
// row is dropped only when no domain has rows of that name any more.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/plugins/mailstorage/pgsql2/sql/sql.h"
#include "internal/types/directory.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

// "shared folder name is used by another domain".
extern const orvo::Error ErrSharedFolderOtherDomain;

// The folders the address may see (as creator, granted directly, or through
// one of the groups), one record per name with the grants that name the
// user; in no particular order.
orvo::Result<std::vector<types::SharedFolderMeta>> GetSharedFoldersACL(
    const Context& ctx, Pool& p, const std::string& domain, const std::string& address,
    const std::vector<std::string>& groups);
// Whether the address may see the folder.
orvo::Result<bool> HasSharedFolderAccess(const Context& ctx, Pool& p, const std::string& domain,
                                         const std::string& address, const std::string& name,
                                         const std::vector<std::string>& groups);

// The domain's folders (owner rows) with the owner's status, only those of
// creator when userOnly; the search text is matched literally inside the
// name (as modified UTF-7) or the creator. One page (0: all) and the total.
orvo::Result<Page<types::SharedFolderMeta>> AdmGetSharedFoldersNamesWithOwners(
    const Context& ctx, Pool& p, const std::string& domain, const std::string& creator,
    bool userOnly, const std::string& search, std::int64_t pageNum, std::int64_t pageSize);
// The owner row and the folder row; an existing folder is left as it is.
orvo::Error AdmCreateSharedFolder(const Context& ctx, Pool& p, const std::string& domain,
                                  const std::string& creator, const std::string& name);
// Every row of the domain's folder, and the folder row with its messages
// unless another domain still has the name.
orvo::Error AdmDeleteSharedFolder(const Context& ctx, Pool& p, const std::string& domain,
                                  const std::string& name);
// A grant to the group or the address (one of them empty), under the
// folder's recorded creator; a folder without rows is created first with
// the given creator.
orvo::Error AdmAddSharedFolderAccess(const Context& ctx, Pool& p, const std::string& domain,
                                     const std::string& creator, const std::string& name,
                                     const std::string& group, const std::string& email);
// Removes exactly that grant; nothing for a folder without rows.
orvo::Error AdmDeleteSharedFolderAccess(const Context& ctx, Pool& p, const std::string& domain,
                                        const std::string& name, const std::string& group,
                                        const std::string& email);
// Removes every grant and keeps the owner row and the folder.
orvo::Error AdmDeleteAllSharedFolderAccesses(const Context& ctx, Pool& p, const std::string& domain,
                                             const std::string& name);
// Whether the domain has any row of the name; a failure reads as false.
bool AdmSharedFolderExists(const Context& ctx, Pool& p, const std::string& domain,
                           const std::string& name);
struct SharedFolderPage {
  std::optional<types::SharedFolderMeta> Folder;  // none when there is no owner row
  std::int64_t Total = 0;
};
// The owner row (of creator when userOnly) with one page of its group
// grants (groups) or address grants, the search text matched literally.
orvo::Result<SharedFolderPage> AdmGetSharedFolder(const Context& ctx, Pool& p,
                                                  const std::string& domain,
                                                  const std::string& name,
                                                  const std::string& creator, bool userOnly,
                                                  bool groups, const std::string& search,
                                                  std::int64_t pageNum, std::int64_t pageSize);
// The creator of the owner row; the no-rows error without one.
orvo::Result<std::string> AdmGetSharedFolderOwner(const Context& ctx, Pool& p,
                                                  const std::string& domain,
                                                  const std::string& name);

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
