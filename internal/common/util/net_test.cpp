/*
 * Table-driven checks of domain conversion, CIDR prefixes and small formatting helpers. Expected
 * values are spelled out in full, some error messages included, so a change of wording fails here
 * just as a changed result does.
 */
#include <gtest/gtest.h>

#include "internal/common/trace/trace.h"
#include "internal/common/util/cidr.h"
#include "internal/common/util/formatting.h"
#include "internal/common/util/idna.h"

namespace orvo::common::util {
namespace {

TEST(Idna, RawPunycodeBothWays) {
  struct Case {
    std::string_view unicode, ascii;
  } cases[] = {
      {"пример.рф", "xn--e1afmkfd.xn--p1ai"},   {"bücher.example", "xn--bcher-kva.example"},
      {"München.DE", "xn--Mnchen-3ya.DE"},  // no case mapping
      {"mail.example.org", "mail.example.org"}, {"例え.テスト.", "xn--r8jz45g.xn--zckzah."},
  };
  // Each pair is tried three ways: Unicode to ASCII, ASCII to itself, and ASCII back to Unicode.
  // The second shows that converting a name twice does no harm.
  for (const auto& c : cases) {
    EXPECT_EQ(IdnaDomainToPunycode(c.unicode).value(), c.ascii) << c.unicode;
    EXPECT_EQ(IdnaDomainToPunycode(c.ascii).value(), c.ascii) << c.ascii;
    EXPECT_EQ(DomainToUnicode(c.ascii).value(), c.unicode) << c.ascii;
  }
  // '!' is not a Punycode digit, so the second label cannot be decoded. The message names that
  // label, not the whole domain.
  auto bad = IdnaDomainToPunycode("xn--a-ecp.xn--zz!.ru");
  ASSERT_FALSE(bad);
  EXPECT_EQ(trace::UnTrace(bad.error()).Text(), R"(idna: invalid label "xn--zz!")");
}

TEST(Idna, AddressDomains) {
  struct Case {
    std::string_view in, toUnicode, toASCII;
  } cases[] = {
      {"Ivan <ivan@xn--e1afmkfd.xn--p1ai>", "ivan@пример.рф", "ivan@xn--e1afmkfd.xn--p1ai"},
      {"ivan@пример.рф", "ivan@пример.рф", "ivan@xn--e1afmkfd.xn--p1ai"},
      {"a@b@c", "a@b", "a@b"},
      {"<a@xn--bcher-kva.example", "<a@bücher.example", "<a@xn--bcher-kva.example"},
  };
  // A display name is dropped, and so is the text from a second '@' on, which turns "a@b@c" into
  // "a@b". A '<' that is never closed does not count as a bracketed address and stays in the local
  // part.
  for (const auto& c : cases) {
    EXPECT_EQ(IdnaAddressDomainToUnicode(c.in).value(), c.toUnicode) << c.in;
    EXPECT_EQ(IdnaAddressDomainToPunycode(c.in).value(), c.toASCII) << c.in;
  }
  for (std::string_view bad : {"user@", "user", "user@  ", "Name <user>"}) {
    auto got = IdnaAddressDomainToUnicode(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(trace::IsTracedError(got.error()));
    // With angle brackets the message quotes the address inside them, so "Name <user>" is reported
    // as "user"; the other inputs are quoted whole, trailing blanks included.
    std::string_view addr = bad == "Name <user>" ? "user" : bad;
    EXPECT_EQ(trace::UnTrace(got.error()).Text(), "invalid email address: " + std::string(addr));
    EXPECT_FALSE(IdnaAddressDomainToPunycode(bad)) << bad;
  }
}

TEST(Cidr, Prefixes) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"192.168.1.7", "192.168.1.7/32"},        {"10.1.2.3/8", "10.1.2.3/8"},
      {"2001:db8::1", "2001:db8::1/128"},       {"2001:db8::/32", "2001:db8::/32"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4/128"}, {"0.0.0.0/0", "0.0.0.0/0"},
  };
  for (const auto& c : cases) {
    auto p = GetCIDRPrefix(c.in);
    ASSERT_TRUE(p) << c.in << ": " << p.error().Text();
    EXPECT_EQ(p->String(), c.want);
  }
  // Leading zeros are refused both in an octet and in a prefix length, as are a sign, a zone and a
  // second slash.
  for (std::string_view bad :
       {"", "host.example", "1.2.3", "1.2.3.256", "01.2.3.4", "1.2.3.4/33", "1.2.3.4/",
        "1.2.3.4/08", "1.2.3.4/-1", "::1/129", "fe80::1%eth0", "1.2.3.4/24/1"})
    EXPECT_FALSE(GetCIDRPrefix(bad)) << bad;
  EXPECT_TRUE(trace::IsTracedError(GetCIDRPrefix("nonsense").error()));
  EXPECT_EQ(GetCIDRPrefix("1.2.3.4/33").error().Text(),
            R"(netip.ParsePrefix("1.2.3.4/33"): prefix length out of range)");

  // A /14 fixes the first octet and the upper six bits of the second. 20 is 00010100 in binary, so
  // 20 to 23 lie inside and 24 lies outside.
  auto net = GetCIDRPrefix("10.20.0.0/14").value();
  EXPECT_TRUE(net.Contains(ParseAddr("10.23.255.1").value()));
  EXPECT_FALSE(net.Contains(ParseAddr("10.24.0.1").value()));
  // The IPv4-mapped form is an IPv6 address and does not match an IPv4 network, though the address
  // embedded in it would.
  EXPECT_FALSE(net.Contains(ParseAddr("::ffff:10.20.0.1").value()));
  EXPECT_TRUE(GetCIDRPrefix("0.0.0.0/0").value().Contains(ParseAddr("8.8.8.8").value()));
  // The 33rd bit is the top bit of the third group, so that group may run from 0 to 7fff, and 8000
  // is the first value outside.
  auto v6 = GetCIDRPrefix("2001:db8::/33").value();
  EXPECT_TRUE(v6.Contains(ParseAddr("2001:db8:7fff::1").value()));
  EXPECT_FALSE(v6.Contains(ParseAddr("2001:db8:8000::1").value()));
}

TEST(Formatting, QuotesZonesAndDays) {
  EXPECT_EQ(EscapeQuotes(R"(say "hi")"), R"(say \"hi\")");
  // A quote that already has its backslash is left alone. After the pair "\\" the backslash is
  // itself escaped, so the quote counts as bare and gains one.
  EXPECT_EQ(EscapeQuotes(R"(kept \" and \\")"), R"(kept \" and \\\")");
  EXPECT_EQ(ConvertIntTzToString(3), "+03");
  EXPECT_EQ(ConvertIntTzToString(-3), "-03");
  EXPECT_EQ(ConvertIntTzToString(-10), "-10");
  EXPECT_EQ(ConvertIntTzToString(12), "+12");
  EXPECT_EQ(ConvertIntTzToString(0), "+00");

  using namespace std::chrono;
  auto t = sys_days{2024y / March / 5} + 1h + 30min;
  EXPECT_EQ(BoD(t), sys_days{2024y / March / 5});
  // At +03:00 01:30 UTC is 04:30 of the same day, at -03:00 22:30 of the day before.
  EXPECT_EQ(BoD(t, hours(3)), sys_days{2024y / March / 5} - hours(3));
  // The result is local midnight as a UTC instant: midnight of 4 March at -03:00 is 03:00 UTC on
  // that day.
  EXPECT_EQ(BoD(t, hours(-3)), sys_days{2024y / March / 4} + hours(3));
}

}  // namespace
}  // namespace orvo::common::util
