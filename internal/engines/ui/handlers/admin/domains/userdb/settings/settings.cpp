/*
 * Shows, replaces and checks the connection settings of a user-directory provider. Update and
 * Check both start in ReadParams, which builds a typed record from the request and fills in the
 * stored password where SubstitutePassword permits. Update then validates the record and stores it
 * under the provider's id, while Check hands it to the plugin without storing it. Get reads the
 * same settings store but sends out a copy with the password emptied.
 */
#include "internal/engines/ui/handlers/admin/domains/userdb/settings/settings.h"

#include <chrono>

#include "internal/common/helpers/helpers.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/router/binder.h"
#include "internal/engines/ui/checks/checks.h"
#include "internal/engines/ui/handlers/admin/domains/userdb/userdb.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/plugins/userdb/iface.h"
#include "internal/plugins/userdb/settings.h"
#include "internal/plugins/userdb/settings_check.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::ui::handlers::admin::domains::userdb::settings {

namespace trace = common::trace;
namespace jc = common::jsoncodec;
namespace udb = plugins::userdb;
using settings_v2::S;

namespace {

// The submitted settings as a new record of the provider's kind, its
// password substituted where that is allowed and the provider fields set;
// err is the reply when it fails.
orvo::Result<std::shared_ptr<jc::Codable>> ReadParams(Ctx& c, udbSettings& in,
                                                      std::shared_ptr<udb::Plugin>& plugin,
                                                      orvo::Error& reply) {
  // Each failing path must set reply before it returns, because the callers return reply and drop
  // the error in the Result.
  std::string domain = c.Param("domain"), sid = c.Param("sid");
  if (auto err = router::Bind(c, in)) {
    reply = err;
    return trace::Failure(err);
  }
  auto p = FindProvider<udb::Plugin>(domain, sid);
  if (!p) {
    reply = tools::ServeError(c, p.error());
    return trace::Failure(p);
  }
  plugin = *p;
  auto name = plugin->GetName(c.Context());
  // The description is asked for only once the name is known; otherwise it carries the name's
  // error, so the one test below covers both and *name can be read after it.
  auto desc = name ? plugin->GetDesc(c.Context()) : orvo::Result<std::string>(Fail(name.error()));
  if (!desc) {
    reply = tools::ServeError(c, desc.error());
    return trace::Failure(desc);
  }
  std::shared_ptr<jc::Codable> rec;
  // The plugin's own name picks the record type; the Type sent by the client is not consulted.
  if (*name == "ldapUserDB")
    rec = std::make_shared<udb::LdapConnectionParams>();
  else if (*name == "pgsqlUserDB")
    rec = std::make_shared<udb::ConnParams>();
  else {
    reply = tools::ServeError(c, trace::Trace(ErrUnknownProvider));
    return trace::Failure(trace::Trace(ErrUnknownProvider));
  }
  // Params left out or null are read as an empty object.
  if (auto err = rec->FromJson(in.Params.is_null() ? boost::json::object() : in.Params)) {
    reply = tools::ServeError(c, err);
    return trace::Failure(err);
  }
  // A provider with nothing stored yet is no error: the password stays as submitted.
  if (auto stored = S->System.UserDBProviders.GetUserDB(sid)) SubstitutePassword(*rec, *stored);
  // A kind added above must derive from UserDBProviderMetaHolder as well, or this cast gives null.
  // The source id, name and GAL flag are left to the caller.
  auto meta = std::dynamic_pointer_cast<types::UserDBProviderMetaHolder>(rec);
  meta->SetPluginName(*name);
  meta->SetPluginDesc(*desc);
  meta->SetDomain(domain);
  return rec;
}

}  // namespace

std::shared_ptr<jc::Codable> WithoutPassword(const std::shared_ptr<jc::Codable>& rec) {
  if (auto p = std::dynamic_pointer_cast<udb::ConnParams>(rec)) {
    // The record may be the one held by the settings, so clearing it in place would lose the
    // stored password.
    auto out = std::make_shared<udb::ConnParams>(*p);
    out->Pass.clear();
    return out;
  }
  if (auto p = std::dynamic_pointer_cast<udb::LdapConnectionParams>(rec)) {
    auto out = std::make_shared<udb::LdapConnectionParams>(*p);
    out->ConnectPassword.clear();
    return out;
  }
  // A record of another kind comes back as the same object, not as a copy.
  return rec;
}

