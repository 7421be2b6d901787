/*
 * Moves a domain's DKIM record within the settings database in a fixed order: read the old entry,
 * write the new one, then delete the old.
 */
#include "internal/engines/mail/extensions/dkim/move.h"

#include "internal/common/trace/trace.h"
#include "internal/plugins/settingsdb/plugin.h"

namespace orvo::engines::mail::extensions::dkim {

namespace trace = common::trace;

orvo::Error MoveDomainKey(const common::Context& ctx, const std::string& oldDomain,
                          const std::string& newDomain) {
  auto s = plugins::settingsdb::Settings.load();
  if (!s) return trace::Error("settings is nil");
  auto ks = s->GetDkimKeySelector(ctx, oldDomain);
  if (!ks) return trace::Trace(ks.error());
  if (ks->Key.empty()) return {};
  // Writing comes before deleting, so a failure here leaves the old domain's key in place.
  if (auto err = s->SetDkimKeySelector(ctx, newDomain, ks->Key, ks->Selector))
    return trace::Trace(err);
  return trace::Trace(s->DeleteDkimKeySelector(ctx, oldDomain));
}

}  // namespace orvo::engines::mail::extensions::dkim
