// For the settings tests: a plugin pool whose plugins give the real settings
// records of the storage, directory and queue plugins, with defaults of their
// own, and a way to count the change tokens an operation sent.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "internal/plugins/mailstorage/settings.h"
#include "internal/plugins/pool/pool.h"
#include "internal/plugins/smtpqueue/settings.h"
#include "internal/plugins/userdb/settings.h"
#include "internal/settings_v2/base/plugin_lists.h"
#include "internal/settings_v2/utils/utils.h"

namespace orvo::settings_v2::base::testing {

// Takes the queued change tokens under the write lock and returns what TakeAll reports. Tokens
// left by earlier steps count too, so drain once before the operation whose signals are to be
// counted.
inline std::size_t DrainTokens() {
  return utils::Tx.Write([](utils::TxState& tx) { return tx.TakeAll(); });
}

// GetEmptySettings calls make_ anew each time, so whether two callers share a record depends on
// the function passed in. The ones given below build a new object per call, and a test may change
// its record without altering the next one's defaults.
class RecordPlugin : public plugins::base::Plugin {
 public:
  RecordPlugin(std::string name, std::function<SettingsObject()> make)
      : name_(std::move(name)), make_(std::move(make)) {}
  orvo::Result<std::string> GetDesc(const common::Context&) override { return name_; }
  SettingsObject GetEmptySettings() override { return make_(); }
  orvo::Result<std::string> GetName(const common::Context&) override { return name_; }
  // Always 0, whatever type the plugin is registered under; the pool gets the type as an argument
  // of Set.
  orvo::Result<int64_t> GetPType(const common::Context&) override { return 0; }
  bool Init(const common::Context&) override { return true; }

 private:
  std::string name_;
  std::function<SettingsObject()> make_;
};

// Installs the pool for the test and puts the previous one back after it.
class WithRecordPlugins : public ::testing::Test {
 protected:
  // A derived fixture with its own SetUp or TearDown has to call these as well, or the pool is not
  // swapped or not put back.
  void SetUp() override {
    namespace pb = plugins::base;
    auto pool = plugins::pool::NewPluginPool();
    ASSERT_FALSE(
        pool->Set("pgStorage", pb::TypeMailStorage, std::make_shared<RecordPlugin>("pgStorage", [] {
                    auto p = std::make_shared<plugins::mailstorage::StorageParams>();
                    p->PluginName = "pgStorage";
                    p->MaxConn = 40;
                    p->Recovery = "__RECOVERY__";
                    return p;
                  })));
    ASSERT_FALSE(
        pool->Set("pgsqlUserDB", pb::TypeUserDB, std::make_shared<RecordPlugin>("pgsqlUserDB", [] {
                    auto p = std::make_shared<plugins::userdb::ConnParams>();
                    p->MaxConn = 5;
                    return p;
                  })));
    ASSERT_FALSE(pool->Set("pgsqlSmtpQueue", pb::TypeSmtpQueue,
                           std::make_shared<RecordPlugin>("pgsqlSmtpQueue", [] {
                             auto p = std::make_shared<plugins::smtpqueue::ConnParams>();
                             p->PluginName = "pgsqlSmtpQueue";
                             p->MaxQueueItems = 20;
                             return p;
                           })));
    // Swapped in only once all three plugins are registered, so no reader of Pool meets a
    // half-filled one.
    saved_ = plugins::pool::Pool.exchange(pool);
    // Each test starts its count from an empty queue.
    DrainTokens();
  }
  void TearDown() override {
    plugins::pool::Pool.store(saved_);
    DrainTokens();
  }

 private:
  std::shared_ptr<plugins::pool::PluginEngine> saved_;
};

}  // namespace orvo::settings_v2::base::testing
