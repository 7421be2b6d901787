// The shared folders of a domain, as the web pages manage them.
#include <algorithm>

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/plugin.h"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.h"
#include "internal/plugins/mailstorage/pgsql2/sql/shared_folders.h"

namespace orvo::plugins::mailstorage::pgsql2 {

namespace trace = common::trace;

namespace {

// A grant needs a folder name and at least one of group and email; both together pass. An empty
// error means the arguments are fit to use. Name "Team" with neither group nor email is refused,
// and so is an email without a name.
orvo::Error GrantArguments(const std::string& name, const std::string& group,
                           const std::string& email) {
  if (!name.empty() && (!group.empty() || !email.empty())) return {};
  return trace::Errorf("invalid arguments. name: ({}), group: ({}), email: ({})", name, group,
                       email);
}

}  // namespace

bool pgStorage::HaveSharedFolders() { return true; }

orvo::Result<std::string> pgStorage::GetSharedFolderRoot(const Context&,
                                                         const std::string& domain) {
  // Answered from the settings alone, so unlike the calls that query the database it does not ask
  // Ready first.
  auto root = settings::GetSharedRoot(domain);
  if (!root) return trace::Failure(root);
  return root;
}

orvo::Error pgStorage::CreateSharedFolder(const Context& ctx, const std::string& domain,
                                          const std::string& creator, const std::string& name) {
  // Readiness is asked before the arguments are looked at, here and in the methods below, so a
  // storage that is not ready reports that even when the arguments are wrong too.
  auto p = Ready();
  if (!p) return trace::Trace(p.error());
  // Both are required, and an empty one is refused before any statement is sent.
  if (creator.empty() || name.empty())
    return trace::Errorf("invalid arguments. creator: ({}), name: ({})", creator, name);
  return trace::Trace(sql::AdmCreateSharedFolder(ctx, **p, domain, creator, name));
}

orvo::Error pgStorage::DeleteSharedFolder(const Context& ctx, const std::string& domain,
                                          const std::string& name) {
  auto p = Ready();
  if (!p) return trace::Trace(p.error());
  // Stops an empty name here, before the database is asked to delete anything.
  if (name.empty()) return trace::Errorf("empty folder name");
  return trace::Trace(sql::AdmDeleteSharedFolder(ctx, **p, domain, name));
}

bool pgStorage::SharedFolderExists(const Context& ctx, const std::string& domain,
                                   const std::string& path) {
  auto p = Ready();
  // A storage that is not ready answers false without a query, so false does not prove that the
  // folder is absent. A caller that must know the difference needs a method that returns an error.
  return p && sql::AdmSharedFolderExists(ctx, **p, domain, path);
}

orvo::Result<std::string> pgStorage::GetSharedFolderOwner(const Context& ctx,
                                                          const std::string& domain,
                                                          const std::string& path) {
  auto p = Ready();
  if (!p) return trace::Failure(p);
  // Passed on as the query gives it; a failed query is an error here, not an empty owner.
  auto owner = sql::AdmGetSharedFolderOwner(ctx, **p, domain, path);
  if (!owner) return trace::Failure(owner);
  return owner;
}

// Both grant changes tell their caller how they ended, so that a page that
// changes a grant does not report success for a change that was not made.
orvo::Error pgStorage::AddSharedFolderAccess(const Context& ctx, const std::string& domain,
                                             const std::string& name, const std::string& creator,
                                             const std::string& email, const std::string& group) {
  auto p = Ready();
  if (!p) return trace::Trace(p.error());
  // Group comes before email in this call and in the query below, while this method takes email
  // first. All are strings, so the compiler would not notice a swap.
  if (auto err = GrantArguments(name, group, email)) {
    common::journal::Debug(err);
    return err;
  }
  return trace::Trace(sql::AdmAddSharedFolderAccess(ctx, **p, domain, creator, name, group, email));
}

orvo::Error pgStorage::DeleteSharedFolderAccess(const Context& ctx, const std::string& domain,
                                                const std::string& name, const std::string& email,
                                                const std::string& group) {
  auto p = Ready();
  if (!p) return trace::Trace(p.error());
  // The same test as for adding, so a removal that names neither group nor email is refused rather
  // than read as all grants; DeleteSharedFolderAllAccesses is the call for that.
  if (auto err = GrantArguments(name, group, email)) {
    common::journal::Debug(err);
    return err;
  }
  return trace::Trace(sql::AdmDeleteSharedFolderAccess(ctx, **p, domain, name, group, email));
}

orvo::Error pgStorage::DeleteSharedFolderAllAccesses(const Context& ctx, const std::string& domain,
                                                     const std::string& name) {
  auto p = Ready();
  if (!p) return trace::Trace(p.error());
  // The name is the only thing besides the domain that limits which grants go, so it may not be
  // empty.
  if (name.empty()) return trace::Errorf("empty folder name");
  return trace::Trace(sql::AdmDeleteAllSharedFolderAccesses(ctx, **p, domain, name));
}

orvo::Result<SharedFolders::FolderPage> pgStorage::GetSharedFolder(
    const Context& ctx, const std::string& domain, const std::string& creator,
    const std::string& name, bool isUser, bool groups, const types::Pagination& pagi) {
  auto p = Ready();
  if (!p) return trace::Failure(p);
  // The creator matters only when the folder is read as a user sees it: with isUser false an empty
  // creator passes, with isUser true it is refused.
  if (name.empty() || (isUser && creator.empty()))
    return Fail(trace::Errorf("invalid arguments. name: ({}), creator: ({})", name, creator));
  auto page = sql::AdmGetSharedFolder(ctx, **p, domain, name, creator, isUser, groups, pagi.Search,
                                      pagi.PageNum, pagi.PageSize);
  if (!page) return trace::Failure(page);
  // The query can succeed and still find no folder. For a user that is reported as missing access,
  // otherwise as a folder that does not exist.
  if (!page->Folder) {
    if (isUser)
      return Fail(trace::Errorf("no access to folder: ({}) for user: ({}) in domain: ({})", name,
                                creator, domain));
    return Fail(trace::Errorf("folder: ({}) does not exist in domain: ({})", name, domain));
  }
  // The folder is moved out of the page into its own shared object; the total is a separate member
  // and is still valid to read after the move.
  return FolderPage{std::make_shared<types::SharedFolderMeta>(std::move(*page->Folder)),
                    page->Total};
}

orvo::Result<Page<types::SharedFolderMeta>> pgStorage::GetSharedFolderNamesAndOwners(
    const Context& ctx, const std::string& domain, const std::string& creator, bool isUserAccess,
    const types::Pagination& pagi) {
  auto p = Ready();
  if (!p) return trace::Failure(p);
  auto page = sql::AdmGetSharedFoldersNamesWithOwners(ctx, **p, domain, creator, isUserAccess,
                                                      pagi.Search, pagi.PageNum, pagi.PageSize);
  if (!page) return trace::Failure(page);
  // Orders only the items of this page; which items the page holds was settled by the query. The
  // stable sort leaves folders of equal name, such as those of different owners, in the order the
  // query gave.
  std::stable_sort(page->Items.begin(), page->Items.end(),
                   [](const auto& a, const auto& b) { return a.CName < b.CName; });
  return page;
}

}  // namespace orvo::plugins::mailstorage::pgsql2
