/*
 * Finds the user-directory plugins that serve a mail domain by reading the provider entries in the
 * global settings and looking up each entry's plugin in the shared pool. GetPluginsMetas supplies
 * the typed entries, WalkProviders narrows them by domain and filters, and the add callback, such
 * as the one in GetPlugins, casts each plugin to the wanted facet. Nothing is cached here, so each
 * call reads the settings anew.
 */
#include "internal/plugins/userdb/iface.h"

#include <algorithm>
#include <typeindex>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/common/helpers/slices/slices.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/common/util/typename.h"
#include "internal/plugins/pool/pool.h"
#include "internal/settings_v2/settings.h"

namespace orvo::plugins::userdb {

namespace trace = common::trace;
namespace util = common::util;
namespace slices = common::helpers::slices;

const orvo::Error ErrUnsupportedPluginInterface = orvo::NewError("unsupported plugin interface");
const orvo::Error ErrNoUserWithThisEmail = orvo::NewError(std::string(NoUserWithThisEmail));
const orvo::Error ErrUserDBNoSuchProvider =
    orvo::NewError("no userdb provider with this source id");

// The lookup is by exact type: a shared_ptr to a User gives "wrong type: *types.User", a plain
// User gives "wrong type: types.User", and an empty std::any, whose type() is void, gives "wrong
// type: <nil>". Types outside the table fall back to util::TypeName.
orvo::Error WrongType(const std::any& value) {
  // The names the administration has always shown for the records it sends.
  static const std::unordered_map<std::type_index, std::string> known = {
      {typeid(std::shared_ptr<types::User>), "*types.User"},
      {typeid(std::shared_ptr<types::Group>), "*types.Group"},
      {typeid(std::shared_ptr<types::GroupWithMembers>), "*types.GroupWithMembers"},
      {typeid(std::shared_ptr<types::Redirect>), "*types.Redirect"},
      {typeid(types::User), "types.User"},
      {typeid(types::Group), "types.Group"},
      {typeid(types::Redirect), "types.Redirect"},
      {typeid(void), "<nil>"},
  };
  auto it = known.find(value.type());
  return trace::Errorf("wrong type: {}",
                       it != known.end() ? it->second : util::TypeName(value.type()));
}

namespace detail {

orvo::Error Unsupported() { return trace::Trace(ErrUnsupportedPluginInterface); }

orvo::Error WalkProviders(
    const std::string& domain, const std::vector<Filter>& filters,
    const std::function<orvo::Error(const std::string&, const base::PluginPtr&)>& add) {
  std::string dom = util::ToLower(domain);
  std::vector<std::string> known;
  bool found = false;
  for (const auto& meta : GetPluginsMetas()) {
    // Collected before the domain test, so the error at the end can list each configured domain
    // once.
    if (!slices::Contains(known, meta->GetDomain())) known.push_back(meta->GetDomain());
    if (meta->GetDomain() != dom) continue;
    // Set before the filters run: if they reject every entry of the domain, the walk still
    // succeeds and add is never called.
    found = true;
    if (!std::all_of(filters.begin(), filters.end(), [&](const Filter& f) { return f(*meta); }))
      continue;
    auto pool = pool::Pool.load();
    // An absent pool is reported with the same error as an unknown plugin.
    if (!pool) return trace::Trace(pool::ErrPluginsNoSuchPlugin);
    auto plugin = pool->Get(meta->GetPluginName(), base::TypeUserDB);
    if (!plugin) return trace::Trace(plugin.error());
    if (!std::dynamic_pointer_cast<Plugin>(*plugin)) return Unsupported();
    // Providers already handed to add stay added when a later one fails; GetPlugins drops its
    // partial map in that case.
    if (auto err = add(meta->GetSourceID(), *plugin)) return err;
  }
  if (!found)
    return trace::Errorf("no userdb providers for this domain: {}. existing domains: {}", dom,
                         fmt::join(known, ", "));
  return {};
}

}  // namespace detail

orvo::Result<std::shared_ptr<types::UserDBProviderMetaHolder>> GetPluginMeta(
    const std::string& sourceID) {
  // The cast yields null both for a null entry and for one of another type, so both end in the
  // same error.
  auto meta = std::dynamic_pointer_cast<types::UserDBProviderMetaHolder>(
      settings_v2::S->System.UserDBProviders.GetUserDB(sourceID));
  if (!meta) return trace::Failure(ErrUserDBNoSuchProvider);
  return meta;
}

// Entries of another type are left out silently. The result shares ownership of the entries, so
// they outlive a DeleteUserdb made while a caller still holds the list.
std::vector<std::shared_ptr<types::UserDBProviderMetaHolder>> GetPluginsMetas() {
  std::vector<std::shared_ptr<types::UserDBProviderMetaHolder>> out;
  for (const auto& entry : settings_v2::S->System.UserDBProviders.GetUserDBs())
    if (auto meta = std::dynamic_pointer_cast<types::UserDBProviderMetaHolder>(entry))
      out.push_back(std::move(meta));
  return out;
}

void DeleteUserdb(const std::string& sid) {
  settings_v2::S->System.UserDBProviders.DeleteUserDB(sid);
}

}  // namespace orvo::plugins::userdb
