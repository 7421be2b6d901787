/*
 * Opens mailboxes, passes user settings through to get_ and set_, and builds the folder tree that
 * the webmail shows. GetFolders reads a flat list of folders, gives them their roles, turns the
 * keys into a tree and sorts it, then does the same for folders shared with the user and appends
 * them. Roles must be set before the tree is built, because the order of its top level depends on
 * them. Keys stay in the stored UTF-7 form throughout; only names are decoded for display.
 */
#include "internal/plugins/mailstorage/pgsql2/client/client.h"

#include <algorithm>

#include "internal/common/helpers/helpers.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.h"
#include "internal/plugins/mailstorage/pgsql2/shared_folders/shared_folders.h"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.h"
#include "internal/plugins/mailstorage/pgsql2/sql/webmail_list.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"
#include "internal/settings_v2/settings.h"

namespace orvo::plugins::mailstorage::pgsql2::client {

namespace trace = common::trace;
namespace helpers = common::helpers;

namespace {

// The place of a system folder type at the top of the tree.
std::string OrderKey(const zarn::MailboxFolder& f) {
  // The keys are compared as text, and digits sort before letters: Trash with "6" comes ahead of a
  // plain folder named "Alpha".
  static const std::map<std::string, std::string> kOrder{{"INBOX", "1"}, {"Drafts", "2"},
                                                         {"Sent", "3"},  {"Archive", "4"},
                                                         {"Junk", "5"},  {"Trash", "6"}};
  auto it = kOrder.find(f.Type);
  return it == kOrder.end() ? f.Name : it->second;
}

bool ByName(const zarn::MailboxFolder& a, const zarn::MailboxFolder& b) { return a.Name < b.Name; }

// Keeps empty parts: "a//b" split at "/" gives "a", "" and "b", and an empty string gives one
// empty part. An empty separator returns the text whole, since searching for it would never
// advance.
std::vector<std::string> Split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  if (sep.empty()) return {s};
  std::size_t i = 0;
  while (true) {
    std::size_t j = s.find(sep, i);
    if (j == std::string::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + sep.size();
  }
}

// Children are borrowed pointers; the index in constructChildrenTree owns the nodes and must
// outlive their use. met tells that a node already hangs below its parent, so that folders with a
// common path don't add it twice.
struct Node {
  zarn::MailboxFolder f;
  std::vector<Node*> children;
  bool met = false;
};

// Copies a node with everything below it, so the result no longer depends on the index. A leaf has
// Children unset, not an empty list.
zarn::MailboxFolder Build(const Node& n) {
  zarn::MailboxFolder out = n.f;
  out.Children.reset();
  if (!n.children.empty()) {
    out.Children.emplace();
    for (const Node* c : n.children) out.Children->push_back(Build(*c));
  }
  return out;
}

}  // namespace

// Works in two passes: the first indexes the real folders by key, keeping one for each key, and
// the second links them along their paths. Only the top level comes back sorted by name; callers
// sort the deeper levels with sortChildFoldersRecursive.
std::vector<zarn::MailboxFolder> constructChildrenTree(std::vector<zarn::MailboxFolder> folders,
                                                       const std::string& separator) {
  std::sort(folders.begin(), folders.end(),
            [](const auto& a, const auto& b) { return a.Key < b.Key; });
  std::map<std::string, std::unique_ptr<Node>> index;
  for (auto& f : folders) {
    if (index.contains(f.Key)) continue;
    auto n = std::make_unique<Node>();
    n->f = f;
    index[f.Key] = std::move(n);
  }
  Node root;
  for (const auto& f : folders) {
    auto parts = Split(f.Key, separator);
    Node* prev = &root;
    std::string path;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // With "/" as separator, "Work/2024/Q1" visits the keys "Work", "Work/2024" and
      // "Work/2024/Q1", each one hung below the one before.
      path = i == 0 ? parts[0] : path + separator + parts[i];
      const std::string key = path.empty() ? parts[i] : path;
      auto& slot = index[key];
      // A parent that isn't in the list gets a placeholder with just a key and a name, so its
      // children still have a place in the tree.
      if (!slot) {
        slot = std::make_unique<Node>();
        slot->f.Key = key;
      }
      if (!slot->met) {
        slot->met = true;
        // The name comes from the last part of the path, decoded, and replaces whatever name the
        // folder arrived with.
        slot->f.Name = helpers::FromImap4Utf7(parts[i]);
        prev->children.push_back(slot.get());
      }
      prev = slot.get();
    }
  }
  std::vector<zarn::MailboxFolder> out;
  for (const Node* c : root.children) out.push_back(Build(*c));
  std::sort(out.begin(), out.end(), ByName);
  return out;
}

