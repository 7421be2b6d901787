// Reads an iCalendar object on standard input and writes it back with the
// codec on standard output; a reading or writing error goes to standard
// error with exit status 1.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "internal/common/ical/ical.h"

int main() {
  std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto cal = orvo::common::ical::Read(in);
  if (!cal) {
    std::fprintf(stderr, "%s\n", cal.error().Text().c_str());
    return 1;
  }
  auto out = orvo::common::ical::Write(*cal);
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().Text().c_str());
    return 1;
  }
  std::fwrite(out->data(), 1, out->size(), stdout);
  return 0;
}