// Lets a form shown without its password be sent back unchanged. A password typed in is kept, and
// records of different kinds leave the submitted one untouched, since the cast of the stored one
// gives null.
void SubstitutePassword(jc::Codable& submitted, const jc::Codable& stored) {
  if (auto* p = dynamic_cast<udb::ConnParams*>(&submitted)) {
    auto* s = dynamic_cast<const udb::ConnParams*>(&stored);
    if (s && p->Pass.empty() && p->Host == s->Host && p->Port == s->Port && p->Db == s->Db &&
        p->User == s->User)
      p->Pass = s->Pass;
    return;
  }
  if (auto* p = dynamic_cast<udb::LdapConnectionParams*>(&submitted)) {
    auto* s = dynamic_cast<const udb::LdapConnectionParams*>(&stored);
    // The address lists are compared whole: one address added, removed or moved leaves the
    // password empty.
    if (s && p->ConnectPassword.empty() && p->ConnectURIs == s->ConnectURIs &&
        p->ConnectBindDN == s->ConnectBindDN)
      p->ConnectPassword = s->ConnectPassword;
  }
}

orvo::Error Get(Ctx& c) {
  std::string sid = c.Param("sid");
  auto meta = udb::GetPluginMeta(sid);
  if (!meta) return tools::ServeError(c, meta.error());
  auto obj = S->System.UserDBProviders.GetUserDB(sid);
  if (!obj) return tools::ServeError(c, trace::Trace(udb::ErrUserDBNoSuchProvider));
  // Email stays empty, as it is an input of Check and not a stored setting.
  udbSettings out{(*meta)->GetPluginName(), (*meta)->GetName(), (*meta)->GetUseInGal(), "",
                  WithoutPassword(obj)->ToJson()};
  return tools::ServeData(c, out);
}

orvo::Error Update(Ctx& c) {
  udbSettings in;
  std::shared_ptr<udb::Plugin> plugin;
  orvo::Error reply;
  auto rec = ReadParams(c, in, plugin, reply);
  if (!rec) return reply;
  // The checks come before SetUserDB, so a refused value leaves the stored settings as they were.
  checks::First f;
  if (auto pg = std::dynamic_pointer_cast<udb::ConnParams>(*rec)) {
    f(checks::Port("Port", pg->Port));
    f(checks::NotNegative("MaxConn", pg->MaxConn));
  } else if (auto ldap = std::dynamic_pointer_cast<udb::LdapConnectionParams>(*rec)) {
    f(checks::NotNegative("CacheTTL", ldap->CacheTTL));
    f(checks::NotNegative("GALCacheTTL", ldap->GALCacheTTL));
  }
  if (f.err) return tools::ServeError(c, f.err);
  std::string sid = c.Param("sid");
  auto meta = std::dynamic_pointer_cast<types::UserDBProviderMetaHolder>(*rec);
  // The id comes from the route, not from the body, so the record always matches the key it is
  // stored under.
  meta->SetSourceID(sid);
  meta->SetName(in.Name);
  meta->SetUseInGal(in.UseInGal);
  S->System.UserDBProviders.SetUserDB(sid, *rec);
  // The settings are stored by now; the wait delays only the reply.
  common::helpers::SleepCtx(c.Context(), std::chrono::seconds(2));
  return tools::ServeData(c);
}

orvo::Error Check(Ctx& c) {
  udbSettings in;
  std::shared_ptr<udb::Plugin> plugin;
  orvo::Error reply;
  auto rec = ReadParams(c, in, plugin, reply);
  if (!rec) return reply;
  // A source ID of no provider, so that nothing the plugin keeps per source
  // is touched by the candidate.
  std::dynamic_pointer_cast<types::UserDBProviderMetaHolder>(*rec)->SetSourceID(
      common::helpers::NewHexUUID());
  // The check is an optional interface, and a plugin without it gets an error instead of a false
  // success.
  auto checker = std::dynamic_pointer_cast<udb::SettingsCheck>(plugin);
  if (!checker) return tools::ServeError(c, trace::Trace(udb::ErrUnsupportedPluginInterface));
  if (auto err = checker->CheckSettings(c.Context(), *rec, in.Email))
    return tools::ServeError(c, err);
  return tools::ServeData(c);
}

}  // namespace orvo::engines::ui::handlers::admin::domains::userdb::settings
