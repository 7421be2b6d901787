/*
 * Tests the emptying of passwords on hand-written JSON, without an engine, a plugin or a live
 * settings tree. The same plugin objects are put into General and into the plugin entries, because
 * these are separate copies and both must be emptied. Neighbouring fields are checked as well, to
 * show that they survive.
 */
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "internal/engines/ctl/settings/settings.h"

namespace orvo::engines::ctl::settings {
namespace {

namespace json = boost::json;
using engines::ctl::structs::PluginConfig;

// Has a password in each place where a storage can keep one: its own, two additional databases and
// the smart host.
const char* kStorage = R"({"PluginName":"pgStorage","Domain":"a.test","Pass":"s1","User":"u",
  "MultiStorageConnects":[{"Host":"h1","Pass":"s2"},{"Host":"h2","Pass":"s3"}],
  "SmartHost":{"Host":"relay","Pass":"s4"}})";
const char* kPgUser = R"({"PluginName":"pgsqlUserDB","Pass":"s5","User":"u"})";
// Keeps its password under a different key from the PostgreSQL provider.
const char* kLdapUser = R"({"PluginName":"ldapUserDB","ConnectPassword":"s6","ConnectDN":"cn=x"})";
const char* kQueue = R"({"PluginName":"pgsqlSmtpQueue","Pass":"s7","Db":"q"})";

// Fills just the name and the settings, since EmptyPasswords looks only at Config within an entry.
PluginConfig Entry(const char* name, std::string_view config) {
  PluginConfig e;
  e.Name = name;
  e.Config = json::parse(config);
  return e;
}

// Every password of every plugin settings object is emptied, the key kept;
// nothing else changes, and an absent password is not added.
TEST(EmptyPasswords, InGeneralAndInEveryPluginEntry) {
  Config conf;
  // The "Pass" under Srv lies outside System and must survive. The second storage has no password
  // at all, to show that none is added.
  conf.General = json::parse(std::string(R"({"Srv":{"Pass":"not a plugin"},"System":{)") +
                             R"("MailStorages":[)" + kStorage + R"(,{"Domain":"b.test"}],)" +
                             R"("UserDBProviders":[)" + kPgUser + "," + kLdapUser + "]," +
                             R"("SmtpQueue":)" + kQueue + "}}");
  conf.SettingsDatabase = Entry("pgsqlSettingsDB", R"({"Host":"db","Pass":"s8"})");
  conf.MailStorages = std::vector<PluginConfig>{Entry("pgStorage", kStorage)};
  conf.UserDatabases = std::vector<PluginConfig>{Entry("one", kPgUser), Entry("two", kLdapUser)};
  conf.SMTPQueue = Entry("pgsqlSmtpQueue", kQueue);

  EmptyPasswords(conf);

  const json::value& sys = conf.General.at("System");
  const json::value& st = sys.at("MailStorages").at(0);
  EXPECT_EQ(st.at("Pass"), "");
  EXPECT_EQ(st.at("User"), "u");
  EXPECT_EQ(st.at("MultiStorageConnects").at(0).at("Pass"), "");
  EXPECT_EQ(st.at("MultiStorageConnects").at(1).at("Pass"), "");
  EXPECT_EQ(st.at("MultiStorageConnects").at(1).at("Host"), "h2");
  EXPECT_EQ(st.at("SmartHost").at("Pass"), "");
  EXPECT_EQ(st.at("SmartHost").at("Host"), "relay");
  // Comparing the whole object proves that no Pass, MultiStorageConnects or SmartHost key was
  // created.
  EXPECT_EQ(sys.at("MailStorages").at(1), json::parse(R"({"Domain":"b.test"})"));
  EXPECT_EQ(sys.at("UserDBProviders").at(0).at("Pass"), "");
  EXPECT_EQ(sys.at("UserDBProviders").at(1).at("ConnectPassword"), "");
  EXPECT_EQ(sys.at("UserDBProviders").at(1).at("ConnectDN"), "cn=x");
  // Both password keys are tried on every provider, so the LDAP one must not gain a "Pass".
  EXPECT_FALSE(sys.at("UserDBProviders").at(1).as_object().contains("Pass"));
  EXPECT_EQ(sys.at("SmtpQueue").at("Pass"), "");
  EXPECT_EQ(conf.General.at("Srv").at("Pass"), "not a plugin");

  EXPECT_EQ(conf.SettingsDatabase->Config.at("Pass"), "");
  EXPECT_EQ(conf.SettingsDatabase->Config.at("Host"), "db");
  // st came from the same text and was checked above, so equality covers the nested passwords of
  // this copy too.
  EXPECT_EQ((*conf.MailStorages)[0].Config, st);
  EXPECT_EQ((*conf.UserDatabases)[0].Config.at("Pass"), "");
  EXPECT_EQ((*conf.UserDatabases)[1].Config.at("ConnectPassword"), "");
  EXPECT_EQ(conf.SMTPQueue->Config.at("Pass"), "");
}

// A tree without plugins, or with holders written as [] and {}, is left as it is.
TEST(EmptyPasswords, NothingToEmpty) {
  Config conf;
  conf.General =
      json::parse(R"({"System":{"MailStorages":[],"UserDBProviders":[],"SmtpQueue":{}}})");
  json::value before = conf.General;
  EmptyPasswords(conf);
  EXPECT_EQ(conf.General, before);
  // General is null and the optional parts are unset, so each lookup finds nothing and is passed
  // over.
  Config empty;
  EmptyPasswords(empty);
  EXPECT_TRUE(empty.General.is_null());
}

}  // namespace
}  // namespace orvo::engines::ctl::settings
