/*
 * Finds the block-list zones that list an address by asking each for a name built from the
 * reversed address. A host name is first resolved to its IPv4 addresses, and one Resolver serves
 * all the queries. The zone list is shared by the process behind a mutex and copied out before the
 * queries, so slow lookups do not hold the lock.
 */
#include "internal/common/util/mailnet/dnsbl.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <array>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "internal/common/util/cidr.h"

namespace orvo::common::util::mailnet {

namespace {

struct Config {
  std::mutex mu;
  std::vector<std::string> zones = {
      "zen.spamhaus.org", "bl.spamcop.net",         "b.barracudacentral.org", "dnsbl.sorbs.net",
      "psbl.surriel.com", "dnsbl-1.uceprotect.net", "bl.mailspike.net",
  };
};

Config& Cfg() {
  static Config c;
  return c;
}

// The character-strings of a TXT record, joined.
std::string TxtText(std::string_view rdata) {
  std::string out;
  while (!rdata.empty()) {
    // Read as unsigned, since a length above 127 would be negative in a signed char and become
    // huge as a size.
    auto n = static_cast<unsigned char>(rdata[0]);
    rdata.remove_prefix(1);
    // A length that runs past the data takes what is left, and the removal below is capped for the
    // same reason.
    out += rdata.substr(0, n);
    rdata.remove_prefix(std::min<std::size_t>(n, rdata.size()));
  }
  return out;
}

std::vector<std::array<std::uint8_t, 4>> IPv4Addresses(Resolver& res, std::string_view host) {
  std::vector<std::array<std::uint8_t, 4>> out;
  if (auto ip = ParseAddr(host)) {
    // An IPv6 literal leaves the list empty, so no zone is asked about it.
    if (ip->is4) out.push_back({ip->bytes[0], ip->bytes[1], ip->bytes[2], ip->bytes[3]});
    return out;
  }
  for (const auto& rd : res.Query(std::string(host), ns_t_a)) {
    if (rd.size() != 4) continue;
    std::array<std::uint8_t, 4> a;
    std::memcpy(a.data(), rd.data(), 4);
    out.push_back(a);
  }
  return out;
}

}  // namespace

std::vector<std::string> RblLists() {
  std::lock_guard lock(Cfg().mu);
  return Cfg().zones;
}

void SetRblLists(std::vector<std::string> zones) {
  std::lock_guard lock(Cfg().mu);
  Cfg().zones = std::move(zones);
}

std::vector<DNSBLListItem> GetListedAt(std::string_view host) {
  std::vector<DNSBLListItem> items;
  Resolver res;
  auto addrs = IPv4Addresses(res, host);
  if (addrs.empty()) return items;
  for (const auto& zone : RblLists()) {
    for (const auto& a : addrs) {
      std::string name = fmt::format("{}.{}.{}.{}.{}", a[3], a[2], a[1], a[0], zone);
      if (res.Query(name, ns_t_a).empty()) continue;
      auto txt = res.Query(name, ns_t_txt);
      items.push_back({zone, txt.empty() ? std::string() : TxtText(txt.front())});
      // One listed address is enough for the zone; the host's further addresses are not asked.
      break;
    }
  }
  return items;
}

}  // namespace orvo::common::util::mailnet
