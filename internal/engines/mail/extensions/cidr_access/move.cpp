/*
 * Moves the switch with three calls on one settings plugin, read, store and delete, the delete
 * last so that a failed store leaves the old entry in place.
 */
#include "internal/engines/mail/extensions/cidr_access/move.h"

#include "internal/common/trace/trace.h"
#include "internal/plugins/settingsdb/plugin.h"

namespace orvo::engines::mail::extensions::cidr_access {

namespace trace = common::trace;

orvo::Error MoveEnabledForDom(const common::Context& ctx, const std::string& oldDomain,
                              const std::string& newDomain) {
  auto s = plugins::settingsdb::Settings.load();
  if (!s) return trace::Error("settings is nil");
  auto enabled = s->GetEnabledCidrAccess(ctx, oldDomain);
  // A failed read is not returned to the caller: value_or makes it false, and the new domain gets
  // that value stored.
  if (auto err = s->SetEnabledCidrAccess(ctx, newDomain, enabled.value_or(false)))
    return trace::Trace(err);
  return trace::Trace(s->DeleteEnabledCidrAccess(ctx, oldDomain));
}

}  // namespace orvo::engines::mail::extensions::cidr_access
