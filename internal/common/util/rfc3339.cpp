/*
 * Converts between instants and RFC 3339 text. Both writers share one formatter, which shifts the
 * instant by the offset and splits it into a date and a time of day. The reader goes through the
 * text once from left to right with a small cursor, whose unread rest is also what the error
 * messages quote. The order of its checks decides which error is reported when a text has several.
 */
#include "internal/common/util/rfc3339.h"

#include <ctime>

#include <fmt/format.h>

#include "internal/common/util/text.h"

namespace orvo::common::util {

namespace chr = std::chrono;

chr::seconds LocalOffset(TimePoint t) {
  // Flooring puts an instant before 1970 into the second it belongs to: half a second before the
  // epoch becomes -1, where truncation would give 0.
  std::time_t tt = chr::system_clock::to_time_t(chr::floor<chr::seconds>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return chr::seconds(tm.tm_gmtoff);
}

namespace {

std::string Format(TimePoint t, chr::seconds offset, bool nano) {
  // From here on the value is a wall-clock reading held in a UTC type, fit only for splitting into
  // fields.
  auto local = chr::time_point_cast<chr::nanoseconds>(t) + offset;
  // Rounding down keeps the time of day non-negative before 1970: one nanosecond before the epoch
  // is day -1 at 23:59:59.999999999.
  auto day = chr::floor<chr::days>(local);
  chr::year_month_day ymd{day};
  chr::hh_mm_ss tod{local - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), tod.hours().count(),
                                tod.minutes().count(), tod.seconds().count());
  if (nano && tod.subseconds().count() != 0) {
    // Padding to nine digits comes before trimming, or 5 ns would read as ".5" and not
    // ".000000005". The non-zero test above ensures that a digit is left after the trim.
    std::string frac = fmt::format("{:09}", tod.subseconds().count());
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  if (offset == chr::seconds{0}) {
    out += 'Z';
  } else {
    auto mins = chr::duration_cast<chr::minutes>(offset).count();
    out += mins < 0 ? '-' : '+';
    // The sign is already written, so it is removed before the division; otherwise both parts
    // would come out negative. -19800 s is -330 minutes, which gives "-", then 330 / 60 = 05 and
    // 330 % 60 = 30.
    if (mins < 0) mins = -mins;
    out += fmt::format("{:02}:{:02}", mins / 60, mins % 60);
  }
  return out;
}

// Quoted in error texts only; it does not drive the parsing.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// A cursor over the text: all_ keeps the full input for messages, rest_ is what is still unread.
// Num and Lit advance rest_ only on success, so after a failure it still begins at the offending
// part. Both are views, so the text must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view s) : all_(s), rest_(s) {}

  orvo::Error CannotParse(std::string_view elem) const {
    return orvo::NewError(fmt::format("parsing time {} as {}: cannot parse {} as {}", GoQuote(all_),
                                      GoQuote(kLayout), GoQuote(rest_), GoQuote(elem)));
  }
  orvo::Error Message(std::string_view msg) const {
    return orvo::NewError(fmt::format("parsing time {}{}", GoQuote(all_), msg));
  }

  // Exactly `digits` decimal digits.
  bool Num(int digits, int& out) {
    if (rest_.size() < static_cast<size_t>(digits)) return false;
    int v = 0;
    for (int i = 0; i < digits; i++) {
      char c = rest_[i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    rest_.remove_prefix(digits);
    return true;
  }
  bool Lit(char c) {
    if (rest_.empty() || rest_[0] != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  std::string_view all_, rest_;
};

}  // namespace

std::string FormatRFC3339(TimePoint t, chr::seconds offset) { return Format(t, offset, false); }
std::string FormatRFC3339Nano(TimePoint t, chr::seconds offset) { return Format(t, offset, true); }

// Month, hour, minute and second are range-checked as soon as they are read. The day has to wait
// for the whole text, so "2023-02-29T00:00:00Zx" is reported for its extra text and not for its
// day.
orvo::Result<ParsedTime> ParseRFC3339(std::string_view s) {
  Parser p(s);
  int year, month, day, hour, minute, second;
  if (!p.Num(4, year)) return orvo::Fail(p.CannotParse("2006"));
  if (!p.Lit('-')) return orvo::Fail(p.CannotParse("-"));
  if (!p.Num(2, month)) return orvo::Fail(p.CannotParse("01"));
  if (month < 1 || month > 12) return orvo::Fail(p.Message(": month out of range"));
  if (!p.Lit('-')) return orvo::Fail(p.CannotParse("-"));
  if (!p.Num(2, day)) return orvo::Fail(p.CannotParse("02"));
  if (!p.Lit('T')) return orvo::Fail(p.CannotParse("T"));
  if (!p.Num(2, hour)) return orvo::Fail(p.CannotParse("15"));
  if (hour > 23) return orvo::Fail(p.Message(": hour out of range"));
  if (!p.Lit(':')) return orvo::Fail(p.CannotParse(":"));
  if (!p.Num(2, minute)) return orvo::Fail(p.CannotParse("04"));
  if (minute > 59) return orvo::Fail(p.Message(": minute out of range"));
  if (!p.Lit(':')) return orvo::Fail(p.CannotParse(":"));
  if (!p.Num(2, second)) return orvo::Fail(p.CannotParse("05"));
  if (second > 59) return orvo::Fail(p.Message(": second out of range"));
  int64_t nanos = 0;
  // A dot counts as a fraction only if a digit follows. Otherwise it stays unread, and the zone
  // check below reports it.
  if (p.rest_.size() >= 2 && p.rest_[0] == '.' && p.rest_[1] >= '0' && p.rest_[1] <= '9') {
    p.rest_.remove_prefix(1);
    int digits = 0;
    while (!p.rest_.empty() && p.rest_[0] >= '0' && p.rest_[0] <= '9') {
      // Digits after the ninth are consumed but not added, which cuts the fraction off without
      // rounding and keeps nanos below one second.
      if (digits < 9) {
        nanos = nanos * 10 + (p.rest_[0] - '0');
        digits++;
      }
      p.rest_.remove_prefix(1);
    }
    // Scales a short fraction to nanoseconds: ".5" has one digit, so 5 is multiplied by ten eight
    // times and becomes 500000000.
    for (; digits < 9; digits++) nanos *= 10;
  }
  chr::seconds offset{0};
  if (!p.Lit('Z')) {
    if (p.rest_.empty() || (p.rest_[0] != '+' && p.rest_[0] != '-'))
      return orvo::Fail(p.CannotParse("Z07:00"));
    int sign = p.rest_[0] == '-' ? -1 : 1;
    // The zone is read on a copy, so that an error can quote all of it with its sign, such as
    // "+0300". p takes over the new position once the zone is accepted.
    Parser tz = p;
    tz.rest_.remove_prefix(1);
    int oh, om;
    if (!tz.Num(2, oh) || !tz.Lit(':') || !tz.Num(2, om))
      return orvo::Fail(p.CannotParse("Z07:00"));
    if (oh > 23 || om > 59) return orvo::Fail(p.Message(": time zone offset out of range"));
    // The sign covers hours and minutes together: "-05:30" is -(18000 + 1800) = -19800 seconds.
    offset = chr::seconds(sign * (oh * 3600 + om * 60));
    p = tz;
  }
  if (!p.rest_.empty()) return orvo::Fail(p.Message(": extra text: " + GoQuote(p.rest_)));
  chr::year_month_day ymd{chr::year(year), chr::month(month), chr::day(day)};
  // ok() knows month lengths and leap years: 29 February passes in 2024 and fails in 2023.
  if (day < 1 || !ymd.ok()) return orvo::Fail(p.Message(": day out of range"));
  auto local = chr::sys_days(ymd) + chr::hours(hour) + chr::minutes(minute) + chr::seconds(second) +
               chr::nanoseconds(nanos);
  // Subtracting the offset turns wall-clock time into the instant: 01:13:20+03:00 is 22:13:20 UTC
  // of the day before.
  return ParsedTime{chr::time_point_cast<TimePoint::duration>(local - offset), offset};
}

}  // namespace orvo::common::util
