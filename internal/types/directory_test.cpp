/*
 * Compares the whole marshalled text of two directory records, so a renamed key, a changed key
 * order or an extra key fails the test.
 */
#include "internal/types/directory.h"

#include <gtest/gtest.h>

#include "internal/common/jsoncodec/jsoncodec.h"

namespace jc = orvo::common::jsoncodec;
using namespace orvo::types;

namespace {

TEST(DirectoryRecords, AuthSessionShowsOnlyWhatClientsRead) {
  AuthSession s;
  s.ID = 7;
  s.Email = "u@example.com";
  s.RefreshToken = "rt";
  s.Fingerprint = "fp";
  // This and the flag and address below get non-default values, so their absence from the text
  // comes from Skip and not from emptiness.
  s.PasswordCrypted = "sealed";
  s.IsAdmin = true;
  s.IP = "10.0.0.1";
  s.ExpiresIn = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  s.CreatedAt = s.ExpiresIn;
  s.AccessTokenExpiresIn = s.ExpiresIn;
  auto text = jc::Marshal(s);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, R"({"email":"u@example.com","refreshToken":"rt","fingerprint":"fp",)"
                   R"("expiresIn":"2023-11-14T22:13:20Z","createdAt":"2023-11-14T22:13:20Z"})");
}

// The keys are Group's member names, not its db names such as "id", and unset lists appear as [].
TEST(DirectoryRecords, GroupMembersStandBesideTheGroup) {
  GroupWithMembers g;
  g.Group.Gid = "1";
  g.Group.Name = "staff";
  g.MemberUsers = {"a@x"};
  auto text = jc::Marshal(g);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, R"({"Gid":"1","Name":"staff","Email":"","AlternateEmails":[],"MemberGroups":[],)"
                   R"("MemberUsers":["a@x"]})");
}

}  // namespace