// Leaves the order of the given nodes themselves alone, so the top level keeps the role order that
// GetFolders gave it.
void sortChildFoldersRecursive(std::vector<zarn::MailboxFolder>& nodes) {
  for (auto& n : nodes) {
    if (!n.Children || n.Children->empty()) continue;
    std::sort(n.Children->begin(), n.Children->end(), ByName);
    sortChildFoldersRecursive(*n.Children);
  }
}

// The configured names are encoded to match the stored keys. The whole key has to match: with
// "Sent" configured, "Work/Sent" gets no role. Folders without a match keep the type they came
// with.
orvo::Error setUserFoldersType(const std::string& domain,
                               std::vector<zarn::MailboxFolder>& folders) {
  auto dirs = settings::GetDefDirs(domain);
  if (!dirs) return trace::Trace(dirs.error());
  std::map<std::string, std::string> byName;  // stored name -> role
  for (const auto& [role, name] : *dirs) byName[helpers::ToImap4Utf7(name)] = role;
  for (auto& f : folders) {
    if (f.Key == "INBOX") f.Type = "INBOX";
    if (auto it = byName.find(f.Key); it != byName.end()) f.Type = it->second;
  }
  return {};
}

orvo::Result<std::shared_ptr<zarn::Mailbox>> Client::GetMailbox(const Context& ctx,
                                                                const std::string& domain,
                                                                const std::string& user) {
  if (!sql::MboxExists(ctx, *p_, domain, user))
    return Fail(trace::Errorf("invalid mailbox: {}", user));
  return std::make_shared<Mailbox>(p_, tools::GetPrefix(user), domain, user);
}

orvo::Result<zarn::UserSettings> Client::GetUserSettings(const Context& ctx,
                                                         const std::string& domain,
                                                         const std::string& user) {
  auto s = get_(ctx, domain, user);
  if (!s) return trace::Failure(s);
  return std::move(*s);
}

orvo::Error Client::SetUserSettings(const Context& ctx, const std::string& domain,
                                    const std::string& user, const zarn::UserSettings& s) {
  return trace::Trace(set_(ctx, domain, user, s));
}

orvo::Result<std::vector<zarn::MailboxFolder>> Mailbox::GetFolders(const Context& ctx) {
  std::string exclude;
  auto enabled = settings::IsRecoveryEnabled(domain);
  // A setting that can't be read counts as disabled, so the recovery folder is then named for
  // exclusion too.
  if (!enabled || !*enabled) {
    auto recovery = settings::GetRecoveryUtf7Name(domain);
    if (!recovery) return trace::Failure(recovery);
    exclude = *recovery;
  }
  auto flat = sql::ZarnGetFolders(ctx, *p, domain, prefix, exclude);
  if (!flat) return trace::Failure(flat);
  if (auto err = setUserFoldersType(domain, *flat)) return trace::Failure(err);
  const std::string sep = settings_v2::S->IMAP.PathSep.Get();
  auto tree = constructChildrenTree(std::move(*flat), sep);
  std::sort(tree.begin(), tree.end(),
            [](const auto& a, const auto& b) { return OrderKey(a) < OrderKey(b); });
  sortChildFoldersRecursive(tree);
  // Only the shown name changes; the key stays "INBOX". Done after sorting, so the configured name
  // has no say in the order.
  for (auto& n : tree)
    if (n.Key == "INBOX") n.Name = settings_v2::S->Web.InboxCn.Get();

  auto keys = shared_folders::List(ctx, *p, domain, user);
  if (!keys) return trace::Failure(keys);
  if (keys->empty()) return tree;
  auto utf7Root = settings::GetUtf7SharedRoot(domain);
  if (!utf7Root) return trace::Failure(utf7Root);
  auto rootName = settings::GetSharedRoot(domain);
  if (!rootName) return trace::Failure(rootName);
  std::vector<zarn::MailboxFolder> shared;
  for (auto& k : *keys) {
    zarn::MailboxFolder f;
    f.Key = std::move(k);
    f.Type = "Shared";
    shared.push_back(std::move(f));
  }
  // The unseen counts are filled in while the list holds only the shared folders; the root is
  // added afterwards and takes no part in the count.
  if (auto err = sql::ZarnGetSharedFoldersUnseenCount(ctx, *p, domain, shared, *utf7Root, sep))
    return trace::Failure(err);
  zarn::MailboxFolder root;
  root.Name = *rootName;
  root.Key = *utf7Root;
  root.Type = "SharedRoot";
  // The root goes in as an entry of its own so that its node carries the type "SharedRoot"; a
  // placeholder made from the paths would have no type.
  shared.push_back(std::move(root));
  auto sharedTree = constructChildrenTree(std::move(shared), sep);
  sortChildFoldersRecursive(sharedTree);
  // Appended without sorting again, so shared folders follow the user's own whatever their names.
  for (auto& n : sharedTree) tree.push_back(std::move(n));
  return tree;
}

}  // namespace orvo::plugins::mailstorage::pgsql2::client
