/*
 * Builds the data of the profile page from the global settings and, separately, from the mail
 * storage. Build fills in the server addresses and needs no storage; Get adds the mailbox block
 * for the user of the request. The presence of the certificate and key decides between the TLS and
 * plain ports for mail and webmail alike.
 */
#include "internal/engines/ui/handlers/user/profile/profile.h"

#include <fmt/format.h>

#include "internal/common/journal/journal.h"
#include "internal/common/util/text.h"
#include "internal/engines/ui/handlers/admin/settings/zarn/zarn.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/settings_v2/pages.h"
#include "internal/settings_v2/settings.h"
#include "internal/settings_v2/tlsconf.h"

namespace orvo::engines::ui::handlers::user::profile {

namespace journal = common::journal;
namespace ms = plugins::mailstorage;
using settings_v2::S;
namespace zarn = admin::settings::zarn;

namespace {

// A stored port of 0 means unset: Or(0, 9091) gives 9091, Or(8443, 9091) gives 8443.
std::int64_t Or(std::int64_t port, std::int64_t def) { return port == 0 ? def : port; }

// A missing plugin or a failed lookup is journaled and gives nullopt, so the rest of the page is
// still served.
std::optional<user::profile::MailboxBlock> Mailbox(const common::Context& ctx,
                                                   const std::string& user) {
  std::string address = common::util::ToLower(common::util::TrimSpace(user));
  size_t at = address.find('@');
  std::string domain = at == std::string::npos ? std::string() : address.substr(at + 1);
  auto p = ms::GetPlugin<ms::Registry>(domain);
  if (!p) {
    journal::Debug(p.error());
    return std::nullopt;
  }
  auto info = (*p)->GetMboxInfo(ctx, domain, address);
  if (!info) {
    journal::Debug(info.error());
    return std::nullopt;
  }
  // The block shows the login as it was passed in, not the normalized form used for the lookup.
  return user::profile::MailboxBlock{info->Messages, SizeText(info->Bytes), user};
}

}  // namespace

std::string SizeText(std::int64_t bytes) {
  // One MB here is 1024 * 1024 bytes, so 1572864 bytes give "1.50 MB".
  return fmt::format("{:.2f} MB", static_cast<double>(bytes) / 1048576.0);
}

profile Build(const std::string& user) {
  const auto s = S.get();
  const bool tls = settings_v2::CertKeyExists();
  const std::string server = s->Srv.ServerName.Get();
  profile out;
  // The DAV server's address with its own defaults for an unset port.
  const std::string dav = settings_v2::GetServerHostname(common::Context::Background(), true);
  out.DavBlock = {dav + "/carddav/", dav + "/caldav/", user};
  // The mail ports are shown as stored, so a 0 stays 0, unlike the webmail ports below, which fall
  // back to defaults through Or.
  if (tls) {
    out.SmtpBlock = {server, s->SMTP.SslListenPort.Get(), "SSL/TLS", user};
    out.ImapBlock = {server, s->IMAP.SslListenPort.Get(), "SSL/TLS", user};
  } else {
    out.SmtpBlock = {server, s->SMTP.PlainListenPort.Get(), "", user};
    out.ImapBlock = {server, s->IMAP.PlainListenPort.Get(), "", user};
  }
  // While this is off, ClientBlock stays empty, which differs from a block with empty addresses.
  if (s->Zarn.Enabled.Get()) {
    if (tls)
      out.ClientBlock = user::profile::ClientBlock{
          fmt::format("https://{}:{}", server, Or(s->Zarn.WebHttpsPort.Get(), zarn::kWebHttpsPort)),
          fmt::format("https://{}:{}", server,
                      Or(s->Zarn.DesktopHttpsPort.Get(), zarn::kDesktopHttpsPort))};
    else
      out.ClientBlock = user::profile::ClientBlock{
          fmt::format("http://{}:{}", server, Or(s->Zarn.WebHttpPort.Get(), zarn::kWebHttpPort)),
          fmt::format("http://{}:{}", server,
                      Or(s->Zarn.DesktopHttpPort.Get(), zarn::kDesktopHttpPort))};
  }
  return out;
}

orvo::Error Get(Ctx& c) {
  std::string user = c.GetAs<std::string>("user").value_or("");
  // Build leaves MailboxBlock unset, so it is filled here before the page is served.
  profile out = Build(user);
  out.MailboxBlock = Mailbox(c.Context(), user);
  return tools::ServeData(c, out);
}

}  // namespace orvo::engines::ui::handlers::user::profile
