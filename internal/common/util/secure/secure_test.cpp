/*
 * Sends a small struct through sealing and opening, then feeds in short, altered and foreign-key
 * inputs that must be refused. The steps share the process-wide key, so their order matters: the
 * last one replaces it.
 */
#include "internal/common/util/secure/secure.h"

#include <gtest/gtest.h>

#include <boost/describe.hpp>

#include "internal/common/jsoncodec/fields.h"

namespace orvo::common::util::secure {
namespace {

namespace trace = common::trace;

struct Claims {
  std::string RefreshToken;
  std::string PwdKey;
};
BOOST_DESCRIBE_STRUCT(Claims, (), (RefreshToken, PwdKey))
ORVO_FIELDS(Claims, {"RefreshToken", "refreshToken", "", 0}, {"PwdKey", "pwdKey", "", 0})

TEST(Secure, SealsAndOpensValuesUnderTheInstalledKey) {
  // An Error converts to true when it holds a failure, so this expects the five-byte key to be
  // refused.
  EXPECT_TRUE(SetSealingKey("short"));
  ASSERT_FALSE(SetSealingKey(std::string(32, 'k')));
  auto a = EncryptData(Claims{"token", "key"});
  auto b = EncryptData(Claims{"token", "key"});
  ASSERT_TRUE(a && b);
  // A fresh nonce each time.
  EXPECT_NE(*a, *b);
  Claims out;
  ASSERT_FALSE(DecryptData(*a, out));
  EXPECT_EQ(out.RefreshToken, "token");
  EXPECT_EQ(out.PwdKey, "key");
  EXPECT_EQ(OpenText(*a).value(), R"({"refreshToken":"token","pwdKey":"key"})");

  // Eleven bytes are shorter than a nonce.
  auto err = DecryptData("AAAAAAAAAAAAAAA=", out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "ciphertext too short");
  EXPECT_FALSE(trace::IsTracedError(err));

  std::string changed = *a;
  // Character 20 carries bits of byte 15, past the 12-byte nonce; swapping letters keeps the
  // base64 valid, so authentication must catch it.
  changed[20] = changed[20] == 'A' ? 'B' : 'A';
  EXPECT_TRUE(DecryptData(changed, out));

  // Another installation's key does not open it.
  ASSERT_FALSE(SetSealingKey(std::string(32, 'o')));
  EXPECT_TRUE(DecryptData(*a, out));
}

}  // namespace
}  // namespace orvo::common::util::secure
