/*
 * Translates mail addresses between a domain and its virtual domain and keeps the migration
 * settings behind that. Each public function gets the settings database through Settings() or
 * through another function here, and holds no state of its own. Look-ups that return a plain value
 * log a failure and give the negative answer, while those returning a Result or an Error pass it
 * on. SetSettings lower-cases addresses and filters servers on the way in, and IsLocalEmail and
 * GetOtherServersIPs count on that form.
 */
#include "internal/migration/migration.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

#include <fmt/format.h>

#include "internal/common/helpers/slices/slices.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/cidr.h"
#include "internal/common/util/text.h"
#include "internal/plugins/settingsdb/plugin.h"
#include "internal/types/directory.h"

namespace orvo::migration {

namespace trace = common::trace;
namespace util = common::util;
namespace journal = common::journal;
namespace settingsdb = plugins::settingsdb;

namespace {

struct Parts {
  std::string local, domain;
};

// Before the first "@", and from there up to a second "@".
std::optional<Parts> Split(std::string_view address) {
  // "a@b@c" gives local "a" and domain "b"; "user@" gives an empty domain, which is still a result
  // and not nullopt.
  auto at = address.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = address.substr(at + 1);
  return Parts{std::string(address.substr(0, at)), std::string(rest.substr(0, rest.find('@')))};
}

orvo::Result<settingsdb::PluginPtr> Settings() {
  // The global is loaded once, so the pointer that is tested is the one the caller uses, even if
  // the global is replaced meanwhile.
  auto db = settingsdb::Settings.load();
  if (!db) return Fail(trace::Error("settings is nil"));
  return db;
}

// The entry without its port: everything before the last ":", unless the
// entry is a bracketed IPv6 address as a whole or holds no ":".
std::string WithoutPort(std::string_view entry) {
  // "mx1:25" gives "mx1", "[2001:db8::1]:2525" gives "[2001:db8::1]" and "[2001:db8::2]" stays
  // whole. A bare "2001:db8::1" would lose its last group, which is why SetSettings does not store
  // such entries.
  if (entry.starts_with('[') && entry.ends_with(']')) return std::string(entry);
  auto colon = entry.rfind(':');
  if (colon == std::string_view::npos) return std::string(entry);
  return std::string(entry.substr(0, colon));
}

bool IsBracketedIPv6(std::string_view s) {
  if (s.size() < 2 || !s.starts_with('[') || !s.ends_with(']')) return false;
  auto addr = util::ParseAddr(s.substr(1, s.size() - 2));
  return addr && !addr->is4;
}

std::string_view TrimHost(std::string_view s) {
  // The result is a view into the caller's string and must not outlive it. Spaces are trimmed
  // again at the end because they can stand inside the brackets, as in "[ ::1 ]".
  s = util::TrimSpace(s);
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return util::TrimSpace(s);
}

// The addresses of a host name, or the address itself.
std::vector<std::string> Resolve(const std::string& host) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With no socket type given, getaddrinfo may list an address once for each type; asking for
  // stream sockets avoids these repeats.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // On failure there is no list to free, and the empty result lets the caller go on with its next
  // server.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[NI_MAXHOST];
    // NI_NUMERICHOST yields the address as digits and not a name from a reverse look-up. An
    // address that cannot be written out is skipped.
    if (getnameinfo(a->ai_addr, a->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0)
      continue;
    std::string text = buf;
    // A colon occurs in the text of an IPv6 address but not of an IPv4 one, so it decides on the
    // brackets.
    out.push_back(text.find(':') != std::string::npos ? fmt::format("[{}]", text) : text);
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace

std::optional<std::string> DomByVirtualDom(const Context& ctx, const std::string& vdom) {
  auto db = Settings();
  if (!db) {
    journal::Debug(trace::Trace(db.error()));
    return std::nullopt;
  }
  auto dom = (*db)->GetMigrationModeDomainByVirtualDomain(ctx, vdom);
  if (!dom) {
    journal::Debug(trace::Trace(dom.error()));
    return std::nullopt;
  }
  // An empty answer means that no domain has this virtual domain. Passed on as it is, it would
  // make FromVirtualEmail build "user@".
  if (dom->empty()) return std::nullopt;
  return *dom;
}

std::pair<std::string, bool> DomByVirtualEmail(const Context& ctx, const std::string& address) {
  auto parts = Split(address);
  if (!parts) return {address, false};
  if (auto dom = DomByVirtualDom(ctx, parts->domain)) return {*dom, true};
  return {address, false};
}

orvo::Result<std::string> VirtualDomByDom(const Context& ctx, const std::string& domain) {
  auto db = Settings();
  if (!db) return trace::Failure(db);
  auto vdom = (*db)->GetMigrationModeVirtualDomain(ctx, domain);
  if (!vdom) return trace::Failure(vdom);
  return vdom;
}

bool EnabledForDom(const Context& ctx, const std::string& domain) {
  auto db = Settings();
  if (!db) {
    journal::Debug(trace::Trace(db.error()).Text());
    return false;
  }
  auto on = (*db)->MigrationModeEnabledForDomain(ctx, domain);
  if (!on) {
    journal::Debug(on.error().Text());
    return false;
  }
  return *on;
}

std::string FromVirtualEmail(const Context& ctx, const std::string& address) {
  auto parts = Split(address);
  if (!parts) return address;
  if (auto dom = DomByVirtualDom(ctx, parts->domain))
    return fmt::format("{}@{}", parts->local, *dom);
  return address;
}

orvo::Result<std::string> ToVirtualEmail(const Context& ctx, const std::string& address) {
  auto parts = Split(util::ToLower(address));
  if (!parts || !EnabledForDom(ctx, parts->domain)) return address;
  auto vdom = VirtualDomByDom(ctx, parts->domain);
  if (!vdom) return trace::Failure(vdom);
  return fmt::format("{}@{}", parts->local, *vdom);
}

bool IsLocalEmail(const Context& ctx, const std::string& address) {
  std::string email = util::ToLower(address);
  auto parts = Split(email);
  if (!parts) return false;
  auto db = Settings();
  if (!db) {
    journal::Debug(trace::Trace(db.error()));
    return false;
  }
  // The address is compared in lower case because SetSettings stores it so.
  auto local = (*db)->LocalEmailInMigrationMode(ctx, parts->domain, email);
  if (!local) {
    journal::Debug(trace::Trace(local.error()));
    return false;
  }
  return *local;
}

orvo::Result<std::vector<std::string>> GetLocalEmails(const Context& ctx,
                                                      const std::string& domain) {
  auto db = Settings();
  if (!db) return trace::Failure(db);
  auto emails = (*db)->GetMigrationModeEmails(ctx, domain);
  if (!emails) return trace::Failure(emails);
  return emails;
}

orvo::Result<std::vector<std::string>> GetOtherServers(const Context& ctx,
                                                       const std::string& domain) {
  auto db = Settings();
  if (!db) return trace::Failure(db);
  auto servers = (*db)->GetMigrationModeOtherServers(ctx, domain);
  if (!servers) return trace::Failure(servers);
  return servers;
}

orvo::Result<std::vector<std::string>> GetOtherServersIPs(const Context& ctx,
                                                          const std::string& domain) {
  auto servers = GetOtherServers(ctx, domain);
  if (!servers) return trace::Failure(servers);
  std::vector<std::string> ips;
  for (const auto& entry : *servers) {
    // getaddrinfo takes IPv6 addresses without brackets, so they come off here and Resolve puts
    // them back. The view from TrimHost points into a temporary, which lives just long enough for
    // the copy into a std::string.
    auto found = Resolve(std::string(TrimHost(WithoutPort(entry))));
    ips.insert(ips.end(), found.begin(), found.end());
  }
  return common::helpers::slices::Unique(ips);
}

orvo::Error SetSettings(const Context& ctx, const std::string& domain,
                        const std::string& virtualDomain, const std::vector<std::string>& emails,
                        const std::vector<std::string>& otherServers) {
  types::MigrationMode params;
  params.Enabled = true;
  params.Domain = domain;
  params.VirtualDomain = virtualDomain;
  for (const auto& s : otherServers)
    if (std::count(s.begin(), s.end(), ':') <= 1 || IsBracketedIPv6(WithoutPort(s)))
      params.OtherServers.push_back(s);
  for (const auto& e : emails) params.Emails.push_back(util::ToLower(e));
  auto db = Settings();
  if (!db) return trace::Trace(db.error());
  // Trace leaves an empty error empty, so success comes out as success.
  return trace::Trace((*db)->PutMigrationModeParams(ctx, params));
}

orvo::Error DelSettings(const Context& ctx, const std::string& domain) {
  auto db = Settings();
  if (!db) return trace::Trace(db.error());
  return trace::Trace((*db)->DeleteMigrationModeParams(ctx, domain));
}

}  // namespace orvo::migration
