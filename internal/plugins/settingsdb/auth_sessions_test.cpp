// Web login sessions end to end: the plugin on the test run's PostgreSQL,
// the refresh token judged by Debian's PyJWT.
#include "internal/plugins/settingsdb/auth_sessions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/sys.h"
#include "internal/common/journal/journal.h"
#include "internal/common/util/jwt/jwt.h"
#include "internal/common/util/secure/secure.h"
#include "internal/plugins/settingsdb/cluster_status.h"
#include "internal/plugins/settingsdb/pgsql/test_plugin.h"
#include "tests/testsupport/python.h"

namespace orvo::plugins::settingsdb {
namespace {

namespace json = boost::json;
namespace journal = common::journal;
using namespace std::chrono_literals;
using common::Context;
using std::chrono::system_clock;

// Gives each test a freshly opened settings database. The order in SetUp counts:
// RefreshClusterStatus reads through Settings, so the plugin is stored first, and the refresh puts
// the signing key of the database's row into the copy that GetJWTSigningKey returns.
class WebSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    o = pgsql::testing::OpenFresh(ctx);
    ASSERT_TRUE(o.plugin);
    Settings.store(o.plugin);
    ASSERT_FALSE(RefreshClusterStatus(ctx));
    ASSERT_FALSE(common::util::secure::SetSealingKey(std::string(32, 's')));
  }
  void TearDown() override { Settings.store(nullptr); }

  // A failed login is recorded as a test failure but yields an empty session, so the caller
  // carries on without an exception.
  types::AuthSession Login(const std::string& email = "user@example.com") {
    auto s = NewAuthSession(ctx, email, "fp", "secret password", false, "192.0.2.1", 5);
    EXPECT_TRUE(s) << s.error().Text();
    return s.value_or(types::AuthSession{});
  }
  int Rows() { return std::stoi(o.Text(ctx, "select count(*)::text from auth_sessions")); }

  Context ctx = Context::Background();
  pgsql::testing::Opened o;
};

// Uses no fixture, so Settings stays null. Creating a session is then an error, while the
// existence check succeeds with false.
TEST(WebSessionsWithoutDatabase, NothingIsStoredOrTaken) {
  auto ctx = Context::Background();
  ASSERT_EQ(Settings.load(), nullptr);
  auto s = NewAuthSession(ctx, "u@example.com", "fp", "pw", false, "::1", 5);
  ASSERT_FALSE(s);
  EXPECT_EQ(common::trace::UnTrace(s.error()).Text(), "settings is nil");
  EXPECT_FALSE(TakeAuthSession(ctx, "any").first);
  auto exists = CheckAuthSessionExists(ctx, "u@example.com", "fp");
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
}

TEST_F(WebSessions, RefreshTokenIsAnHS256TokenWithOnlyTheSealedClaims) {
  auto s = Login();
  std::string rowToken = o.Text(ctx, "select refresh_token::text from auth_sessions");
  // The row's token must not be readable in what the client receives.
  EXPECT_EQ(s.RefreshToken.find(rowToken), std::string::npos);
  EXPECT_TRUE(CheckAuthSessionExists(ctx, "user@example.com", "fp").value());

  // The script splits its input at white space, which works because the key is letters only and a
  // JWT has none.
  std::string out = testsupport::RunPython(R"(
import json, sys, jwt
key, token = sys.stdin.read().split()
print(json.dumps(jwt.get_unverified_header(token), sort_keys=True))
claims = jwt.decode(token, key, algorithms=["HS256"])
print(sorted(claims))
)",
                                           GetJWTSigningKey() + " " + s.RefreshToken);
  EXPECT_EQ(out, "{\"alg\": \"HS256\", \"typ\": \"JWT\"}\n['meta']\n");

  auto [taken, password] = TakeAuthSession(ctx, s.RefreshToken);
  ASSERT_TRUE(taken);
  EXPECT_EQ(password, "secret password");
  EXPECT_EQ(taken->Email, "user@example.com");
  // The session comes back with the value from the row, not with the signed token the client sent.
  EXPECT_EQ(taken->RefreshToken, rowToken);
  EXPECT_EQ(Rows(), 0);
  // Each refresh token works once.
  auto again = TakeAuthSession(ctx, s.RefreshToken);
  EXPECT_FALSE(again.first);
  EXPECT_EQ(again.second, "");
}

