#include "internal/plugins/userdb/iface.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "internal/common/helpers/slices/slices.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/common/util/tools/tools.h"
#include "internal/plugins/pool/pool.h"
#include "internal/settings_v2/settings.h"

namespace orvo::plugins::userdb {

namespace trace = common::trace;
namespace util = common::util;
namespace slices = common::helpers::slices;

namespace {
constexpr auto kProviderTimeout = std::chrono::seconds(10);
}

orvo::Result<std::map<std::string, PluginPtr>> GetPlugins(const std::string& domain,
                                                          const std::vector<Filter>& filters) {
  std::string dom = util::ToLower(domain);
  std::vector<std::string> known;
  bool found = false;
  std::map<std::string, PluginPtr> out;
  for (const auto& entry : settings_v2::S->System.UserDBProviders.GetUserDBs()) {
    auto meta = std::dynamic_pointer_cast<types::UserDBProviderMetaHolder>(entry);
    if (!meta) continue;
    if (!slices::Contains(known, meta->GetDomain())) known.push_back(meta->GetDomain());
    if (meta->GetDomain() != dom) continue;
    found = true;
    if (!std::all_of(filters.begin(), filters.end(), [&](const Filter& f) { return f(*meta); }))
      continue;
    auto pool = pool::Pool.load();
    if (!pool) return Fail(trace::Trace(pool::ErrPluginsNoSuchPlugin));
    auto plugin = pool->Get(meta->GetPluginName(), base::TypeUserDB);
    if (!plugin) return Fail(trace::Trace(plugin.error()));
    auto udb = std::dynamic_pointer_cast<Plugin>(*plugin);
    if (!udb) return Fail(trace::Error("unsupported plugin interface"));
    out[meta->GetSourceID()] = udb;
  }
  if (!found)
    return Fail(trace::Errorf("no userdb providers for this domain: {}. existing domains: {}", dom,
                              fmt::join(known, ", ")));
  return out;
}

orvo::Result<std::vector<std::string>> GetUserGroups(const common::Context& ctx,
                                                     const std::string& address) {
  std::string email = util::ToLower(address);
  auto providers = GetPlugins(util::tools::SplitEmail(email).Domain);
  if (!providers) return Fail(trace::Trace(providers.error()));
  std::vector<std::string> groups;
  for (const auto& [sid, plugin] : *providers) {
    auto [pctx, cancel] = common::WithTimeout(ctx, kProviderTimeout);
    auto got = plugin->GetUserGroups(pctx, sid, email);
    cancel();
    if (!got) {
      common::journal::Debug(trace::Trace(got.error()));
      continue;
    }
    groups.insert(groups.end(), got->begin(), got->end());
  }
  groups = slices::Unique(groups);
  std::sort(groups.begin(), groups.end());
  return groups;
}

}  // namespace orvo::plugins::userdb
