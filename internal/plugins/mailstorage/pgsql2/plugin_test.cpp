#include "internal/plugins/mailstorage/pgsql2/plugin.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/plugins/pool/pool.h"
#include "internal/settings_v2/base/plugin_lists.h"

namespace orvo::plugins::mailstorage::pgsql2 {
namespace {

namespace jc = common::jsoncodec;

TEST(StorageDefaults, EmptyParams) {
  auto a = EmptyParams("pgStorage");
  auto b = EmptyParams("pgStorage");
  for (const auto& p : {a, b}) {
    ASSERT_EQ(p->AccessKey.size(), 8u);
    for (char c : p->AccessKey) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(c))) << c;
  }
  EXPECT_NE(a->AccessKey, b->AccessKey);
  const auto doc = a->ToJson();
  EXPECT_EQ(doc.at("MultiStorageConnects"), jc::json::array());
  EXPECT_TRUE(doc.at("SmartHost").is_null());
}

// A stored entry read through the settings list keeps every default the
// entry leaves out.
TEST(StorageDefaults, MissingKeysKeepDefaults) {
  auto pool = pool::NewPluginPool();
  ASSERT_FALSE(pool->Set(std::string(PluginName), base::TypeMailStorage, GetPlugin()));
  auto saved = pool::Pool.exchange(pool);

  settings_v2::base::MailStorageList list;
  auto err = list.FromJson(
      jc::json::parse(R"([{"PluginName":"pgStorage","Domain":"a.org","Host":"db1","Pass":"x",)"
                      R"("MultiStorageConnects":[{"AccessKey":"k2","Host":"db2"}]}])"));
  pool::Pool.store(saved);
  ASSERT_FALSE(err) << err.Text();

  auto p = std::dynamic_pointer_cast<StorageParams>(list.GetStorage("a.org"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Host, "db1");
  EXPECT_EQ(p->MaxConn, 40);
  EXPECT_EQ(p->Port, 5432);
  EXPECT_EQ(p->User, "orvo");
  EXPECT_EQ(p->MboxesDb, "orvo_mailboxes");
  EXPECT_EQ(p->MailboxDistributionPattern, "*");
  EXPECT_EQ(p->DefaultUserQuota, 51200);
  EXPECT_EQ(p->TrashAdditionalQuota, 100);
  EXPECT_EQ(p->QuotaNotifyThreshold, 90);
  EXPECT_TRUE(p->StorageNotReady);
  EXPECT_EQ(p->AccessKey.size(), 8u);
  EXPECT_EQ(p->Trash, "Корзина");
  EXPECT_EQ(p->Recovery, "__RECOVERY__");
  EXPECT_EQ(p->SharedRoot, "Общие папки");
  ASSERT_EQ(p->MultiStorageConnects.size(), 1u);
  EXPECT_EQ(p->MultiStorageConnects[0].Host, "db2");
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2
