/*
 * Checks signing and parsing against PyJWT in both directions, then against tokens altered by
 * hand. The first test hands a token made here to Python, the second parses tokens made by Python,
 * and the other two start from SignHS256 and vary the parts or the claims. The text of kKey is
 * repeated inside the Python scripts, so they must change together. The expiry test passes its own
 * time and does not depend on the clock.
 */
#include "internal/common/util/jwt/jwt.h"

#include <gtest/gtest.h>

#include "internal/common/trace/trace.h"
#include "tests/testsupport/python.h"

namespace orvo::common::util::jwt {
namespace {

namespace json = boost::json;
namespace trace = common::trace;
using std::chrono::seconds;
using std::chrono::system_clock;

constexpr std::string_view kKey = "KeyOfThirtyTwoLettersForSigning";

TEST(Jwt, TokenVerifiesWithPyJWTAsHS256) {
  auto token = SignHS256(json::object{{"meta", "sealed text"}}, kKey);
  ASSERT_TRUE(token) << token.error().Text();
  std::string out = testsupport::RunPython(R"(
import json, sys, jwt
token = sys.stdin.read().strip()
print(json.dumps(jwt.get_unverified_header(token), sort_keys=True))
print(json.dumps(jwt.decode(token, "KeyOfThirtyTwoLettersForSigning", algorithms=["HS256"])))
try:
    jwt.decode(token, "AnotherKeyOfThirtyTwoLettersXYZ", algorithms=["HS256"])
    print("accepted")
except jwt.InvalidSignatureError:
    print("refused")
)",
                                           *token);
  // Three results, one a line: the header with sorted keys, the claims under the right key, and
  // the refusal of the wrong key.
  EXPECT_EQ(out, "{\"alg\": \"HS256\", \"typ\": \"JWT\"}\n{\"meta\": \"sealed text\"}\nrefused\n");
}

TEST(Jwt, AcceptsOnlyHS256UnderItsKey) {
  // Tokens made by PyJWT: one line each, in this order.
  std::string out = testsupport::RunPython(R"(
import jwt
key = "KeyOfThirtyTwoLettersForSigning"
claims = {"meta": "m"}
print(jwt.encode(claims, key, algorithm="HS256"))
print(jwt.encode(claims, key, algorithm="HS384"))
print(jwt.encode(claims, key, algorithm="HS512"))
print(jwt.encode(claims, None, algorithm="none"))
print(jwt.encode(claims, "AnotherKeyOfThirtyTwoLettersXYZ", algorithm="HS256"))
)");
  std::vector<std::string> tokens;
  // Cuts at each line end and leaves the line end out; print closes its last line too, so no token
  // is lost.
  for (size_t start = 0, nl; (nl = out.find('\n', start)) != out.npos; start = nl + 1)
    tokens.push_back(out.substr(start, nl - start));
  // Fatal on purpose, as the code below indexes up to tokens[4].
  ASSERT_EQ(tokens.size(), 5u);

  auto ok = ParseHS256(tokens[0], kKey);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(json::serialize(*ok), R"({"meta":"m"})");

  // Both tokens are signed under kKey itself, so the algorithm name is the one reason left to
  // refuse them.
  for (int i : {1, 2}) {
    auto r = ParseHS256(tokens[i], kKey);
    ASSERT_FALSE(r);
    EXPECT_EQ(trace::UnTrace(r.error()).Text(),
              i == 1 ? "unexpected signing method: HS384" : "unexpected signing method: HS512");
  }
  auto none = ParseHS256(tokens[3], kKey);
  ASSERT_FALSE(none);
  EXPECT_EQ(trace::UnTrace(none.error()).Text(), "unexpected signing method: none");
  // The algorithm is right here, so this token passes the header check and fails at the signature.
  auto otherKey = ParseHS256(tokens[4], kKey);
  ASSERT_FALSE(otherKey);
  EXPECT_TRUE(trace::Is(otherKey.error(), ErrSignatureInvalid));
}

TEST(Jwt, RefusesChangedAndMalformedTokens) {
  auto token = SignHS256(json::object{{"meta", "m"}}, kKey).value();
  // A signed token has exactly two dots, so the first and the last found are all of them.
  auto dot1 = token.find('.'), dot2 = token.rfind('.');
  std::string header = token.substr(0, dot1), payload = token.substr(dot1 + 1, dot2 - dot1 - 1),
              sig = token.substr(dot2 + 1);
  // {"meta":"x"} in place of the signed claims.
  std::string otherPayload = "eyJtZXRhIjoieCJ9";
  // The other payload decodes well and fails only at the signature. Cutting 4 of the signature's
  // 43 characters leaves 39, which decode to 29 bytes instead of 32, so the size differs. An added
  // = and a line end inside the payload are stopped by the character check in Decode, and a
  // missing or third dot by the split.
  struct Case {
    std::string token;
    orvo::Error want;
  } cases[] = {
      {header + "." + otherPayload + "." + sig, ErrSignatureInvalid},
      {header + "." + payload + "." + sig.substr(0, sig.size() - 4), ErrSignatureInvalid},
      {header + "." + payload + "." + sig + "=", ErrTokenMalformed},
      {header + "." + payload, ErrTokenMalformed},
      {token + ".", ErrTokenMalformed},
      {"", ErrTokenMalformed},
      {header + ".e30\n." + sig, ErrTokenMalformed},
      {"bm90IGpzb24." + payload + "." + sig, ErrTokenMalformed},
  };
  for (const auto& c : cases) {
    auto r = ParseHS256(c.token, kKey);
    ASSERT_FALSE(r) << c.token;
    EXPECT_TRUE(trace::Is(r.error(), c.want)) << c.token << ": " << r.error().Text();
  }
}

TEST(Jwt, ChecksExpiryAndNotBeforeWhenPresent) {
  auto now = system_clock::from_time_t(1700000000);
  // The cases sit on both sides of now: exp equal to it is expired while nbf equal to it is valid,
  // and 1699999999.5 shows that fractions are read. A string is an error, but null counts as
  // absent.
  struct Case {
    json::object claims;
    orvo::Error want;  // none: accepted
  } cases[] = {
      {{{"meta", "m"}}, {}},
      {{{"exp", 1700000001}}, {}},
      {{{"exp", 1700000000}}, ErrTokenExpired},
      {{{"exp", 1699999999.5}}, ErrTokenExpired},
      {{{"nbf", 1700000000}}, {}},
      {{{"nbf", 1700000001}}, ErrTokenNotValidYet},
      {{{"exp", "tomorrow"}}, ErrInvalidClaims},
      {{{"exp", nullptr}}, {}},
  };
  for (const auto& c : cases) {
    auto token = SignHS256(c.claims, kKey).value();
    auto r = ParseHS256(token, kKey, now);
    // An empty error converts to false and marks the cases that must be accepted.
    if (!c.want) {
      EXPECT_TRUE(r) << json::serialize(c.claims) << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << json::serialize(c.claims);
      EXPECT_TRUE(trace::Is(r.error(), c.want)) << r.error().Text();
    }
  }
}

}  // namespace
}  // namespace orvo::common::util::jwt
