/*
 * Tests access tokens, the login reply with its cookies, and the built-in administrator check. The
 * token tests run extractUserFromToken on requests carrying either tokens from GenerateJwtToken or
 * ones put together by Forge, which can choose a header and digest the real generator would not.
 * The fixture sets the sealing key first, because the claims inside a token are sealed. The
 * administrator test instead changes the process-wide config::Ini.
 */
#include "internal/engines/ui/handlers/auth/auth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "config/ini.h"
#include "internal/common/util/base64.h"
#include "internal/common/util/secure/secure.h"
#include "internal/plugins/settingsdb/cluster_status.h"

namespace orvo::engines::ui::handlers::auth {
namespace {

namespace secure = orvo::common::util::secure;

namespace http = boost::beast::http;
namespace util = orvo::common::util;
using std::chrono::system_clock;

// Tokens use the URL alphabet without padding, so the trailing equals signs are cut off.
std::string B64(std::string_view s) {
  std::string e = util::Base64Encode(s, util::Base64Alphabet::URL);
  while (!e.empty() && e.back() == '=') e.pop_back();
  return e;
}

std::string Hmac(const EVP_MD* md, std::string_view data, std::string_view key) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(md, key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  // The digest is raw bytes and may contain zeros, so the string is built from the length and not
  // up to a terminator.
  return std::string(reinterpret_cast<char*>(out), len);
}

// A token of any header, signed with the cluster's key by the given digest
// (none: no signature).
std::string Forge(std::string_view header, std::string_view payload, const EVP_MD* md) {
  // The signature covers the two encoded parts with the dot between them. Without a digest the
  // token still ends in a dot, with an empty third part.
  std::string input = B64(header) + "." + B64(payload);
  std::string sig = md ? B64(Hmac(md, input, plugins::settingsdb::GetJWTSigningKey())) : "";
  return input + "." + sig;
}

class Tokens : public ::testing::Test {
 protected:
  // SetSealingKey returns an error, which is false on success.
  void SetUp() override { ASSERT_FALSE(secure::SetSealingKey(std::string(32, 'k'))); }

  struct Out {
    bool ok = false;
    bool expired = false;
    std::string err;
    TokenInfo info;
  };
  // Runs one request through extractUserFromToken. An empty argument leaves the Authorization
  // header out altogether, and UnTrace strips the trace so that the bare error text can be
  // compared.
  Out Extract(const std::string& authorization) {
    Request req{http::verb::get, "/", 11};
    if (!authorization.empty()) req.set(http::field::authorization, authorization);
    Response res;
    Ctx c(common::Context::Background(), req, res);
    Out o;
    auto r = extractUserFromToken(c, &o.expired);
    o.ok = r.has_value();
    if (r)
      o.info = *r;
    else
      o.err = common::trace::UnTrace(r.error()).Text();
    return o;
  }
};

TEST_F(Tokens, OnlySoundUnexpiredHS256TokensOpen) {
  auto exp = system_clock::now() + std::chrono::minutes(5);
  auto tok = GenerateJwtToken(7, "Joe@Example.org", "fp", false, exp);
  ASSERT_TRUE(tok.has_value());
  EXPECT_EQ(tok->second, exp);
  auto good = Extract("Bearer " + tok->first);
  ASSERT_TRUE(good.ok) << good.err;
  EXPECT_EQ(good.info.Claims.SessionId, 7);
  EXPECT_EQ(good.info.Claims.User, "Joe@Example.org");
  EXPECT_EQ(good.info.Claims.Fingerprint, "fp");
  // The token holds whole seconds: an expiry at 12:00:05.7 comes back as 12:00:05, so the expected
  // value is cut the same way.
  EXPECT_EQ(good.info.Expiry, std::chrono::time_point_cast<std::chrono::seconds>(exp));
  // Extra spaces around the token are tolerated.
  EXPECT_TRUE(Extract("Bearer   " + tok->first + "  ").ok);

  // Built by hand with properly sealed claims and a future expiry, so that in the forged tokens
  // using it only the header and signature can be at fault.
  std::string payload = R"({"meta":")" +
                        *secure::EncryptData(JwtRealClaims{1, "admin", true, "fp"}) +
                        R"(","exp":)" + std::to_string(system_clock::to_time_t(exp)) + "}";
  std::string altered = tok->first;
  // A 32-byte signature takes 43 characters, and the last one carries two unused bits, so changing
  // it might decode to the same bytes. The third from the end is fully used, which makes the
  // change certain to count.
  altered[altered.size() - 3] = altered[altered.size() - 3] == 'A' ? 'B' : 'A';
  std::string alteredPayload = tok->first;
  // A 27-byte header such as the HS256 one below encodes to 36 characters, so the dot is at index
  // 36 and index 40 falls in the payload.
  alteredPayload[40] = alteredPayload[40] == 'A' ? 'B' : 'A';
  // Two seconds back is past even after the cut to whole seconds. The token is otherwise sound,
  // which is why its row alone expects the expired flag.
  auto past =
      GenerateJwtToken(1, "admin", "fp", true, system_clock::now() - std::chrono::seconds(2));
  ASSERT_TRUE(past.has_value());

  struct Case {
    std::string name, header, err;
    bool expired = false;
  } cases[] = {
      {"no header", "", "authentication failed"},
      {"lower-case scheme", "bearer " + tok->first, "authentication failed"},
      {"basic", "Basic YWRtaW46eA==", "authentication failed"},
      {"altered signature", "Bearer " + altered, "invalid token"},
      {"altered payload", "Bearer " + alteredPayload, "invalid token"},
      {"alg none", "Bearer " + Forge(R"({"alg":"none","typ":"JWT"})", payload, nullptr),
       "invalid token"},
      {"alg HS512", "Bearer " + Forge(R"({"alg":"HS512","typ":"JWT"})", payload, EVP_sha512()),
       "invalid token"},
      {"expired", "Bearer " + past->first, "invalid token", true},
      {"garbage", "Bearer a.b.c", "invalid token"},
      {"meta of another key",
       "Bearer " + Forge(R"({"alg":"HS256","typ":"JWT"})",
                         R"({"meta":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","exp":)" +
                             std::to_string(system_clock::to_time_t(exp)) + "}",
                         EVP_sha256()),
       "invalid token"},
  };
  for (const auto& c : cases) {
    auto o = Extract(c.header);
    EXPECT_FALSE(o.ok) << c.name;
    EXPECT_EQ(o.err, c.err) << c.name;
    EXPECT_EQ(o.expired, c.expired) << c.name;
  }
  // The same forged payload signed HS256 is accepted: the refusals above are
  // for the algorithm, not the content.
  EXPECT_TRUE(
      Extract("Bearer " + Forge(R"({"alg":"HS256","typ":"JWT"})", payload, EVP_sha256())).ok);
}

