/*
 * Serves the connection record of the settings database and its queue of background tasks. Get
 * shows the open connection without its password, New a blank record, Check tries a record and
 * Update stores one. As the client never gets the password from Get, Check and Update pass the
 * submitted record through withPassword, which puts the known password back when the record still
 * names the same database and user.
 */
#include "internal/engines/ui/handlers/admin/settings/settings_db/settings_db.h"

#include <chrono>
#include <memory>

#include <boost/json.hpp>

#include "config/sys.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/router/binder.h"
#include "internal/engines/ui/checks/checks.h"
#include "internal/engines/ui/tools/query.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/plugins/settingsdb/cluster_status.h"
#include "internal/plugins/settingsdb/plugin.h"

namespace orvo::engines::ui::handlers::admin::settings::settings_db {

namespace trace = common::trace;
namespace sdb = plugins::settingsdb;

const orvo::Error ErrUnknownType = orvo::NewError("unkown type");

namespace {

constexpr const char* kType = "pgsqlSettingsDB";

// The braces fill dbParams by position, so this order must follow its declaration; swapping two
// texts, such as User and Pass, would still compile.
dbParams fromPlugin(const sdb::ConnParams& p) {
  return dbParams{p.Host, p.Port, p.Db, p.User, p.Pass, p.MaxConn};
}

// The connection of the open settings database, with its password; the
// empty record when there is none.
dbSettings current() {
  dbSettings out;
  auto p = sdb::Settings.load();
  if (!p) return out;
  auto name = p->GetName(common::Context::Background());
  out.Type = name ? *name : "";
  // A failed call and a null result both leave the parameters at their defaults.
  if (auto params = p->GetSettings(""); params && *params) out.ConnParams = fromPlugin(**params);
  return out;
}

// The submitted record with the password it stands for.
dbParams withPassword(dbParams submitted) {
  // A typed password wins; only an empty one is looked up.
  if (submitted.Pass.empty()) submitted.Pass = StoredPassword(submitted, current().ConnParams);
  return submitted;
}

}  // namespace

// The password is reused only when host, port, database and user all match, so it is not sent to
// another server or used for another account. Changing just MaxConn, say from 10 to 20, keeps it;
// changing the host yields an empty password.
std::string StoredPassword(const dbParams& submitted, const dbParams& stored) {
  if (submitted.Host == stored.Host && submitted.Port == stored.Port && submitted.Db == stored.Db &&
      submitted.User == stored.User)
    return stored.Pass;
  return {};
}

orvo::Error Get(Ctx& c) {
  dbSettings out = current();
  // An empty type passes, so with no open database the page gets a blank record rather than an
  // error.
  if (!out.Type.empty() && out.Type != kType)
    return tools::ServeError(c, trace::Trace(ErrUnknownType));
  out.ConnParams.Pass.clear();
  return tools::ServeData(c, out);
}

orvo::Error New(Ctx& c) {
  std::string type = c.QueryParam("type");
  // The plugin is looked up before the type is compared, so a failed lookup is answered with its
  // own error.
  auto p = sdb::GetPlugin(c.Context(), type);
  if (!p) return tools::ServeError(c, p.error());
  if (type != kType) return tools::ServeError(c, trace::Trace(ErrUnknownType));
  dbSettings out;
  out.Type = type;
  // The cast gives null when the plugin's settings are of another type, and the parameters then
  // keep their defaults.
  if (auto empty = std::dynamic_pointer_cast<sdb::ConnParams>((*p)->GetEmptySettings()))
    out.ConnParams = fromPlugin(*empty);
  return tools::ServeData(c, out);
}

orvo::Error Check(Ctx& c) {
  dbSettings in;
  if (auto err = router::Bind(c, in)) return tools::ServeError(c, err);
  auto p = sdb::GetPlugin(c.Context(), in.Type);
  if (!p) return tools::ServeError(c, p.error());
  dbParams cp = withPassword(in.ConnParams);
  // The plugin takes the port last, unlike the field order of dbParams.
  if (auto err = (*p)->Check(c.Context(), cp.Host, cp.Db, cp.User, cp.Pass, cp.Port))
    return tools::ServeError(c, err);
  return tools::ServeData(c);
}

orvo::Error Update(Ctx& c) {
  dbSettings in;
  if (auto err = router::Bind(c, in)) return tools::ServeError(c, err);
  if (in.Type != kType) return tools::ServeError(c, trace::Trace(ErrUnknownType));
  checks::First f;
  f(checks::Port("Port", in.ConnParams.Port));
  f(checks::NotNegative("MaxConn", in.ConnParams.MaxConn));
  // Both numbers are judged before the password lookup and before anything is written.
  if (f.err) return tools::ServeError(c, f.err);
  dbParams cp = withPassword(in.ConnParams);
  config::SettingsDB rec;
  rec.PluginName = in.Type;
  // The record holds text only, so port 5432 is stored as "5432".
  rec.Params = {{"Host", cp.Host}, {"Port", std::to_string(cp.Port)},
                {"Db", cp.Db},     {"User", cp.User},
                {"Pass", cp.Pass}, {"MaxConn", std::to_string(cp.MaxConn)}};
  rec.Timestamp = std::chrono::system_clock::now();
  // Asks whether the system configuration has a record, not whether a database is open. An
  // existing record is replaced through the cluster; a first one is written to this node's
  // configuration below.
  bool configured = config::Cfg.Read([](const config::systemConfig& s) { return !!s.SettingsDB; });
  if (configured) {
    // Every node, this one too, takes the record from the cluster status at
    // the start of its next pass.
    if (auto err = sdb::SetSettingsDBParams(c.Context(), rec)) return tools::ServeError(c, err);
    return tools::ServeData(c);
  }
  std::shared_ptr<config::SettingsDB> before;
  config::Cfg.Write([&](config::systemConfig& s) {
    // Keeping the old pointer is enough to undo the change, because the new record is a separate
    // object and the old one is not modified.
    before = s.SettingsDB;
    s.SettingsDB = std::make_shared<config::SettingsDB>(rec);
  });
  if (auto err = config::SaveSysCfg()) {
    // Puts the earlier value back after a failed save, so that memory does not hold a record that
    // was not saved.
    config::Cfg.Write([&](config::systemConfig& s) { s.SettingsDB = before; });
    return tools::ServeError(c, err);
  }
  return tools::ServeData(c);
}

orvo::Error Tasks(Ctx& c) {
  auto p = sdb::Settings.load();
  // Without a database there is no queue, which is answered as success without data.
  if (!p) return tools::ServeData(c);
  types::Pagination page{"", tools::IntQuery(c, "page"), tools::IntQuery(c, "size")};
  auto tasks = p->GetBGTasksFromQueue(c.Context(), page);
  if (!tasks) return tools::ServeError(c, tasks.error());
  return tools::ServeData(c, common::jsoncodec::ToValue(tasks->Tasks), tasks->Total);
}

orvo::Error DeleteTask(Ctx& c) {
  auto p = sdb::Settings.load();
  // Deleting without a database also succeeds. The id comes from the route, not from the query.
  if (!p) return tools::ServeData(c);
  if (auto err = p->DeleteBGTaskFromQueue(c.Context(), c.Param("id")))
    return tools::ServeError(c, err);
  return tools::ServeData(c);
}

}  // namespace orvo::engines::ui::handlers::admin::settings::settings_db
