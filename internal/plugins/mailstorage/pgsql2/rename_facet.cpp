// Renaming a mailbox or a whole domain.
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/admin/rename.h"
#include "internal/plugins/mailstorage/pgsql2/plugin.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"

namespace orvo::plugins::mailstorage::pgsql2 {

namespace trace = common::trace;

orvo::Error pgStorage::RenameMailbox(const Context& ctx, const std::string& domain,
                                     const std::string& email, const std::string& newEmail) {
  auto p = Ready();
  if (!p) return trace::Trace(p.error());
  const auto oldPrefix = tools::GetPrefix(email), newPrefix = tools::GetPrefix(newEmail);
  // An earlier attempt whose registry change committed while the mailbox's
  // own database did not is completed; preparing the old address first
  // would register it again without its mail.
  auto completed = admin::CompleteMailboxRename(ctx, **p, domain, oldPrefix, newPrefix);
  if (!completed) return trace::Trace(completed.error());
  if (*completed) {
    inboxDefaultsCache->Delete(oldPrefix);
    return {};
  }
  if (auto err = PrepareInbox(ctx, domain, email)) return trace::Trace(err);
  return trace::Trace(admin::RenameMailbox(ctx, **p, domain, email, newEmail, oldPrefix, newPrefix,
                                           inboxDefaultsCache.get()));
}

orvo::Error pgStorage::RenameDomain(const Context& ctx, const std::string& oldDomain,
                                    const std::string& newDomain,
                                    const std::function<orvo::Error()>& finishCb) {
  auto p = Ready();
  if (!p) return trace::Trace(p.error());
  return trace::Trace(
      admin::RenameDomain(ctx, **p, oldDomain, newDomain, finishCb, inboxDefaultsCache.get()));
}

}  // namespace orvo::plugins::mailstorage::pgsql2
