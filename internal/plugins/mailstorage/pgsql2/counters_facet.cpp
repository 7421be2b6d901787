/*
 * Puts the sent-message counters behind the plugin's interface, where callers know addresses and
 * not table prefixes. Each method first asks Ready for the pool and returns its error if there is
 * none, then passes the call on to the counters functions and wraps a failure through trace.
 */
#include "internal/common/trace/trace.h"
#include "internal/common/util/tools/tools.h"
#include "internal/plugins/mailstorage/pgsql2/counters.h"
#include "internal/plugins/mailstorage/pgsql2/plugin.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"

namespace orvo::plugins::mailstorage::pgsql2 {

namespace trace = common::trace;

namespace {

// The mailbox's prefix from the address in any spelling.
std::string PrefixOf(const std::string& email) {
  return tools::GetPrefix(common::util::tools::SplitEmail(email).Email);
}

}  // namespace

orvo::Error pgStorage::IncDailySentMsgCount(const Context& ctx, const std::string& domain,
                                            const std::string& email, std::int64_t internalCount,
                                            std::int64_t externalCount) {
  auto p = Ready();
  if (!p) return trace::Trace(p.error());
  // Only the address is normalised here; the domain goes on as the caller wrote it.
  return trace::Trace(counters::IncDailySentMsgCount(ctx, **p, domain, PrefixOf(email),
                                                     internalCount, externalCount));
}

orvo::Result<std::int64_t> pgStorage::GetInternalDailySentMsgCount(const Context& ctx,
                                                                   const std::string& domain,
                                                                   const std::string& email) {
  auto p = Ready();
  if (!p) return trace::Failure(p);
  auto n =
      counters::GetDailySentMsgCount(ctx, **p, domain, PrefixOf(email), counters::Column::Internal);
  if (!n) return trace::Failure(n);
  return n;
}

orvo::Result<std::int64_t> pgStorage::GetExternalDailySentMsgCount(const Context& ctx,
                                                                   const std::string& domain,
                                                                   const std::string& email) {
  auto p = Ready();
  if (!p) return trace::Failure(p);
  auto n =
      counters::GetDailySentMsgCount(ctx, **p, domain, PrefixOf(email), counters::Column::External);
  if (!n) return trace::Failure(n);
  return n;
}

orvo::Error pgStorage::ResetDailySentMsgCount(const Context& ctx, const std::string& domain) {
  auto p = Ready();
  if (!p) return trace::Trace(p.error());
  // The function of the same name in counters clears one mailbox; this one goes through the whole
  // domain and stops at the first mailbox that fails.
  return trace::Trace(counters::ResetDomain(ctx, **p, domain));
}

}  // namespace orvo::plugins::mailstorage::pgsql2
