// format_unix_ts: a moment rendered by a layout that shows how the reference
// moment Mon Jan 2 15:04:05 MST 2006 would look.
#include <date/date.h>
#include <date/tz.h>

#include <fmt/format.h>

#include "internal/common/littlelang/host_functions.h"

namespace orvo::common::littlelang {

namespace ip = interpreter;

namespace {

// The kinds of element a layout can hold. Zero forms are padded with zeros and Under forms with
// blanks. The ISO8601 zones write "Z" for a zero offset where the Num zones write digits. None
// means that no element was found.
enum class Std {
  None,
  LongMonth,
  Month,
  NumMonth,
  ZeroMonth,
  LongWeekDay,
  WeekDay,
  Day,
  UnderDay,
  ZeroDay,
  UnderYearDay,
  ZeroYearDay,
  Hour,
  Hour12,
  ZeroHour12,
  Minute,
  ZeroMinute,
  Second,
  ZeroSecond,
  LongYear,
  Year,
  PM,
  pm,
  TZ,
  ISO8601TZ,
  ISO8601SecondsTZ,
  ISO8601ShortTZ,
  ISO8601ColonTZ,
  ISO8601ColonSecondsTZ,
  NumTZ,
  NumSecondsTz,
  NumShortTZ,
  NumColonTZ,
  NumColonSecondsTZ,
  FracSecond0,
  FracSecond9,
};

bool startsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
// An index past the end counts as no digit, so callers need no bounds check.
bool isDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// One step through a layout. The views point into the text given to nextChunk and are valid only
// as long as that text is. For a found element, prefix, elem and suffix joined give the whole
// input again.
struct Chunk {
  std::string_view prefix;
  Std std = Std::None;
  size_t len = 0;  // length of the element in the layout
  std::string_view suffix;
  std::string_view elem;  // the element's own text in the layout
};

// The first layout element of s, with the literal text before it.
Chunk nextChunk(std::string_view s) {
  auto at = [&](size_t i, Std st, size_t len) {
    return Chunk{s.substr(0, i), st, len, s.substr(i + len), s.substr(i, len)};
  };
  // substr shortens at the end of the text, so a word that does not fit compares unequal without a
  // length check.
  auto has = [&](size_t i, std::string_view w) { return s.substr(i, w.size()) == w; };
  for (size_t i = 0; i < s.size(); i++) {
    switch (s[i]) {
      case 'J':
        if (has(i, "Jan")) {
          // The long name is tested first, because the check below would reject it: the "Jan" in
          // "January" is followed by a small letter. That check keeps words such as "Janet"
          // literal.
          if (has(i, "January")) return at(i, Std::LongMonth, 7);
          if (!startsWithLower(s.substr(i + 3))) return at(i, Std::Month, 3);
        }
        break;
      case 'M':
        if (has(i, "Mon")) {
          // Same order as for the month. "Month" is no weekday, since a small letter follows its
          // "Mon".
          if (has(i, "Monday")) return at(i, Std::LongWeekDay, 6);
          if (!startsWithLower(s.substr(i + 3))) return at(i, Std::WeekDay, 3);
        }
        if (has(i, "MST")) return at(i, Std::TZ, 3);
        break;
      case '0':
        // The digit after the zero picks the entry: "01" is index 0, the month, and "06" is index
        // 5, the two-digit year.
        if (i + 1 < s.size() && s[i + 1] >= '1' && s[i + 1] <= '6') {
          static const Std zero[] = {Std::ZeroMonth,  Std::ZeroDay,    Std::ZeroHour12,
                                     Std::ZeroMinute, Std::ZeroSecond, Std::Year};
          return at(i, zero[s[i + 1] - '1'], 2);
        }
        if (has(i, "002")) return at(i, Std::ZeroYearDay, 3);
        break;
      case '1':
        // "15" must be tried before the lone "1", or the hour would be read as a month followed by
        // a literal 5.
        if (i + 1 < s.size() && s[i + 1] == '5') return at(i, Std::Hour, 2);
        return at(i, Std::NumMonth, 1);
      case '2':
        // Likewise "2006" comes before "2", which alone is the day.
        if (has(i, "2006")) return at(i, Std::LongYear, 4);
        return at(i, Std::Day, 1);
      case '_':
        // "_2" is the day padded with a blank, unless the 2 starts "2006".
        if (i + 1 < s.size() && s[i + 1] == '2') {
          // "_2006" is a literal "_" before the long year.
          if (has(i + 1, "2006"))
            return Chunk{s.substr(0, i + 1), Std::LongYear, 4, s.substr(i + 5), s.substr(i + 1, 4)};
          return at(i, Std::UnderDay, 2);
        }
        if (has(i, "__2")) return at(i, Std::UnderYearDay, 3);
        break;
      case '3':
        return at(i, Std::Hour12, 1);
      case '4':
        return at(i, Std::Minute, 1);
      case '5':
        return at(i, Std::Second, 1);
      case 'P':
        if (has(i, "PM")) return at(i, Std::PM, 2);
        break;
      case 'p':
        if (has(i, "pm")) return at(i, Std::pm, 2);
        break;
      case '-':
        // Longer forms come before the forms they begin with: "-070000" starts with "-0700", and
        // that starts with "-07". In another order the rest of the digits would be left over as
        // separate text. The Z forms below follow the same rule.
        if (has(i, "-070000")) return at(i, Std::NumSecondsTz, 7);
        if (has(i, "-07:00:00")) return at(i, Std::NumColonSecondsTZ, 9);
        if (has(i, "-0700")) return at(i, Std::NumTZ, 5);
        if (has(i, "-07:00")) return at(i, Std::NumColonTZ, 6);
        if (has(i, "-07")) return at(i, Std::NumShortTZ, 3);
        break;
      case 'Z':
        if (has(i, "Z070000")) return at(i, Std::ISO8601SecondsTZ, 7);
        if (has(i, "Z07:00:00")) return at(i, Std::ISO8601ColonSecondsTZ, 9);
        if (has(i, "Z0700")) return at(i, Std::ISO8601TZ, 5);
        if (has(i, "Z07:00")) return at(i, Std::ISO8601ColonTZ, 6);
        if (has(i, "Z07")) return at(i, Std::ISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        // A fraction is a point or comma with a run of one digit, all 0 or all 9, and no other
        // digit after it. In "02.01.2006" the run after the first point ends at a 1, so the point
        // stays literal and "01" is then found as the month.
        if (i + 1 < s.size() && (s[i + 1] == '0' || s[i + 1] == '9')) {
          char ch = s[i + 1];
          size_t j = i + 1;
          while (j < s.size() && s[j] == ch) j++;
          if (!isDigitAt(s, j))
            return at(i, ch == '0' ? Std::FracSecond0 : Std::FracSecond9, j - i);
        }
        break;
      default:
        break;
    }
  }
  // No element is left: the whole text is the prefix, and the caller stops after copying it.
  return Chunk{s, Std::None, 0, {}, {}};
}

// Indexed by weekday number with Sunday as 0. The months below are indexed by month number less
// one.
const char* const kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};
const char* const kLongMonths[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};

// Width is the least number of digits and does not count the sign: -5 at width 4 gives "-0005".
// Longer numbers are written in full, and width 0 means no padding.
void appendInt(std::string& b, int64_t x, int width) {
  if (x < 0) {
    b += '-';
    x = -x;
  }
  std::string d = std::to_string(x);
  if (static_cast<int>(d.size()) < width) b.append(static_cast<size_t>(width) - d.size(), '0');
  b += d;
}

// Offset is in seconds, positive when local time is ahead of UTC. With z set, a zero offset is the
// single letter "Z", whatever the other flags say. As an example, -17762 with colon and seconds
// gives "-04:56:02": 296 whole minutes make 4 hours and 56 minutes, and 2 seconds remain.
void appendZone(std::string& b, int64_t offset, bool z, bool colon, bool seconds, bool shortForm) {
  if (z && offset == 0) {
    b += 'Z';
    return;
  }
  int64_t zone = offset / 60;
  int64_t absOffset = offset;
  if (zone < 0) {
    b += '-';
    zone = -zone;
    absOffset = -absOffset;
  } else {
    b += '+';
  }
  appendInt(b, zone / 60, 2);
  if (shortForm) return;
  if (colon) b += ':';
  appendInt(b, zone % 60, 2);
  if (seconds) {
    if (colon) b += ':';
    appendInt(b, absOffset % 60, 2);
  }
}

}  // namespace

// Works on wall clock time: localSeconds must already include the offset, which serves here only
// to print the zone. Literal text is copied, and each element is replaced by the matching part of
// the date.
std::string FormatLayout(std::string_view layout, int64_t, std::string_view abbrev, int64_t offset,
                         int64_t localSeconds) {
  using namespace std::chrono;
  // The library's UTC type merely carries the local time, so the calendar arithmetic below applies
  // no zone a second time.
  date::sys_seconds local{seconds{localSeconds}};
  // Floor rounds to the earlier day, also before 1970, so the time of day is never negative: -1
  // becomes 23:59:59 on December 31, 1969.
  auto dp = date::floor<date::days>(local);
  date::year_month_day ymd{dp};
  date::hh_mm_ss<seconds> hms{local - dp};
  int64_t year = static_cast<int>(ymd.year());
  int month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  int day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  int wday = static_cast<int>(date::weekday{dp}.c_encoding());
  // Days since January 1 plus one, so January 1 is day 1 and February 1 is day 32.
  int yday = (dp - date::sys_days{ymd.year() / date::January / 1}).count() + 1;
  int hour = static_cast<int>(hms.hours().count());
  int minute = static_cast<int>(hms.minutes().count());
  int second = static_cast<int>(hms.seconds().count());

  std::string b;
  // Each round uses up the prefix and one element, so the layout shrinks until it is empty or has
  // no element left. "2006-01-02" takes three rounds, with "-" as the prefix of the second and
  // third.
  while (!layout.empty()) {
    Chunk c = nextChunk(layout);
    b += c.prefix;
    // Comes after the prefix has been copied, or the literal text at the end of a layout would be
    // lost.
    if (c.std == Std::None) break;
    layout = c.suffix;
    switch (c.std) {
      case Std::Year:
        // The last two digits, without a sign: 2024 gives "24" and 2006 gives "06".
        appendInt(b, (year < 0 ? -year : year) % 100, 2);
        break;
      case Std::LongYear:
        appendInt(b, year, 4);
        break;
      case Std::Month:
        b += std::string_view(kLongMonths[month - 1]).substr(0, 3);
        break;
      case Std::LongMonth:
        b += kLongMonths[month - 1];
        break;
      case Std::NumMonth:
        appendInt(b, month, 0);
        break;
      case Std::ZeroMonth:
        appendInt(b, month, 2);
        break;
      case Std::WeekDay:
        b += std::string_view(kLongDays[wday]).substr(0, 3);
        break;
      case Std::LongWeekDay:
        b += kLongDays[wday];
        break;
      case Std::Day:
        appendInt(b, day, 0);
        break;
      case Std::UnderDay:
        if (day < 10) b += ' ';
        appendInt(b, day, 0);
        break;
      case Std::ZeroDay:
        appendInt(b, day, 2);
        break;
      case Std::UnderYearDay:
        // Both tests hold below 10, so the number fills three places: day 7 gets two blanks and
        // day 42 gets one.
        if (yday < 100) b += ' ';
        if (yday < 10) b += ' ';
        appendInt(b, yday, 0);
        break;
      case Std::ZeroYearDay:
        appendInt(b, yday, 3);
        break;
      case Std::Hour:
        appendInt(b, hour, 2);
        break;
      case Std::Hour12:
        // A 12-hour clock has no zero: hours 0 and 12 both print 12, and 13 prints 1.
        appendInt(b, hour % 12 == 0 ? 12 : hour % 12, 0);
        break;
      case Std::ZeroHour12:
        appendInt(b, hour % 12 == 0 ? 12 : hour % 12, 2);
        break;
      case Std::Minute:
        appendInt(b, minute, 0);
        break;
      case Std::ZeroMinute:
        appendInt(b, minute, 2);
        break;
      case Std::Second:
        appendInt(b, second, 0);
        break;
      case Std::ZeroSecond:
        appendInt(b, second, 2);
        break;
      case Std::PM:
        // Noon counts as PM and midnight as AM.
        b += hour >= 12 ? "PM" : "AM";
        break;
      case Std::pm:
        b += hour >= 12 ? "pm" : "am";
        break;
      case Std::TZ:
        // A zone without an abbreviation is shown by its numeric offset, such as "+0530" for 19800
        // seconds.
        if (!abbrev.empty()) {
          b += abbrev;
        } else {
          appendZone(b, offset, false, false, false, false);
        }
        break;
      case Std::ISO8601TZ:
        // The flags, in order, are: "Z" for zero, colon, seconds, hours only. The zone cases below
        // differ only in these.
        appendZone(b, offset, true, false, false, false);
        break;
      case Std::ISO8601ColonTZ:
        appendZone(b, offset, true, true, false, false);
        break;
      case Std::ISO8601SecondsTZ:
        appendZone(b, offset, true, false, true, false);
        break;
      case Std::ISO8601ColonSecondsTZ:
        appendZone(b, offset, true, true, true, false);
        break;
      case Std::ISO8601ShortTZ:
        appendZone(b, offset, true, false, false, true);
        break;
      case Std::NumTZ:
        appendZone(b, offset, false, false, false, false);
        break;
      case Std::NumColonTZ:
        appendZone(b, offset, false, true, false, false);
        break;
      case Std::NumSecondsTz:
        appendZone(b, offset, false, false, true, false);
        break;
      case Std::NumColonSecondsTZ:
        appendZone(b, offset, false, true, true, false);
        break;
      case Std::NumShortTZ:
        appendZone(b, offset, false, false, false, true);
        break;
      case Std::FracSecond0:
        // Whole seconds: the layout's separator and as many zeros as it asks.
        b += c.elem[0];
        b.append(c.elem.size() - 1, '0');
        break;
      case Std::FracSecond9:
        break;  // a zero fraction drops its separator too
      case Std::None:
        break;
    }
  }
  return b;
}

// Takes the Unix time in seconds, the layout and the zone name, in that order. The arguments are
// checked one after another, and the first wrong one decides the error.
orvo::Result<Value> FormatUnixTs(ip::Interpreter& in, ip::Position pos, std::vector<Value>& args) {
  if (auto e = ip::EnsureNumArgs(pos, "format_unix_ts", args, 3)) return orvo::Fail(e);
  auto* t = std::get_if<int64_t>(&args[0]);
  if (!t) return orvo::Fail(ip::TypeError(pos, "unixTime must be a int"));
  auto* layout = std::get_if<std::string>(&args[1]);
  if (!layout) return orvo::Fail(ip::TypeError(pos, "format must be a str"));
  auto* zone = std::get_if<std::string>(&args[2]);
  if (!zone) return orvo::Fail(ip::TypeError(pos, "timezone must be a str"));
  // The layout is bounded before any work, because the charge for the output is made only once the
  // text has been built.
  if (layout->size() > 4096) return orvo::Fail(ip::RuntimeError(pos, "text too large"));

  std::string abbrev = "UTC";
  int64_t offset = 0;
  // An empty name means UTC, the same as "UTC" itself; both keep the defaults above and need no
  // zone lookup.
  if (!zone->empty() && *zone != "UTC") {
    try {
      const date::time_zone* tz = nullptr;
      if (*zone == "Local") {
        tz = date::current_zone();
      } else {
        tz = date::locate_zone(*zone);
      }
      // The zone is asked about this very moment, so a summer date gets the summer offset and
      // abbreviation even when the script runs in winter.
      auto info = tz->get_info(date::sys_seconds{std::chrono::seconds{*t}});
      abbrev = info.abbrev;
      offset = info.offset.count();
    } catch (const std::exception&) {
      // An unknown name makes locate_zone throw, which becomes a script error. For "Local" the
      // defaults still stand, as they are overwritten only after the lookup has succeeded.
      if (*zone != "Local")
        return orvo::Fail(ip::TypeError(pos, "timezone must be a valid timezone"));
      // A server without a zone of its own runs on UTC.
    }
  }
  // The offset is added here, once. For time 0 and an offset of 3600 the text shows 01:00 on
  // January 1, 1970.
  std::string out = FormatLayout(*layout, *t, abbrev, offset, *t + offset);
  // Charged by the bytes produced, not by the length of the layout; if the charge fails, the text
  // is dropped and the error returned.
  if (auto e = in.Charge(static_cast<int64_t>(out.size()), pos)) return orvo::Fail(e);
  return Value(std::move(out));
}

}  // namespace orvo::common::littlelang
