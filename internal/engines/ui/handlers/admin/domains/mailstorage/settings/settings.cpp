/*
 * Serves and edits one domain's mail storage entry in the shared settings tree S. A posted body
 * becomes a new record, gets back stored passwords it left empty, and is then either tried against
 * the servers or stored through ReplaceMailstorage. Edits are made on copies, not on the stored
 * object, and a record is stamped with its plugin's name, description and domain before it enters
 * the tree. After an update or a key change the multi-storage reset time is set as a last step.
 */
#include "internal/engines/ui/handlers/admin/domains/mailstorage/settings/settings.h"

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "internal/common/helpers/helpers.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/router/binder.h"
#include "internal/engines/ui/checks/checks.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/pool/pool.h"
#include "internal/plugins/settingsdb/cluster_status.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::ui::handlers::admin::domains::mailstorage::settings {

namespace trace = common::trace;
namespace journal = common::journal;
namespace jc = common::jsoncodec;
namespace ms = plugins::mailstorage;
namespace base = plugins::base;
namespace settingsdb = plugins::settingsdb;
using settings_v2::S;

namespace {

// The one type a posted body may name, and the one whose entries ChangeAccessKey edits; for an
// entry of another type that handler answers success and changes nothing.
constexpr std::string_view kPgStorage = "pgStorage";

// The storage plugin of that name in the pass's pool.
orvo::Result<base::PluginPtr> StoragePlugin(const std::string& name) {
  auto pool = plugins::pool::Pool.load();
  if (!pool) return trace::Failure(trace::Trace(plugins::pool::ErrPluginsNoSuchPlugin));
  auto p = pool->Get(name, base::TypeMailStorage);
  if (!p) return trace::Failure(p);
  // A plugin that lacks this interface is refused here, which is why Check can use the result of
  // the same cast without testing it.
  if (!std::dynamic_pointer_cast<ms::StorageSettings>(*p))
    return trace::Failure(trace::Trace(ms::ErrUnsupportedPluginInterface));
  return *p;
}

// A copy of the stored entry of the domain (exact name) as the record of its
// kind; none when there is none or it is of another kind.
std::shared_ptr<StorageParams> StoredParams(const std::string& domain) {
  auto obj = std::dynamic_pointer_cast<StorageParams>(S->System.MailStorages.GetStorage(domain));
  if (!obj) return nullptr;
  // The copy is shallow: its SmartHost still points at the stored object, so code that changes a
  // SmartHost has to replace the pointer first, as SubstitutePasswords does.
  return std::make_shared<StorageParams>(*obj);
}

// The submitted {Type, Settings} read into a new record of the plugin's kind.
orvo::Result<std::shared_ptr<StorageParams>> getTypeAndSettings(Ctx& c, std::string& type) {
  settingsPage in;
  if (auto err = router::Bind(c, in)) return Fail(err);
  type = in.Type;
  if (in.Type != kPgStorage) return trace::Failure(trace::Error("unkown type"));
  auto rec = std::make_shared<StorageParams>();
  // A null Settings is passed on as an empty object, so FromJson does not have to read a null.
  if (auto err = rec->FromJson(in.Settings.is_null() ? boost::json::object() : in.Settings))
    return trace::Failure(trace::Trace(err));
  return rec;
}

// The figures of a posted record; names as the body spells them.
orvo::Error checkParams(const StorageParams& p) {
  checks::First f;
  f(checks::Port("Port", p.Port));
  f(checks::NotNegative("MaxConn", p.MaxConn));
  f(checks::NotNegative("DefaultUserQuota", p.DefaultUserQuota));
  f(checks::NotNegative("TrashAdditionalQuota", p.TrashAdditionalQuota));
  f(checks::NotNegative("QuotaNotifyThreshold", p.QuotaNotifyThreshold));
  for (size_t i = 0; i < p.MultiStorageConnects.size(); ++i) {
    const auto& m = p.MultiStorageConnects[i];
    f(checks::Port(fmt::format("MultiStorageConnects[{}].Port", i), m.Port));
    f(checks::NotNegative(fmt::format("MultiStorageConnects[{}].MaxConn", i), m.MaxConn));
  }
  return f.err;
}

// A failure is only written to the debug journal and success is returned: the entry is already
// stored when the callers get here, so the save is still reported as done.
orvo::Error DebugResetTime(const common::Context& ctx, const std::string& domain) {
  if (auto err = settingsdb::SetMultiStorageResetTime(ctx, domain)) journal::Debug(err);
  return {};
}

// The plugin's name and description stamped into the record with the domain.
orvo::Error Stamp(const common::Context& ctx, const std::string& domain,
                  const std::string& pluginName, const std::shared_ptr<jc::Codable>& record) {
  // Everything that can fail comes before the first setter, so on an error the record is left
  // unstamped. The name stored is the plugin's own GetName, and the page later returns it as Type.
  auto p = StoragePlugin(pluginName);
  if (!p) return trace::Trace(p.error());
  auto name = (*p)->GetName(ctx);
  if (!name) return trace::Trace(name.error());
  auto desc = (*p)->GetDesc(ctx);
  if (!desc) return trace::Trace(desc.error());
  auto holder = std::dynamic_pointer_cast<types::MailStorageMetaHolder>(record);
  if (!holder) return trace::Trace(ms::ErrUnsupportedPluginInterface);
  holder->SetPluginName(*name);
  holder->SetPluginDesc(*desc);
  holder->SetDomain(domain);
  return {};
}

// The access key, MaxConn and the quotas are not compared, so a change of those alone still lets
// an empty password be filled in.
bool SameMain(const StorageParams& a, const StorageParams& b) {
  return a.Host == b.Host && a.Port == b.Port && a.MboxesDb == b.MboxesDb && a.User == b.User;
}

}  // namespace

