/*
 * Shows and saves the migration settings of a domain, which the migration module keeps. Save trims
 * the posted lists, passes them through the two filters and hands over what is left; entries the
 * filters drop are left out without an error. Switching the mode off deletes the settings, and the
 * lists in that request are ignored.
 */
#include "internal/engines/ui/handlers/admin/domains/migration/migration.h"

#include <algorithm>
#include <set>

#include "internal/common/rawmessage/address.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/router/binder.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/migration/migration.h"

namespace orvo::engines::ui::handlers::admin::domains::migration {

namespace trace = common::trace;
namespace mig = orvo::migration;

namespace {

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

}  // namespace

std::vector<std::string> FilterServers(const std::vector<std::string>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) {
    if (std::count(s.begin(), s.end(), ':') < 2) {
      out.push_back(s);
      continue;
    }
    // With two or more colons only a bracketed address passes. [2001:db8::1]:2525 is cut at its
    // last colon to [2001:db8::1] and kept whole; 2001:db8::1 is cut to 2001:db8: and dropped, as
    // a port could not be told from the address.
    std::string host = s;
    if (!host.ends_with("]")) host = host.substr(0, host.rfind(':'));
    if (host.starts_with("[") && host.ends_with("]")) out.push_back(s);
  }
  return out;
}

std::vector<std::string> FilterLocalEmails(const std::vector<std::string>& emails,
                                           const std::string& domain) {
  std::vector<std::string> out;
  std::set<std::string> seen, kept;
  for (const auto& e : emails) {
    // Two sets are needed: seen skips entries repeated letter for letter before they are parsed,
    // kept catches one address written in two ways, such as with and without a display name.
    if (!seen.insert(e).second || e.find('@') == std::string::npos) continue;
    auto read = common::rawmessage::ParseAddress(e);
    if (!read) continue;
    const std::string& address = read->Address;
    size_t at = address.find('@');
    if (at == std::string::npos || address.substr(at + 1) != domain) continue;
    // The address as read: a display name around it would never match a
    // recipient once stored.
    if (kept.insert(address).second) out.push_back(address);
  }
  return out;
}

orvo::Error Get(Ctx& c) {
  const std::string domain = c.Param("domain");
  migrationSettings out;
  out.Enabled = mig::EnabledForDom(c.Context(), domain);
  if (out.Enabled) {
    auto vdom = mig::VirtualDomByDom(c.Context(), domain);
    if (!vdom) return tools::ServeError(c, vdom.error());
    auto servers = mig::GetOtherServers(c.Context(), domain);
    if (!servers) return tools::ServeError(c, servers.error());
    auto emails = mig::GetLocalEmails(c.Context(), domain);
    if (!emails) return tools::ServeError(c, emails.error());
    out.VirtualDomain = std::move(*vdom);
    out.OtherServers = std::move(*servers);
    out.LocalEmails = std::move(*emails);
  }
  return tools::ServeData(c, out);
}

orvo::Error Save(Ctx& c) {
  const std::string domain = c.Param("domain");
  migrationSettings in;
  if (auto err = router::Bind(c, in)) return tools::ServeError(c, err);
  if (!in.Enabled) {
    if (auto err = mig::DelSettings(c.Context(), domain)) return tools::ServeError(c, err);
    return tools::ServeData(c);
  }
  // Trimming comes before the filters, which look at the first and last character: a bracketed
  // address with a space in front would be dropped.
  for (auto& s : in.OtherServers) s = Trim(s);
  for (auto& e : in.LocalEmails) e = Trim(e);
  auto servers = FilterServers(in.OtherServers);
  if (servers.empty()) return tools::ServeError(c, trace::Error("Servers list is empty"));
  auto emails = FilterLocalEmails(in.LocalEmails, domain);
  if (auto err = mig::SetSettings(c.Context(), domain, in.VirtualDomain, emails, servers))
    return tools::ServeError(c, err);
  return tools::ServeData(c);
}

}  // namespace orvo::engines::ui::handlers::admin::domains::migration
