/*
 * Shows and saves the webmail ports and session limit. Read and Save share the field list Each, so
 * both work on the same settings, and Save also takes checkValue to vet them.
 */
#include "internal/engines/ui/handlers/admin/settings/zarn/zarn.h"

#include "internal/engines/ui/checks/checks.h"
#include "internal/engines/ui/settings_page/settings_page.h"
#include "internal/engines/ui/tools/tools.h"

namespace orvo::engines::ui::handlers::admin::settings::zarn {

namespace {

constexpr auto Each = [](auto& s, auto& p, auto&& f) {
  f(p.WebHttpPort, s.Zarn.WebHttpPort, "WebHttpPort");
  f(p.WebHttpsPort, s.Zarn.WebHttpsPort, "WebHttpsPort");
  f(p.DesktopHttpPort, s.Zarn.DesktopHttpPort, "DesktopHttpPort");
  f(p.DesktopHttpsPort, s.Zarn.DesktopHttpsPort, "DesktopHttpsPort");
  f(p.MaxSessionsPerUser, s.Zarn.MaxSessionsPerUser, "MaxSessionsPerUser");
};

orvo::Error checkValue(std::string_view key, const std::int64_t* number, const std::string*) {
  if (!number) return {};
  if (key == "MaxSessionsPerUser") return checks::NotNegative(key, *number);
  // Any number not named above is checked as a port, so a new setting of another kind needs its
  // own branch.
  return checks::Port(key, *number);
}

// Get applies this to its page copy only, so the setting itself stays 0.
void OrDefault(std::int64_t& port, std::int64_t def) {
  if (port == 0) port = def;
}

}  // namespace

orvo::Error Get(Ctx& c) {
  auto p = settings_page::Read<zarnSettings>(Each);
  OrDefault(p.WebHttpPort, kWebHttpPort);
  OrDefault(p.WebHttpsPort, kWebHttpsPort);
  OrDefault(p.DesktopHttpPort, kDesktopHttpPort);
  // MaxSessionsPerUser has no default here and is shown as stored, even when 0.
  OrDefault(p.DesktopHttpsPort, kDesktopHttpsPort);
  return tools::ServeData(c, p);
}

orvo::Error Update(Ctx& c) {
  if (auto err = settings_page::Save<zarnSettings>(c, Each, checkValue))
    return tools::ServeError(c, err);
  return tools::ServeData(c);
}

}  // namespace orvo::engines::ui::handlers::admin::settings::zarn