StorageParams WithoutPasswords(const StorageParams& p) {
  StorageParams out = p;
  out.Pass.clear();
  for (auto& m : out.MultiStorageConnects) m.Pass.clear();
  // SmartHost is a shared pointer, so the copied record still shares the object; it gets one of
  // its own first, as clearing it in place would wipe the stored password.
  if (out.SmartHost) {
    out.SmartHost = std::make_shared<types::SmartHost>(*out.SmartHost);
    out.SmartHost->Pass.clear();
  }
  return out;
}

void SubstitutePasswords(StorageParams& submitted, const StorageParams& stored) {
  if (submitted.Pass.empty() && SameMain(submitted, stored)) submitted.Pass = stored.Pass;
  for (auto& m : submitted.MultiStorageConnects) {
    if (!m.Pass.empty()) continue;
    // Databases are paired by access key, and the first stored one with that key decides. With key
    // a stored at a.test:5432, an empty password for a at that address becomes the stored one, but
    // for a at port 6432, or for a new key, it stays empty.
    for (const auto& s : stored.MultiStorageConnects) {
      if (s.AccessKey != m.AccessKey) continue;
      if (s.Host == m.Host && s.Port == m.Port && s.MboxesDb == m.MboxesDb && s.User == m.User)
        m.Pass = s.Pass;
      break;
    }
  }
  if (submitted.SmartHost && stored.SmartHost && submitted.SmartHost->Pass.empty() &&
      submitted.SmartHost->Host == stored.SmartHost->Host &&
      submitted.SmartHost->Port == stored.SmartHost->Port &&
      submitted.SmartHost->User == stored.SmartHost->User) {
    submitted.SmartHost = std::make_shared<types::SmartHost>(*submitted.SmartHost);
    submitted.SmartHost->Pass = stored.SmartHost->Pass;
  }
}

orvo::Error Get(Ctx& c) {
  std::string domain = c.Param("domain");
  auto obj = S->System.MailStorages.GetStorage(domain);
  if (!obj) return tools::ServeError(c, trace::Errorf("no storage with domain: {}", domain));
  std::string type;
  if (auto holder = std::dynamic_pointer_cast<types::MailStorageMetaHolder>(obj))
    type = holder->GetPluginName();
  settingsPage out{type, nullptr};
  if (auto p = std::dynamic_pointer_cast<StorageParams>(obj))
    out.Settings = WithoutPasswords(*p).ToJson();
  else
    out.Settings = obj->ToJson();
  return tools::ServeData(c, out);
}

orvo::Error New(Ctx& c) {
  std::string type = c.QueryParam("type");
  auto p = StoragePlugin(type);
  if (!p) return tools::ServeError(c, p.error());
  auto empty = (*p)->GetEmptySettings();
  settingsPage out{type, empty ? empty->ToJson() : boost::json::value(nullptr)};
  return tools::ServeData(c, out);
}

orvo::Error Check(Ctx& c) {
  std::string domain = c.Param("domain");
  std::string type;
  auto rec = getTypeAndSettings(c, type);
  if (!rec) {
    // An HTTP error is handed back to the router unchanged; other errors go through ServeError.
    if (router::AsHTTPError(rec.error())) return rec.error();
    return tools::ServeError(c, rec.error());
  }
  // The page shows passwords as empty, so a form sent back untouched would otherwise be tried with
  // none.
  if (auto stored = StoredParams(domain)) SubstitutePasswords(**rec, *stored);
  auto p = StoragePlugin(type);
  if (!p) return tools::ServeError(c, p.error());
  auto checker = std::dynamic_pointer_cast<ms::StorageSettings>(*p);
  if (auto err = checker->CheckSettings(c.Context(), *rec)) return tools::ServeError(c, err);
  // CheckSettings takes a storage record, so each further database is tried as a record of its own
  // that holds only its connection fields. The first failure ends the check, and its text is led
  // by the access key to tell which database it was.
  for (const auto& m : (*rec)->MultiStorageConnects) {
    auto one = std::make_shared<StorageParams>();
    one->Host = m.Host;
    one->Port = m.Port;
    one->User = m.User;
    one->Pass = m.Pass;
    one->MaxConn = m.MaxConn;
    one->MboxesDb = m.MboxesDb;
    if (auto err = checker->CheckSettings(c.Context(), one))
      return tools::ServeError(c, trace::Errorf("{}: {}", m.AccessKey, trace::UnTrace(err).Text()));
  }
  return tools::ServeData(c);
}

