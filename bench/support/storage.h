// What the storage benchmarks share: a throw-away PostgreSQL server unless
// ORVO_PG_PARAMS names a running one, and a mail domain whose one storage
// database is a fresh database on it.
#pragma once

#include <cstdlib>
#include <functional>
#include <string>

#include "internal/common/dbi/pgtest/pgtest.h"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.h"
#include "internal/settings_v2/settings.h"

namespace orvo::bench {

// Runs run() with ORVO_PG_PARAMS set, starting the server of the fixture
// script in dir (and stopping it afterwards) when none was given.
inline int WithServer(const char* fixture, const char* dir, const std::function<int()>& run) {
  auto call = [&](const char* cmd) {
    std::string line = std::string("bash '") + fixture + "' " + cmd + " '" + dir + "'";
    return std::system(line.c_str());
  };
  bool own = !std::getenv("ORVO_PG_PARAMS");
  if (own) {
    if (call("start") != 0) return 1;
    setenv("ORVO_PG_PARAMS", (std::string(dir) + "/params").c_str(), 1);
  }
  int rc = run();
  if (own) call("stop");
  return rc;
}

// A new database on the server as the one storage database of domain, in a
// settings tree made afresh.
inline orvo::Error StorageDomain(const std::string& domain) {
  auto c = common::dbi::pgtest::NewDatabase();
  if (!c) return c.error();
  settings_v2::Init();
  auto entry = plugins::mailstorage::pgsql2::settings::EmptyParams("pgStorage");
  entry->Domain = domain;
  entry->Host = c->Host;
  entry->Port = c->Port;
  entry->MboxesDb = c->Database;
  entry->User = c->User;
  entry->Pass = c->Password;
  entry->MaxConn = 4;
  entry->StorageNotReady = false;
  settings_v2::S->System.MailStorages.Append(domain, entry);
  return {};
}

}  // namespace orvo::bench
