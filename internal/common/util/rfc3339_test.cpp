/*
 * Holds the formatting and parsing of RFC 3339 times to literal texts, to a round trip over
 * several offsets and to the local zone. Instants are given as Unix seconds and nanoseconds, so
 * the expected values do not depend on the code under test; 1700000000 is 2023-11-14T22:13:20Z.
 * The zone test changes the TZ variable of the whole process and restores it at its end.
 */
#include "internal/common/util/rfc3339.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

using namespace orvo::common::util;
using namespace std::chrono;

namespace {
// Nanoseconds count forward before the epoch too: At(-1, 999999999) is one nanosecond before 1970.
// The expression does not compile where the system clock is coarser than a nanosecond, so
// precision cannot be lost unnoticed.
TimePoint At(int64_t sec, int64_t ns = 0) { return TimePoint(seconds(sec) + nanoseconds(ns)); }
}  // namespace

TEST(RFC3339, Format) {
  struct Case {
    TimePoint t;
    seconds off;
    std::string nano, whole;
  };
  std::vector<Case> cases = {
      {At(0), 0s, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {At(1700000000, 500000000), 0s, "2023-11-14T22:13:20.5Z", "2023-11-14T22:13:20Z"},
      {At(1700000000, 5), 0s, "2023-11-14T22:13:20.000000005Z", "2023-11-14T22:13:20Z"},
      {At(1700000000, 123456789), 3h, "2023-11-15T01:13:20.123456789+03:00",
       "2023-11-15T01:13:20+03:00"},
      {At(1700000000), -(5h + 30min), "2023-11-14T16:43:20-05:30", "2023-11-14T16:43:20-05:30"},
      {At(-1, 999999999), 0s, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
      {At(951782400), 0s, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
  };
  // The whole form cuts the fraction off and does not round: 23:59:59.999999999 stays 23:59:59.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t, c.off), c.nano);
    EXPECT_EQ(FormatRFC3339(c.t, c.off), c.whole);
  }
}

TEST(RFC3339, RoundTripIsExactToTheNanosecond) {
  // At(-86401, 7) falls on 30 December 1969 at 23:59:59 UTC, so the offset +03:00 moves its date
  // to the next day.
  std::vector<TimePoint> times = {At(0), At(1, 1), At(1700000000, 999999999), At(-86401, 7),
                                  At(4102444800, 10),
                                  // A day before the last second a nanosecond clock
                                  // holds (2262), so that the offsets stay inside.
                                  At(9223285635, 123)};
  for (auto t : times) {
    // -09:30 has minutes as well as a minus sign, so a reader that applied the sign to the hours
    // alone would be an hour off.
    for (seconds off : {0s, seconds(3 * 3600), -seconds(9 * 3600 + 30 * 60)}) {
      auto p = ParseRFC3339(FormatRFC3339Nano(t, off));
      ASSERT_TRUE(p.has_value()) << p.error().Text();
      EXPECT_EQ(p->time, t) << FormatRFC3339Nano(t, off);
      EXPECT_EQ(p->offset, off);
    }
  }
}

TEST(RFC3339, LocalOffsetFollowsTheZone) {
  const char* old = std::getenv("TZ");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  // POSIX zone strings count west of Greenwich as positive, so "XYZ-5:30" lies 5 hours 30 minutes
  // east of UTC. Such a string needs no zone database.
  setenv("TZ", "XYZ-5:30", 1);
  // localtime_r need not look at TZ by itself, so tzset makes the C library take up the new value.
  tzset();
  TimePoint t = At(1700000000, 42);
  EXPECT_EQ(LocalOffset(t), seconds(5 * 3600 + 30 * 60));
  EXPECT_EQ(FormatRFC3339Nano(t, LocalOffset(t)), "2023-11-15T03:43:20.000000042+05:30");
  // An empty TZ is not the same as none, since it can select UTC, so a variable that was unset
  // before is removed again.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(RFC3339, Parse) {
  // Of the twelve fraction digits the last three are dropped; rounding would have given 123456790.
  auto p = ParseRFC3339("2023-11-14T22:13:20.123456789999Z");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->time, At(1700000000, 123456789));
  p = ParseRFC3339("2023-11-15T01:13:20+03:00");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->time, At(1700000000));

  struct Bad {
    std::string in, err;
  };
  // The middle of the messages that quote the unread rest; those about ranges and extra text do
  // without it.
  const std::string L = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  std::vector<Bad> bad = {
      {"", R"(parsing time "")" + L + R"("" as "2006")"},
      {"2023/11/14T22:13:20Z",
       R"(parsing time "2023/11/14T22:13:20Z")" + L + R"("/11/14T22:13:20Z" as "-")"},
      {"2023-11-14 22:13:20Z",
       R"(parsing time "2023-11-14 22:13:20Z")" + L + R"(" 22:13:20Z" as "T")"},
      {"2023-11-14T22:13:20", R"(parsing time "2023-11-14T22:13:20")" + L + R"("" as "Z07:00")"},
      {"2023-11-14T22:13:20.Z",
       R"(parsing time "2023-11-14T22:13:20.Z")" + L + R"(".Z" as "Z07:00")"},
      {"2023-11-14T22:13:20+0300",
       R"(parsing time "2023-11-14T22:13:20+0300")" + L + R"("+0300" as "Z07:00")"},
      {"2023-11-14T22:13:20Zx", R"(parsing time "2023-11-14T22:13:20Zx": extra text: "x")"},
      {"2023-13-14T22:13:20Z", R"(parsing time "2023-13-14T22:13:20Z": month out of range)"},
      {"2023-02-29T22:13:20Z", R"(parsing time "2023-02-29T22:13:20Z": day out of range)"},
      {"2023-04-00T22:13:20Z", R"(parsing time "2023-04-00T22:13:20Z": day out of range)"},
      {"2023-04-01T24:00:00Z", R"(parsing time "2023-04-01T24:00:00Z": hour out of range)"},
      {"2023-04-01T23:60:00Z", R"(parsing time "2023-04-01T23:60:00Z": minute out of range)"},
      {"2023-04-01T23:59:60Z", R"(parsing time "2023-04-01T23:59:60Z": second out of range)"},
  };
  // The quoted rest shows how far the reading got: for "2023-11-14 22:13:20Z" it starts at the
  // blank where a "T" was due.
  for (const auto& b : bad) {
    auto r = ParseRFC3339(b.in);
    ASSERT_FALSE(r.has_value()) << b.in;
    EXPECT_EQ(r.error().Text(), b.err);
  }
  // The counterpart of the refused 2023-02-29: the same day in a leap year.
  EXPECT_TRUE(ParseRFC3339("2024-02-29T00:00:00Z").has_value());
}
