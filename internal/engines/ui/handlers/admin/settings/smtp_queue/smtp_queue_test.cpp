/*
 * Checks how a queue row is shown, above all its next delivery time. The first test builds its
 * expected values with FormatTime, so it holds in any time zone; the second pins the format
 * itself.
 */
#include "internal/engines/ui/handlers/admin/settings/smtp_queue/smtp_queue.h"

#include <gtest/gtest.h>

namespace orvo::engines::ui::handlers::admin::settings::smtp_queue {
namespace {

TEST(QueueItem, NextTryFollowsTheRetryCount) {
  const std::vector<std::int64_t> delays = {300, 600, 1800};
  const std::int64_t last = 1700000000;
  struct Case {
    std::int64_t retries, lastTry;
    std::vector<std::int64_t> delays;
    std::string willResend;  // empty: none
  };
  // The row with 5 tries expects the same 1800 as the one with 3, because the list ends there. The
  // last two rows lack a last try and a delay list.
  const Case cases[] = {
      {0, last, delays, ""},
      {1, last, delays, FormatTime(last + 300)},
      {3, last, delays, FormatTime(last + 1800)},
      {5, last, delays, FormatTime(last + 1800)},
      {2, 0, delays, ""},
      {2, last, {}, ""},
  };
  for (const auto& c : cases) {
    types::QueueItem row;
    row.QId = "q";
    row.MessageId = "<m@x>";
    row.SenderEmail = "s@x";
    row.RcptEmail = "r@y";
    row.RecvTimestamp = last - 60;
    row.RetryCount = c.retries;
    row.LastTryTimestamp = c.lastTry;
    queueItem item = ItemOf(row, c.delays);
    EXPECT_EQ(item.WillResend, c.willResend) << c.retries << " tries, " << c.delays.size();
    EXPECT_EQ(item.Added, FormatTime(last - 60));
    EXPECT_EQ(item.Receiver, "r@y");
  }
}

TEST(QueueItem, TimesAreDayMonthYearInLocalTime) {
  setenv("TZ", "UTC", 1);
  // localtime_r need not notice a changed TZ by itself, so tzset applies it.
  tzset();
  EXPECT_EQ(FormatTime(1700000000), "14.11.2023 22:13:20");
  setenv("TZ", "Europe/Moscow", 1);
  tzset();
  // Three hours ahead of UTC passes midnight, so the day changes as well as the hour.
  EXPECT_EQ(FormatTime(1700000000), "15.11.2023 01:13:20");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace orvo::engines::ui::handlers::admin::settings::smtp_queue
