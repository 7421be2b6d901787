// The statements of the web login sessions against the test run's
// PostgreSQL.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/common/trace/trace.h"
#include "internal/plugins/settingsdb/pgsql/sql/auth_sessions.h"
#include "internal/plugins/settingsdb/pgsql/test_plugin.h"

namespace orvo::plugins::settingsdb::pgsql {
namespace {

namespace pgpool = common::dbi::pgpool;
using namespace std::chrono_literals;
using common::Context;
using std::chrono::system_clock;
using testing::Opened;
using testing::OpenFresh;

// GoogleTest builds a new fixture for each test, so SetUp opens the database anew and no test
// relies on rows left by another.
class SettingsDbSessions : public ::testing::Test {
 protected:
  void SetUp() override { o = OpenFresh(ctx); }
  types::AuthSession Create(const std::string& email, const std::string& fp = "fp") {
    // EXPECT is used because ASSERT needs a function returning void. A failed create is recorded,
    // and the test goes on with a default session.
    auto s = o.plugin->CreateAuthSession(ctx, email, fp, "sealed", true, "192.0.2.7");
    EXPECT_TRUE(s) << s.error().Text();
    return s.value_or(types::AuthSession{});
  }
  Context ctx = Context::Background();
  Opened o;
};

TEST_F(SettingsDbSessions, CreatesARowWithARandomRefreshTokenForSevenDays) {
  auto& p = *o.plugin;
  auto a = Create("user@example.com");
  auto b = Create("user@example.com", "other");
  EXPECT_GT(a.ID, 0);
  EXPECT_NE(a.ID, b.ID);
  // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(a.RefreshToken.size(), 36u);
  EXPECT_NE(a.RefreshToken, b.RefreshToken);
  // The match can be exact because both times derive from one clock reading. Adding 7 * 24h here
  // instead would be an hour off whenever daylight saving changes within the week.
  EXPECT_EQ(a.ExpiresIn, sql::AddLocalDays(a.CreatedAt, 7));
  // The row is read back because the returned session gets only its ID and token from the
  // database; the other fields are copies of the arguments and would match even if the insert
  // stored something else.
  EXPECT_EQ(o.Text(ctx,
                   "select refresh_token::text || ' ' || password_crypted || ' ' || is_admin "
                   "|| ' ' || ip from auth_sessions where id = " +
                       std::to_string(a.ID)),
            a.RefreshToken + " sealed true 192.0.2.7");

  EXPECT_EQ(p.CountAuthSessions(ctx, "user@example.com").value(), 2);
  EXPECT_EQ(p.CountAuthSessions(ctx, "else@example.com").value(), 0);
  EXPECT_TRUE(p.CheckAuthSessionExists(ctx, "user@example.com", "other").value());
  EXPECT_FALSE(p.CheckAuthSessionExists(ctx, "user@example.com", "third").value());

  // A session under a second email shows that the drop is confined to the address given.
  Create("else@example.com");
  ASSERT_FALSE(p.DropAuthSessions(ctx, "user@example.com"));
  EXPECT_EQ(p.CountAuthSessions(ctx, "user@example.com").value(), 0);
  EXPECT_EQ(p.CountAuthSessions(ctx, "else@example.com").value(), 1);
}

TEST_F(SettingsDbSessions, ASessionIsTakenAtMostOnceAlsoByConcurrentTakes) {
  auto& p = *o.plugin;
  auto s = Create("user@example.com");
  auto first = p.PopAuthSession(ctx, s.RefreshToken);
  // Two levels are tested: the Result for a database error, then the optional inside it for a
  // missing row.
  ASSERT_TRUE(first && *first) << (first ? "none" : first.error().Text());
  EXPECT_EQ((*first)->ID, s.ID);
  EXPECT_EQ((*first)->Email, "user@example.com");
  EXPECT_EQ((*first)->PasswordCrypted, "sealed");
  EXPECT_TRUE((*first)->IsAdmin);
  // Taking a spent token is a success with an empty optional, not an error.
  auto again = p.PopAuthSession(ctx, s.RefreshToken);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  // A race may not show in a single run, so four threads compete for a new token in each of five
  // rounds.
  for (int round = 0; round < 5; ++round) {
    auto t = Create("user@example.com");
    std::atomic<int> won{0}, failed{0};
    std::vector<std::jthread> takers;
    for (int i = 0; i < 4; ++i)
      takers.emplace_back([&] {
        auto r = p.PopAuthSession(ctx, t.RefreshToken);
        if (!r) ++failed;
        if (r && *r) ++won;
      });
    // Destroying a jthread joins it, so all takers have finished before the counters are read.
    takers.clear();
    EXPECT_EQ(won.load(), 1);
    // The three losers must each get an empty optional; a conflict reported as an error would
    // count here.
    EXPECT_EQ(failed.load(), 0);
  }

  // A token that is no UUID is a database error, not a session.
  EXPECT_FALSE(p.PopAuthSession(ctx, "not-a-uuid"));
}

TEST_F(SettingsDbSessions, DropsOnlySessionsThatEndedBeforeNow) {
  auto now = system_clock::now();
  for (auto [email, at] : {std::pair{"past", now - 1s}, {"now", now}, {"later", now + 1h}}) {
    auto s = Create(email);
    // CreateAuthSession sets the end seven days ahead, so the test overwrites it to place rows
    // just before, exactly at and after the cutoff.
    ASSERT_FALSE(pgpool::Exec(*o.db).Exec(
        ctx,
        common::dbi::gq::Raw("update auth_sessions set expires_in = $1 where id = $2", at, s.ID)));
  }
  // The statement is called directly because it accepts a fixed time. The row ending exactly at
  // that time stays, since the comparison is strict.
  ASSERT_FALSE(sql::DropExpiredAuthSessions(ctx, *o.db, now));
  EXPECT_EQ(o.Text(ctx, "select string_agg(email, ',' order by email) from auth_sessions"),
            "later,now");

  // The plugin's operation uses the current time, which has passed "now".
  ASSERT_FALSE(o.plugin->DropExpiredAuthSessions(ctx));
  EXPECT_EQ(o.Text(ctx, "select string_agg(email, ',' order by email) from auth_sessions"),
            "later");
}

}  // namespace
}  // namespace orvo::plugins::settingsdb::pgsql
