#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/plugin.h"
#include "internal/plugins/mailstorage/pgsql2/sql/purge.h"

namespace orvo::plugins::mailstorage::pgsql2 {

namespace trace = common::trace;

orvo::Error pgStorage::StartMailsPermDeletion(const Context& ctx, const std::string& domain,
                                              const types::MailsPermDeletionInfo& info) {
  auto p = Ready();
  if (!p) return trace::Trace(p.error());
  auto pools = *p;
  Context jobCtx = ctx;
  return trace::Trace(deleter->Start(
      std::string(KeyRoot), domain, info,
      [pools, jobCtx, domain](const types::MailsPermDeletionInfo& i,
                              const std::function<orvo::Error()>& progress) {
        return sql::FindMailsForPermDeletion(jobCtx, *pools, domain, i, progress);
      },
      [pools, jobCtx, domain](const std::vector<std::string>& prefixes,
                              const types::MailsPermDeletionInfo& i,
                              const std::function<orvo::Error(std::int64_t)>& progress) {
        return sql::MailPermDelete(jobCtx, *pools, domain, prefixes, i, progress);
      }));
}

orvo::Result<types::MailsPermDeletionInfo> pgStorage::GetMailsPermDeletionInfo(
    const Context&, const std::string& domain) {
  if (!deleter) return Fail(trace::Errorf("storage plugin not initialised"));
  auto r = deleter->GetInfo(std::string(KeyRoot), domain);
  if (!r) return trace::Failure(r);
  return *r;
}

}  // namespace orvo::plugins::mailstorage::pgsql2