TEST_F(WebSessions, TokensSignedOtherwiseGiveNothingAndLeaveTheRow) {
  auto s = Login();
  // The same claims signed again by PyJWT: with another algorithm, without
  // one, and with another key.
  std::string out = testsupport::RunPython(R"(
import sys, jwt
key, token = sys.stdin.read().split()
claims = jwt.decode(token, key, algorithms=["HS256"])
print(jwt.encode(claims, key, algorithm="HS256"))
print(jwt.encode(claims, key, algorithm="HS384"))
print(jwt.encode(claims, key, algorithm="HS512"))
print(jwt.encode(claims, None, algorithm="none"))
print(jwt.encode(claims, key + "x", algorithm="HS256"))
)",
                                           GetJWTSigningKey() + " " + s.RefreshToken);
  std::vector<std::string> tokens;
  // Each print ends in a line feed, so the five tokens come out without an unfinished last line.
  for (size_t start = 0, nl; (nl = out.find('\n', start)) != out.npos; start = nl + 1)
    tokens.push_back(out.substr(start, nl - start));
  ASSERT_EQ(tokens.size(), 5u);
  // Starts at 1: token 0 is valid, and taking it would delete the row that the remaining checks
  // count on.
  for (size_t i = 1; i < tokens.size(); ++i) {
    EXPECT_FALSE(TakeAuthSession(ctx, tokens[i]).first) << tokens[i];
    EXPECT_EQ(Rows(), 1);
  }
  std::string changed = s.RefreshToken;
  // Flips the lowest bit of the fifth character after the first dot, which lies in the payload, so
  // the signature no longer fits.
  changed[changed.find('.') + 5] ^= 1;
  EXPECT_FALSE(TakeAuthSession(ctx, changed).first);
  EXPECT_FALSE(TakeAuthSession(ctx, "not a token").first);
  EXPECT_EQ(Rows(), 1);
  // PyJWT's own HS256 signature of the same claims is as good as ours.
  EXPECT_TRUE(TakeAuthSession(ctx, tokens[0]).first);
}

TEST_F(WebSessions, TwoConcurrentRefreshesWithOneTokenExactlyOneWins) {
  // The race is run five times, each with a new row, as a single run could happen to go in
  // sequence.
  for (int round = 0; round < 5; ++round) {
    auto s = Login();
    std::atomic<int> won{0};
    {
      // The jthreads join when this block ends, so won is read only after both calls have
      // returned.
      std::vector<std::jthread> refreshes;
      for (int i = 0; i < 2; ++i)
        refreshes.emplace_back([&] {
          auto [taken, password] = TakeAuthSession(ctx, s.RefreshToken);
          if (taken && password == "secret password") ++won;
        });
    }
    EXPECT_EQ(won.load(), 1);
  }
}

TEST_F(WebSessions, ATokenWhoseRowIsGoneGivesNothing) {
  auto s = Login();
  // The token itself stays correctly signed; only its row is missing.
  ASSERT_FALSE(o.plugin->DropAuthSessions(ctx, "user@example.com"));
  EXPECT_FALSE(TakeAuthSession(ctx, s.RefreshToken).first);
  EXPECT_FALSE(CheckAuthSessionExists(ctx, "user@example.com", "fp").value());
}

TEST_F(WebSessions, MoreSessionsThanTheLimitAreOnlyReported) {
  journal::SetTargetType(1);
  std::vector<std::string> logs;
  for (int i = 0; i < 3; ++i) {
    ::testing::internal::CaptureStdout();
    // With a limit of 1 the first login finds 0 sessions and the second 1, neither above the
    // limit; the third finds 2 and is reported. All three are stored.
    auto s = NewAuthSession(ctx, "many@example.com", "fp", "pw", false, "::1", 1);
    logs.push_back(::testing::internal::GetCapturedStdout());
    ASSERT_TRUE(s) << s.error().Text();
  }
  EXPECT_EQ(logs[0], "");
  EXPECT_EQ(logs[1], "");
  EXPECT_EQ(logs[2], "[WEB] Too many auth sessions for user [many@example.com]. Count: 2\n");
  EXPECT_EQ(o.plugin->CountAuthSessions(ctx, "many@example.com").value(), 3);
}

TEST_F(WebSessions, AccessTokensOfADevBuildLiveADayOthersFiveMinutes) {
  // The version must match exactly: neither a capital letter nor a trailing space counts as a dev
  // build.
  struct Case {
    std::string version;
    system_clock::duration life;
  } cases[] = {{"dev", 24h}, {"Dev", 5min}, {"dev ", 5min}, {"1.2.3", 5min}};
  for (const auto& c : cases) {
    config::Cfg.Write([&](config::systemConfig& s) { s.Version = c.version; });
    auto before = system_clock::now();
    auto s = Login();
    auto after = system_clock::now();
    ASSERT_TRUE(s.AccessTokenExpiresIn) << c.version;
    // The expiry is set at some moment between before and after, so it must lie between those two
    // plus the life; no tolerance is needed.
    EXPECT_GE(*s.AccessTokenExpiresIn, before + c.life) << c.version;
    EXPECT_LE(*s.AccessTokenExpiresIn, after + c.life) << c.version;
  }
}

}  // namespace
}  // namespace orvo::plugins::settingsdb
