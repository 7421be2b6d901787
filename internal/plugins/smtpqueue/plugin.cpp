/*
 * Looks up a queue plugin by name in the shared plugin pool and passes every failure back as a
 * traced error; the lookup leaves Queue untouched.
 */
#include "internal/plugins/smtpqueue/plugin.h"

#include "internal/common/trace/trace.h"
#include "internal/plugins/pool/pool.h"

namespace orvo::plugins::smtpqueue {

namespace trace = common::trace;

orvo::common::AtomicShared<Plugin> Queue;

const orvo::Error ErrUnsupportedPlugin = orvo::NewError("unsupported plugin interface");

orvo::Result<PluginPtr> GetPlugin(const Context&, const std::string& name) {
  auto pool = pool::Pool.load();
  // A missing pool gives the same error as a plugin of the wrong class.
  if (!pool) return Fail(trace::Trace(ErrUnsupportedPlugin));
  auto found = pool->Get(name, base::TypeSmtpQueue);
  if (!found) return trace::Failure(found);
  // The cast result shares ownership with the pool's pointer.
  auto p = std::dynamic_pointer_cast<Plugin>(*found);
  if (!p) return Fail(trace::Trace(ErrUnsupportedPlugin));
  return p;
}

// Fails even for an empty list.
orvo::Error Plugin::RenewClaims(const Context&, const std::vector<std::string>&) {
  return trace::Error("this queue plugin keeps no claims to renew");
}

}  // namespace orvo::plugins::smtpqueue
