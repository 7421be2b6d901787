/*
 * Pins the JSON form of StorageParams: the exact key set, the empty forms, how a partial document
 * is read into a filled record, and the round trip through text. One record runs through most of
 * the test, so later checks depend on values set earlier.
 */
#include "internal/plugins/mailstorage/settings.h"

#include <gtest/gtest.h>

#include <set>

namespace jc = orvo::common::jsoncodec;
using namespace orvo::plugins::mailstorage;

namespace {

TEST(MailStorageSettings, EveryKeyWrittenAndRead) {
  StorageParams p;
  // A default record is enough, since unset fields are written too.
  const auto doc = p.ToJson();
  std::set<std::string> keys;
  for (const auto& kv : doc.as_object()) keys.emplace(kv.key());
  // Every key the stored documents of earlier releases hold.
  const std::set<std::string> want = {"PluginName",
                                      "PluginDesc",
                                      "Domain",
                                      "MailboxDistributionPattern",
                                      "SharedRoot",
                                      "QuotaNotifyThreshold",
                                      "AccessKey",
                                      "MultiStorageConnects",
                                      "Host",
                                      "Port",
                                      "MboxesDb",
                                      "User",
                                      "Pass",
                                      "MaxConn",
                                      "Archive",
                                      "Drafts",
                                      "Junk",
                                      "Sent",
                                      "Trash",
                                      "Recovery",
                                      "RecoveryEnabled",
                                      "DefaultUserQuota",
                                      "TrashAdditionalQuota",
                                      "StorageNotReady",
                                      "SmartHost"};
  // Comparing whole sets catches an added key as well as a missing one.
  EXPECT_EQ(keys, want);
  // No further databases is [], no smart host is null.
  EXPECT_EQ(doc.at("MultiStorageConnects"), jc::json::array());
  EXPECT_TRUE(doc.at("SmartHost").is_null());

  // Both values differ from their defaults of 0 and false and are absent from the document below,
  // so finding them afterwards shows that reading leaves unnamed fields alone.
  p.MaxConn = 40;
  p.StorageNotReady = true;
  ASSERT_FALSE(
      jc::Unmarshal(R"({"PluginName":"pgStorage","Domain":"a.org","Pass":"pw",)"
                    R"("SmartHost":{"Host":"relay","Port":587,"User":"u","Pass":"s"},)"
                    R"("MultiStorageConnects":[{"AccessKey":"k2","Port":5433,"Pass":"p2"}],)"
                    R"("Recovery":"Восстановление"})",
                    p));
  EXPECT_EQ(p.MaxConn, 40);
  EXPECT_TRUE(p.StorageNotReady);
  // The pointer was null before the read, so the codec had to create the object; the ASSERT also
  // keeps the next line from dereferencing null.
  ASSERT_NE(p.SmartHost, nullptr);
  EXPECT_EQ(p.SmartHost->Port, 587);
  ASSERT_EQ(p.MultiStorageConnects.size(), 1u);
  EXPECT_EQ(p.MultiStorageConnects[0].Pass, "p2");

  StorageParams back;
  std::string text = jc::Marshal(p).value();
  ASSERT_FALSE(jc::Unmarshal(text, back));
  // Comparing the two texts covers the nested records and the non-ASCII folder name without naming
  // each field.
  EXPECT_EQ(jc::Marshal(back).value(), text);

  // The same overrides answer for both holder bases, so a domain set on the record shows through
  // either one.
  const orvo::types::MailStorageMetaHolder& meta = back;
  EXPECT_EQ(meta.GetDomain(), "a.org");
  EXPECT_EQ(meta.GetPluginName(), "pgStorage");
  back.SetDomain("b.org");
  EXPECT_EQ(static_cast<const orvo::types::DomainHolder&>(back).GetDomain(), "b.org");
}

}  // namespace
