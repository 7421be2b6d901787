// DNS block-list lookups (RFC 5782) through the system's resolver library.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "internal/common/util/mailnet/resolver.h"

namespace orvo::common::util::mailnet {

// A block-list zone that lists an address, and why.
struct DNSBLListItem {
  std::string ListedAt;
  std::string Reason;
};
BOOST_DESCRIBE_STRUCT(DNSBLListItem, (), (ListedAt, Reason))

// The block-list zones, queried in this order.
std::vector<std::string> RblLists();
void SetRblLists(std::vector<std::string> zones);

// One item per zone that lists the address (or a host name's IPv4
// addresses), in zone order; the reason is the zone's first text record.
// Failed lookups count as not listed.
std::vector<DNSBLListItem> GetListedAt(std::string_view host);

}  // namespace orvo::common::util::mailnet
