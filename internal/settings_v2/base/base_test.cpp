/*
 * Tests the settings leaves and the plugin-backed holders: which operations leave a change token,
 * what reading JSON replaces or keeps, and how keys match. Tokens collect in the shared utils::Tx,
 * so a test drains them before it counts. Tests that read plugin records run on the
 * WithRecordPlugins fixture, which supplies the empty records; the others build theirs with
 * Storage and Provider. HostOf then tells apart records that have the same key.
 */
#include <gtest/gtest.h>

#include <functional>

#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/settings.h"
#include "internal/plugins/pool/pool.h"
#include "internal/plugins/smtpqueue/settings.h"
#include "internal/plugins/userdb/settings.h"
#include "internal/settings_v2/base/plugin_lists.h"
#include "internal/settings_v2/base/test_plugins.h"
#include "internal/settings_v2/base/value.h"

namespace base = orvo::settings_v2::base;
namespace utils = orvo::settings_v2::utils;
namespace jc = orvo::common::jsoncodec;
namespace ms = orvo::plugins::mailstorage;
namespace udb = orvo::plugins::userdb;

namespace {

using base::testing::DrainTokens;

// Built by hand, so it carries none of the plugin's defaults and needs no pool. The host serves as
// a mark to recognise the record by.
std::shared_ptr<ms::StorageParams> Storage(const std::string& domain,
                                           const std::string& host = "") {
  auto p = std::make_shared<ms::StorageParams>();
  p->PluginName = "pgStorage";
  p->Domain = domain;
  p->Host = host;
  return p;
}

// The user-directory counterpart of Storage; MailDomain stays empty because the list is keyed by
// source id alone.
std::shared_ptr<udb::ConnParams> Provider(const std::string& sid, const std::string& host = "") {
  auto p = std::make_shared<udb::ConnParams>();
  p->PluginName = "pgsqlUserDB";
  p->SourceID = sid;
  p->Host = host;
  return p;
}

// A null object or another record type gives "?", so a failed look-up shows as a mismatch in the
// assertion instead of a null dereference.
std::string HostOf(const base::SettingsObject& o) {
  if (auto s = std::dynamic_pointer_cast<ms::StorageParams>(o)) return s->Host;
  if (auto u = std::dynamic_pointer_cast<udb::ConnParams>(o)) return u->Host;
  return "?";
}

// Counts the tokens of single operations, then checks the state that the whole sequence left
// behind.
TEST(SettingsLeaves, TokensPerOperation) {
  base::IntValue iv;
  base::StringList sl;
  base::MailStorageList msl;
  base::UserDBList udl;
  base::SmtpQueue q;
  struct Case {
    const char* name;
    std::function<void()> op;
    std::size_t tokens;
  };
  // The rows run in order on the same objects, so moving one changes what later rows see: the
  // first DeleteUserDB finds s1 only because the SetUserDB row appended it, and the second finds
  // nothing. Plain value and list writers signal even without a change, keyed Append and Delete
  // only on one, and the Tx calls tried here not at all.
  const Case cases[] = {
      {"Value.Set", [&] { iv.Set(7); }, 1},
      {"Value.Set of the held value", [&] { iv.Set(7); }, 1},
      {"Value.TxSet", [&] { iv.TxSet(8); }, 0},
      {"Value.Get", [&] { (void)iv.Get(); }, 0},
      {"List.Set",
       [&] {
         sl.Set({"a", "b", "a", "c", "b"});
       },
       1},
      {"List.Exclude of an absent item", [&] { sl.Exclude({"z"}); }, 1},
      {"List.Exclude", [&] { sl.Exclude({"a"}); }, 1},
      {"List.Append of nothing", [&] { sl.Append({}); }, 1},
      {"List.TxAppend", [&] { sl.TxAppend({"b"}); }, 0},
      {"List.TxExclude", [&] { sl.TxExclude({"zz"}); }, 0},
      {"List.Contains", [&] { (void)sl.Contains("b"); }, 0},
      {"MailStorageList.Append", [&] { msl.Append("a.org", Storage("a.org", "h1")); }, 1},
      {"MailStorageList.Append of a present domain", [&] { msl.Append("a.org", Storage("a.org")); },
       0},
      {"MailStorageList.SetStorage of an absent domain",
       [&] { msl.SetStorage("b.org", Storage("b.org")); }, 1},
      {"MailStorageList.DeleteStorage of an absent domain", [&] { msl.DeleteStorage("b.org"); }, 0},
      {"MailStorageList.TxReset", [&] { base::MailStorageList().TxReset(); }, 0},
      {"UserDBList.SetUserDB of an unknown source", [&] { udl.SetUserDB("s1", Provider("s1")); },
       1},
      {"UserDBList.Append of a present source", [&] { udl.Append("s1", Provider("s1")); }, 0},
      {"UserDBList.DeleteUserDB", [&] { udl.DeleteUserDB("s1"); }, 1},
      {"UserDBList.DeleteUserDB of an absent source", [&] { udl.DeleteUserDB("s1"); }, 0},
      {"SmtpQueue.SetQueue", [&] { q.SetQueue(nullptr); }, 1},
      {"SmtpQueue.TxReset", [&] { q.TxReset(); }, 0},
  };
  for (const auto& c : cases) {
    // Removes what earlier rows or tests left, so that the count below belongs to this row alone.
    DrainTokens();
    c.op();
    EXPECT_EQ(DrainTokens(), c.tokens) << c.name;
  }
  // TxSet(8) came after both Set(7) rows: it stores the value although it leaves no token.
  EXPECT_EQ(iv.Get(), 8);
  // a, b, a, c, b without a leaves b, c, b; Append of nothing and of an
  // absent item's exclusion left it as it was; TxAppend added a copy.
  EXPECT_EQ(sl.Get(), (std::vector<std::string>{"b", "c", "b", "b"}));
  // The list holds "b"; items are compared with their case.
  EXPECT_FALSE(sl.Contains("B"));
  // SetStorage of an absent domain added nothing; SetUserDB of an unknown
  // source appended (and was then deleted).
  EXPECT_EQ(msl.GetStorages().size(), 1u);
  // The second Append for a.org brought an empty host, so "h1" shows that the first record stayed.
  EXPECT_EQ(HostOf(msl.GetStorage("a.org")), "h1");
  EXPECT_TRUE(udl.GetUserDBs().empty());
}

// Signalling must not wait for room: with the tokens at capacity and nobody taking them, a
// blocking signal would hang this test at the first Set.
TEST(SettingsLeaves, WritersReturnWithTwentyTokensPendingAndNoStorer) {
  DrainTokens();
  // Fills the tokens up to ChangedCapacity within one transaction.
  utils::Tx.Write([](utils::TxState& tx) {
    for (std::size_t i = 0; i < utils::ChangedCapacity; ++i) tx.SettingsChanged();
  });
  base::IntValue iv;
  base::MailStorageList msl;
  iv.Set(1);
  msl.Append("a.org", Storage("a.org"));
  EXPECT_EQ(iv.Get(), 1);
  EXPECT_TRUE(msl.HasDomain("a.org"));
  // The pending tokens already ask for one store of the whole tree.
  EXPECT_EQ(DrainTokens(), utils::ChangedCapacity);
}

// A failed read must leave the held value as it was, and its error text is compared word for word.
TEST(SettingsLeaves, ValueDecoding) {
  base::IntValue iv;
  iv.TxSet(5);
  // A string of digits is not converted to a number.
  EXPECT_EQ(iv.FromJson(jc::json::value("7")).Text(),
            "json: cannot unmarshal string into Go value of type int64");
  EXPECT_EQ(iv.Get(), 5);
  // null is no value of the document format: refused like a wrong type.
  EXPECT_EQ(iv.FromJson(jc::json::value(nullptr)).Text(),
            "json: cannot unmarshal null into Go value of type int64");
  EXPECT_EQ(iv.Get(), 5);
  base::IntList il;
  il.TxSet({1, 2});
  // The 3 is readable and the "x" is not; the list must end up neither as [3] nor empty.
  EXPECT_TRUE(il.FromJson(jc::json::parse(R"([3,"x"])")));
  EXPECT_TRUE(il.FromJson(jc::json::parse(R"({"a":1})")));
  EXPECT_EQ(il.Get(), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(jc::Marshal(base::StringList()).value(), "[]");
  EXPECT_EQ(jc::Marshal(base::BoolValue()).value(), "false");
}

using PluginListsDecoding = base::testing::WithRecordPlugins;

// Follows one list through a good read, several failing ones and an empty array, checking after
// the failures that the first result is still held.
TEST_F(PluginListsDecoding, ElementsTakeTheirPluginsRecords) {
  base::MailStorageList msl;
  ASSERT_FALSE(msl.FromJson(jc::json::parse(
      R"([{"PluginName":"pgStorage","Domain":"a.org","Host":"db1"},)"
      R"({"PluginName":"pgStorage","Domain":"b.org","MaxConn":7,"Unknown":true}])")));
  auto all = msl.GetStorages();
  ASSERT_EQ(all.size(), 2u);
  auto a = std::dynamic_pointer_cast<ms::StorageParams>(all[0]);
  auto b = std::dynamic_pointer_cast<ms::StorageParams>(all[1]);
  // Stops here if a cast failed, since both pointers are dereferenced below.
  ASSERT_TRUE(a && b);
  // Keys the element lacks keep the plugin's defaults.
  EXPECT_EQ(a->MaxConn, 40);
  EXPECT_EQ(a->Recovery, "__RECOVERY__");
  EXPECT_EQ(b->MaxConn, 7);
  EXPECT_EQ(HostOf(msl.GetStorage("a.org")), "db1");

  // A second element naming a plugin the pool lacks fails, and the list
  // keeps what it held.
  auto err = msl.FromJson(jc::json::parse(
      R"([{"PluginName":"pgStorage","Domain":"c.org"},{"PluginName":"sqlite","Domain":"d.org"}])"));
  // Is finds the pool's error beneath the trace wrapping; UnTrace takes the wrapping off so the
  // bare text can be compared.
  EXPECT_TRUE(orvo::common::trace::Is(err, orvo::plugins::pool::ErrPluginsNoSuchPlugin));
  EXPECT_EQ(orvo::common::trace::UnTrace(err).Text(), "plugin not found");
  // This compares shared pointers, so it demands the very same objects, not merely equal records.
  EXPECT_EQ(msl.GetStorages(), all);
  // A storage plugin name under the user-directory type is not found either.
  base::UserDBList udl;
  EXPECT_TRUE(udl.FromJson(jc::json::parse(R"([{"PluginName":"pgStorage","SourceID":"s"}])")));
  // Not an array, an element that is not an object, a field of the wrong type.
  EXPECT_TRUE(msl.FromJson(jc::json::parse(R"({"PluginName":"pgStorage"})")));
  EXPECT_TRUE(msl.FromJson(jc::json::parse(R"([1])")));
  // The plugin is found here and the failure comes only from Port, in the second pass, which fills
  // new objects and not the held ones.
  EXPECT_TRUE(msl.FromJson(jc::json::parse(R"([{"PluginName":"pgStorage","Port":"x"}])")));
  EXPECT_EQ(msl.GetStorages(), all);

  // An empty array is a value like any other and clears the list, unlike a failed read.
  ASSERT_FALSE(msl.FromJson(jc::json::parse("[]")));
  EXPECT_TRUE(msl.GetStorages().empty());
  EXPECT_EQ(jc::Marshal(msl).value(), "[]");
  ASSERT_FALSE(udl.FromJson(jc::json::parse(R"([{"PluginName":"pgsqlUserDB","SourceID":"s9"}])")));
  EXPECT_TRUE(udl.HasSourceID("s9"));
  // The element has no MaxConn, so 5 is the default from the plugin's empty record.
  EXPECT_EQ(std::dynamic_pointer_cast<udb::ConnParams>(udl.GetUserDB("s9"))->MaxConn, 5);
}

// One holder goes through all steps, so held must remain the current object from the first read to
// the last line.
TEST_F(PluginListsDecoding, QueueHolder) {
  base::SmtpQueue q;
  EXPECT_EQ(jc::Marshal(q).value(), "{}");
  ASSERT_FALSE(q.FromJson(jc::json::parse(R"({"PluginName":"pgsqlSmtpQueue","Host":"qh"})")));
  auto held = std::dynamic_pointer_cast<orvo::plugins::smtpqueue::ConnParams>(q.GetQueue());
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->Host, "qh");
  // Absent from the document, so this is the plugin's default.
  EXPECT_EQ(held->MaxQueueItems, 20);
  // No plugin name, or an empty one: the holder keeps what it held.
  for (const char* doc : {R"({})", R"({"PluginName":"","Host":"x"})", "null"}) {
    ASSERT_FALSE(q.FromJson(jc::json::parse(doc))) << doc;
    // The same pointer is expected, and the Host "x" of the unnamed document must not reach the
    // held record, as the text compared at the end confirms.
    EXPECT_EQ(q.GetQueue(), held) << doc;
  }
  // An unknown plugin fails before the held object is replaced.
  EXPECT_TRUE(q.FromJson(jc::json::parse(R"({"PluginName":"nope"})")));
  EXPECT_EQ(q.GetQueue(), held);
  EXPECT_EQ(
      jc::Marshal(q).value(),
      R"({"PluginName":"pgsqlSmtpQueue","Host":"qh","Port":0,"Db":"","User":"","Pass":"","MaxConn":0,"MaxQueueItems":20})");
}

TEST_F(PluginListsDecoding, ListsAndHoldersByKey) {
  base::StringList sl;
  sl.Set({"a"});
  // Get returns a copy, so the Append that follows does not show in it.
  auto copy = sl.Get();
  sl.Append({"a"});
  EXPECT_EQ(copy, std::vector<std::string>{"a"});
  EXPECT_EQ(sl.Get(), (std::vector<std::string>{"a", "a"}));

  // A document may hold two elements of one domain.
  base::MailStorageList msl;
  // Reading a document does not drop repeated keys as Append does: hosts 1, 2 and 3 are all kept,
  // the first and third under a.org.
  ASSERT_FALSE(
      msl.FromJson(jc::json::parse(R"([{"PluginName":"pgStorage","Domain":"a.org","Host":"1"},)"
                                   R"({"PluginName":"pgStorage","Domain":"b.org","Host":"2"},)"
                                   R"({"PluginName":"pgStorage","Domain":"a.org","Host":"3"}])")));
  // Discards the tokens of the StringList calls above, so that the later count covers only
  // SetStorage and DeleteStorage.
  DrainTokens();
  EXPECT_TRUE(msl.HasDomain("a.org"));
  EXPECT_FALSE(msl.HasDomain("A.org"));
  // Of two elements with one key, the earlier is found.
  EXPECT_EQ(HostOf(msl.GetStorage("a.org")), "1");
  msl.SetStorage("a.org", Storage("a.org", "new"));
  EXPECT_EQ(HostOf(msl.GetStorages()[0]), "new");
  EXPECT_EQ(HostOf(msl.GetStorages()[2]), "new");
  msl.DeleteStorage("a.org");
  // One token per call, not per element: SetStorage replaced two and DeleteStorage removed two.
  EXPECT_EQ(DrainTokens(), 2u);
  ASSERT_EQ(msl.GetStorages().size(), 1u);
  EXPECT_EQ(HostOf(msl.GetStorages()[0]), "2");

  base::UserDBList udl;
  udl.Append("s1", Provider("s1", "x"));
  udl.SetUserDB("s1", Provider("s1", "y"));
  EXPECT_EQ(udl.GetUserDBs().size(), 1u);
  EXPECT_EQ(HostOf(udl.GetUserDB("s1")), "y");
  EXPECT_EQ(udl.GetUserDB("S1"), nullptr);
  // Leaves no tokens behind for whichever test runs next.
  DrainTokens();
}

}  // namespace
