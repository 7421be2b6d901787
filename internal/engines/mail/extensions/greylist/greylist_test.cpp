// Greylisting against the settings database of the test run.
#include "internal/engines/mail/extensions/greylist/greylist.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/journal/journal.h"
#include "internal/plugins/settingsdb/pgsql/test_plugin.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::mail::extensions::greylist {
namespace {

namespace sdb = plugins::settingsdb;
namespace gq = common::dbi::gq;
namespace pgpool = common::dbi::pgpool;
using settings_v2::S;

class GreylistDb : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_v2::Init();
    settings_v2::LoadDefaultSettings("/tmp");
    db = sdb::pgsql::testing::OpenFresh(ctx);
    sdb::Settings.store(db.plugin);
    ForgetCleanTime();
  }
  void TearDown() override {
    WaitCleaner();
    sdb::Settings.store(nullptr);
  }
  void Exec(const std::string& q) { ASSERT_FALSE(pgpool::Exec(*db.db).Exec(ctx, gq::Raw(q))); }
  int64_t Count(const std::string& q) {
    int64_t n = -1;
    EXPECT_FALSE(pgpool::Query(*db.db).QueryRow(ctx, gq::Raw(q), n));
    return n;
  }
  bool InList(std::string_view list, const std::string& ip, const std::string& sender) {
    return Count(fmt::format("select count(1) from lists where list = '{}' and item = '{}'", list,
                             Item(ip, sender))) == 1;
  }
  // A holder deletes the lock's row after the release, on a task of its own.
  void WaitLockFree() {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         Count("select count(1) from states where name = 'greylist|cleanExpiredLock'") != 0 &&
         std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One greylisting check as the sender checks make it: true when refused.
  bool Check(const std::string& ip, const std::string& sender) {
    auto gl = NewGreylist(ctx);
    EXPECT_TRUE(gl);
    WaitCleaner();
    if (gl->Whitelisted(ctx, ip, sender)) {
      EXPECT_FALSE(gl->RefreshWhitelist(ctx, ip, sender));
      return false;
    }
    if (!gl->Greylisted(ctx, ip, sender)) {
      EXPECT_FALSE(gl->AddInGrey(ctx, ip, sender));
      return true;
    }
    EXPECT_FALSE(gl->MoveToWhitelist(ctx, ip, sender));
    return false;
  }
  Context ctx = Context::Background();
  sdb::pgsql::testing::Opened db;
};

TEST_F(GreylistDb, FirstRefusedThenPassesPerAddress) {
  EXPECT_TRUE(Check("192.0.2.1", "a@remote.example"));
  EXPECT_TRUE(InList(kGreylisted, "192.0.2.1", "a@remote.example"));
  EXPECT_FALSE(Check("192.0.2.1", "a@remote.example"));
  EXPECT_FALSE(InList(kGreylisted, "192.0.2.1", "a@remote.example"));
  EXPECT_TRUE(InList(kWhitelisted, "192.0.2.1", "a@remote.example"));
  // The third message renews the whitelisted item's time.
  Exec("update lists set listed_at = now() - interval '10 days' where list = "
       "'greylist|whitelisted'");
  EXPECT_FALSE(Check("192.0.2.1", "a@remote.example"));
  EXPECT_EQ(Count("select count(1) from lists where list = 'greylist|whitelisted' and listed_at > "
                  "now() - interval '1 minute'"),
            1);
  // Pairs are per address.
  EXPECT_TRUE(Check("192.0.2.2", "a@remote.example"));
  // A second insert of a greylisted pair keeps its time.
  Exec("update lists set listed_at = now() - interval '2 hours' where list = 'greylist|greylisted'");
  auto gl = NewGreylist(ctx);
  ASSERT_TRUE(gl);
  ASSERT_FALSE(gl->AddInGrey(ctx, "192.0.2.2", "a@remote.example"));
  EXPECT_EQ(Count("select count(1) from lists where list = 'greylist|greylisted' and listed_at < "
                  "now() - interval '1 hour'"),
            1);
}

TEST_F(GreylistDb, ExpiredItemsGoAtTheDueRemoval) {
  EXPECT_TRUE(Check("192.0.2.1", "old@remote.example"));
  EXPECT_TRUE(Check("192.0.2.1", "young@remote.example"));
  EXPECT_TRUE(Check("192.0.2.1", "white@remote.example"));
  EXPECT_FALSE(Check("192.0.2.1", "white@remote.example"));
  // The first check on a fresh database made the state.
  EXPECT_EQ(Count("select count(1) from states where name = 'greylist|lastClean'"), 1);
  Exec("update lists set listed_at = now() - interval '25 hours' where item like '%old@%'");
  Exec("update lists set listed_at = now() - interval '721 hours' where item like '%white@%'");
  // Not due yet: the last removal was just now.
  WaitLockFree();
  ForgetCleanTime();
  ASSERT_TRUE(NewGreylist(ctx));
  WaitCleaner();
  EXPECT_TRUE(InList(kGreylisted, "192.0.2.1", "old@remote.example"));
  // Due: the state is older than the interval.
  Exec("update states set ts = now() - interval '301 seconds' where name = 'greylist|lastClean'");
  WaitLockFree();
  ForgetCleanTime();
  ASSERT_TRUE(NewGreylist(ctx));
  WaitCleaner();
  EXPECT_FALSE(InList(kGreylisted, "192.0.2.1", "old@remote.example"));
  EXPECT_FALSE(InList(kWhitelisted, "192.0.2.1", "old@remote.example"));
  EXPECT_TRUE(InList(kGreylisted, "192.0.2.1", "young@remote.example"));
  EXPECT_FALSE(InList(kWhitelisted, "192.0.2.1", "white@remote.example"));
  EXPECT_EQ(Count("select count(1) from states where name = 'greylist|lastClean' and ts > now() - "
                  "interval '1 minute'"),
            1);
  // A removed pair starts again.
  EXPECT_TRUE(Check("192.0.2.1", "old@remote.example"));
}

TEST_F(GreylistDb, AnotherHolderOfTheLockMeansNoRemoval) {
  EXPECT_TRUE(Check("192.0.2.1", "old@remote.example"));
  Exec("update lists set listed_at = now() - interval '25 hours'");
  Exec("update states set ts = now() - interval '1 hour' where name = 'greylist|lastClean'");
  auto other = sdb::pgsql::testing::OpenOn(ctx, db.cfg);
  auto lock = other->DistributedLock(ctx, std::string(kCleanLock));
  ASSERT_TRUE(lock.Successful);
  ForgetCleanTime();
  EXPECT_FALSE(CleanExpired(ctx));
  EXPECT_TRUE(InList(kGreylisted, "192.0.2.1", "old@remote.example"));
  lock.Unlock();
  WaitLockFree();
  EXPECT_FALSE(CleanExpired(ctx));
  EXPECT_FALSE(InList(kGreylisted, "192.0.2.1", "old@remote.example"));
}

}  // namespace
}  // namespace orvo::engines::mail::extensions::greylist
