#include "internal/plugins/mailstorage/iface.h"

#include <fmt/format.h>

#include "internal/common/helpers/slices/slices.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/common/util/tools/tools.h"
#include "internal/plugins/pool/pool.h"
#include "internal/settings_v2/settings.h"
#include "internal/types/imap.h"

namespace orvo::plugins::mailstorage {

namespace trace = common::trace;
namespace util = common::util;

namespace {

std::shared_ptr<types::MailStorageMetaHolder> Meta(const settings_v2::base::SettingsObject& o) {
  return std::dynamic_pointer_cast<types::MailStorageMetaHolder>(o);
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

orvo::Result<PluginPtr> GetPlugin(const std::string& domain) {
  std::string dom = util::ToLower(domain);
  auto meta = Meta(settings_v2::S->System.MailStorages.GetStorage(dom));
  if (!meta)
    return Fail(trace::Errorf("no mailstorage for this domain `{}`. Existing domains: {}", dom,
                              fmt::join(GetLocalDomains(), ", ")));
  auto pool = pool::Pool.load();
  if (!pool) return Fail(trace::Trace(pool::ErrPluginsNoSuchPlugin));
  auto plugin = pool->Get(meta->GetPluginName(), base::TypeMailStorage);
  if (!plugin) return Fail(trace::Trace(plugin.error()));
  auto ms = std::dynamic_pointer_cast<Plugin>(*plugin);
  if (!ms) return Fail(trace::Error("unsupported plugin interface"));
  return ms;
}

orvo::Error PrepareInbox(const common::Context& ctx, const std::string& user) {
  auto domain = util::tools::SplitEmail(user).Domain;
  if (!DomainIsLocal(domain)) return {};
  auto p = GetPlugin(domain);
  if (!p) return trace::Trace(p.error());
  return trace::Trace((*p)->PrepareInbox(ctx, domain, user));
}

orvo::Result<bool> CheckMailboxArchived(const common::Context& ctx, const std::string& user) {
  auto domain = util::tools::SplitEmail(user).Domain;
  auto p = GetPlugin(domain);
  if (!p) return Fail(trace::Trace(p.error()));
  auto archived = (*p)->IsMailboxArchived(ctx, domain, user);
  if (!archived) return Fail(trace::Trace(archived.error()));
  return archived;
}

orvo::Result<bool> CheckMailboxSharedAccess(const common::Context& ctx, const std::string& user,
                                            const std::vector<std::string>& accessTo) {
  auto domain = util::tools::SplitEmail(user).Domain;
  auto p = GetPlugin(domain);
  if (!p) return Fail(trace::Trace(p.error()));
  auto shared = (*p)->CheckMailboxSharedAccess(ctx, domain, user, accessTo);
  if (!shared) return Fail(trace::Trace(shared.error()));
  return shared;
}

}  // namespace orvo::plugins::mailstorage
