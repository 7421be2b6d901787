/*
 * Finds the plugin that serves a mail domain and puts a few domain-level helpers on top of it. A
 * look-up lower-cases the domain, reads its entry from the global settings, takes the plugin name
 * from that entry and asks the global pool for the object; the GetPlugin template in the header
 * then casts it to the wanted facet. The settings database must be open and the pool set before a
 * look-up can succeed. Loading the code also registers two domain queries with the settings.
 */
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/mailstorage/rename_unfinished.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/common/helpers/slices/slices.h"
#include "internal/common/journal/journal.h"
#include "internal/common/util/text.h"
#include "internal/common/util/tools/tools.h"
#include "internal/plugins/pool/pool.h"
#include "internal/plugins/settingsdb/plugin.h"
#include "internal/settings_v2/mailutil.h"
#include "internal/settings_v2/settings.h"

namespace orvo::plugins::mailstorage {

namespace trace = common::trace;
namespace util = common::util;

// A const at namespace scope has internal linkage unless an earlier declaration says extern, so
// the declaring header must stay included above these definitions.
const orvo::Error ErrUnsupportedPluginInterface = orvo::NewError("unsupported plugin interface");
const orvo::Error ErrRenameUnfinished = orvo::NewError("domain rename unfinished");
const orvo::Error ErrCalendarNotFound = orvo::NewError("calendar not found");
const orvo::Error ErrBookNotFound = orvo::NewError("address book not found");
const orvo::Error ErrAccessNotFound = orvo::NewError("access not found");

namespace {

// Null when the entry is empty or is a settings object of another kind; callers test for null
// instead of expecting an error.
std::shared_ptr<types::MailStorageMetaHolder> Meta(const settings_v2::base::SettingsObject& o) {
  return std::dynamic_pointer_cast<types::MailStorageMetaHolder>(o);
}

bool SettingsDbOpen() { return settingsdb::Settings.load() != nullptr; }

// The page sorted by id, descending, with the items the user owns first.
template <class T, class IdOf>
void OwnFirst(std::vector<T>& items, const std::string& user, IdOf id) {
  // Two steps give the order: the full sort by id, then a stable partition that keeps this order
  // within both halves. For bob, ids 3 (bob), 7 (ann), 5 (bob), 9 (ann) become 9, 7, 5, 3 and then
  // 5, 3, 9, 7. A plain partition could shuffle the ids again. Owner is compared exactly,
  // including case.
  std::sort(items.begin(), items.end(), [&](const T& a, const T& b) { return id(a) > id(b); });
  std::stable_partition(items.begin(), items.end(),
                        [&](const T& item) { return item.Owner == user; });
}

}  // namespace

std::vector<std::string> GetLocalDomains() {
  std::vector<std::string> out;
  for (const auto& entry : settings_v2::S->System.MailStorages.GetStorages())
    if (auto meta = Meta(entry)) out.push_back(meta->GetDomain());
  return common::helpers::slices::Unique(out);
}

bool DomainIsLocal(const std::string& domain) {
  return settings_v2::S->System.MailStorages.HasDomain(util::ToLower(domain));
}

orvo::Result<std::shared_ptr<types::MailStorageMetaHolder>> GetPluginMeta(
    const std::string& domain) {
  // Tested before the settings are read, so a closed database gives its own error and not the one
  // for an unknown domain.
  if (!SettingsDbOpen()) return Fail(trace::Error("no settings db"));
  std::string dom = util::ToLower(domain);
  auto meta = Meta(settings_v2::S->System.MailStorages.GetStorage(dom));
  if (!meta)
    return Fail(trace::Errorf("no mailstorage for this domain `{}`. Existing domains: {}", dom,
                              fmt::join(GetLocalDomains(), ", ")));
  return meta;
}

orvo::Result<std::vector<std::shared_ptr<types::MailStorageMetaHolder>>> GetPluginsMetas() {
  std::vector<std::shared_ptr<types::MailStorageMetaHolder>> out;
  if (!SettingsDbOpen()) return out;
  // Each look-up tests the database again, so one that closes during the loop fails the call
  // instead of returning a partial list.
  for (const auto& domain : GetLocalDomains()) {
    auto meta = GetPluginMeta(domain);
    if (!meta) return trace::Failure(meta);
    out.push_back(*meta);
  }
  return out;
}

orvo::Result<base::PluginPtr> GetPluginObject(const std::string& domain) {
  auto meta = GetPluginMeta(domain);
  if (!meta) return trace::Failure(meta);
  auto pool = pool::Pool.load();
  if (!pool) return trace::Failure(pool::ErrPluginsNoSuchPlugin);
  auto plugin = pool->Get((*meta)->GetPluginName(), base::TypeMailStorage);
  if (!plugin) return trace::Failure(plugin);
  // The pool can succeed with an empty pointer; it gets the same error As gives for an empty
  // object, so callers handle one case.
  if (!*plugin) return trace::Failure(ErrUnsupportedPluginInterface);
  return *plugin;
}

orvo::Result<std::map<std::string, base::PluginPtr>> GetPlugins() {
  std::map<std::string, base::PluginPtr> out;
  auto metas = GetPluginsMetas();
  if (!metas) return trace::Failure(metas);
  // Loaded once, so all domains are served from the same pool. Its null test sits inside the loop:
  // with no local domains the result is an empty map, even without a pool.
  auto pool = pool::Pool.load();
  for (const auto& meta : *metas) {
    if (!pool) return trace::Failure(pool::ErrPluginsNoSuchPlugin);
    auto plugin = pool->Get(meta->GetPluginName(), base::TypeMailStorage);
    if (!plugin) return trace::Failure(plugin);
    out[meta->GetDomain()] = *plugin;
  }
  return out;
}

orvo::Result<std::vector<std::string>> GetDomainsSupportsCalsFeatures() {
  auto plugins = GetPlugins();
  if (!plugins) return trace::Failure(plugins);
  std::vector<std::string> out;
  // The map iterates in key order, so the domains come out sorted by name and not in settings
  // order. A plugin counts only if it has the Calendars facet and also answers yes; an empty
  // pointer fails the cast and is skipped.
  for (const auto& [domain, plugin] : *plugins)
    if (auto cals = std::dynamic_pointer_cast<Calendars>(plugin);
        cals && cals->SupportsCalsFeatures())
      out.push_back(domain);
  return out;
}

namespace {
// The settings' calendar-sender test asks the storage which domains are local
// and which of them have calendars; it can as soon as this package is there.
[[maybe_unused]] const bool calendarSenderQueriesInstalled = [] {
  // Runs during static initialisation and only stores the two callbacks; the settings are first
  // read when a callback is called.
  settings_v2::SetMailStorageQueries(
      {[](std::string_view domain) { return DomainIsLocal(std::string(domain)); },
       [] { return GetDomainsSupportsCalsFeatures(); }});
  return true;
}();
}  // namespace

orvo::Result<Page<types::SharedBook>> GetSharedBooks(const Context& ctx, const std::string& domain,
                                                     const std::string& user,
                                                     const std::vector<std::string>& groups,
                                                     std::int64_t bookId, const std::string& search,
                                                     std::int64_t pageNum, std::int64_t pageSize) {
  auto p = GetPlugin<Books>(domain);
  if (!p) return trace::Failure(p);
  auto page = (*p)->GetSharedBooks(ctx, domain, user, groups, bookId,
                                   types::Pagination{search, pageNum, pageSize});
  if (!page) return trace::Failure(page);
  // Sorting happens after the plugin has cut the page, so own books come first within this page
  // only: one that falls on page 2 does not move to page 1. Total is left as the plugin gave it.
  OwnFirst(page->Items, user, [](const types::SharedBook& b) { return b.Book.Id; });
  return page;
}

orvo::Result<Page<types::SharedCalendar>> GetSharedCalendars(
    const Context& ctx, const std::string& domain, const std::string& user,
    const std::vector<std::string>& groups, std::int64_t calId, const std::string& search,
    std::int64_t pageNum, std::int64_t pageSize) {
  auto p = GetPlugin<Calendars>(domain);
  if (!p) return trace::Failure(p);
  auto page = (*p)->GetSharedCalendars(ctx, domain, user, groups, calId,
                                       types::Pagination{search, pageNum, pageSize});
  if (!page) return trace::Failure(page);
  OwnFirst(page->Items, user, [](const types::SharedCalendar& c) { return c.Calendar.Id; });
  return page;
}

std::string GetSharedFolderRoot(const Context& ctx, const std::string& domain) {
  auto plugin = GetPluginObject(domain);
  if (!plugin) {
    common::journal::Debug(trace::Trace(plugin.error()));
    return "";
  }
  // A plugin without the facet has no shared folders.
  auto p = std::dynamic_pointer_cast<SharedFolders>(*plugin);
  // The facet alone is not enough, as a complete plugin has it even when it offers no shared
  // folders.
  if (!p || !p->HaveSharedFolders()) return "";
  auto root = p->GetSharedFolderRoot(ctx, domain);
  if (!root) {
    common::journal::Debug(trace::Trace(root.error()));
    return "";
  }
  return *root;
}

std::string NormalizeSystemFolderName(const std::string& name) {
  const std::string sep = settings_v2::S->IMAP.PathSep.Get();
  // Each character of the separator is trimmed by itself, along with quotes, and only at the two
  // ends. A name made up of such characters becomes empty.
  auto trimmed = [&](char c) { return c == '"' || sep.find(c) != std::string::npos; };
  std::size_t b = 0, e = name.size();
  while (b < e && trimmed(name[b])) ++b;
  while (e > b && trimmed(name[e - 1])) --e;
  std::string rest = name.substr(b, e - b);
  // Must come before the search below: finding an empty separator matches at position 0 and would
  // leave an empty head.
  if (sep.empty()) return util::ToLower(rest) == "inbox" ? "INBOX" : rest;
  std::size_t first = rest.find(sep);
  // Without a separator in the name, find gives npos and the head is the whole name. Only a
  // complete first component counts: with "/" as separator, "/Inbox/Work/" is trimmed to
  // "Inbox/Work" and becomes "INBOX/Work", while "Inboxes/Work" stays as it is.
  std::string head = rest.substr(0, first);
  if (util::ToLower(head) == "inbox") rest.replace(0, head.size(), "INBOX");
  return rest;
}

orvo::Error PrepareInbox(const Context& ctx, const std::string& user) {
  auto domain = util::tools::SplitEmail(user).Domain;
  // Leaves early with an empty error, which means success; GetPlugin would report a foreign domain
  // as a failure.
  if (!DomainIsLocal(domain)) return {};
  auto p = GetPlugin<Mailboxes>(domain);
  if (!p) return trace::Trace(p.error());
  return trace::Trace((*p)->PrepareInbox(ctx, domain, user));
}

orvo::Result<bool> CheckMailboxArchived(const Context& ctx, const std::string& user) {
  auto domain = util::tools::SplitEmail(user).Domain;
  // There is no test for a local domain here, unlike in PrepareInbox, so a foreign address returns
  // the look-up error and not false.
  auto p = GetPlugin<Mailboxes>(domain);
  if (!p) return trace::Failure(p);
  auto archived = (*p)->IsMailboxArchived(ctx, domain, user);
  if (!archived) return trace::Failure(archived);
  return archived;
}

orvo::Result<bool> CheckMailboxSharedAccess(const Context& ctx, const std::string& user,
                                            const std::vector<std::string>& accessTo) {
  auto domain = util::tools::SplitEmail(user).Domain;
  auto p = GetPlugin<Delegation>(domain);
  if (!p) return trace::Failure(p);
  auto shared = (*p)->CheckMailboxSharedAccess(ctx, domain, user, accessTo);
  if (!shared) return trace::Failure(shared);
  return shared;
}

}  // namespace orvo::plugins::mailstorage
