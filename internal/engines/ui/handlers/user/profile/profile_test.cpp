/*
 * Checks the page Build makes from the global settings, first without and then with certificate
 * files, and the rounding of SizeText. The first test changes the shared settings step by step, so
 * the order of its two halves matters.
 */
#include "internal/engines/ui/handlers/user/profile/profile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "internal/settings_v2/settings.h"

namespace orvo::engines::ui::handlers::user::profile {
namespace {

using settings_v2::S;

TEST(Profile, PlainAndTLSAddressesFromTheSettings) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / ("orvo-profile-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  settings_v2::Init();
  S->Srv.ServerName.Set("mail.example.test");
  S->SMTP.PlainListenPort.Set(2525);
  S->SMTP.SslListenPort.Set(4650);
  S->IMAP.PlainListenPort.Set(1430);
  S->IMAP.SslListenPort.Set(0);
  // With both HTTP ports at 0 the DAV addresses are expected to show 8808 for plain and 8809 for
  // TLS.
  S->HTTP.PlainPort.Set(0);
  S->HTTP.SslPort.Set(0);
  // The paths are set but the files do not exist yet, so the first Build takes the plain branch.
  S->TransportEnc.SslCert.Set((dir / "cert.pem").string());
  S->TransportEnc.SslKey.Set((dir / "key.pem").string());

  auto plain = Build("u@example.test");
  EXPECT_EQ(plain.DavBlock.CalsUrl, "http://mail.example.test:8808/caldav/");
  EXPECT_EQ(plain.DavBlock.BooksUrl, "http://mail.example.test:8808/carddav/");
  EXPECT_EQ(plain.DavBlock.Login, "u@example.test");
  EXPECT_EQ(plain.SmtpBlock.Port, 2525);
  EXPECT_EQ(plain.SmtpBlock.SSL, "");
  EXPECT_EQ(plain.ImapBlock.Port, 1430);
  EXPECT_EQ(plain.ImapBlock.Server, "mail.example.test");
  EXPECT_FALSE(plain.ClientBlock);

  // Creating both files is enough to switch Build to TLS; their content need not be a real
  // certificate or key.
  std::ofstream(dir / "cert.pem") << "x";
  std::ofstream(dir / "key.pem") << "x";
  S->Zarn.Enabled.Set(true);
  S->Zarn.WebHttpsPort.Set(8443);
  auto tls = Build("u@example.test");
  EXPECT_EQ(tls.DavBlock.CalsUrl, "https://mail.example.test:8809/caldav/");
  EXPECT_EQ(tls.SmtpBlock.Port, 4650);
  EXPECT_EQ(tls.SmtpBlock.SSL, "SSL/TLS");
  EXPECT_EQ(tls.ImapBlock.Port, 0);  // as stored
  ASSERT_TRUE(tls.ClientBlock);
  EXPECT_EQ(tls.ClientBlock->WebUrl, "https://mail.example.test:8443");
  EXPECT_EQ(tls.ClientBlock->DesktopUrl, "https://mail.example.test:9091");
  std::filesystem::remove_all(dir);
}

TEST(Profile, SizeInMegabytes) {
  EXPECT_EQ(SizeText(1572864), "1.50 MB");
  EXPECT_EQ(SizeText(0), "0.00 MB");
  // 1048575 / 1048576 is about 0.999999, which two decimals round up to 1.00.
  EXPECT_EQ(SizeText(1048575), "1.00 MB");
}

}  // namespace
}  // namespace orvo::engines::ui::handlers::user::profile
