#include "internal/engines/ui/handlers/admin/dashboard/dashboard.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orvo::engines::ui::handlers::admin::dashboard {
namespace {

TEST(ZoneText, LinesWithAndWithoutCertificatesAndDkim) {
  ZoneInput in{"xn--e1afmkfd.test", "mx.example.net", std::nullopt, 25, 465, 993, 0, false};
  EXPECT_EQ(ZoneText(in),
            "xn--e1afmkfd.test.           \tIN\tMX\t10\tmx.example.net.\n"
            "xn--e1afmkfd.test.           \tIN\tTXT\t\"v=spf1 mx -all\"\n"
            "_dmarc.xn--e1afmkfd.test.    \tIN\tTXT\t\"v=DMARC1; p=quarantine; "
            "rua=mailto:abuse@xn--e1afmkfd.test\"\n"
            "imap.xn--e1afmkfd.test.      \tIN\tCNAME\tmx.example.net.\n"
            "smtp.xn--e1afmkfd.test.      \tIN\tCNAME\tmx.example.net.\n"
            "_smtp._tcp.xn--e1afmkfd.test.\tIN\tSRV\t10\t0\t25\tmx.example.net.");

  in.Domain = "d.test";
  in.Certs = true;
  in.DkimLine = "sel._domainkey.d.test.\tIN\tTXT\t\"v=DKIM1; h=sha256; k=rsa; p=KEY\"";
  std::string text = ZoneText(in);
  std::vector<std::string> lines;
  for (size_t start = 0;;) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[3], *in.DkimLine);
  EXPECT_EQ(lines[4], "imap.d.test.      \tIN\tCNAME\tmx.example.net.");
  EXPECT_EQ(lines[7], "_smtps._tcp.d.test.   \tIN\tSRV\t0\t0\t465\tmx.example.net.");
  EXPECT_EQ(lines[8], "_imaps._tcp.d.test.   \tIN\tSRV\t0\t0\t993\tmx.example.net.");
  // The SRV lines show the port as stored, 0 included.
  EXPECT_EQ(lines[9], "_carddavs._tcp.d.test.\tIN\tSRV\t0\t0\t0\tmx.example.net.");
  EXPECT_EQ(lines[10], "_caldavs._tcp.d.test. \tIN\tSRV\t0\t0\t0\tmx.example.net.");
  EXPECT_EQ(lines[11], "_carddavs._tcp.d.test.\tIN\tTXT\t\"path=/carddav\"");
  EXPECT_EQ(lines[12], "_caldavs._tcp.d.test. \tIN\tTXT\t\"path=/caldav\"");
  in.DkimLine.reset();
  text = ZoneText(in);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11);
}

}  // namespace
}  // namespace orvo::engines::ui::handlers::admin::dashboard
