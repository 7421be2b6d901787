// Test support for the mailbox layer's users: the domain example.org on
// the PostgreSQL mail storage of the test run, with a settings database
// whose background folder removal (and whatever other storage task a test
// names) queues its task without running it, and a user directory that
// knows every address and the quotas a test sets.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/dbi/pgtest/pgtest.h"
#include "internal/common/util/text.h"
#include "internal/engines/mail/mbox/mbox.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/test_support.h"
#include "internal/plugins/mailstorage/pgsql2/plugin.h"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.h"
#include "internal/plugins/pool/pool.h"
#include "internal/plugins/settingsdb/pgsql/test_plugin.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::mail::mbox::testing {

// The groups of the storage tests' directory, and addresses: every address
// is a user of its own name, with the quota in MiB set in quotaMB (by
// lower-case address) or none of its own (the domain's default), but for
// the addresses in unknown, which it does not know, and those in owners,
// which are another user's.
// Quotas in MiB by lower-case address, set by a test (quotaMB[address] =
// mib) while the sessions' threads read them.
class Quotas {
 public:
  class Slot {
   public:
    Slot(Quotas& q, std::string key) : q_(q), key_(std::move(key)) {}
    Slot& operator=(std::int64_t mib) {
      std::lock_guard lk(q_.mu_);
      q_.m_[key_] = mib;
      return *this;
    }

   private:
    Quotas& q_;
    std::string key_;
  };
  Slot operator[](std::string key) { return Slot(*this, std::move(key)); }
  void erase(const std::string& key) {
    std::lock_guard lk(mu_);
    m_.erase(key);
  }
  // The quota set for the address, or -1 (none of its own).
  std::int64_t Of(const std::string& key) const {
    std::lock_guard lk(mu_);
    auto it = m_.find(key);
    return it == m_.end() ? -1 : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::int64_t> m_;
};

class Directory : public plugins::mailstorage::pgsql2::boxes::testing::Directory,
                  public plugins::userdb::Addresses {
 public:
  orvo::Result<std::string> UserByEmail(const common::Context&, const std::string&,
                                        const std::string& email) override {
    if (unknown.contains(common::util::ToLower(email)))
      return Fail(orvo::NewError(std::string(plugins::userdb::NoUserWithThisEmail)));
    if (auto it = owners.find(common::util::ToLower(email)); it != owners.end()) return it->second;
    return common::util::ToLower(email);
  }
  orvo::Result<std::string> NormalEmail(const common::Context&, const std::string&,
                                        const std::string& email) override {
    return common::util::ToLower(email);
  }
  orvo::Result<std::vector<std::string>> ExpandAlias(const common::Context&, const std::string&,
                                                     const std::string&) override {
    return std::vector<std::string>{};
  }
  orvo::Result<std::int64_t> UserQuotaMB(const common::Context&, const std::string&,
                                         const std::string& email) override {
    return quotaMB.Of(common::util::ToLower(email));
  }
  Quotas quotaMB;
  std::set<std::string> unknown;
  // Addresses that are another user's (an alias): the user's address.
  std::map<std::string, std::string> owners;
};

struct StorageOptions {
  // The recovery folder keeps what is removed.
  bool recovery = false;
  // The storage's background tasks that are queued and left in the queue.
  std::vector<std::string> keptTasks{"delete_folder"};
};

class StorageDomain : public ::testing::Test {
 protected:
  // Call in SetUp after the settings are made fresh.
  void SetUpStorage(const StorageOptions& options = {}) {
    namespace pgsql2 = plugins::mailstorage::pgsql2;
    auto c = common::dbi::pgtest::NewDatabase();
    ASSERT_TRUE(c) << c.error().Text();
    storageDb = *c;
    auto entry = pgsql2::settings::EmptyParams(pgsql2::PluginName);
    entry->Domain = "example.org";
    entry->Host = c->Host;
    entry->Port = c->Port;
    entry->MboxesDb = c->Database;
    entry->User = c->User;
    entry->Pass = c->Password;
    entry->MaxConn = 8;
    entry->StorageNotReady = false;
    if (options.recovery) entry->RecoveryEnabled = true;
    settings_v2::S->System.MailStorages.Append("example.org", entry);
    auto udb = std::make_shared<plugins::userdb::ConnParams>();
    udb->PluginName = "testDirectory";
    udb->SourceID = "src";
    udb->MailDomain = "example.org";
    settings_v2::S->System.UserDBProviders.Append("src", udb);
    ASSERT_TRUE(storage->Init(root));
    auto pool = plugins::pool::NewPluginPool();
    ASSERT_FALSE(
        pool->Set(std::string(pgsql2::PluginName), plugins::base::TypeMailStorage, storage));
    ASSERT_FALSE(pool->Set("testDirectory", plugins::base::TypeUserDB, directory));
    plugins::pool::Pool.store(pool);
    sdb = plugins::settingsdb::pgsql::testing::OpenFresh(root);
    plugins::settingsdb::Settings.store(sdb.plugin);
    auto keep = [](const common::Context&, const types::BGTask&) { return orvo::NewError("kept"); };
    for (const auto& method : options.keptTasks)
      ASSERT_FALSE(
          sdb.plugin->RegisterBGTaskQueueHandler(root, "mailstorage", method, keep, nullptr, 1));
  }
  void TearDownStorage() {
    cancel();
    plugins::settingsdb::Settings.store(nullptr);
    plugins::pool::Pool.store(nullptr);
    storage.reset();
    settings_v2::Init();
  }

  // The storage's database, for tests that look at its tables.
  common::dbi::pgpool::Config storageDb;
  common::Context ctx = common::Context::Background();
  std::pair<common::Context, common::CancelFunc> rootPair = common::WithCancel(ctx);
  common::Context& root = rootPair.first;
  common::CancelFunc& cancel = rootPair.second;
  std::shared_ptr<plugins::mailstorage::pgsql2::pgStorage> storage =
      plugins::mailstorage::pgsql2::GetPlugin();
  std::shared_ptr<Directory> directory = std::make_shared<Directory>();
  plugins::settingsdb::pgsql::testing::Opened sdb;
};

// The domain with the mailbox layer of u@example.org open as m.
class OpenMailbox : public StorageDomain {
 protected:
  void SetUp() override {
    settings_v2::Init();
    SetUpStorage();
    if (HasFatalFailure()) return;
    auto opened = NewMBox(ctx, "u@example.org");
    ASSERT_TRUE(opened) << opened.error().Text();
    m = *opened;
  }
  void TearDown() override {
    if (m) std::ignore = m->Close(ctx);
    TearDownStorage();
  }

  std::shared_ptr<MBox> m;
};

}  // namespace orvo::engines::mail::mbox::testing
