/*
 * Gathers the parts of the configuration dump as JSON values and strings. Functions that read the
 * settings tree do so inside UnderReadLock and carry the result out in a captured local, while a
 * plugin's own calls are made outside that lock. An absent plugin or an empty list leaves its
 * field of Config unset and still counts as success; a failing plugin call is returned with a
 * trace. Passwords are copied as they stand, so EmptyPasswords has to run once Config is filled.
 */
#include <algorithm>
#include <map>
#include <set>

#include "internal/common/trace/trace.h"
#include "internal/engines/ctl/settings/settings.h"
#include "internal/plugins/settingsdb/plugin.h"
#include "internal/plugins/smtpqueue/plugin.h"
#include "internal/settings_v2/settings.h"
#include "internal/settings_v2/utils/utils.h"
#include "internal/types/imap.h"

namespace orvo::engines::ctl::settings {

namespace {

namespace trace = orvo::common::trace;
namespace jsoncodec = orvo::common::jsoncodec;
using engines::ctl::structs::PluginConfig;
using settings_v2::base::SettingsObject;

// Reads the tree under its read lock, so that no change made inside WithTx
// is seen half done; the JSON forms of the leaves and objects take no lock.
template <class F>
void UnderReadLock(F f) {
  // The state that Read hands over is ignored, since the callers reach the tree through
  // settings_v2::S.
  settings_v2::utils::Tx.Read([&](const settings_v2::utils::TxState&) { f(); });
}

// The storage settings of each local domain, in settings order; of two
// entries for one domain the first is the domain's.
std::vector<std::pair<const types::MailStorageMetaHolder*, SettingsObject>> LocalStorages() {
  // Both halves of a pair are the same object seen through different types. The raw pointer is
  // valid only while that object lives, so keep it together with its SettingsObject.
  std::vector<std::pair<const types::MailStorageMetaHolder*, SettingsObject>> out;
  std::set<std::string> seen;
  // Takes no lock itself: callers must already be inside UnderReadLock.
  for (const auto& obj : settings_v2::S->System.MailStorages.TxGetAll()) {
    auto* meta = dynamic_cast<const types::MailStorageMetaHolder*>(obj.get());
    // insert reports false for a domain already seen, so entries for b.test, a.test, b.test give
    // the first two. An object of another type casts to null and never reaches the set.
    if (meta && seen.insert(meta->GetDomain()).second) out.emplace_back(meta, obj);
  }
  return out;
}

}  // namespace

boost::json::value GeneralSettings() {
  boost::json::value general;
  // The conversion is finished before the lock is released, so the value shows one consistent
  // state of the tree.
  UnderReadLock([&] { general = jsoncodec::ToValue(*settings_v2::S.get()); });
  return general;
}

std::vector<std::string> LocalDomains() {
  std::vector<std::string> domains;
  UnderReadLock([&] {
    for (const auto& [meta, obj] : LocalStorages()) domains.push_back(meta->GetDomain());
  });
  return domains;
}

orvo::Error GetSettingsDbSettings(const orvo::common::Context& ctx, Config& conf) {
  // The pointer is loaded once, so the null check and the calls below concern the same plugin.
  plugins::settingsdb::PluginPtr db = plugins::settingsdb::Settings.load();
  if (!db) return {};
  auto name = db->GetName(ctx);
  if (!name) return trace::Trace(name.error());
  auto desc = db->GetDesc(ctx);
  if (!desc) return trace::Trace(desc.error());
  auto params = db->GetSettings("");
  if (!params) return trace::Trace(params.error());
  // Written only after all three calls succeeded; a failure leaves the field as it was.
  conf.SettingsDatabase = PluginConfig{.Name = *name,
                                       .PluginName = *name,
                                       .Description = *desc,
                                       .MailDomain = {},
                                       .Config = jsoncodec::ToValue(*params)};
  return {};
}

orvo::Error GetMailStorageSettings(Config& conf) {
  std::vector<PluginConfig> entries;
  UnderReadLock([&] {
    for (const auto& [meta, obj] : LocalStorages())
      entries.push_back(PluginConfig{.Name = meta->GetPluginName(),
                                     .PluginName = meta->GetPluginName(),
                                     .Description = meta->GetPluginDesc(),
                                     .MailDomain = meta->GetDomain(),
                                     .Config = obj->ToJson()});
  });
  // Left unset, the field is written as null; an empty vector would appear as [].
  if (!entries.empty()) conf.MailStorages = std::move(entries);
  return {};
}

orvo::Error GetUserDbSettings(Config& conf) {
  // Domains in byte order; within a domain, providers by name, equal names
  // in settings order.
  std::map<std::string, std::vector<PluginConfig>> byDomain;
  UnderReadLock([&] {
    for (const auto& obj : settings_v2::S->System.UserDBProviders.TxGetAll()) {
      auto* meta = dynamic_cast<const types::UserDBProviderMetaHolder*>(obj.get());
      if (!meta) continue;
      byDomain[meta->GetDomain()].push_back(PluginConfig{.Name = meta->GetName(),
                                                         .PluginName = meta->GetPluginName(),
                                                         .Description = meta->GetPluginDesc(),
                                                         .MailDomain = meta->GetDomain(),
                                                         .Config = obj->ToJson()});
    }
  });
  std::vector<PluginConfig> entries;
  // Flattens the groups in the map's order, which compares bytes: "B.test" would come before
  // "a.test".
  for (auto& [domain, providers] : byDomain) {
    // The sort must be stable, as std::sort gives no promise about the order of providers with
    // equal names.
    std::stable_sort(providers.begin(), providers.end(),
                     [](const PluginConfig& a, const PluginConfig& b) { return a.Name < b.Name; });
    for (auto& p : providers) entries.push_back(std::move(p));
  }
  if (!entries.empty()) conf.UserDatabases = std::move(entries);
  return {};
}

orvo::Error GetQueueSettings(const orvo::common::Context& ctx, Config& conf) {
  plugins::smtpqueue::PluginPtr queue = plugins::smtpqueue::Queue.load();
  if (!queue) return {};
  // Stays null if the tree has no queue settings; the entry for the open plugin is written all the
  // same.
  boost::json::value config;
  UnderReadLock([&] {
    if (const auto& obj = settings_v2::S->System.SmtpQueue.TxGetQueue()) config = obj->ToJson();
  });
  // Asked after the lock is released, so a slow plugin does not hold up changes to the tree.
  auto name = queue->GetName(ctx);
  if (!name) return trace::Trace(name.error());
  auto desc = queue->GetDesc(ctx);
  if (!desc) return trace::Trace(desc.error());
  conf.SMTPQueue = PluginConfig{.Name = *name,
                                .PluginName = *name,
                                .Description = *desc,
                                .MailDomain = {},
                                .Config = std::move(config)};
  return {};
}

}  // namespace orvo::engines::ctl::settings
