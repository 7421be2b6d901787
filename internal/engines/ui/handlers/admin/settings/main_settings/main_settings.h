// The main settings page: one record of groups whose keys each show and set
// one leaf of the settings tree (listen addresses and ports, client limits,
// LMTP, queue workers, the milter, logins, TLS, remote sending, SMTP session
// checks, DAV ports, reports, logging, migration mode, the webmail switch).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "internal/common/trace/error.h"
#include "internal/engines/router/router.h"
#include "internal/engines/ui/settings_page/settings_page.h"

namespace orvo::engines::ui::handlers::admin::settings::main_settings {

using router::Ctx;
using settings_page::TextList;

// The initial values in these groups are mere starting points until Read copies the leaves over
// them. Member names are also the JSON keys of the page, so renaming one changes what clients see.
struct MainGroup {
  std::string ServerName;
  std::string WebInboxCn;
  // CheckValue refuses only negative values, so 0 can be stored.
  std::int64_t MsgSizeLimit = 0;
  std::string Vardir;
};
// Boost.Describe knows just the members listed here. A new field left out of the list still
// compiles but stays invisible to code that walks the described members.
BOOST_DESCRIBE_STRUCT(MainGroup, (), (ServerName, WebInboxCn, MsgSizeLimit, Vardir))

struct IMAPGroup {
  // A changed value must be an IP address; "::" passes, a host name does not.
  std::string IMAPListenIP;
  // The 0 is only a starting value: CheckValue takes ports from 1 to 65535.
  std::int64_t IMAPListenPort = 0;
  std::int64_t IMAPSListenPort = 0;
  // Not a port, so 0 is accepted.
  std::int64_t IMAPMaxClients = 0;
};
BOOST_DESCRIBE_STRUCT(IMAPGroup, (),
                      (IMAPListenIP, IMAPListenPort, IMAPSListenPort, IMAPMaxClients))

struct SMTPGroup {
  // Same rules as the IMAP group: an IP address, two ports and a limit that may be 0.
  std::string SMTPListenIP;
  std::int64_t SMTPListenPort = 0;
  std::int64_t SMTPSListenPort = 0;
  std::int64_t SMTPMaxClients = 0;
};
BOOST_DESCRIBE_STRUCT(SMTPGroup, (),
                      (SMTPListenIP, SMTPListenPort, SMTPSListenPort, SMTPMaxClients))

struct LMTPGroup {
  bool LMTPDelivery = false;
  // May be empty; otherwise a host name or an IP address.
  std::string LMTPHost;
  // Must be a valid port even while LMTPDelivery is off, because CheckValue does not look at the
  // switch.
  std::int64_t LMTPPort = 0;
};
BOOST_DESCRIBE_STRUCT(LMTPGroup, (), (LMTPDelivery, LMTPHost, LMTPPort))

struct QueueGroup {
  // Both queue numbers may be 0 but not negative.
  std::int64_t QueueConcurrentJobs = 0;
  std::int64_t QueueJobTtlMinutes = 0;
};
BOOST_DESCRIBE_STRUCT(QueueGroup, (), (QueueConcurrentJobs, QueueJobTtlMinutes))

struct AntispamGroup {
  bool MilterScan = false;
  // One text that CheckValue lets through as it stands, unlike the separate LMTP host and port.
  std::string MilterHostPort;
  std::int64_t MilterNetTimeout = 0;
  std::string SpamScoreMimeHeader;
};
BOOST_DESCRIBE_STRUCT(AntispamGroup, (),
                      (MilterScan, MilterHostPort, MilterNetTimeout, SpamScoreMimeHeader))

struct AuthGroup {
  std::string MasterUserSep;
  bool AllowCrossDomainSharedAccess = false;
  bool AuthNeedTLS = false;
  // Backed by the Enable leaf of Auth.Security, where the four fields after it are stored too.
  bool AuthSecurity = false;
  std::int64_t FailedAuthLookupMinutes = 0;
  std::int64_t BanTimeMinutes = 0;
  std::int64_t MaxFailedAuthAttempts = 0;
  TextList FailedAuthWhitelist;
};
BOOST_DESCRIBE_STRUCT(AuthGroup, (),
                      (MasterUserSep, AllowCrossDomainSharedAccess, AuthNeedTLS, AuthSecurity,
                       FailedAuthLookupMinutes, BanTimeMinutes, MaxFailedAuthAttempts,
                       FailedAuthWhitelist))

struct SSLGroup {
  // Empty, "1.0", "1.2" or "1.3".
  std::string TLSMinVer;
  std::string SslCert;
  std::string SslKey;
};
BOOST_DESCRIBE_STRUCT(SSLGroup, (), (TLSMinVer, SslCert, SslKey))

struct MailSendingGroup {
  // Takes the same values as TLSMinVer in SSLGroup, but a stored empty one is shown empty.
  std::string RemoteTLSMinVer;
  bool UseOnlySecureCiphers = false;
  // With the default settings this comes out in JSON as null, not as an empty array, so a reader
  // of the page must cope with both.
  TextList SmtpAllowPlainForDomains;
  std::int64_t SettQueueSendTimeoutSec = 0;
};
BOOST_DESCRIBE_STRUCT(MailSendingGroup, (),
                      (RemoteTLSMinVer, UseOnlySecureCiphers, SmtpAllowPlainForDomains,
                       SettQueueSendTimeoutSec))

struct AccessGroup {
  bool SmtpAcl = false;
  TextList FullallowedHosts;
  // The page writes "Fullallowed" where the settings leaf has "FullAllowed"; the spelling is part
  // of the key and must stay the same in Each.
  bool AllowEmptySenderForFullallowedHosts = false;
};
BOOST_DESCRIBE_STRUCT(AccessGroup, (),
                      (SmtpAcl, FullallowedHosts, AllowEmptySenderForFullallowedHosts))

struct GreylistGroup {
  bool CheckGreylist = false;
  TextList GreylistSkipDomains;
  // Both lifetimes are in hours while the cleaning interval below is in seconds: two hours are 2
  // here and 7200 there.
  std::int64_t GreylistRecordLifetimeHours = 0;
  std::int64_t WhitelistRecordLifetimeHours = 0;
  std::int64_t CleanExpiredGreyrecordsIntervalSec = 0;
};
BOOST_DESCRIBE_STRUCT(GreylistGroup, (),
                      (CheckGreylist, GreylistSkipDomains, GreylistRecordLifetimeHours,
                       WhitelistRecordLifetimeHours, CleanExpiredGreyrecordsIntervalSec))

struct DNSBLGroup {
  bool CheckDnsbl = false;
  // Checked only for not being negative.
  std::int64_t DnsblListedAtThreshold = 0;
};
BOOST_DESCRIBE_STRUCT(DNSBLGroup, (), (CheckDnsbl, DnsblListedAtThreshold))

struct SPFGroup {
  bool BlockSpfFailedSenders = false;
  bool AllowSPFNoneOrNeutral = false;
};
BOOST_DESCRIBE_STRUCT(SPFGroup, (), (BlockSpfFailedSenders, AllowSPFNoneOrNeutral))

struct SMTPSessionsGroup {
  // The one group made of groups, which gives its keys a third part and makes the page test count
  // it one level deeper.
  AccessGroup Access;
  GreylistGroup Greylist;
  DNSBLGroup DNSBL;
  SPFGroup SPF;
};
BOOST_DESCRIBE_STRUCT(SMTPSessionsGroup, (), (Access, Greylist, DNSBL, SPF))

struct DAVServicesGroup {
  // Both are held to the port range and stored in the HTTP node of the settings.
  std::int64_t DAVPortHTTP = 0;
  std::int64_t DAVPortHTTPS = 0;
};
BOOST_DESCRIBE_STRUCT(DAVServicesGroup, (), (DAVPortHTTP, DAVPortHTTPS))

struct ReportsGroup {
  bool AllowNotifyExternalUsers = false;
  std::int64_t RetryBeforeNotify = 0;
};
BOOST_DESCRIBE_STRUCT(ReportsGroup, (), (AllowNotifyExternalUsers, RetryBeforeNotify))

struct LoggingGroup {
  bool LogConnOpenClose = false;
};
BOOST_DESCRIBE_STRUCT(LoggingGroup, (), (LogConnOpenClose))

struct MigrationGroup {
  bool MigrationMode = false;
};
BOOST_DESCRIBE_STRUCT(MigrationGroup, (), (MigrationMode))

struct ZarnGroup {
  bool Enabled = false;
};
BOOST_DESCRIBE_STRUCT(ZarnGroup, (), (Enabled))

struct mainSettings {
  // The member names are the first part of the dotted keys, so a rename has to be carried into
  // Each, into the key lists of CheckValue and to the clients.
  MainGroup Main;
  IMAPGroup IMAP;
  SMTPGroup SMTP;
  LMTPGroup LMTP;
  QueueGroup Queue;
  AntispamGroup Antispam;
  AuthGroup Auth;
  SSLGroup SSL;
  MailSendingGroup MailSending;
  SMTPSessionsGroup SMTPSessions;
  DAVServicesGroup DAVServices;
  ReportsGroup Reports;
  LoggingGroup Logging;
  MigrationGroup Migration;
  ZarnGroup Zarn;
};
// A group missing from this list would drop out of the page's JSON; the page test expects fifteen.
BOOST_DESCRIBE_STRUCT(mainSettings, (),
                      (Main, IMAP, SMTP, LMTP, Queue, Antispam, Auth, SSL, MailSending,
                       SMTPSessions, DAVServices, Reports, Logging, Migration, Zarn))

// GET /settings/main.
orvo::Error Get(Ctx& c);
// POST /settings/main.
orvo::Error Update(Ctx& c);

// The page as the settings hold it (a stored empty TLSMinVer shown as
// "1.3").
mainSettings Read();
// Why a changed value of the key ("Group.Key") is refused; no error when it
// may be stored.
orvo::Error CheckValue(std::string_view key, const std::int64_t* number, const std::string* text);

}  // namespace orvo::engines::ui::handlers::admin::settings::main_settings