orvo::Error Update(Ctx& c) {
  std::string domain = c.Param("domain");
  std::string type;
  auto rec = getTypeAndSettings(c, type);
  if (!rec) {
    if (router::AsHTTPError(rec.error())) return rec.error();
    return tools::ServeError(c, rec.error());
  }
  // The figures are checked first, so a refused body changes nothing in the tree.
  if (auto err = checkParams(**rec)) return tools::ServeError(c, err);
  if (auto stored = StoredParams(domain)) SubstitutePasswords(**rec, *stored);
  if (auto err = ReplaceMailstorage(c.Context(), domain, type, *rec))
    return tools::ServeError(c, err);
  std::ignore = DebugResetTime(c.Context(), domain);
  return tools::ServeData(c);
}

orvo::Error ChangeAccessKey(Ctx& c) {
  std::string domain = c.Param("domain");
  accessKeyChange in;
  if (auto err = router::Bind(c, in)) return err;
  if (in.old.empty() || in.new_.empty()) return tools::ServeError(c, trace::Error("Key is empty"));
  auto plugin = ms::GetPlugin<ms::Registry>(domain);
  if (!plugin) return tools::ServeError(c, plugin.error());
  auto holder = std::dynamic_pointer_cast<types::MailStorageMetaHolder>(
      S->System.MailStorages.GetStorage(domain));
  if (!holder) return tools::ServeError(c, trace::Errorf("no storage with domain: {}", domain));
  if (holder->GetPluginName() != kPgStorage) return tools::ServeData(c);
  auto copy = StoredParams(domain);
  if (!copy) return tools::ServeError(c, trace::Errorf("no storage with domain: {}", domain));
  // The main key counts too. With main key m and connections a and b, renaming a to b, to m or to
  // a itself is refused, while a to c goes on.
  std::set<std::string> keys{copy->AccessKey};
  for (const auto& m : copy->MultiStorageConnects) keys.insert(m.AccessKey);
  if (keys.contains(in.new_)) return tools::ServeError(c, trace::Error("Key must be unique"));
  bool matched = false;
  if (copy->AccessKey == in.old) {
    copy->AccessKey = in.new_;
    matched = true;
  } else {
    for (auto& m : copy->MultiStorageConnects)
      if (m.AccessKey == in.old) {
        m.AccessKey = in.new_;
        matched = true;
      }
  }
  if (!matched) return tools::ServeError(c, trace::Error("Can't find saved connection"));
  // The plugin is asked to change the key first. If that fails the handler stops, and since the
  // new key is so far only in the copy, the stored entry still has the old one.
  if (auto err = (*plugin)->ChangeMultiStorageAccessKey(c.Context(), domain, in.old, in.new_))
    return tools::ServeError(c, err);
  if (auto err = ReplaceMailstorage(c.Context(), domain, std::string(kPgStorage), copy))
    return tools::ServeError(c, err);
  std::ignore = DebugResetTime(c.Context(), domain);
  return tools::ServeData(c);
}

orvo::Error AddMailstorage(const common::Context& ctx, const std::string& domain,
                           const std::string& pluginName,
                           const std::shared_ptr<jc::Codable>& record) {
  // Stamping comes first, so a record that cannot be stamped does not reach the tree.
  if (auto err = Stamp(ctx, domain, pluginName, record)) return trace::Trace(err);
  S->System.MailStorages.Append(domain, record);
  common::helpers::SleepCtx(ctx, std::chrono::seconds(2));
  return {};
}

orvo::Error ReplaceMailstorage(const common::Context& ctx, const std::string& domain,
                               const std::string& pluginName,
                               const std::shared_ptr<jc::Codable>& record) {
  if (auto err = Stamp(ctx, domain, pluginName, record)) return trace::Trace(err);
  if (S->System.MailStorages.HasDomain(domain))
    S->System.MailStorages.SetStorage(domain, record);
  else
    S->System.MailStorages.Append(domain, record);
  // The pages that save an entry answer only after this wait.
  common::helpers::SleepCtx(ctx, std::chrono::seconds(2));
  return {};
}

}  // namespace orvo::engines::ui::handlers::admin::domains::mailstorage::settings
