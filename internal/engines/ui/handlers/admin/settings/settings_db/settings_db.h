// The settings database's connection page (show the connection, a template
// for a new one, test one, save one for this node or the whole cluster) and
// the page of its background task queue.
#pragma once

#include <cstdint>
#include <string>

#include <boost/describe.hpp>

#include "internal/engines/router/router.h"
#include "internal/plugins/settingsdb/conn_params.h"

namespace orvo::engines::ui::handlers::admin::settings::settings_db {

using router::Ctx;

// "unkown type"
extern const orvo::Error ErrUnknownType;

struct dbParams {
  std::string Host;
  std::int64_t Port = 0;
  std::string Db;
  std::string User;
  std::string Pass;
  std::int64_t MaxConn = 0;
};
BOOST_DESCRIBE_STRUCT(dbParams, (), (Host, Port, Db, User, Pass, MaxConn))

struct dbSettings {
  std::string Type;
  dbParams ConnParams;
};
BOOST_DESCRIBE_STRUCT(dbSettings, (), (Type, ConnParams))

// The password an empty submitted one stands for: the stored connection's,
// only towards the same host, port, database and user, so that a check or a
// save never hands the stored password to another server or account.
std::string StoredPassword(const dbParams& submitted, const dbParams& stored);

// GET /settings/settings_db/settings
orvo::Error Get(Ctx& c);
// GET /settings/settings_db/settings/new
orvo::Error New(Ctx& c);
// POST /settings/settings_db/settings/check
orvo::Error Check(Ctx& c);
// POST /settings/settings_db/settings
orvo::Error Update(Ctx& c);
// GET /settings/settings_db/bg_tasks/tasks
orvo::Error Tasks(Ctx& c);
// DELETE /settings/settings_db/bg_tasks/task/:id
orvo::Error DeleteTask(Ctx& c);

}  // namespace orvo::engines::ui::handlers::admin::settings::settings_db
