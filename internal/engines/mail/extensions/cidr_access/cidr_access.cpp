/*
 * Judges a login in steps, each of which needs the one before: the domain's switch, the user's
 * groups, the domain's pools by group, and last the address against their prefixes. Check leaves
 * at the first step when GetEnabledForDom says off, so later look-ups cannot refuse a login there.
 * The switch lives in the settings database, and each operation fetches that plugin anew through
 * SettingsDB.
 */
#include "internal/engines/mail/extensions/cidr_access/cidr_access.h"

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/cidr.h"
#include "internal/common/util/text.h"
#include "internal/common/util/tools/tools.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/settingsdb/plugin.h"
#include "internal/plugins/userdb/fanout.h"

namespace orvo::engines::mail::extensions::cidr_access {

namespace trace = common::trace;
namespace journal = common::journal;
namespace util = common::util;
namespace settingsdb = plugins::settingsdb;
namespace mailstorage = plugins::mailstorage;

const orvo::Error ErrAccessNotFound = orvo::NewError("access not found");

namespace {

// Settings may hold null, which becomes an error here. The returned pointer keeps the plugin alive
// for the caller even if Settings is replaced meanwhile.
orvo::Result<settingsdb::PluginPtr> SettingsDB() {
  auto s = settingsdb::Settings.load();
  if (!s) return Fail(trace::Error("settings is nil"));
  return s;
}

}  // namespace

// The caller cannot tell a failure from a switch that is off; the reason goes only to the debug
// journal.
bool GetEnabledForDom(const common::Context& ctx, const std::string& domain) {
  auto cals = mailstorage::GetPlugin<mailstorage::Calendars>(domain);
  if (!cals) {
    journal::Debug(cals.error());
    return false;
  }
  if (!(*cals)->SupportsCalsFeatures()) return false;
  auto s = SettingsDB();
  if (!s) {
    journal::Debug(s.error());
    return false;
  }
  auto on = (*s)->GetEnabledCidrAccess(ctx, domain);
  // This tests whether the read failed; the switch itself is *on.
  if (!on) {
    journal::Debug(trace::Trace(on.error()));
    return false;
  }
  return *on;
}

orvo::Error SetEnabledForDom(const common::Context& ctx, const std::string& domain, bool enabled) {
  auto s = SettingsDB();
  if (!s) return trace::Trace(s.error());
  return trace::Trace((*s)->SetEnabledCidrAccess(ctx, domain, enabled));
}

orvo::Error MoveEnabledForDom(const common::Context& ctx, const std::string& oldDomain,
                              const std::string& newDomain) {
  auto s = SettingsDB();
  if (!s) return trace::Trace(s.error());
  auto enabled = (*s)->GetEnabledCidrAccess(ctx, oldDomain);
  if (!enabled) return trace::Trace(enabled.error());
  // Stored before the old entry is deleted, so a failure between the two leaves the switch under
  // both names, not under neither. The names must differ, or the delete removes what was just
  // stored.
  if (auto err = (*s)->SetEnabledCidrAccess(ctx, newDomain, *enabled)) return trace::Trace(err);
  return trace::Trace((*s)->DeleteEnabledCidrAccess(ctx, oldDomain));
}

orvo::Error Check(const common::Context& ctx, const std::string& user,
                  const std::string& masterUser, const std::string& ip) {
  const std::string& subject = masterUser.empty() ? user : masterUser;
  auto parts = util::tools::SplitEmail(subject);
  if (!GetEnabledForDom(ctx, parts.Domain)) return {};

  auto groups = plugins::userdb::GetUserGroups(ctx, util::ToLower(subject));
  if (!groups) return trace::Trace(groups.error());
  auto pools = mailstorage::GetPlugin<mailstorage::CIDRAccess>(parts.Domain);
  if (!pools) return trace::Trace(pools.error());
  auto byGroup = (*pools)->GetCIDRAccessAllIPs(ctx, parts.Domain);
  if (!byGroup) return trace::Trace(byGroup.error());

  // An address with a zone is parsed for its own sake but lies in no
  // prefix.
  std::string_view bare = ip;
  bool zoned = false;
  if (auto pct = bare.find('%'); pct != std::string_view::npos && bare.find(':') < pct) {
    bare = bare.substr(0, pct);
    zoned = true;
  }
  auto addr = util::ParseAddr(bare);
  if (!addr) return trace::Trace(addr.error());
  // Tested after the parse, so a malformed address still reports its parse error.
  if (zoned) return trace::Trace(ErrAccessNotFound);

  for (const auto& group : *groups) {
    auto it = byGroup->find(group);
    if (it == byGroup->end()) continue;
    for (const auto& prefix : it->second)
      if (prefix.Contains(*addr)) return {};
  }
  return trace::Trace(ErrAccessNotFound);
}

}  // namespace orvo::engines::mail::extensions::cidr_access
