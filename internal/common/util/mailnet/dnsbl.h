// DNS block-list lookups (RFC 5782) through the system's resolver library.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/types/mail.h"

namespace orvo::common::util::mailnet {

// The block-list zones, queried in this order.
std::vector<std::string> RblLists();
void SetRblLists(std::vector<std::string> zones);

// The name servers the lookups ask. Empty servers mean the system's own
// (resolv.conf); a server is an IPv4 address with an optional ":port".
// Time-out and attempts of 0 keep the system's values.
struct DNSResolver {
  std::vector<std::string> servers;
  int timeoutSec = 0;
  int attempts = 0;
};
void SetDNSResolver(DNSResolver r);

// One item per zone that lists the address (or a host name's IPv4
// addresses), in zone order; the reason is the zone's first text record.
// Failed lookups count as not listed.
std::vector<types::DNSBLListItem> GetListedAt(std::string_view host);

}  // namespace orvo::common::util::mailnet
