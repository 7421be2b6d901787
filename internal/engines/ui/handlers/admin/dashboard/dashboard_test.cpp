/*
 * Checks the zone text in two steps. The first test feeds ZoneText fixed inputs and compares the
 * lines to the tab, since administrators paste them into a zone. The second runs getDns against a
 * fresh settings database, before and after a key is generated, and lets nsd-checkzone judge the
 * outcome. It works on the process-wide settings and database pointer, so it needs a database and
 * cleans up at the end.
 */
#include "internal/engines/ui/handlers/admin/dashboard/dashboard.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/common/trace/trace.h"
#include "internal/engines/mail/extensions/dkim/dkim.h"
#include "internal/plugins/settingsdb/pgsql/test_plugin.h"
#include "internal/settings_v2/settings.h"
#include "tests/testsupport/python.h"

namespace orvo::engines::ui::handlers::admin::dashboard {
namespace {

TEST(ZoneText, LinesWithAndWithoutCertificatesAndDkim) {
  // In field order: no DKIM line, SMTP 25, SMTP over TLS 465, IMAP over TLS 993, HTTPS 0, no
  // certificates. That leaves the six basic lines.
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
  // Splits at line feeds. The piece after the last one is kept too, so a line feed at the end of
  // the text would show up as an extra, empty line.
  for (size_t start = 0;;) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Three fixed lines, the DKIM line, two CNAMEs, the plain SRV line and six for the certificates.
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
  // Without the DKIM line twelve lines remain, joined by eleven line feeds.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11);
}

// A domain's zone text takes its DKIM line from the key store once it has a
// key, and the whole text is a zone nsd accepts.
TEST(DomainDns, TheDkimLineComesFromTheDomainsKey) {
  namespace dkim = mail::extensions::dkim;
  namespace sdbtest = plugins::settingsdb::pgsql::testing;
  auto ctx = common::Context::Background();
  settings_v2::Init();
  settings_v2::S->Srv.ServerName.Set("mx.example.net");

  // Without a settings database the key cannot be read: that fails.
  plugins::settingsdb::Settings.store(nullptr);
  EXPECT_FALSE(getDns(ctx, "d.test"));

  auto o = sdbtest::OpenFresh(ctx);
  ASSERT_TRUE(o.plugin);
  plugins::settingsdb::Settings.store(o.plugin);
  // The database is there but holds no key: the call now succeeds and merely lacks the DKIM line.
  auto text = getDns(ctx, "d.test");
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(text->find("_domainkey"), std::string::npos) << *text;

  // The call returns an error, so false means the key was created.
  ASSERT_FALSE(dkim::GenereateNewDkimKeyForDomain(ctx, "d.test", "sel", 2048));
  auto line = dkim::GetDnsTxt(ctx, "d.test");
  ASSERT_TRUE(line) << line.error().Text();
  text = getDns(ctx, "d.test");
  ASSERT_TRUE(text) << text.error().Text();
  // The line feeds on both sides prove that the record stands whole on a line of its own, between
  // other records.
  EXPECT_NE(text->find("\n" + *line + "\n"), std::string::npos) << *text;

  // A zone needs an SOA and an NS record to be valid, and ns1 lies inside the zone, so it gets an
  // address as well. The closing line feed is added here because the zone text ends without one.
  std::string zone =
      "$ORIGIN d.test.\n$TTL 3600\n@ IN SOA ns1.d.test. hostmaster.d.test. 1 3600 600 86400 60\n"
      "@ IN NS ns1.d.test.\nns1 IN A 127.0.0.1\n" +
      *text + "\n";
  // The script prints exit code, output and error output separated by blanks. The blank before the
  // line feed is what an empty error output leaves behind, so a warning there would fail the test
  // too.
  EXPECT_EQ(testsupport::RunPython("import subprocess, sys, tempfile\n"
                                   "z = tempfile.NamedTemporaryFile('w')\n"
                                   "z.write(sys.stdin.read()); z.flush()\n"
                                   "r = subprocess.run(['nsd-checkzone', 'd.test', z.name],\n"
                                   "                   capture_output=True, text=True)\n"
                                   "print(r.returncode, r.stdout.strip(), r.stderr.strip())\n",
                                   zone),
            "0 zone d.test is ok \n");
  // The pointer is process-wide; left set, it would carry this test's database into later tests.
  plugins::settingsdb::Settings.store(nullptr);
  settings_v2::Init();
}

}  // namespace
}  // namespace orvo::engines::ui::handlers::admin::dashboard
