/*
 * Tests the plugin pool through the PluginEngine interface, each test on a new pool of its own, so
 * the global Pool is not touched. Named stands in for real plugins: it reports the name,
 * description and type it was built with, can be told to fail GetName, and can log its Init call.
 * Between them the tests cover lookup, replacement, counting, the sorted name list and the order
 * of initialisation.
 */
#include "internal/plugins/pool/pool.h"

#include <gtest/gtest.h>

#include "internal/common/trace/trace.h"

namespace base = orvo::plugins::base;
namespace pool = orvo::plugins::pool;
namespace trace = orvo::common::trace;
using orvo::common::Context;

namespace {

// A plugin that answers what it is told and records when Init ran.
class Named : public base::Plugin {
 public:
  // The inits vector is borrowed, not owned, and must outlive the plugin; sharing one vector among
  // several plugins records their relative order.
  Named(std::string name, std::string desc, int64_t ptype,
        std::vector<std::string>* inits = nullptr, bool failName = false)
      : name_(std::move(name)),
        desc_(std::move(desc)),
        ptype_(ptype),
        inits_(inits),
        failName_(failName) {}
  orvo::Result<std::string> GetDesc(const Context&) override { return desc_; }
  std::shared_ptr<orvo::common::jsoncodec::Codable> GetEmptySettings() override { return nullptr; }
  orvo::Result<std::string> GetName(const Context&) override {
    // This makes the plugin one that cannot tell its name, which GetPluginNamesDesc has to leave
    // out.
    if (failName_) return orvo::Fail(orvo::NewError("no name"));
    return name_;
  }
  orvo::Result<int64_t> GetPType(const Context&) override { return ptype_; }
  bool Init(const Context&) override {
    if (inits_) inits_->push_back(name_);
    return true;
  }

 private:
  std::string name_, desc_;
  int64_t ptype_;
  std::vector<std::string>* inits_;
  bool failName_;
};

}  // namespace

TEST(Pool, LookupIsByNameAndType) {
  auto p = pool::NewPluginPool();
  auto ctx = Context::Background();
  auto settings = std::make_shared<Named>("pgsqlSettingsDB", "d", base::TypeSettingsDB);
  ASSERT_FALSE(p->Set("pgsqlSettingsDB", base::TypeSettingsDB, settings));

  auto got = p->Get("pgsqlSettingsDB", base::TypeSettingsDB);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, settings);

  // Types 0 and 5 lie just outside the known range of 1 to 4, while TypeUserDB is known but holds
  // nothing here; all three must fail with the same error.
  for (int64_t t : {int64_t(0), base::TypeUserDB, int64_t(5)}) {
    auto miss = p->Get("pgsqlSettingsDB", t);
    ASSERT_FALSE(miss) << t;
    // The error comes back wrapped in a trace, so it is matched with trace::Is, and its bare text
    // is read only after UnTrace.
    EXPECT_TRUE(trace::IsTracedError(miss.error()));
    EXPECT_TRUE(trace::Is(miss.error(), pool::ErrPluginsNoSuchPlugin));
    EXPECT_EQ(trace::UnTrace(miss.error()).Text(), "plugin not found");
  }
  EXPECT_FALSE(p->Get("other", base::TypeSettingsDB));
  // GetAll fails for an unknown type but succeeds with an empty list for a known one, as the last
  // line of this test checks.
  EXPECT_FALSE(p->GetAll(0));
  EXPECT_FALSE(p->GetAll(5));
  ASSERT_TRUE(p->GetAll(base::TypeSettingsDB));
  EXPECT_EQ(p->GetAll(base::TypeSettingsDB)->size(), 1u);
  EXPECT_TRUE(p->GetAll(base::TypeUserDB)->empty());
}

