/*
 * Tests that a password is hidden from the shown record and restored only while server and account
 * are unchanged. Each test takes a stored record through WithoutPassword and SubstitutePassword,
 * then alters what identifies the connection and expects the password to stay empty.
 */
#include "internal/engines/ui/handlers/admin/domains/userdb/settings/settings.h"

#include <gtest/gtest.h>

#include "internal/plugins/userdb/settings.h"

namespace orvo::engines::ui::handlers::admin::domains::userdb::settings {
namespace {

namespace udb = plugins::userdb;

TEST(ProviderPasswords, PostgreSQLOnlyTowardsTheSameServerAndAccount) {
  auto stored = std::make_shared<udb::ConnParams>();
  stored->Host = "db.test";
  stored->Port = 5432;
  stored->Db = "users";
  stored->User = "orvo";
  stored->Pass = "pw";
  auto shown = std::dynamic_pointer_cast<udb::ConnParams>(WithoutPassword(stored));
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->Pass, "");
  // The stored record must keep its password, which shows that a copy was cleared.
  EXPECT_EQ(stored->Pass, "pw");
  SubstitutePassword(*shown, *stored);
  EXPECT_EQ(shown->Pass, "pw");
  // The unary plus turns each lambda into a plain function pointer, giving the list a single
  // element type.
  for (auto change :
       {+[](udb::ConnParams& p) { p.Host = "evil.test"; }, +[](udb::ConnParams& p) { p.Port = 1; },
        +[](udb::ConnParams& p) { p.Db = "postgres"; },
        +[](udb::ConnParams& p) { p.User = "postgres"; }}) {
    // Starts afresh from the stored record, so that exactly one field differs in each round.
    udb::ConnParams sub = *stored;
    sub.Pass.clear();
    change(sub);
    SubstitutePassword(sub, *stored);
    EXPECT_EQ(sub.Pass, "");
  }
}

TEST(ProviderPasswords, LdapOnlyTowardsTheSameAddressesAndBindDN) {
  auto stored = std::make_shared<udb::LdapConnectionParams>();
  stored->ConnectURIs = {"ldap://a.test", "ldap://b.test"};
  stored->ConnectBindDN = "cn=svc,dc=test";
  stored->ConnectPassword = "svc-pw";
  auto shown = std::dynamic_pointer_cast<udb::LdapConnectionParams>(WithoutPassword(stored));
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->ConnectPassword, "");
  SubstitutePassword(*shown, *stored);
  EXPECT_EQ(shown->ConnectPassword, "svc-pw");
  udb::LdapConnectionParams moved = *stored;
  moved.ConnectPassword.clear();
  // Both stored addresses are still present; the extra one alone must withhold the password.
  moved.ConnectURIs.push_back("ldap://evil.test");
  SubstitutePassword(moved, *stored);
  EXPECT_EQ(moved.ConnectPassword, "");
  udb::LdapConnectionParams other = *stored;
  other.ConnectPassword.clear();
  // The addresses match here, so only the bind DN can be the cause.
  other.ConnectBindDN = "cn=admin,dc=test";
  SubstitutePassword(other, *stored);
  EXPECT_EQ(other.ConnectPassword, "");
  // Records of different kinds never share a password.
  udb::ConnParams pg;
  SubstitutePassword(pg, *stored);
  EXPECT_EQ(pg.Pass, "");
}

}  // namespace
}  // namespace orvo::engines::ui::handlers::admin::domains::userdb::settings
