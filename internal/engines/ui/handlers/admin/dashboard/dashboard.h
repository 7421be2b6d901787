// The administrator's start page: one read-only request that gathers the
// mailbox counts, the queue store, the milter, the DAV addresses, the SMTP
// and IMAP access points and, per mail domain, its storage, its user
// directories and the DNS zone lines the domain should publish.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/engines/router/router.h"

namespace orvo::engines::ui::handlers::admin::dashboard {

using router::Ctx;

struct MailboxBlock {
  std::uint64_t Used = 0;
  std::uint64_t Archived = 0;
};
BOOST_DESCRIBE_STRUCT(MailboxBlock, (), (Used, Archived))

struct SmtpQueueBlock {
  std::string Type;
  std::string Host;
};
BOOST_DESCRIBE_STRUCT(SmtpQueueBlock, (), (Type, Host))

struct AntispamBlock {
  std::string Type;
  bool Enabled = false;
  std::string Host;
};
BOOST_DESCRIBE_STRUCT(AntispamBlock, (), (Type, Enabled, Host))

struct DavBlock {
  std::string BooksUrl;
  std::string CalsUrl;
};
BOOST_DESCRIBE_STRUCT(DavBlock, (), (BooksUrl, CalsUrl))

struct MailBlock {
  std::string Server;
  std::int64_t Port = 0;
  std::string SSL;
};
BOOST_DESCRIBE_STRUCT(MailBlock, (), (Server, Port, SSL))

struct DomainBlock {
  std::string Domain;
  std::string MailStorage;
  // Null when the domain has no provider.
  std::optional<std::vector<std::string>> UserDBProviders;
  std::string DNS;
};
BOOST_DESCRIBE_STRUCT(DomainBlock, (), (Domain, MailStorage, UserDBProviders, DNS))

struct dashboard {
  admin::dashboard::MailboxBlock MailboxBlock;
  admin::dashboard::SmtpQueueBlock SmtpQueueBlock;
  admin::dashboard::AntispamBlock AntispamBlock;
  admin::dashboard::DavBlock DavBlock;
  MailBlock SmtpBlock;
  MailBlock ImapBlock;
  std::vector<DomainBlock> Domains;
};
BOOST_DESCRIBE_STRUCT(dashboard, (),
                      (MailboxBlock, SmtpQueueBlock, AntispamBlock, DavBlock, SmtpBlock, ImapBlock,
                       Domains))

// GET /dashboard
orvo::Error Get(Ctx& c);

// What the zone lines are made of: the domain and the server name in their
// ASCII form, the domain's DKIM line when it has a key, the ports as stored,
// and whether the certificate and key files exist.
struct ZoneInput {
  std::string Domain;
  std::string Server;
  std::optional<std::string> DkimLine;
  std::int64_t SmtpPlainPort = 0;
  std::int64_t SmtpSslPort = 0;
  std::int64_t ImapSslPort = 0;
  std::int64_t HttpSslPort = 0;
  bool Certs = false;
};
// The lines joined by line feeds, none after the last.
std::string ZoneText(const ZoneInput& in);
// The zone lines of one domain as the settings and its DKIM key give them.
orvo::Result<std::string> getDns(const common::Context& ctx, const std::string& domain);

}  // namespace orvo::engines::ui::handlers::admin::dashboard
