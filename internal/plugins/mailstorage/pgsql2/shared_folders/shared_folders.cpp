/*
 * Decides which shared folders an address may see and converts between a folder's own name and its
 * path in a user's list. Access questions first fetch the address's groups from the user
 * directory, then hand them to the database query. Paths are the encoded root, the separator and
 * the name; the two name functions work from settings alone and undo each other.
 */
#include "internal/plugins/mailstorage/pgsql2/shared_folders/shared_folders.h"

#include <algorithm>
#include <set>

#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.h"
#include "internal/plugins/mailstorage/pgsql2/sql/shared_folders.h"
#include "internal/plugins/userdb/fanout.h"
#include "internal/settings_v2/settings.h"

namespace orvo::plugins::mailstorage::pgsql2::shared_folders {

namespace trace = common::trace;

namespace {

// The separator between the root and the name: the IMAP path separator,
// so that the names a listing gives are recognised when they are opened.
std::string Sep() {
  // Read at each call, so a changed setting applies at once; "." stands in for an empty one.
  std::string sep = settings_v2::S->IMAP.PathSep.Get();
  return sep.empty() ? "." : sep;
}

}  // namespace

orvo::Result<bool> HasSharedFolderAccess(const Context& ctx, pool::Pool& p,
                                         const std::string& domain, const std::string& name,
                                         const std::string& address) {
  auto groups = userdb::GetUserGroups(ctx, address);
  // A failed directory look-up fails the whole check rather than passing for an address without
  // groups.
  if (!groups) return trace::Failure(groups);
  auto ok = sql::HasSharedFolderAccess(ctx, p, domain, address, name, *groups);
  if (!ok) return trace::Failure(ok);
  return ok;
}

orvo::Result<std::vector<std::string>> List(const Context& ctx, pool::Pool& p,
                                            const std::string& domain, const std::string& address) {
  auto groups = userdb::GetUserGroups(ctx, address);
  if (!groups) return trace::Failure(groups);
  auto acl = sql::GetSharedFoldersACL(ctx, p, domain, address, *groups);
  if (!acl) return trace::Failure(acl);
  // Sorted by CName although the output carries Name: the encoded form would put non-ASCII names
  // in another order.
  std::stable_sort(acl->begin(), acl->end(),
                   [](const auto& a, const auto& b) { return a.CName < b.CName; });
  auto root = settings::GetUtf7SharedRoot(domain);
  if (!root) return trace::Failure(root);
  const std::string sep = Sep();
  std::vector<std::string> out;
  std::set<std::string> seen;
  // Rows that repeat a name are listed once, at the place of the first.
  for (const auto& m : *acl)
    if (seen.insert(m.Name).second) out.push_back(*root + sep + m.Name);
  return out;
}

orvo::Result<std::pair<bool, std::string>> NameIsSharedSubfolder(const Context&, const std::string&,
                                                                 const std::string& domain,
                                                                 const std::string& name) {
  auto root = settings::GetUtf7SharedRoot(domain);
  if (!root) return trace::Failure(root);
  // The separator is part of the prefix, so the root itself does not match. With root "Shared" and
  // separator ".", "Shared.Team" gives true and "Team", while "Shared" and "SharedX" come back
  // unchanged with false.
  const std::string head = *root + Sep();
  if (name.starts_with(head)) return std::pair{true, name.substr(head.size())};
  return std::pair{false, name};
}

orvo::Result<std::string> SharedSubFolderToName(const Context&, const std::string&,
                                                const std::string& domain,
                                                const std::string& name) {
  auto root = settings::GetUtf7SharedRoot(domain);
  if (!root) return trace::Failure(root);
  // The root is already encoded and the name is appended as it is, so the caller must pass it in
  // modified UTF-7.
  return *root + Sep() + name;
}

}  // namespace orvo::plugins::mailstorage::pgsql2::shared_folders