TEST_F(Tokens, TheLoginReplySetsTwoCookiesInOrderAndLeavesTheSessionOut) {
  types::AuthSession s;
  s.ID = 3;
  s.Email = "joe@example.org";
  s.RefreshToken = "rt.value";
  s.Fingerprint = "fp";
  s.ExpiresIn = system_clock::now() + std::chrono::hours(24 * 7);
  s.CreatedAt = system_clock::now();
  s.AccessTokenExpiresIn = system_clock::now() + std::chrono::seconds(300);
  // The session appears in the JSON only when asked for; the cookies must be the same both times.
  for (bool include : {false, true}) {
    Request req{http::verb::post, "/backend/auth/ui/login", 11};
    Response res;
    Ctx c(common::Context::Background(), req, res);
    auto data = ReturnAuthData(c, s, include, kRealmUI);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->Username, "joe@example.org");
    EXPECT_EQ(data->ExpiresIn, *s.AccessTokenExpiresIn);
    std::vector<std::string> cookies;
    // Beast keeps fields of the same name next to each other in insertion order, so walking on
    // from the first match until the name changes collects both cookies in the order they were
    // set.
    for (auto it = res.find(http::field::set_cookie);
         it != res.end() && it->name() == http::field::set_cookie; ++it)
      cookies.emplace_back(it->value());
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_EQ(cookies[0],
              "RefreshToken=; Path=/backend/auth/ui; HttpOnly; SameSite=Strict; Max-Age=0");
    std::string prefix =
        "RefreshToken=rt.value; Path=/backend/auth/ui; HttpOnly; SameSite=Strict; Max-Age=";
    ASSERT_EQ(cookies[1].substr(0, prefix.size()), prefix);
    int64_t maxAge = std::stoll(cookies[1].substr(prefix.size()));
    // Seven days are 604800 seconds. Some time has passed since the expiry was computed, so the
    // age comes out lower; up to ten seconds of delay are allowed for.
    EXPECT_LT(maxAge, 604800);
    EXPECT_GT(maxAge, 604790);
    auto json = common::jsoncodec::Marshal(*data);
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(json->find("\"session\"") != std::string::npos, include) << *json;
    // Holds with the session included too: its password hash field must not reach the client.
    EXPECT_EQ(json->find("\"passwordCrypted\""), std::string::npos);
  }
}

TEST(BuiltInAdmin, ExactNameAndPasswordAndNeverAnEmptyOne) {
  config::Ini.WEB.AdminPassword = "pa55";
  EXPECT_TRUE(IsBuiltInAdmin("admin", "pa55"));
  EXPECT_FALSE(IsBuiltInAdmin("Admin", "pa55"));
  // One character short, one too many and a different case each have to fail.
  EXPECT_FALSE(IsBuiltInAdmin("admin", "pa5"));
  EXPECT_FALSE(IsBuiltInAdmin("admin", "pa555"));
  EXPECT_FALSE(IsBuiltInAdmin("admin", "PA55"));
  // With no password configured, an empty one matches as text and must still be refused.
  config::Ini.WEB.AdminPassword = "";
  EXPECT_FALSE(IsBuiltInAdmin("admin", ""));
}

}  // namespace
}  // namespace orvo::engines::ui::handlers::auth
