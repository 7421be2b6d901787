// A plugin on a fresh storage database for one domain, for the tests of the
// storage services.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/dbi/pgtest/pgtest.h"
#include "internal/plugins/mailstorage/pgsql2/plugin.h"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.h"
#include "internal/settings_v2/settings.h"

namespace orvo::plugins::mailstorage::pgsql2 {

// The storage entry of domain on the database cfg names, ready for use.
inline std::shared_ptr<StorageParams> EntryOn(const common::dbi::pgpool::Config& cfg,
                                              const std::string& domain) {
  auto entry = settings::EmptyParams(PluginName);
  entry->Domain = domain;
  entry->Host = cfg.Host;
  entry->Port = cfg.Port;
  entry->MboxesDb = cfg.Database;
  entry->User = cfg.User;
  entry->Pass = cfg.Password;
  entry->MaxConn = 8;
  entry->StorageNotReady = false;
  return entry;
}

class StorageServices : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_v2::Init();
    // A test run as a helper process works on its parent's database.
    const char* shared = std::getenv("ORVO_SERVICES_DB");
    auto c = shared ? common::dbi::pgtest::DatabaseConfig() : common::dbi::pgtest::NewDatabase();
    if (c && shared) c->Database = shared;
    ASSERT_TRUE(c) << c.error().Text();
    cfg = *c;
    AddDomain("example.org");
    ASSERT_TRUE(plugin->Init(root));
  }
  void TearDown() override {
    plugin.reset();
    cancel();
    settings_v2::Init();
  }
  // Another domain stored on the same database.
  void AddDomain(const std::string& domain) {
    settings_v2::S->System.MailStorages.Append(domain, EntryOn(cfg, domain));
  }
  std::shared_ptr<common::dbi::pgpool::Pool> MainDb() {
    auto db = plugin->Pools()->Get(ctx, "example.org", "");
    EXPECT_TRUE(db) << (db ? "" : db.error().Text());
    return db ? *db : nullptr;
  }
  void Exec(const std::string& sql) {
    auto err = common::dbi::pgpool::Exec(*MainDb()).Exec(ctx, common::dbi::gq::Raw(sql));
    ASSERT_FALSE(err) << err.Text();
  }

  common::Context ctx = common::Context::Background();
  std::pair<common::Context, common::CancelFunc> rootPair = common::WithCancel(ctx);
  common::Context& root = rootPair.first;
  common::CancelFunc& cancel = rootPair.second;
  common::dbi::pgpool::Config cfg;
  std::shared_ptr<pgStorage> plugin = GetPlugin();
};

}  // namespace orvo::plugins::mailstorage::pgsql2
