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
  DNSResolver resolver;
};

Config& Cfg() {
  static Config c;
  return c;
}

std::optional<sockaddr_in> ServerAddr(std::string_view s) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(NS_DEFAULTPORT);
  auto colon = s.rfind(':');
  if (colon != std::string_view::npos) {
    unsigned port = 0;
    auto p = s.substr(colon + 1);
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (ec != std::errc() || end != p.data() + p.size() || port == 0 || port > 65535)
      return std::nullopt;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    s = s.substr(0, colon);
  }
  std::string host(s);
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return std::nullopt;
  return sa;
}

// One resolver state per lookup, so that lookups of several tasks never share
// one.
class Resolver {
 public:
  Resolver() {
    DNSResolver r;
    {
      std::lock_guard lock(Cfg().mu);
      r = Cfg().resolver;
    }
    ok_ = res_ninit(&st_) == 0;
    if (!ok_) return;
    if (!r.servers.empty()) {
      int n = 0;
      for (const auto& s : r.servers) {
        auto sa = ServerAddr(s);
        if (!sa || n == MAXNS) continue;
        st_.nsaddr_list[n++] = *sa;
      }
      if (n > 0) st_.nscount = n;
    }
    if (r.timeoutSec > 0) st_.retrans = r.timeoutSec;
    if (r.attempts > 0) st_.retry = r.attempts;
  }
  ~Resolver() {
    if (ok_) res_nclose(&st_);
  }
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The answer records of the type; empty for no answer or a failed lookup.
  std::vector<std::string> Query(const std::string& name, int type) {
    std::vector<std::string> out;
    if (!ok_) return out;
    std::array<unsigned char, NS_PACKETSZ * 4> buf;
    int len = res_nquery(&st_, name.c_str(), ns_c_in, type, buf.data(), buf.size());
    if (len < 0) return out;
    ns_msg msg;
    if (ns_initparse(buf.data(), len, &msg) < 0) return out;
    for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
      ns_rr rr;
      if (ns_parserr(&msg, ns_s_an, i, &rr) < 0) break;
      if (ns_rr_type(rr) != type) continue;
      out.emplace_back(reinterpret_cast<const char*>(ns_rr_rdata(rr)), ns_rr_rdlen(rr));
    }
    return out;
  }

 private:
  struct __res_state st_ {};
  bool ok_ = false;
};

// The character-strings of a TXT record, joined.
std::string TxtText(std::string_view rdata) {
  std::string out;
  while (!rdata.empty()) {
    auto n = static_cast<unsigned char>(rdata[0]);
    rdata.remove_prefix(1);
    out += rdata.substr(0, n);
    rdata.remove_prefix(std::min<std::size_t>(n, rdata.size()));
  }
  return out;
}

std::vector<std::array<std::uint8_t, 4>> IPv4Addresses(Resolver& res, std::string_view host) {
  std::vector<std::array<std::uint8_t, 4>> out;
  if (auto ip = ParseAddr(host)) {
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

void SetDNSResolver(DNSResolver r) {
  std::lock_guard lock(Cfg().mu);
  Cfg().resolver = std::move(r);
}

std::vector<types::DNSBLListItem> GetListedAt(std::string_view host) {
  std::vector<types::DNSBLListItem> items;
  Resolver res;
  auto addrs = IPv4Addresses(res, host);
  if (addrs.empty()) return items;
  for (const auto& zone : RblLists()) {
    for (const auto& a : addrs) {
      std::string name = fmt::format("{}.{}.{}.{}.{}", a[3], a[2], a[1], a[0], zone);
      if (res.Query(name, ns_t_a).empty()) continue;
      auto txt = res.Query(name, ns_t_txt);
      items.push_back({zone, txt.empty() ? std::string() : TxtText(txt.front())});
      break;
    }
  }
  return items;
}

}  // namespace orvo::common::util::mailnet
