/*
 * Creates and removes the user-directory providers of a mail domain, and checks user, group and
 * redirect records before the shared save template hands them to a provider. Add refuses a name
 * already taken in the domain, looks up the plugin in the loaded pool, fills that plugin's empty
 * settings record and appends it under a new source ID, which it returns. All its checks come
 * before the append, so a refused request leaves the settings unchanged.
 */
#include "internal/engines/ui/handlers/admin/domains/userdb/userdb.h"

#include <chrono>

#include "internal/common/helpers/helpers.h"
#include "internal/common/util/text.h"
#include "internal/engines/router/binder.h"
#include "internal/engines/ui/checks/checks.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/plugins/pool/pool.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::ui::handlers::admin::domains::userdb {

namespace trace = common::trace;
namespace udb = plugins::userdb;
namespace base = plugins::base;
using settings_v2::S;

const orvo::Error ErrUnknownProvider = orvo::NewError("Unknown provider");

orvo::Error CheckRecord(const types::User& u, std::string_view domain) {
  checks::First f;
  f(checks::AddressOf("Email", u.Email, domain));
  f(checks::Addresses("AlternateEmails", u.AlternateEmails));
  f(checks::NotNegative("Quota", u.Quota));
  return f.err;
}

orvo::Error CheckRecord(const types::Group& g, std::string_view domain) {
  checks::First f;
  f(checks::AddressOf("Email", g.Email, domain));
  f(checks::Addresses("AlternateEmails", g.AlternateEmails));
  return f.err;
}

orvo::Error CheckRecord(const types::Redirect& r, std::string_view domain) {
  checks::First f;
  f(checks::AddressOf("Email", r.Email, domain));
  f(checks::Addresses("Destinations", r.Destinations));
  return f.err;
}

orvo::Error Add(Ctx& c) {
  std::string domain = c.Param("domain");
  addProvider in;
  if (auto err = router::Bind(c, in)) return err;
  for (const auto& meta : udb::GetPluginsMetas()) {
    // Domains are compared without regard to case but names exactly: in "Example.org", a provider
    // "Main" of "example.org" blocks a second "Main", while "main" is accepted.
    if (!meta || common::util::ToLower(meta->GetDomain()) != common::util::ToLower(domain))
      continue;
    if (meta->GetName() == in.Name)
      return tools::ServeError(c, trace::Error("Provider name already exists"));
  }
  std::string sid = common::helpers::NewHexUUID();
  auto pool = plugins::pool::Pool.load();
  if (!pool) return tools::ServeError(c, trace::Trace(plugins::pool::ErrPluginsNoSuchPlugin));
  auto p = pool->Get(in.Type, base::TypeUserDB);
  if (!p) return tools::ServeError(c, p.error());
  // The pool hands out plugins through a general type, so the cast proves that this one implements
  // the user-directory interface before a record is made for it.
  if (!std::dynamic_pointer_cast<udb::Plugin>(*p))
    return tools::ServeError(c, trace::Trace(udb::ErrUnsupportedPluginInterface));
  auto name = (*p)->GetName(c.Context());
  if (!name) return tools::ServeError(c, name.error());
  auto desc = (*p)->GetDesc(c.Context());
  if (!desc) return tools::ServeError(c, desc.error());
  auto rec = (*p)->GetEmptySettings();
  // meta and rec are two views of one object: what the setters below write through meta is what
  // Append stores through rec.
  auto meta = std::dynamic_pointer_cast<types::UserDBProviderMetaHolder>(rec);
  if (!meta) return tools::ServeError(c, trace::Trace(udb::ErrUnsupportedPluginInterface));
  meta->SetName(in.Name);
  meta->SetDomain(domain);
  meta->SetPluginName(*name);
  meta->SetPluginDesc(*desc);
  meta->SetSourceID(sid);
  meta->SetUseInGal(false);
  S->System.UserDBProviders.Append(sid, rec);
  // The new ID is returned only after this pause, which follows the append.
  common::helpers::SleepCtx(c.Context(), std::chrono::seconds(2));
  return tools::ServeData(c, sid);
}

orvo::Error Delete(Ctx& c) {
  S->System.UserDBProviders.DeleteUserDB(c.Param("sid"));
  return tools::ServeData(c);
}

}  // namespace orvo::engines::ui::handlers::admin::domains::userdb
