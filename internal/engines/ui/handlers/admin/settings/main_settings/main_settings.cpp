/*
 * Shows and saves the main settings page through one table, Each, that ties a page field to a
 * settings leaf and a dotted key. Read fills the page from the leaves and Get serves it. Update
 * gives the same table to settings_page::Save with CheckValue as the judge of changed values, then
 * saves the system configuration. CheckValue goes by the text of the key, so the key lists below
 * must spell keys exactly as Each does.
 */
#include "internal/engines/ui/handlers/admin/settings/main_settings/main_settings.h"

#include <algorithm>
#include <array>

#include "config/sys.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/ui/checks/checks.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::ui::handlers::admin::settings::main_settings {

namespace trace = common::trace;

namespace {

// Every key of the page with its leaf, in the order of the page.
constexpr auto Each = [](auto& s, auto& p, auto&& f) {
  // Here s is the settings tree, p the page record and f the action to run on each pair, so
  // reading and saving cannot drift apart. The key is the path of the field within the page, and
  // it has three parts where groups nest, as in "SMTPSessions.Access.SmtpAcl".
  f(p.Main.ServerName, s.Srv.ServerName, "Main.ServerName");
  f(p.Main.WebInboxCn, s.Web.InboxCn, "Main.WebInboxCn");
  f(p.Main.MsgSizeLimit, s.Srv.MsgSizeLimit, "Main.MsgSizeLimit");
  f(p.Main.Vardir, s.Srv.VarDir, "Main.Vardir");
  f(p.IMAP.IMAPListenIP, s.IMAP.ListenIP, "IMAP.IMAPListenIP");
  // Page names and leaf names differ: the IMAP port is the plain listener and the IMAPS port the
  // SSL one. The SMTP pair below follows the same pattern.
  f(p.IMAP.IMAPListenPort, s.IMAP.PlainListenPort, "IMAP.IMAPListenPort");
  f(p.IMAP.IMAPSListenPort, s.IMAP.SslListenPort, "IMAP.IMAPSListenPort");
  f(p.IMAP.IMAPMaxClients, s.IMAP.MaxClients, "IMAP.IMAPMaxClients");
  f(p.SMTP.SMTPListenIP, s.SMTP.ListenIP, "SMTP.SMTPListenIP");
  f(p.SMTP.SMTPListenPort, s.SMTP.PlainListenPort, "SMTP.SMTPListenPort");
  f(p.SMTP.SMTPSListenPort, s.SMTP.SslListenPort, "SMTP.SMTPSListenPort");
  f(p.SMTP.SMTPMaxClients, s.SMTP.MaxClients, "SMTP.SMTPMaxClients");
  f(p.LMTP.LMTPDelivery, s.LMTP.Delivery, "LMTP.LMTPDelivery");
  f(p.LMTP.LMTPHost, s.LMTP.Host, "LMTP.LMTPHost");
  f(p.LMTP.LMTPPort, s.LMTP.Port, "LMTP.LMTPPort");
  f(p.Queue.QueueConcurrentJobs, s.Queue.ConcurrentJobs, "Queue.QueueConcurrentJobs");
  f(p.Queue.QueueJobTtlMinutes, s.Queue.JobTtlMinutes, "Queue.QueueJobTtlMinutes");
  f(p.Antispam.MilterScan, s.SpamAV.MilterScan, "Antispam.MilterScan");
  f(p.Antispam.MilterHostPort, s.SpamAV.MilterHostPort, "Antispam.MilterHostPort");
  f(p.Antispam.MilterNetTimeout, s.SpamAV.MilterNetTimeout, "Antispam.MilterNetTimeout");
  f(p.Antispam.SpamScoreMimeHeader, s.SpamAV.SpamScoreMimeHeader, "Antispam.SpamScoreMimeHeader");
  f(p.Auth.MasterUserSep, s.Auth.MasterUserSep, "Auth.MasterUserSep");
  f(p.Auth.AllowCrossDomainSharedAccess, s.Auth.AllowCrossDomainSharedAccess,
    "Auth.AllowCrossDomainSharedAccess");
  f(p.Auth.AuthNeedTLS, s.Auth.NeedTLS, "Auth.AuthNeedTLS");
  // The page's flat switch is the Enable leaf of Auth.Security, the node that also holds the
  // lookup time, ban time, attempt limit and whitelist below.
  f(p.Auth.AuthSecurity, s.Auth.Security.Enable, "Auth.AuthSecurity");
  f(p.Auth.FailedAuthLookupMinutes, s.Auth.Security.FailedAuthLookupMinutes,
    "Auth.FailedAuthLookupMinutes");
  f(p.Auth.BanTimeMinutes, s.Auth.Security.BanTimeMinutes, "Auth.BanTimeMinutes");
  f(p.Auth.MaxFailedAuthAttempts, s.Auth.Security.MaxFailedAuthAttempts,
    "Auth.MaxFailedAuthAttempts");
  f(p.Auth.FailedAuthWhitelist, s.Auth.Security.FailedAuthWhitelist, "Auth.FailedAuthWhitelist");
  f(p.SSL.TLSMinVer, s.TransportEnc.TLSMinVer, "SSL.TLSMinVer");
  f(p.SSL.SslCert, s.TransportEnc.SslCert, "SSL.SslCert");
  f(p.SSL.SslKey, s.TransportEnc.SslKey, "SSL.SslKey");
  // This page group has no node of its own in the tree; its leaves sit under Queue.SendMessages.
  f(p.MailSending.RemoteTLSMinVer, s.Queue.SendMessages.RemoteTLSMinVer,
    "MailSending.RemoteTLSMinVer");
  f(p.MailSending.UseOnlySecureCiphers, s.Queue.SendMessages.UseOnlySecureCiphers,
    "MailSending.UseOnlySecureCiphers");
  f(p.MailSending.SmtpAllowPlainForDomains, s.Queue.SendMessages.AllowPlainTransferForDomains,
    "MailSending.SmtpAllowPlainForDomains");
  f(p.MailSending.SettQueueSendTimeoutSec, s.Queue.SendMessages.TimeoutSec,
    "MailSending.SettQueueSendTimeoutSec");
  f(p.SMTPSessions.Access.SmtpAcl, s.SMTP.Access.BlackWhiteLists, "SMTPSessions.Access.SmtpAcl");
  f(p.SMTPSessions.Access.FullallowedHosts, s.SMTP.Access.FullAllowedHosts,
    "SMTPSessions.Access.FullallowedHosts");
  f(p.SMTPSessions.Access.AllowEmptySenderForFullallowedHosts,
    s.SMTP.Access.AllowEmptySenderForFullAllowedHosts,
    "SMTPSessions.Access.AllowEmptySenderForFullallowedHosts");
  f(p.SMTPSessions.Greylist.CheckGreylist, s.SMTP.GreyList.Enable,
    "SMTPSessions.Greylist.CheckGreylist");
  f(p.SMTPSessions.Greylist.GreylistSkipDomains, s.SMTP.GreyList.SkipDomains,
    "SMTPSessions.Greylist.GreylistSkipDomains");
  f(p.SMTPSessions.Greylist.GreylistRecordLifetimeHours, s.SMTP.GreyList.RecordLifetimeHours,
    "SMTPSessions.Greylist.GreylistRecordLifetimeHours");
  f(p.SMTPSessions.Greylist.WhitelistRecordLifetimeHours,
    s.SMTP.GreyList.WhitelistRecordLifetimeHours,
    "SMTPSessions.Greylist.WhitelistRecordLifetimeHours");
  f(p.SMTPSessions.Greylist.CleanExpiredGreyrecordsIntervalSec,
    s.SMTP.GreyList.CleanExpiredGreyRecordsIntervalSec,
    "SMTPSessions.Greylist.CleanExpiredGreyrecordsIntervalSec");
  f(p.SMTPSessions.DNSBL.CheckDnsbl, s.SMTP.DNSBL.Enable, "SMTPSessions.DNSBL.CheckDnsbl");
  f(p.SMTPSessions.DNSBL.DnsblListedAtThreshold, s.SMTP.DNSBL.ListedAtThreshold,
    "SMTPSessions.DNSBL.DnsblListedAtThreshold");
  f(p.SMTPSessions.SPF.BlockSpfFailedSenders, s.SMTP.SPF.BlockSpfFailedSenders,
    "SMTPSessions.SPF.BlockSpfFailedSenders");
  f(p.SMTPSessions.SPF.AllowSPFNoneOrNeutral, s.SMTP.SPF.AllowSPFNoneOrNeutral,
    "SMTPSessions.SPF.AllowSPFNoneOrNeutral");
  // The DAV ports are the ports of the HTTP node, so a change here is a change to s.HTTP.
  f(p.DAVServices.DAVPortHTTP, s.HTTP.PlainPort, "DAVServices.DAVPortHTTP");
  f(p.DAVServices.DAVPortHTTPS, s.HTTP.SslPort, "DAVServices.DAVPortHTTPS");
  f(p.Reports.AllowNotifyExternalUsers, s.Reports.AllowNotifyExternalUsers,
    "Reports.AllowNotifyExternalUsers");
  f(p.Reports.RetryBeforeNotify, s.Reports.RetryBeforeNotify, "Reports.RetryBeforeNotify");
  f(p.Logging.LogConnOpenClose, s.Log.ConnOpenClose, "Logging.LogConnOpenClose");
  f(p.Migration.MigrationMode, s.Srv.MigrationMode, "Migration.MigrationMode");
  f(p.Zarn.Enabled, s.Zarn.Enabled, "Zarn.Enabled");
};

// Numbers that must be from 1 to 65535. A port key missing here, or spelled otherwise than in
// Each, falls back to the not-negative check, which would let 0 and 70000 through. The array size
// has to grow with the list.
constexpr std::array<std::string_view, 7> kPorts = {
    "IMAP.IMAPListenPort",     "IMAP.IMAPSListenPort", "SMTP.SMTPListenPort",
    "SMTP.SMTPSListenPort",    "LMTP.LMTPPort",        "DAVServices.DAVPortHTTP",
    "DAVServices.DAVPortHTTPS"};
constexpr std::array<std::string_view, 2> kListenIPs = {"IMAP.IMAPListenIP", "SMTP.SMTPListenIP"};
constexpr std::array<std::string_view, 2> kTLSVersions = {"SSL.TLSMinVer",
                                                          "MailSending.RemoteTLSMinVer"};

// Compares whole keys, so a group name or a bare field name does not match. N lets one function
// take lists of different lengths.
template <size_t N>
bool In(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

mainSettings Read() {
  auto p = settings_page::Read<mainSettings>(Each);
  // Only this version gets a substitute; an empty RemoteTLSMinVer is shown empty. The stored leaf
  // is not touched.
  if (p.SSL.TLSMinVer.empty()) p.SSL.TLSMinVer = "1.3";
  return p;
}

// A number is judged first, then text; a value that comes as neither is accepted. One key is seen
// at a time, so no rule here can depend on another setting.
orvo::Error CheckValue(std::string_view key, const std::int64_t* number, const std::string* text) {
  if (number)
    return In(kPorts, key) ? checks::Port(key, *number) : checks::NotNegative(key, *number);
  if (!text) return {};
  if (key == "Main.ServerName") {
    // Emptiness is tested before the form, so a blank name is told that it must not be empty
    // rather than that it is no host name.
    if (auto err = checks::NotEmpty(key, *text)) return err;
    return checks::HostName(key, *text);
  }
  // There is no exemption for empty text here, unlike the LMTP host and the TLS versions below.
  if (In(kListenIPs, key)) return checks::IP(key, *text);
  if (key == "LMTP.LMTPHost" && !text->empty()) return checks::Host(key, *text);
  // The comparison is on exact text: "1.1" and "TLS1.2" are refused. An empty version is accepted.
  if (In(kTLSVersions, key) && !text->empty() && *text != "1.0" && *text != "1.2" && *text != "1.3")
    return trace::Errorf("{} must be 1.0, 1.2 or 1.3", key);
  return {};
}

orvo::Error Get(Ctx& c) { return tools::ServeData(c, Read()); }

orvo::Error Update(Ctx& c) {
  // Save comes first, so the system configuration is written only after the submitted values have
  // been accepted.
  if (auto err = settings_page::Save<mainSettings>(c, Each, CheckValue))
    return tools::ServeError(c, err);
  if (auto err = config::SaveSysCfg()) return tools::ServeError(c, err);
  return tools::ServeData(c);
}

}  // namespace orvo::engines::ui::handlers::admin::settings::main_settings