TEST(Pool, SetReplacesAndUnsetRemoves) {
  auto p = pool::NewPluginPool();
  auto ctx = Context::Background();
  auto first = std::make_shared<Named>("q", "first", base::TypeSmtpQueue);
  auto second = std::make_shared<Named>("q", "second", base::TypeSmtpQueue);
  EXPECT_FALSE(p->Set("q", base::TypeSmtpQueue, first));
  // Same name and type again: the count must stay at 1 and the lookup must return the second
  // object.
  EXPECT_FALSE(p->Set("q", base::TypeSmtpQueue, second));
  EXPECT_EQ(p->SmtpQueuePluginCount(ctx), 1u);
  EXPECT_EQ(*p->Get("q", base::TypeSmtpQueue), second);

  // Unknown types are ignored by Set and Unset alike.
  EXPECT_FALSE(p->Set("x", 7, first));
  p->Unset("x", 7);
  // Removing a name that was never set must leave the other entry in place.
  p->Unset("absent", base::TypeSmtpQueue);
  EXPECT_EQ(p->SmtpQueuePluginCount(ctx), 1u);

  p->Unset("q", base::TypeSmtpQueue);
  EXPECT_EQ(p->SmtpQueuePluginCount(ctx), 0u);
  EXPECT_FALSE(p->Get("q", base::TypeSmtpQueue));
}

// Two user databases and one mail storage must give 2 and 1, with zero for the others, which shows
// that the maps do not mix.
TEST(Pool, CountsPerKind) {
  auto p = pool::NewPluginPool();
  auto ctx = Context::Background();
  ASSERT_FALSE(p->Set("a", base::TypeUserDB, std::make_shared<Named>("a", "", base::TypeUserDB)));
  ASSERT_FALSE(p->Set("b", base::TypeUserDB, std::make_shared<Named>("b", "", base::TypeUserDB)));
  ASSERT_FALSE(
      p->Set("c", base::TypeMailStorage, std::make_shared<Named>("c", "", base::TypeMailStorage)));
  EXPECT_EQ(p->UserDBPluginCount(ctx), 2u);
  EXPECT_EQ(p->MailstoragePluginCount(ctx), 1u);
  EXPECT_EQ(p->SmtpQueuePluginCount(ctx), 0u);
  EXPECT_EQ(p->SettingsDbPluginCount(ctx), 0u);
  EXPECT_EQ(p->MiscPluginCount(ctx), 0u);
}

TEST(Pool, NamesAndDescriptionsSortedWithoutFailingPlugins) {
  auto p = pool::NewPluginPool();
  auto ctx = Context::Background();
  ASSERT_FALSE(
      p->Set("pgsqlUserDB", base::TypeUserDB,
             std::make_shared<Named>("pgsqlUserDB", "PostgreSQL User DB", base::TypeUserDB)));
  // By name "broken" would come first, so its absence from the expected list shows that it was
  // skipped and that its failure did not end the call.
  ASSERT_FALSE(p->Set("broken", base::TypeUserDB,
                      std::make_shared<Named>("broken", "x", base::TypeUserDB, nullptr, true)));
  ASSERT_FALSE(p->Set("ldapUserDB", base::TypeUserDB,
                      std::make_shared<Named>("ldapUserDB", "LDAP User DB", base::TypeUserDB)));
  auto got = p->GetPluginNamesDesc(ctx, base::TypeUserDB);
  ASSERT_TRUE(got);
  std::vector<pool::NameDesc> want{{"ldapUserDB", "LDAP User DB"},
                                   {"pgsqlUserDB", "PostgreSQL User DB"}};
  EXPECT_EQ(*got, want);

  // An unknown type gives a successful empty list here, in contrast to Get and GetAll.
  auto none = p->GetPluginNamesDesc(ctx, 9);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The plugins are set in the reverse of the expected order, so the result can come only from the
// type order fixed in PluginPool::Init, not from the order of the Set calls.
TEST(Pool, InitRunsKindByKind) {
  auto p = pool::NewPluginPool();
  std::vector<std::string> inits;
  ASSERT_FALSE(p->Set("s", base::TypeSettingsDB,
                      std::make_shared<Named>("s", "", base::TypeSettingsDB, &inits)));
  ASSERT_FALSE(p->Set("q", base::TypeSmtpQueue,
                      std::make_shared<Named>("q", "", base::TypeSmtpQueue, &inits)));
  ASSERT_FALSE(p->Set("m", base::TypeMailStorage,
                      std::make_shared<Named>("m", "", base::TypeMailStorage, &inits)));
  ASSERT_FALSE(
      p->Set("u", base::TypeUserDB, std::make_shared<Named>("u", "", base::TypeUserDB, &inits)));
  p->Init(Context::Background());
  EXPECT_EQ(inits, (std::vector<std::string>{"u", "m", "q", "s"}));
}
