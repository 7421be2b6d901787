/*
 * Gathers the figures of the administrator's start page from the settings, the storage and user
 * directory plugins and the queue, and builds the DNS zone lines of a domain. Get calls one helper
 * per block and serves the result. A helper whose source fails logs at debug level and returns
 * what it has, so one broken plugin does not fail the whole page. For DNS, getDns collects the
 * inputs and ZoneText only formats them, which lets the text be tested without plugins.
 */
#include "internal/engines/ui/handlers/admin/dashboard/dashboard.h"

#include <fmt/format.h>

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/idna.h"
#include "internal/engines/mail/extensions/dkim/dkim.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/settingsdb/plugin.h"
#include "internal/plugins/smtpqueue/plugin.h"
#include "internal/plugins/userdb/iface.h"
#include "internal/settings_v2/settings.h"
#include "internal/settings_v2/tlsconf.h"

namespace orvo::engines::ui::handlers::admin::dashboard {

namespace trace = common::trace;
namespace journal = common::journal;
namespace ms = plugins::mailstorage;
namespace udb = plugins::userdb;
using settings_v2::S;

namespace {

// Sums the mailbox counts over the storage plugins. The totals are kept in locals and copied to
// the block at the end, so a failure halfway yields zeros rather than a partial sum that looks
// complete.
admin::dashboard::MailboxBlock getMailboxBlock(const common::Context& ctx) {
  admin::dashboard::MailboxBlock out;
  auto plugins = ms::GetPlugins();
  if (!plugins) {
    journal::Debug(plugins.error());
    return out;
  }
  std::uint64_t used = 0, archived = 0;
  for (const auto& [domain, obj] : *plugins) {
    auto settings = ms::As<ms::StorageSettings>(obj);
    auto registry = ms::As<ms::Registry>(obj);
    if (!settings || !registry) {
      journal::Debug(settings ? registry.error() : settings.error());
      return out;
    }
    // A storage that is not ready is left out of the sum; it is not treated as a failure, so the
    // other domains still count.
    if ((*settings)->StorageNotReady(ctx, domain)) continue;
    auto count = (*registry)->GetMboxCount(ctx, domain);
    if (!count) {
      journal::Debug(count.error());
      return out;
    }
    used += count->Active;
    archived += count->Archived;
  }
  out.Used = used;
  out.Archived = archived;
  return out;
}

// Without a queue the block stays empty. Type is filled before the host is asked for, so a failing
// GetHost still leaves the type on the page.
admin::dashboard::SmtpQueueBlock getSmtpQueueBlock(const common::Context& ctx) {
  admin::dashboard::SmtpQueueBlock out;
  auto q = plugins::smtpqueue::Queue.load();
  if (!q) return out;
  auto desc = q->GetDesc(ctx);
  if (!desc) {
    journal::Debug(desc.error());
    return out;
  }
  out.Type = *desc;
  auto host = q->GetHost();
  if (!host) {
    journal::Debug(host.error());
    return out;
  }
  out.Host = *host;
  return out;
}

admin::dashboard::DavBlock getDavBlock() {
  bool certs = settings_v2::CertKeyExists();
  std::int64_t port = certs ? S->HTTP.SslPort.Get() : S->HTTP.PlainPort.Get();
  if (port == 0) port = certs ? 8809 : 8808;
  std::string server = S->Srv.ServerName.Get();
  const char* scheme = certs ? "https" : "http";
  return {fmt::format("{}://{}:{}{}/", scheme, server, port, "/carddav"),
          fmt::format("{}://{}:{}{}/", scheme, server, port, "/caldav")};
}

// Describes the SMTP access point when smtp is true, otherwise the IMAP one. Without certificates
// SSL stays empty and the plain port is shown; unlike in getDavBlock, a port of 0 is passed on as
// it is.
MailBlock getMailBlock(bool smtp) {
  bool certs = settings_v2::CertKeyExists();
  MailBlock out;
  out.Server = S->Srv.ServerName.Get();
  if (certs) {
    out.SSL = "SSL/TLS";
    out.Port = smtp ? S->SMTP.SslListenPort.Get() : S->IMAP.SslListenPort.Get();
  } else {
    out.Port = smtp ? S->SMTP.PlainListenPort.Get() : S->IMAP.PlainListenPort.Get();
  }
  return out;
}

}  // namespace

// A domain without a DKIM key is a normal case: the DKIM line is left out and the rest is still
// built. Any other DKIM error, or a name that cannot be converted to Punycode, fails the whole
// call.
orvo::Result<std::string> getDns(const common::Context& ctx, const std::string& domain) {
  ZoneInput in;
  auto dkimLine = mail::extensions::dkim::GetDnsTxt(ctx, domain);
  if (dkimLine)
    in.DkimLine = *dkimLine;
  else if (!trace::Is(dkimLine.error(), mail::extensions::dkim::ErrNoDkimKeyForDomain))
    return trace::Failure(dkimLine);
  auto d = common::util::IdnaDomainToPunycode(domain);
  if (!d) return trace::Failure(d);
  auto s = common::util::IdnaDomainToPunycode(S->Srv.ServerName.Get());
  if (!s) return trace::Failure(s);
  in.Domain = *d;
  in.Server = *s;
  // The ports go in as stored, without the defaults that getDavBlock puts in place of 0.
  in.SmtpPlainPort = S->SMTP.PlainListenPort.Get();
  in.SmtpSslPort = S->SMTP.SslListenPort.Get();
  in.ImapSslPort = S->IMAP.SslListenPort.Get();
  in.HttpSslPort = S->HTTP.SslPort.Get();
  in.Certs = settings_v2::CertKeyExists();
  return ZoneText(in);
}

namespace {

// Returns no domains while there is no settings database. A domain whose storage object cannot be
// found ends the loop, and the blocks built before it are returned; failures further down cost
// just the field concerned.
std::vector<DomainBlock> getDomainBlocks(const common::Context& ctx) {
  std::vector<DomainBlock> out;
  if (!plugins::settingsdb::Settings.load()) return out;
  for (const auto& domain : ms::GetLocalDomains()) {
    DomainBlock b;
    b.Domain = domain;
    auto obj = ms::GetPluginObject(domain);
    if (!obj) {
      journal::Debug(obj.error());
      return out;
    }
    if (auto desc = (*obj)->GetDesc(ctx))
      b.MailStorage = *desc;
    else
      journal::Debug(desc.error());
    // The host is optional: if the storage has no such interface, or gives an error or an empty
    // host, the description stands alone. Otherwise the field reads as description, comma, host.
    if (auto settings = ms::As<ms::StorageSettings>(*obj)) {
      auto host = (*settings)->GetHost(domain);
      if (host && !host->empty()) b.MailStorage += ", " + *host;
    }
    if (auto providers = udb::GetPlugins<udb::Admin>(domain); providers && !providers->empty()) {
      // The list is created only once a provider is known to exist, which keeps it null for a
      // domain without one.
      b.UserDBProviders.emplace();
      for (const auto& [sid, p] : *providers) {
        std::string text;
        if (auto desc = p->GetDesc(ctx)) text = *desc;
        // Connection URIs are appended to a description, not shown alone. A provider without a
        // description still takes its place in the list, as an empty string.
        if (!text.empty())
          if (auto uris = p->GetConnectionUris(ctx, sid))
            for (const auto& u : *uris) text += ", " + u;
        b.UserDBProviders->push_back(std::move(text));
      }
    }
    if (auto dns = getDns(ctx, domain))
      b.DNS = *dns;
    else
      journal::Debug(dns.error());
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace

// Expects both names in ASCII form and without a trailing dot, because the dot is added here: it
// makes a name absolute, and without it a DNS server would append the zone's own name.
std::string ZoneText(const ZoneInput& in) {
  const auto& d = in.Domain;
  const auto& s = in.Server;
  std::vector<std::string> lines{
      fmt::format("{}.           \tIN\tMX\t10\t{}.", d, s),
      fmt::format("{}.           \tIN\tTXT\t\"v=spf1 mx -all\"", d),
      fmt::format("_dmarc.{}.    \tIN\tTXT\t\"v=DMARC1; p=quarantine; rua=mailto:abuse@{}\"", d, d),
  };
  // The DKIM line is a finished record and goes in unchanged, as the fourth line.
  if (in.DkimLine) lines.push_back(*in.DkimLine);
  lines.push_back(fmt::format("imap.{}.      \tIN\tCNAME\t{}.", d, s));
  lines.push_back(fmt::format("smtp.{}.      \tIN\tCNAME\t{}.", d, s));
  lines.push_back(fmt::format("_smtp._tcp.{}.\tIN\tSRV\t10\t0\t{}\t{}.", d, in.SmtpPlainPort, s));
  // These records announce TLS services, so they appear only when there is a certificate. They add
  // six lines: twelve in all without a DKIM key, thirteen with one.
  if (in.Certs) {
    lines.push_back(
        fmt::format("_smtps._tcp.{}.   \tIN\tSRV\t0\t0\t{}\t{}.", d, in.SmtpSslPort, s));
    lines.push_back(
        fmt::format("_imaps._tcp.{}.   \tIN\tSRV\t0\t0\t{}\t{}.", d, in.ImapSslPort, s));
    lines.push_back(
        fmt::format("_carddavs._tcp.{}.\tIN\tSRV\t0\t0\t{}\t{}.", d, in.HttpSslPort, s));
    lines.push_back(
        fmt::format("_caldavs._tcp.{}. \tIN\tSRV\t0\t0\t{}\t{}.", d, in.HttpSslPort, s));
    lines.push_back(fmt::format("_carddavs._tcp.{}.\tIN\tTXT\t\"path=/carddav\"", d));
    lines.push_back(fmt::format("_caldavs._tcp.{}. \tIN\tTXT\t\"path=/caldav\"", d));
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// SMTP and IMAP share one helper, told apart by its flag. The result is ServeData even when blocks
// are empty, so the frontend has to cope with default values.
orvo::Error Get(Ctx& c) {
  dashboard out;
  out.MailboxBlock = getMailboxBlock(c.Context());
  out.SmtpQueueBlock = getSmtpQueueBlock(c.Context());
  out.AntispamBlock = {"Milter-agent", S->SpamAV.MilterScan.Get(), S->SpamAV.MilterHostPort.Get()};
  out.DavBlock = getDavBlock();
  out.SmtpBlock = getMailBlock(true);
  out.ImapBlock = getMailBlock(false);
  out.Domains = getDomainBlocks(c.Context());
  return tools::ServeData(c, out);
}

}  // namespace orvo::engines::ui::handlers::admin::dashboard
