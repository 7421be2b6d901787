// The shared folders of a domain as one user sees them: which the user may
// see, and how they are named in the user's folder lists, under the
// domain's shared-folder root.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.h"

namespace orvo::plugins::mailstorage::pgsql2::shared_folders {

using common::Context;

// Whether the address (as creator, by a grant or through one of its groups
// in the user directory) may see the shared folder of that name.
orvo::Result<bool> HasSharedFolderAccess(const Context& ctx, pool::Pool& p,
                                         const std::string& domain, const std::string& name,
                                         const std::string& address);
// The shared folders the address may see, each as the root, the separator
// and its name (modified UTF-7), in the byte order of the decoded names.
orvo::Result<std::vector<std::string>> List(const Context& ctx, pool::Pool& p,
                                            const std::string& domain, const std::string& address);
// Whether the name lies under the domain's shared-folder root, and the name
// below it (the name unchanged when it does not).
orvo::Result<std::pair<bool, std::string>> NameIsSharedSubfolder(const Context& ctx,
                                                                 const std::string& sdbPluginRoot,
                                                                 const std::string& domain,
                                                                 const std::string& name);
// The name a shared folder has in a user's folder list.
orvo::Result<std::string> SharedSubFolderToName(const Context& ctx,
                                                const std::string& sdbPluginRoot,
                                                const std::string& domain, const std::string& name);

}  // namespace orvo::plugins::mailstorage::pgsql2::shared_folders
