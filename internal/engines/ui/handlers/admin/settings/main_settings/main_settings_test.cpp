/*
 * Tests the page in two ways. The first test calls CheckValue directly with single keys and values
 * and needs no settings. The second loads the default settings into the global tree, turns the
 * result of Read into JSON and looks at its shape and at a few values.
 */
#include "internal/engines/ui/handlers/admin/settings/main_settings/main_settings.h"

#include <gtest/gtest.h>

#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::ui::handlers::admin::settings::main_settings {
namespace {

TEST(MainSettings, ChangedValuesAreChecked) {
  struct Case {
    std::string key;
    // A case fills either number or text. The empty one becomes a null pointer below, which is how
    // CheckValue tells the two kinds apart.
    std::optional<std::int64_t> number;
    std::optional<std::string> text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"IMAP.IMAPListenPort", 1, {}, ""},
      {"IMAP.IMAPListenPort", 65535, {}, ""},
      {"IMAP.IMAPListenPort", 0, {}, "IMAP.IMAPListenPort must be a port number from 1 to 65535"},
      {"SMTP.SMTPSListenPort",
       65536,
       {},
       "SMTP.SMTPSListenPort must be a port number from 1 to 65535"},
      {"LMTP.LMTPPort", -25, {}, "LMTP.LMTPPort must be a port number from 1 to 65535"},
      {"DAVServices.DAVPortHTTPS",
       0,
       {},
       "DAVServices.DAVPortHTTPS must be a port number from 1 to 65535"},
      {"Queue.QueueConcurrentJobs", 0, {}, ""},
      {"Queue.QueueConcurrentJobs", -1, {}, "Queue.QueueConcurrentJobs must not be negative"},
      {"Antispam.MilterNetTimeout", -300, {}, "Antispam.MilterNetTimeout must not be negative"},
      {"SMTPSessions.Greylist.GreylistRecordLifetimeHours",
       -1,
       {},
       "SMTPSessions.Greylist.GreylistRecordLifetimeHours must not be negative"},
      {"Main.MsgSizeLimit", 100000, {}, ""},
      {"Main.ServerName", {}, "mail.example.org", ""},
      {"Main.ServerName", {}, "", "Main.ServerName must not be empty"},
      {"Main.ServerName", {}, " \t", "Main.ServerName must not be empty"},
      {"Main.ServerName", {}, "my mail <b>server</b>", "Main.ServerName must be a host name"},
      {"IMAP.IMAPListenIP", {}, "::", ""},
      {"IMAP.IMAPListenIP", {}, "not-an-ip", "IMAP.IMAPListenIP must be an IP address"},
      {"SMTP.SMTPListenIP", {}, "10.0.0.256", "SMTP.SMTPListenIP must be an IP address"},
      {"LMTP.LMTPHost", {}, "", ""},
      {"LMTP.LMTPHost", {}, "127.0.0.1", ""},
      {"LMTP.LMTPHost", {}, "lmtp host", "LMTP.LMTPHost must be a host name or an IP address"},
      {"Main.WebInboxCn", {}, "", ""},
      {"SSL.TLSMinVer", {}, "", ""},
      {"SSL.TLSMinVer", {}, "1.0", ""},
      {"SSL.TLSMinVer", {}, "1.2", ""},
      {"SSL.TLSMinVer", {}, "1.3", ""},
      {"SSL.TLSMinVer", {}, "1.1", "SSL.TLSMinVer must be 1.0, 1.2 or 1.3"},
      {"MailSending.RemoteTLSMinVer",
       {},
       "TLS1.2",
       "MailSending.RemoteTLSMinVer must be 1.0, 1.2 or 1.3"},
  };
  for (const auto& tc : cases) {
    auto err = CheckValue(tc.key, tc.number ? &*tc.number : nullptr, tc.text ? &*tc.text : nullptr);
    // For an expected refusal, a value that was accepted counts as "", so the comparison fails
    // with a clear message instead of reading an error that is not there.
    if (tc.error.empty())
      EXPECT_FALSE(err) << tc.key << ": " << err.Text();
    else
      EXPECT_EQ(err ? common::trace::UnTrace(err).Text() : "", tc.error) << tc.key;
  }
}

// The page over the defaults: every key in its group, the lists as lists,
// an empty stored TLS version shown as "1.3".
TEST(MainSettings, ThePageOverTheDefaults) {
  // Init has to come before the defaults are loaded. The directory passed next is the one that
  // Main.Vardir must show at the end.
  settings_v2::Init();
  settings_v2::LoadDefaultSettings("/var/lib/orvo/data");
  auto doc = common::jsoncodec::ToValue(Read()).as_object();
  std::size_t keys = 0;
  for (const auto& [group, v] : doc) {
    // A member of an ordinary group counts as one key. Those of SMTPSessions are groups
    // themselves, so their sizes are added: 3 + 5 + 2 + 2 = 12.
    for (const auto& [k, sub] : v.as_object())
      keys += group == "SMTPSessions" ? sub.as_object().size() : 1;
  }
  EXPECT_EQ(doc.size(), 15u);  // SMTPSessions holds four groups of its own
  // The 12 session keys plus 43 in the other fourteen groups. A key added to the page must raise
  // this number.
  EXPECT_EQ(keys, 55u);
  EXPECT_EQ(doc["SMTP"].at("SMTPListenPort"), 25);
  EXPECT_EQ(doc["SMTPSessions"].at("Greylist").at("GreylistSkipDomains"),
            (boost::json::array{"gmail.com", "yandex.ru"}));
  // An empty list is null in the page, while the filled one above is an array.
  EXPECT_TRUE(doc["MailSending"].at("SmtpAllowPlainForDomains").is_null());
  EXPECT_EQ(doc["SSL"].at("TLSMinVer"), "1.3");
  // The check above cannot tell a stored "1.3" from a substituted one, so the leaf is emptied and
  // the page read again. This changes the global tree for whatever runs later in the process.
  settings_v2::S->TransportEnc.TLSMinVer.Set("");
  EXPECT_EQ(Read().SSL.TLSMinVer, "1.3");
  EXPECT_EQ(Read().Main.Vardir, "/var/lib/orvo/data");
}

}  // namespace
}  // namespace orvo::engines::ui::handlers::admin::settings::main_settings
