/*
 * Runs the counters and the webmail settings against a real database through the plugin and its
 * pool. The counter test opens mailboxes, adds to them from threads and from child processes of
 * the same binary, then resets the domain; exact sums show that no increment was lost. The
 * settings test writes whole objects and reads them back.
 */
#include <cstdlib>
#include <thread>

#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/counters.h"
#include "internal/plugins/mailstorage/pgsql2/services_fixture.h"
#include "internal/plugins/mailstorage/pgsql2/sql/sql.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"

namespace orvo::plugins::mailstorage::pgsql2 {
namespace {

namespace jc = common::jsoncodec;
using Pair = std::pair<std::int64_t, std::int64_t>;

class CountersTest : public StorageServices {
 protected:
  void Open(const std::string& addr) {
    auto err =
        sql::PrepareMailbox(ctx, *plugin->Pools(), "example.org", addr, tools::GetPrefix(addr));
    ASSERT_FALSE(err) << err.Text();
  }
  Pair Counts(const std::string& addr) {
    auto in = plugin->GetInternalDailySentMsgCount(ctx, "example.org", addr);
    auto out = plugin->GetExternalDailySentMsgCount(ctx, "example.org", addr);
    EXPECT_TRUE(in && out);
    // A failed read becomes -1, which no expected pair contains, so the caller's comparison fails
    // too and no error result is dereferenced.
    return {in ? *in : -1, out ? *out : -1};
  }
};

TEST_F(CountersTest, IncrementsAddUpExactlyAndTheDailyResetClearsThem) {
  Open("a@example.org");
  Open("b@example.org");
  ASSERT_FALSE(plugin->IncDailySentMsgCount(ctx, "example.org", "a@example.org", 1, 2));
  // The other spelling must reach the same table: 1 + 3 + 0 gives 4 internal, and 2 + 0 + 0 gives
  // 2 external.
  ASSERT_FALSE(plugin->IncDailySentMsgCount(ctx, "example.org", "A@Example.ORG", 3, 0));
  ASSERT_FALSE(plugin->IncDailySentMsgCount(ctx, "example.org", "a@example.org", 0, 0));
  EXPECT_EQ(Counts("a@example.org"), Pair(4, 2));

  // 30 increments from five threads and 20 from two processes, all at once.
  std::vector<orvo::Error> errs(5);
  std::vector<std::thread> threads;
  // Each thread writes only its own element of errs, which is sized beforehand and not resized, so
  // no lock is needed and the captured references stay valid.
  for (auto& e : errs)
    threads.emplace_back([&] {
      for (int i = 0; i < 6 && !e; ++i)
        e = plugin->IncDailySentMsgCount(ctx, "example.org", "b@example.org", 1, 2);
    });
  // The children run this same binary, found by process id because /proc/self would name the
  // shell. They get the database name through the environment, and the extra flag is needed
  // because gtest skips tests named DISABLED_. bash is called by name since plain sh need not know
  // wait -n.
  std::string script = "fail=0; for i in 1 2; do ORVO_SERVICES_DB='" + cfg.Database + "' /proc/" +
                       std::to_string(getpid()) +
                       "/exe --gtest_also_run_disabled_tests "
                       "--gtest_filter=CountersTest.DISABLED_TenIncrements "
                       ">/dev/null 2>&1 & done; for j in 1 2; do wait -n || fail=1; done; "
                       "exit $fail";
  EXPECT_EQ(std::system(("bash -c \"" + script + "\"").c_str()), 0);
  for (auto& t : threads) t.join();
  for (const auto& e : errs) EXPECT_FALSE(e) << e.Text();
  // Five threads with 6 rounds and two processes with 10 make 50 rounds, each adding 1 and 2,
  // hence 50 and 100.
  EXPECT_EQ(Counts("b@example.org"), Pair(50, 100));

  // A mailbox registered but never opened has no counter table: skipped.
  auto main = MainDb();
  auto err = sql::RegisterMbox(ctx, main, "example.org", "c@example.org",
                               tools::GetPrefix("c@example.org"), "");
  ASSERT_FALSE(err) << err.Text();
  err = plugin->ResetDailySentMsgCount(ctx, "example.org");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Counts("a@example.org"), Pair(0, 0));
  EXPECT_EQ(Counts("b@example.org"), Pair(0, 0));
  // Its counters cannot be read or counted until it is opened.
  EXPECT_FALSE(plugin->GetInternalDailySentMsgCount(ctx, "example.org", "c@example.org"));
  ASSERT_FALSE(plugin->IncDailySentMsgCount(ctx, "example.org", "b@example.org", 1, 0));
  EXPECT_EQ(Counts("b@example.org"), Pair(1, 0));
}

// Run by the test above as a process of its own.
TEST_F(CountersTest, DISABLED_TenIncrements) {
  for (int i = 0; i < 10; ++i) {
    auto err = plugin->IncDailySentMsgCount(ctx, "example.org", "b@example.org", 1, 2);
    ASSERT_FALSE(err) << err.Text();
  }
}

TEST_F(CountersTest, WebmailSettingsAreReplacedWhole) {
  Open("w@example.org");
  auto& pools = *plugin->Pools();
  auto got = counters::GetZarnSettings(ctx, pools, "example.org", "w@example.org");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->empty());

  // b holds a nested object with an array, so the round trip covers more than flat values.
  counters::ZarnSettings ab{{"a", jc::json::value(1)}, {"b", jc::json::parse(R"({"x":[true]})")}};
  ASSERT_FALSE(counters::SetZarnSettings(ctx, pools, "example.org", "w@example.org", ab));
  got = counters::GetZarnSettings(ctx, pools, "example.org", "w@example.org");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ab);
  counters::ZarnSettings c{{"c", jc::json::value("text")}};
  ASSERT_FALSE(counters::SetZarnSettings(ctx, pools, "example.org", "w@example.org", c));
  got = counters::GetZarnSettings(ctx, pools, "example.org", "w@example.org");
  ASSERT_TRUE(got);
  // Keys a and b are gone, so saving does not merge with the stored object.
  EXPECT_EQ(*got, c);

  // A user without a registry row: saving changes nothing, reading fails.
  EXPECT_FALSE(counters::SetZarnSettings(ctx, pools, "example.org", "ghost@example.org", c));
  got = counters::GetZarnSettings(ctx, pools, "example.org", "ghost@example.org");
  ASSERT_FALSE(got);
  EXPECT_TRUE(common::trace::Is(got.error(), common::dbi::pgpool::ErrNoRows));
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2
