// Test support for the statements of the message store: a domain with two
// storage databases on the test run's PostgreSQL server. Mailboxes whose
// address starts with "main" live in the main database, all others in the
// second one.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/dbi/pgtest/pgtest.h"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.h"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.h"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.h"
#include "internal/plugins/mailstorage/pgsql2/sql/sql.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"
#include "internal/settings_v2/settings.h"

namespace orvo::plugins::mailstorage::pgsql2::sql::testing {

// Gives each test two fresh databases registered as the storage of one domain, and a Pool over
// them. SetUp fills the settings before it makes the pool; Mailbox then prepares a mailbox and
// returns the prefix that Db, One and Exec need to reach its database and that T turns into a
// table name. Tests share the settings and the migration cache within the process, so SetUp resets
// both and TearDown resets the settings again.
class StoreTest : public ::testing::Test {
 protected:
  static constexpr const char* kDomain = "example.org";

  void SetUp() override {
    settings_v2::Init();
    // The databases made below are new, so what an earlier test recorded as migrated must not
    // carry over to them.
    migrate::DeleteAllMigratedCache();
    auto c1 = common::dbi::pgtest::NewDatabase();
    ASSERT_TRUE(c1) << c1.error().Text();
    auto c2 = common::dbi::pgtest::NewDatabase();
    ASSERT_TRUE(c2) << c2.error().Text();
    auto entry = settings::EmptyParams("pgStorage");
    entry->Domain = kDomain;
    entry->Host = c1->Host;
    entry->Port = c1->Port;
    entry->MboxesDb = c1->Database;
    entry->User = c1->User;
    entry->Pass = c1->Password;
    entry->MaxConn = 20;
    entry->StorageNotReady = false;
    entry->MailboxDistributionPattern = "main*";
    entry->MultiStorageConnects.push_back(MultiStorageParams{.AccessKey = "second",
                                                             .Host = c2->Host,
                                                             .Port = c2->Port,
                                                             .MboxesDb = c2->Database,
                                                             .User = c2->User,
                                                             .Pass = c2->Password,
                                                             .MaxConn = 20,
                                                             .MailboxDistributionPattern = "*"});
    settings_v2::S->System.MailStorages.Append(kDomain, entry);
    pools = std::make_unique<Pool>(root);
  }
  void TearDown() override {
    // The pool goes first, while the context it was made with is still live; only then is that
    // context cancelled. If SetUp stopped early, pools is still null and the reset does nothing.
    pools.reset();
    cancel();
    settings_v2::Init();
  }

  // Prepares the mailbox (registry row, flags, role folders, INBOX) and
  // gives its prefix.
  std::string Mailbox(const std::string& address) {
    const std::string prefix = tools::GetPrefix(address);
    auto err = PrepareMailbox(ctx, *pools, kDomain, address, prefix);
    EXPECT_FALSE(err) << err.Text();
    return prefix;
  }
  DbPool Db(const std::string& prefix) {
    auto db = pools->Get(ctx, kDomain, prefix);
    EXPECT_TRUE(db) << db.error().Text();
    return db ? *db : nullptr;
  }
  static std::string T(const std::string& prefix, const std::string& table) {
    return "\"" + prefix + "_" + table + "\"";
  }
  // A failed query is recorded without ending the test, and the caller gets the value-initialised
  // V, which is 0 for the default type.
  template <class V = std::int64_t>
  V One(const std::string& prefix, const std::string& sql) {
    V v{};
    auto err = common::dbi::pgpool::Query(*Db(prefix)).QueryRow(ctx, common::dbi::gq::Raw(sql), v);
    EXPECT_FALSE(err) << sql << ": " << err.Text();
    return v;
  }
  // The ASSERT macros return from this helper only; the calling test goes on with the failure
  // recorded.
  void Exec(const std::string& prefix, const std::string& sql) {
    auto conn = Db(prefix)->Acquire(ctx);
    ASSERT_TRUE(conn);
    auto err = conn->ExecScript(ctx, sql);
    ASSERT_FALSE(err) << sql << ": " << err.Text();
  }

  // The order of these members matters: rootPair is built from ctx, and root and cancel refer to
  // its two halves. Being last, pools is destroyed before them.
  common::Context ctx = common::Context::Background();
  std::pair<common::Context, common::CancelFunc> rootPair = common::WithCancel(ctx);
  common::Context& root = rootPair.first;
  common::CancelFunc& cancel = rootPair.second;
  std::unique_ptr<Pool> pools;
};

}  // namespace orvo::plugins::mailstorage::pgsql2::sql::testing
