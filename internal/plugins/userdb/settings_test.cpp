/*
 * Pins the JSON form of the two provider records: key names, key order, what a partial document
 * leaves alone, and a round trip. Both tests start from a fresh record, list its keys with Keys,
 * then read text into it. A renamed or moved field in settings.h shows up here, before stored
 * documents stop matching it.
 */
#include "internal/plugins/userdb/settings.h"

#include <gtest/gtest.h>

namespace jc = orvo::common::jsoncodec;
using namespace orvo::plugins::userdb;

namespace {

// Gives the top-level keys in the order ToJson inserted them, which a boost::json object
// preserves, so comparing the result also checks order. The document sits in a variable because
// the loop walks a reference into it.
std::vector<std::string> Keys(const jc::Codable& c) {
  const auto doc = c.ToJson();
  std::vector<std::string> keys;
  for (const auto& kv : doc.as_object()) keys.emplace_back(kv.key());
  return keys;
}

// Fields of the base record come before the derived ones, so both tests expect these as a prefix.
const std::vector<std::string> kProviderKeys = {"PluginName", "PluginDesc", "SourceID",
                                                "MailDomain", "Name",       "UseInGal"};

TEST(UserDBSettings, PostgresRecordKeepsEveryKey) {
  ConnParams p;
  auto want = kProviderKeys;
  for (auto k : {"Host", "Port", "Db", "User", "Pass", "MaxConn", "MasterUsersGroup"})
    want.push_back(k);
  // 6 shared keys and 7 own ones, 13 in all; a missing, extra or moved key fails the comparison.
  EXPECT_EQ(Keys(p), want);

  // A stored entry read into the plugin's defaults: present keys win, absent
  // ones keep the default, unknown ones are dropped.
  p.Host = "localhost";
  p.Port = 5432;
  p.MaxConn = 5;
  // An Error converts to true when it is set, so ASSERT_FALSE asks for success, here in spite of
  // the undescribed key Future.
  ASSERT_FALSE(jc::Unmarshal(R"({"PluginName":"pgsqlUserDB","SourceID":"s1","MailDomain":"a.org",)"
                             R"("Host":"db","Pass":"pw","Future":1})",
                             p));
  EXPECT_EQ(p.Host, "db");
  EXPECT_EQ(p.MaxConn, 5);
  EXPECT_FALSE(p.UseInGal);
  // Going through the base reference checks that the virtual accessors see what the JSON reader
  // filled in.
  const orvo::types::UserDBProviderMetaHolder& meta = p;
  EXPECT_EQ(meta.GetPluginName(), "pgsqlUserDB");
  EXPECT_EQ(meta.GetSourceID(), "s1");
  EXPECT_EQ(meta.GetDomain(), "a.org");

  ConnParams back;
  ASSERT_FALSE(jc::Unmarshal(jc::Marshal(p).value(), back));
  // Comparing the texts covers every described field without needing an equality operator.
  EXPECT_EQ(jc::Marshal(back).value(), jc::Marshal(p).value());
}

TEST(UserDBSettings, LdapRecordKeepsEveryKey) {
  LdapConnectionParams l;
  auto keys = Keys(l);
  // 6 shared keys and 42 of the LDAP record.
  EXPECT_EQ(keys.size(), 48u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 6), kProviderKeys);
  EXPECT_EQ(keys[6], "CacheTTL");
  EXPECT_EQ(keys.back(), "GALAliasEmailAttr");
  // Every key the stored documents of earlier releases hold.
  for (auto k : {"CacheTTL",
                 "UserQuotaAttr",
                 "AliasMailAttr",
                 "UserRDNAttr",
                 "AliasRedirectAttr",
                 "AlternateMailAttr",
                 "UserMailAttr",
                 "ConnectBindDN",
                 "ConnectPassword",
                 "ConnectBaseDN",
                 "ConnectTLSMinVer",
                 "EmailAlternate",
                 "EmailRedirect",
                 "EmailGroups",
                 "GALCacheTTL",
                 "GALObjectsFilter",
                 "GALUserAltEmailAttr",
                 "UserObjectclass",
                 "GALUserPhoneAttr",
                 "GALUserPhotoAttr",
                 "GroupObjectclass",
                 "GroupMemberAttr",
                 "MemberofAttr",
                 "GroupMemberDn",
                 "GroupNameAttr",
                 "GroupMailAttr",
                 "GroupAddSearchFilter",
                 "MasterUserGroup",
                 "MasterUserGroupNameAttr",
                 "ConnectURIs",
                 "GALUserEmailAttr",
                 "AliasObjectclass",
                 "GALUserNameAttr",
                 "GALUserRoleAttr",
                 "GALGroupEmailAttr",
                 "GALAliasNameAttr",
                 "GALGroupNameAttr",
                 "GALAliasEmailAttr",
                 "GALUserBirthdayAttr",
                 "GALUserAddressAttr",
                 "GALUserOrganizationAttr",
                 "UserAddSearchFilter"})
    EXPECT_NE(std::find(keys.begin(), keys.end(), k), keys.end()) << k;

  // An empty list is written as [], neither null nor left out.
  EXPECT_EQ(l.ToJson().at("ConnectURIs"), jc::json::array());
  ASSERT_FALSE(
      jc::Unmarshal(R"({"ConnectURIs":["ldap://a","ldaps://b"],"GroupMemberDn":true})", l));
  EXPECT_EQ(l.ConnectURIs, (std::vector<std::string>{"ldap://a", "ldaps://b"}));
  l.SetDomain("b.org");
  EXPECT_EQ(l.MailDomain, "b.org");
}

}  // namespace
