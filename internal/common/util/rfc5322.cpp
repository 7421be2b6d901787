/*
 * Shifts the instant by the offset first and splits the result into calendar and clock fields
 * afterwards, so the day, month and year roll over together with the hour. The local variant looks
 * up the offset for that same instant and passes both on.
 */
#include "internal/common/util/rfc5322.h"

#include <fmt/format.h>

#include <cstdlib>

#include "internal/common/util/rfc3339.h"

namespace orvo::common::util {

namespace chr = std::chrono;

std::string FormatRFC5322(chr::system_clock::time_point t, chr::seconds offset) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Flooring rounds towards the past even before 1970, which keeps local - day from going
  // negative.
  auto local = chr::floor<chr::seconds>(t) + offset;
  auto day = chr::floor<chr::days>(local);
  chr::year_month_day ymd{day};
  chr::weekday wd{day};
  chr::hh_mm_ss hms{local - day};
  // The sign is taken before labs: -9h30min gives -570, then '-', 09 and 30.
  long off = static_cast<long>(offset.count() / 60);
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}{:02}{:02}", kDays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(), sign,
                     off / 60, off % 60);
}

std::string FormatRFC5322Local(chr::system_clock::time_point t) {
  return FormatRFC5322(t, LocalOffset(t));
}

}  // namespace orvo::common::util
