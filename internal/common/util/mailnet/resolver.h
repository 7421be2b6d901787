// Lookups through the system's resolver library (resolv.conf, or the name
// servers a test names): records of a type, MX hosts and the addresses of a
// host.
#pragma once

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"

namespace orvo::common::util::mailnet {

// The name servers the lookups ask. Empty servers mean the system's own
// (resolv.conf); a server is an IPv4 address with an optional ":port".
// Time-out and attempts of 0 keep the system's values.
struct DNSResolver {
  std::vector<std::string> servers;
  int timeoutSec = 0;
  int attempts = 0;
};
void SetDNSResolver(DNSResolver r);

// One resolver state per lookup, so that lookups of several tasks never
// share one.
class Resolver {
 public:
  // timeoutSec above 0 bounds the wait for each answer further.
  explicit Resolver(int timeoutSec = 0);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The answer records of the type; empty for no answer or a failed lookup.
  std::vector<std::string> Query(const std::string& name, int type);
  // The whole answer message; empty for no answer or a failed lookup.
  std::vector<unsigned char> Message(const std::string& name, int type);

 private:
  struct __res_state st_ {};
  bool ok_ = false;
};

struct MX {
  // The exchange without its trailing dot; "." for a null MX (RFC 7505).
  std::string Host;
  std::uint16_t Pref = 0;
};

// The MX records of the domain in the order of the answer; none for a
// domain without them. The end of ctx ends the wait with its error.
orvo::Result<std::vector<MX>> LookupMX(const Context& ctx, const std::string& domain);
// The IPv4 and IPv6 addresses of a host as text, in the resolver's order
// (the hosts file first); an address stands for itself. No address is an
// error ("lookup %s: no such host").
orvo::Result<std::vector<std::string>> LookupIP(const Context& ctx, const std::string& host);

}  // namespace orvo::common::util::mailnet
