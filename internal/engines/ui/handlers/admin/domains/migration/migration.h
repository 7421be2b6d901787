// A mail domain's migration mode, while its mailboxes move over from other
// mail servers: the virtual domain that stands for it towards those servers,
// the servers themselves, and the addresses already local.
#pragma once

#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "internal/common/trace/error.h"
#include "internal/engines/router/router.h"

namespace orvo::engines::ui::handlers::admin::domains::migration {

using router::Ctx;

struct migrationSettings {
  bool Enabled = false;
  std::string VirtualDomain;
  std::vector<std::string> OtherServers;
  std::vector<std::string> LocalEmails;
};
BOOST_DESCRIBE_STRUCT(migrationSettings, (), (Enabled, VirtualDomain, OtherServers, LocalEmails))

// GET /domains/:domain/migration
orvo::Error Get(Ctx& c);
// POST /domains/:domain/migration
orvo::Error Save(Ctx& c);

// The servers that are kept, in order: an entry with fewer than two ":"
// (a host, host:port, an IPv4 address with or without a port) or an IPv6
// address in brackets with or without a port.
std::vector<std::string> FilterServers(const std::vector<std::string>& servers);
// The addresses of the domain that are kept, in order, each once: an entry
// that reads as one address whose domain is the given one, as read.
std::vector<std::string> FilterLocalEmails(const std::vector<std::string>& emails,
                                           const std::string& domain);

}  // namespace orvo::engines::ui::handlers::admin::domains::migration
