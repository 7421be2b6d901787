// The SMTP access lists against the settings database of the test run.
#include "internal/engines/mail/smtp/smtpacl/smtpacl.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/plugins/settingsdb/pgsql/test_plugin.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::mail::smtp::smtpacl {
namespace {

namespace sdb = plugins::settingsdb;
using Items = std::vector<std::string>;

// Each test gets a freshly opened database, published through the global sdb::Settings pointer
// that the list functions read. TearDown clears the pointer so that later tests do not find this
// plugin there.
class SmtpAcl : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_v2::Init();
    settings_v2::LoadDefaultSettings("/tmp");
    db = sdb::pgsql::testing::OpenFresh(ctx);
    sdb::Settings.store(db.plugin);
  }
  void TearDown() override { sdb::Settings.store(nullptr); }
  // Reads a list by its stored name straight from the plugin, so the tests also check the names
  // and the stored spelling. Sorting makes comparisons independent of the database's order. A
  // failed read marks the test as failed and gives an empty list, since a fatal assertion cannot
  // be used in a function that returns a value.
  Items All(const std::string& list) {
    auto got = db.plugin->GetListItems(ctx, list, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(got);
    Items out = got ? got->Items : Items{};
    std::sort(out.begin(), out.end());
    return out;
  }
  Context ctx = Context::Background();
  sdb::pgsql::testing::Opened db;
};

// Needs no database, as senderMatchPattern works on the patterns it is given. Each row is tried as
// a list of one pattern, so no other entry can cause the match.
TEST(SenderPattern, Table) {
  struct Case {
    std::string pattern, sender;
    bool match;
  };
  std::vector<Case> cases = {
      {"*@example.org", "Joe@EXAMPLE.org", true},
      {"*@example.org", "joe@example.org.evil", false},
      {"news*", "newsletter@shop.example", true},
      {"news*", "thenews@shop.example", false},
      {"*shop*", "a@myshop.example", true},
      {"**shop**", "a@myshop.example", true},
      {"*", "anyone@anywhere.example", true},
      {"*", "", true},
      {"joe@example.org", "joe@example.org", true},
      {"joe@example.org", "joe@example.org2", false},
      {"", "", true},
      {"", "x@y.example", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(senderMatchPattern(c.sender, {c.pattern}), c.match) << c.pattern << " " << c.sender;
}

TEST_F(SmtpAcl, IPEntriesPrefixesAndTheWhiteListFirst) {
  // An orvo::Error is true when it holds a failure, so ASSERT_FALSE here means that the call
  // succeeded.
  ASSERT_FALSE(BlacklistIP(ctx, "192.0.2.0/24"));
  EXPECT_TRUE(isListedIP(ctx, "192.0.2.7", kBlack));
  EXPECT_FALSE(isListedIP(ctx, "192.0.3.7", kBlack));
  // A single address on the white list takes nothing off the black one:
  // the entries differ.
  ASSERT_FALSE(WhitelistIP(ctx, "192.0.2.7"));
  EXPECT_TRUE(isListedIP(ctx, "192.0.2.7", kBlack));
  EXPECT_TRUE(isListedIP(ctx, "192.0.2.7", kWhite));
  EXPECT_FALSE(isListedIP(ctx, "192.0.2.8", kWhite));
  // The same entry moves between the lists.
  ASSERT_FALSE(WhitelistIP(ctx, "192.0.2.0/24"));
  EXPECT_EQ(All("smtp_blacklist|ip"), Items{});
  EXPECT_EQ(All("smtp_whitelist|ip"), (Items{"192.0.2.0/24", "192.0.2.7"}));
  // Families never mix; entries that are no prefix are passed over.
  ASSERT_FALSE(listIP(ctx, "2001:db8::/32", kBlack));
  ASSERT_FALSE(listIP(ctx, "not an address", kBlack));
  EXPECT_TRUE(isListedIP(ctx, "2001:db8::5", kBlack));
  EXPECT_FALSE(isListedIP(ctx, "192.0.2.9", kBlack));
  EXPECT_FALSE(isListedIP(ctx, "garbage", kWhite));
  // An empty entry changes nothing.
  ASSERT_FALSE(BlacklistIP(ctx, ""));
  ASSERT_FALSE(listIP(ctx, "", kBlack));
  // The two entries are the IPv6 prefix and "not an address": listIP stores text without checking
  // that it is an address.
  EXPECT_EQ(All("smtp_blacklist|ip").size(), 2u);
}

TEST_F(SmtpAcl, SendersAreStoredLowerCasedAndMove) {
  ASSERT_FALSE(WhitelistSender(ctx, "*@Partner.EXAMPLE"));
  EXPECT_EQ(All("smtp_whitelist|sender"), Items{"*@partner.example"});
  EXPECT_TRUE(isListedSender(ctx, "Boss@PARTNER.example", kWhite));
  EXPECT_FALSE(isListedSender(ctx, "boss@other.example", kWhite));
  ASSERT_FALSE(WhitelistSender(ctx, "spam@bad.example"));
  // The capitals matter here: only the lowered form equals the entry on the white list, so without
  // lowering it would stay there.
  ASSERT_FALSE(BlacklistSender(ctx, "SPAM@bad.example"));
  EXPECT_FALSE(isListedSender(ctx, "spam@bad.example", kWhite));
  EXPECT_TRUE(isListedSender(ctx, "spam@bad.example", kBlack));
  ASSERT_FALSE(unListSender(ctx, "Spam@Bad.example", kBlack, "", 0, 0));
  EXPECT_EQ(All("smtp_blacklist|sender"), Items{});
}

TEST_F(SmtpAcl, PagesAndRemovalBySearch) {
  for (int i = 1; i <= 25; ++i) ASSERT_FALSE(listIP(ctx, fmt::format("10.0.0.{}", 100 + i), kBlack));
  ASSERT_FALSE(listIP(ctx, "192.0.2.1", kBlack));
  auto page = listedIPs(ctx, kBlack, "", 2, 10);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Total, 26);
  ASSERT_EQ(page->Items.size(), 10u);
  EXPECT_EQ(page->Items.front(), "10.0.0.111");
  EXPECT_EQ(page->Items.back(), "10.0.0.120");
  auto found = listedIPs(ctx, kBlack, "10.0.0.1", 0, 0);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Total, 25);
  // An empty entry removes what the search finds, here all of 10.0.0.x.
  ASSERT_FALSE(unListIP(ctx, "", kBlack, "10.0.0.", 0, 0));
  EXPECT_EQ(All("smtp_blacklist|ip"), Items{"192.0.2.1"});
  ASSERT_FALSE(unListIP(ctx, "", kBlack, "", 0, 0));
  EXPECT_EQ(All("smtp_blacklist|ip"), Items{});
}

// Without the settings database the look-ups answer "not listed".
TEST_F(SmtpAcl, UnreachableListsAreNotListed) {
  ASSERT_FALSE(BlacklistIP(ctx, "192.0.2.0/24"));
  sdb::Settings.store(nullptr);
  EXPECT_FALSE(isListedIP(ctx, "192.0.2.7", kBlack));
  EXPECT_FALSE(isListedSender(ctx, "x@y.example", kBlack));
  // A change, unlike a look-up, must report the missing database, so here a true value, an error,
  // is expected.
  EXPECT_TRUE(BlacklistIP(ctx, "192.0.2.1"));
}

}  // namespace
}  // namespace orvo::engines::mail::smtp::smtpacl
