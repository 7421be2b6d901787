// The administrator's routes under /backend/admin: the route table, the
// server meta data the frontend loads first, and the cluster-wide restart.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "internal/engines/router/router.h"

namespace orvo::engines::ui::handlers::admin {

using router::Ctx;
using RestartFlag = std::shared_ptr<std::atomic<bool>>;

// One row of a route table: a method, a path below the group, its role, and
// its handler. A row whose handler has not been written yet names the issue
// that brings it and is not registered, so that its path answers like any
// unknown one.
struct RouteRow {
  std::string Method;
  std::string Path;
  std::string Role;
  router::Handler Handler;
  std::string Issue;
};

// Appends one row per method of a ", "-separated method list.
void AppendRows(std::vector<RouteRow>& out, std::string_view methods, std::string_view path,
                std::string_view role, const router::Handler& handler, std::string_view issue);

// The admin route table, one row per method and path.
std::vector<RouteRow> Table(const RestartFlag& restart);

// Registers every row of the table that has a handler.
void RegisterApi(router::Group& g, const RestartFlag& restart);

struct udbMeta {
  std::string Name;
  std::string SID;
  std::string Type;
};
BOOST_DESCRIBE_STRUCT(udbMeta, (), (Name, SID, Type))

struct domainMeta {
  std::string Name;
  bool AdvancedFeaturesSupport = true;
  std::vector<udbMeta> UDBProviders;
  bool IsRenaming = false;
};
BOOST_DESCRIBE_STRUCT(domainMeta, (), (Name, AdvancedFeaturesSupport, UDBProviders, IsRenaming))

struct serverMeta {
  std::vector<domainMeta> Domains;
  bool SettingsDBExist = false;
  bool SMTPQueueExist = false;
  bool MigrationMode = false;
  std::string Version;
  bool SettingsDBBGTasksSupport = false;
  bool ZarnEnabled = false;
};
BOOST_DESCRIBE_STRUCT(serverMeta, (),
                      (Domains, SettingsDBExist, SMTPQueueExist, MigrationMode, Version,
                       SettingsDBBGTasksSupport, ZarnEnabled))

// GET /server_meta.
orvo::Error ServerMeta(Ctx& c);
// POST /restart: records a cluster restart and makes this engine answer
// 503 from then on.
router::Handler Restart(const RestartFlag& restart);

}  // namespace orvo::engines::ui::handlers::admin
