/*
 * Tests the calendar-sender check against fake storage queries, and the server's base URL with and
 * without a TLS certificate. Both work on process-wide state: the settings tree, the installed
 * queries and the ini values. The fixture renews the tree around each test and clears the queries
 * afterwards.
 */
#include "internal/settings_v2/mailutil.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "config/ini.h"
#include "internal/common/trace/trace.h"
#include "internal/settings_v2/pages.h"
#include "internal/settings_v2/settings.h"
#include "internal/settings_v2/tlsconf.h"
#include "tests/testsupport/python.h"

namespace orvo::settings_v2 {
namespace {

namespace sv = settings_v2;
using common::Context;
namespace trace = common::trace;

class WithSettings : public ::testing::Test {
 protected:
  void SetUp() override { sv::Init(); }
  void TearDown() override {
    // The installed functions may refer to locals of the finished test, so they must not outlive
    // it.
    SetMailStorageQueries({});
    sv::Init();
  }
};

using MailUtil = WithSettings;

TEST_F(MailUtil, CalendarSender) {
  bool failList = false;
  // Both domains are local but only cal.example has calendar features, which lets the cases tell
  // the two conditions apart.
  SetMailStorageQueries({
      [](std::string_view d) { return d == "cal.example" || d == "plain.example"; },
      [&]() -> orvo::Result<std::vector<std::string>> {
        if (failList) return Fail(NewError("storage down"));
        return std::vector<std::string>{"cal.example"};
      },
  });
  EXPECT_EQ(CalendarSenderLP(), "calendars");
  struct Case {
    std::string_view addr;
    bool want;
  } cases[] = {
      {"calendars@cal.example", true},
      {"Calendars@cal.example", false},
      {"calendars@plain.example", false},
      {"calendars@remote.example", false},
      {"calendars", false},
      {"other@cal.example", false},
  };
  for (const auto& c : cases) {
    auto got = IsCalendarSender(c.addr);
    // Checks that there was no error; the answer itself is *got.
    ASSERT_TRUE(got) << c.addr;
    EXPECT_EQ(*got, c.want) << c.addr;
  }

  sv::WithTx([] { sv::S->Cals.SenderLP.TxSet("robot"); });
  EXPECT_EQ(CalendarSenderLP(), "robot");
  EXPECT_TRUE(IsCalendarSender("robot@cal.example").value());
  EXPECT_FALSE(IsCalendarSender("calendars@cal.example").value());

  // The installed function holds failList by reference, so the change reaches it without a new
  // install. The address needs a local domain, since for others the list is never asked for.
  failList = true;
  auto got = IsCalendarSender("robot@cal.example");
  ASSERT_FALSE(got);
  EXPECT_EQ(trace::UnTrace(got.error()).Text(), "storage down");
}

TEST_F(MailUtil, ServerBaseURL) {
  config::Ini.WEB.HttpPort = 8888;
  config::Ini.WEB.HttpsPort = 9999;
  sv::WithTx([] { sv::S->Srv.ServerName.TxSet("mx.example.org"); });
  EXPECT_FALSE(CertKeyExists());
  // With true the port comes from the settings tree, with false from the ini file; the HTTPS half
  // below shows the same split with 4443 and 9999.
  EXPECT_EQ(GetServerHostname(Context::Background(), true), "http://mx.example.org:8808");
  EXPECT_EQ(GetServerHostname(Context::Background(), false), "http://mx.example.org:8888");

  // A real key pair is made because GetTLSConfig has to succeed with these files. The directory
  // object must live until the last check.
  testsupport::TempDir dir;
  auto cert = (dir.path() / "c.pem").string(), key = (dir.path() / "k.pem").string();
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=mx -keyout " +
                    key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  sv::WithTx([&] {
    sv::S->TransportEnc.SslCert.TxSet(cert);
    sv::S->TransportEnc.SslKey.TxSet(key);
    sv::S->HTTP.SslPort.TxSet(4443);
  });
  EXPECT_TRUE(CertKeyExists());
  EXPECT_TRUE(GetTLSConfig());
  EXPECT_EQ(GetServerHostname(Context::Background(), true), "https://mx.example.org:4443");
  EXPECT_EQ(GetServerHostname(Context::Background(), false), "https://mx.example.org:9999");
}

}  // namespace
}  // namespace orvo::settings_v2
