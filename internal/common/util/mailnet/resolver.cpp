/*
 * Runs DNS queries through a resolver state of its own and hands back raw or decoded answers.
 * SetDNSResolver stores settings for the process, which each Resolver copies when constructed, so
 * a change reaches later objects only. Query and LookupMX get their packet from Message and walk
 * its answer section, while LookupIP goes through getaddrinfo and does not use those settings.
 * Both Lookup functions check the context before and after the blocking call, as they can't break
 * it off midway.
 */
#include "internal/common/util/mailnet/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>

#include "internal/common/trace/trace.h"

namespace orvo::common::util::mailnet {

namespace trace = common::trace;

namespace {

struct Config {
  std::mutex mu;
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
    // The whole text after the colon must be a number, so 53x is refused, as are 0 and 70000.
    if (ec != std::errc() || end != p.data() + p.size() || port == 0 || port > 65535)
      return std::nullopt;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    s = s.substr(0, colon);
  }
  std::string host(s);
  // Takes dotted IPv4 alone; a host name or an IPv6 address gives nothing, and the constructor
  // passes over that server.
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return std::nullopt;
  return sa;
}

// Seconds left before the context's deadline, at least 1; 0 without one.
int SecondsLeft(const Context& ctx) {
  auto d = ctx.Deadline();
  if (!d) return 0;
  // Rounded up because the resolver counts whole seconds: 200 ms become 1. The lower bound matters
  // for a deadline just passed, as 0 would mean no limit to the constructor.
  auto left = std::chrono::ceil<std::chrono::seconds>(*d - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 1, 3600));
}

}  // namespace

void SetDNSResolver(DNSResolver r) {
  std::lock_guard lock(Cfg().mu);
  Cfg().resolver = std::move(r);
}

Resolver::Resolver(int timeoutSec) {
  DNSResolver r;
  {
    std::lock_guard lock(Cfg().mu);
    r = Cfg().resolver;
  }
  // Loads the system's configuration first; the steps below override only the values that are set.
  ok_ = res_ninit(&st_) == 0;
  if (!ok_) return;
  if (!r.servers.empty()) {
    int n = 0;
    for (const auto& s : r.servers) {
      auto sa = ServerAddr(s);
      // The state has room for MAXNS servers, so those beyond it are dropped, as are unreadable
      // ones.
      if (!sa || n == MAXNS) continue;
      st_.nsaddr_list[n++] = *sa;
    }
    // If none of the servers could be read, those of the system stay in force.
    if (n > 0) st_.nscount = n;
  }
  if (r.timeoutSec > 0) st_.retrans = r.timeoutSec;
  if (r.attempts > 0) st_.retry = r.attempts;
  // The caller's limit can only shorten the wait, and it holds for each try, not for the whole
  // query.
  if (timeoutSec > 0) st_.retrans = std::min(st_.retrans, timeoutSec);
}

Resolver::~Resolver() {
  if (ok_) res_nclose(&st_);
}

std::vector<unsigned char> Resolver::Message(const std::string& name, int type) {
  if (!ok_) return {};
  std::vector<unsigned char> buf(NS_PACKETSZ * 4);
  int len = res_nquery(&st_, name.c_str(), ns_c_in, type, buf.data(), static_cast<int>(buf.size()));
  // A name that does not exist, one without records of this type and a time-out all end here, so
  // callers see the same empty buffer for each.
  if (len < 0) return {};
  // The length is capped so that a larger reported one does not grow the buffer with zero bytes
  // that were never received.
  buf.resize(std::min<std::size_t>(static_cast<std::size_t>(len), buf.size()));
  return buf;
}

std::vector<std::string> Resolver::Query(const std::string& name, int type) {
  std::vector<std::string> out;
  auto buf = Message(name, type);
  if (buf.empty()) return out;
  ns_msg msg;
  if (ns_initparse(buf.data(), static_cast<int>(buf.size()), &msg) < 0) return out;
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) < 0) break;
    // An answer may also carry other records, such as the CNAMEs that lead to the wanted one.
    if (ns_rr_type(rr) != type) continue;
    // Copied with its length, since the data points into buf, which ends with this call, and may
    // hold zero bytes.
    out.emplace_back(reinterpret_cast<const char*>(ns_rr_rdata(rr)), ns_rr_rdlen(rr));
  }
  return out;
}

orvo::Result<std::vector<MX>> LookupMX(const Context& ctx, const std::string& domain) {
  if (ctx.Done()) return Fail(trace::Trace(ctx.Err()));
  Resolver res(SecondsLeft(ctx));
  // The name as absolute: the search list of resolv.conf is no part of a
  // mail domain.
  std::string name = domain.ends_with('.') ? domain : domain + ".";
  auto buf = res.Message(name, ns_t_mx);
  // Must come before the test for an empty buffer, or a lookup that ran out of time would pass as
  // a domain without MX.
  if (ctx.Done()) return Fail(trace::Trace(ctx.Err()));
  std::vector<MX> out;
  if (buf.empty()) return out;
  ns_msg msg;
  if (ns_initparse(buf.data(), static_cast<int>(buf.size()), &msg) < 0)
    return Fail(trace::Errorf("lookup {}: malformed DNS answer", domain));
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) < 0) break;
    // The data holds two bytes of preference and a name of at least one byte.
    if (ns_rr_type(rr) != ns_t_mx || ns_rr_rdlen(rr) < 3) continue;
    const unsigned char* rd = ns_rr_rdata(rr);
    MX mx;
    mx.Pref = static_cast<std::uint16_t>(ns_get16(rd));
    char host[NS_MAXDNAME];
    // Names may be compressed with pointers to other places in the message, so the expansion needs
    // its start and end, not just this record.
    if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), rd + 2, host, sizeof host) < 0) continue;
    // The root name expands to an empty string and is written as a dot.
    mx.Host = host[0] ? host : ".";
    out.push_back(std::move(mx));
  }
  return out;
}

orvo::Result<std::vector<std::string>> LookupIP(const Context& ctx, const std::string& host) {
  if (ctx.Done()) return Fail(trace::Trace(ctx.Err()));
  addrinfo hints{};
  // With one socket type set, getaddrinfo does not repeat each address for the other types.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  // The list is freed on this early way out too; after a failed call res is still null.
  if (ctx.Done()) {
    if (res) ::freeaddrinfo(res);
    return Fail(trace::Trace(ctx.Err()));
  }
  if (rc == EAI_NONAME || rc == EAI_NODATA)
    return Fail(trace::Errorf("lookup {}: no such host", host));
  if (rc != 0) return Fail(trace::Errorf("lookup {}: {}", host, gai_strerror(rc)));
  std::vector<std::string> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (a->ai_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    else if (a->ai_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text,
                sizeof text);
    else
      continue;
    // Keeps the first of equal addresses and so the order getaddrinfo gave.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return Fail(trace::Errorf("lookup {}: no such host", host));
  return out;
}

}  // namespace orvo::common::util::mailnet
