/*
 * Builds the webmail's client from the plugin's pool: folder reads use the pool itself, while the
 * two settings callbacks turn each call into a registry read or write over the same pool.
 */
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/client/client.h"
#include "internal/plugins/mailstorage/pgsql2/counters.h"
#include "internal/plugins/mailstorage/pgsql2/plugin.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"

namespace orvo::plugins::mailstorage::pgsql2 {

namespace trace = common::trace;

std::shared_ptr<types::zarn::MailClient> pgStorage::GetClient() {
  // Both callbacks capture this copy and not the plugin, so the pool lives at least as long as the
  // client, and a null pool gives an error at call time.
  auto p = pools;
  return std::make_shared<client::Client>(
      p,
      [p](const Context& ctx, const std::string& domain,
          const std::string& user) -> orvo::Result<types::zarn::UserSettings> {
        if (!p) return Fail(trace::Errorf("storage plugin not initialised"));
        auto s = counters::GetZarnSettings(ctx, *p, domain, user);
        if (!s) return trace::Failure(s);
        return std::move(*s);
      },
      [p](const Context& ctx, const std::string& domain, const std::string& user,
          const types::zarn::UserSettings& s) -> orvo::Error {
        if (!p) return trace::Errorf("storage plugin not initialised");
        return trace::Trace(counters::SetZarnSettings(ctx, *p, domain, user, s));
      });
}

}  // namespace orvo::plugins::mailstorage::pgsql2
