/*
 * Keeps plugin objects in one map per plugin type, and every access by type goes through MapOf,
 * which decides which types exist. Lookups hand out shared pointers, so a plugin outlives its
 * removal from the pool while a caller still holds it. The maps have no lock of their own: only
 * the Pool handle is atomic, so a pool has to be filled before it is shared. Static initialisation
 * also hooks the current pool into the settings tree as its source of empty settings objects.
 */
#include "internal/plugins/pool/pool.h"

#include <algorithm>

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/settings_v2/base/plugin_types.h"

namespace orvo::plugins::pool {

namespace trace = orvo::common::trace;
namespace journal = orvo::common::journal;

const orvo::Error ErrPluginsNoSuchPlugin = orvo::NewError("plugin not found");
const orvo::Error ErrPluginsUserDBNotLoadedAny = orvo::NewError("no userdb plugins loaded");
const orvo::Error ErrPluginsMailstorageNotLoadedAny =
    orvo::NewError("no mailstorage plugins loaded");
const orvo::Error ErrPluginsSmtpQueueNotLoadedAny = orvo::NewError("no smtp queue plugins loaded");
const orvo::Error ErrPluginsSettingsDbNotLoadedAny =
    orvo::NewError("no settings db plugins loaded");

orvo::common::AtomicShared<PluginEngine> Pool;

namespace {

// The settings tree reads a plugin-typed element into an empty settings
// object of the plugin it names, found in the pass's pool.
orvo::Result<settings_v2::base::SettingsObject> EmptySettings(const std::string& name,
                                                              int64_t ptype) {
  // The local handle keeps this pool alive through the lookup even if another one is installed
  // meanwhile. Before the first pool is installed, every name counts as not found.
  auto pool = Pool.load();
  if (!pool) return trace::Failure(ErrPluginsNoSuchPlugin);
  auto plugin = pool->Get(name, ptype);
  if (!plugin) return trace::Failure(plugin);
  auto obj = (*plugin)->GetEmptySettings();
  if (!obj) return orvo::Fail(trace::Errorf("plugin {} gave no settings object", name));
  return obj;
}

// The comma expression registers EmptySettings and then yields true, because a namespace-scope
// call needs a variable to initialise. Pool is read only when EmptySettings runs, so registering
// before a pool exists is fine.
[[maybe_unused]] const bool kSettingsSource =
    (settings_v2::base::SetEmptySettingsSource(&EmptySettings), true);

}  // namespace

std::shared_ptr<PluginEngine> NewPluginPool() { return std::make_shared<PluginPool>(); }

// The pointer refers to a member of this pool and is valid only as long as the pool is; callers
// check for null before using it.
const PluginPool::Map* PluginPool::MapOf(int64_t ptype) const {
  switch (ptype) {
    case base::TypeUserDB:
      return &userDB_;
    case base::TypeMailStorage:
      return &mailstorage_;
    case base::TypeSmtpQueue:
      return &smtpQueue_;
    case base::TypeSettingsDB:
      return &settingsDB_;
    default:
      return nullptr;
  }
}

PluginPool::Map* PluginPool::MapOf(int64_t ptype) {
  // Casting const away is sound here because this overload runs only on a non-const pool.
  return const_cast<Map*>(static_cast<const PluginPool*>(this)->MapOf(ptype));
}

Result<base::PluginPtr> PluginPool::Get(const std::string& name, int64_t ptype) const {
  const Map* m = MapOf(ptype);
  if (!m) return trace::Failure(ErrPluginsNoSuchPlugin);
  auto it = m->find(name);
  if (it == m->end()) return trace::Failure(ErrPluginsNoSuchPlugin);
  return it->second;
}

Result<std::vector<base::PluginPtr>> PluginPool::GetAll(int64_t ptype) const {
  const Map* m = MapOf(ptype);
  // An unknown type is an error, while a known type without plugins gives an empty list.
  if (!m) return trace::Failure(ErrPluginsNoSuchPlugin);
  std::vector<base::PluginPtr> out;
  out.reserve(m->size());
  for (const auto& [_, p] : *m) out.push_back(p);
  return out;
}

Result<std::vector<NameDesc>> PluginPool::GetPluginNamesDesc(const common::Context& ctx,
                                                             int64_t ptype) const {
  std::vector<NameDesc> out;
  const Map* m = MapOf(ptype);
  // Unlike Get and GetAll, an unknown type is answered here with an empty list and no error.
  if (!m) return out;
  for (const auto& [_, p] : *m) {
    auto name = p->GetName(ctx);
    if (!name) {
      journal::Debug(trace::Trace(name.error()).Text());
      continue;
    }
    auto desc = p->GetDesc(ctx);
    if (!desc) {
      journal::Debug(trace::Trace(desc.error()).Text());
      continue;
    }
    out.push_back({std::move(*name), std::move(*desc)});
  }
  // The map is ordered by the name given to Set, which need not equal what GetName reports, so the
  // list is sorted by the reported name.
  std::sort(out.begin(), out.end(),
            [](const NameDesc& a, const NameDesc& b) { return a[0] < b[0]; });
  return out;
}

void PluginPool::Init(const common::Context& ctx) {
  // The order of this list is the order of initialisation; within one type, plugins run by name.
  // MapOf has a map for each of these four types, so its result is dereferenced unchecked.
  for (int64_t t :
       {base::TypeUserDB, base::TypeMailStorage, base::TypeSmtpQueue, base::TypeSettingsDB})
    for (const auto& [_, p] : *MapOf(t)) p->Init(ctx);
}

orvo::Error PluginPool::Set(const std::string& name, int64_t ptype, base::PluginPtr plugin) {
  // A second plugin under the same name replaces the first. An unknown type is ignored, and the
  // returned error is empty in that case too.
  if (Map* m = MapOf(ptype)) (*m)[name] = std::move(plugin);
  return {};
}

void PluginPool::Unset(const std::string& name, int64_t ptype) {
  if (Map* m = MapOf(ptype)) m->erase(name);
}

size_t PluginPool::UserDBPluginCount(const common::Context&) const { return userDB_.size(); }
size_t PluginPool::MailstoragePluginCount(const common::Context&) const {
  return mailstorage_.size();
}
size_t PluginPool::SmtpQueuePluginCount(const common::Context&) const { return smtpQueue_.size(); }
size_t PluginPool::SettingsDbPluginCount(const common::Context&) const {
  return settingsDB_.size();
}
// No map holds plugins of this kind, so the count is fixed at zero.
size_t PluginPool::MiscPluginCount(const common::Context&) const { return 0; }

}  // namespace orvo::plugins::pool
