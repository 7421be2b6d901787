#include <fmt/format.h>

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/cidr.h"
#include "internal/engines/auth/auth.h"
#include "internal/engines/server.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::auth {

namespace trace = common::trace;
namespace journal = common::journal;
namespace util = common::util;
namespace settingsdb = plugins::settingsdb;
using settings_v2::S;

const orvo::Error ErrConnNotFound = orvo::NewError("conn not found in context");

namespace {

constexpr int64_t kSecondsPerMinute = 60;

orvo::Result<bool> Whitelisted(const std::string& ip) {
  auto in = IPinCIDRlist(
      []() -> orvo::Result<std::vector<std::string>> {
        return S->Auth.Security.FailedAuthWhitelist.Get();
      },
      ip);
  if (!in) return trace::Failure(in);
  return in;
}

orvo::Result<settingsdb::PluginPtr> OpenSettings() {
  auto db = settingsdb::Settings.load();
  if (!db) return Fail(trace::Error("settings is nil"));
  return db;
}

}  // namespace

orvo::Result<bool> AuthFailed(const Context& ctx, const std::string& ip) {
  auto listed = Whitelisted(ip);
  if (!listed) return trace::Failure(listed);
  if (!S->Auth.Security.Enable.Get() || *listed) return false;

  auto db = OpenSettings();
  if (!db) return trace::Failure(db);
  auto failed = (*db)->GetFailedAuthList(ctx);
  if (auto err = failed->CleanExpired(
          ctx, S->Auth.Security.FailedAuthLookupMinutes.Get() * kSecondsPerMinute))
    return trace::Failure(err);
  auto count = failed->IncreaseCount(ctx, ip);
  if (!count) return trace::Failure(count);
  if (*count < S->Auth.Security.MaxFailedAuthAttempts.Get()) return false;

  // The counter starts again from nothing once the ban has expired.
  if (auto err = failed->Remove(ctx, ip)) return trace::Failure(err);
  if (auto err = (*db)->GetBanList(ctx)->BanOrUpdateBanTime(ctx, ip)) return trace::Failure(err);
  journal::SecurityWarn(fmt::format("Client IP {} banned.", ip));
  return true;
}

AuthFailure MarkAuthFailedAndCloseConn(const Context& ctx, const std::string& ip) {
  auto banned = AuthFailed(ctx, ip);
  if (!banned) return {false, trace::Trace(banned.error())};
  if (!*banned) return {};
  // The ban is stored already; without the connection the caller is told
  // both that the address is banned and that it could not be closed.
  auto conn = ConnFromContext(ctx);
  if (!conn) return {true, trace::Trace(ErrConnNotFound)};
  conn->Close();
  return {true, {}};
}

orvo::Result<bool> IsBanned(const Context& ctx, const std::string& ip) {
  auto db = settingsdb::Settings.load();
  if (!db) return false;
  auto listed = Whitelisted(ip);
  if (!listed) return trace::Failure(listed);
  if (!S->Auth.Security.Enable.Get() || *listed) return false;
  auto bans = db->GetBanList(ctx);
  if (auto err = bans->CleanExpired(ctx, S->Auth.Security.BanTimeMinutes.Get() * kSecondsPerMinute))
    return trace::Failure(err);
  auto banned = bans->IsBanned(ctx, ip);
  if (!banned) return trace::Failure(banned);
  return banned;
}

orvo::Result<settingsdb::ItemsPage> GetBannedIPs(const Context& ctx, const std::string& search,
                                                 int64_t pageNum, int64_t pageSize) {
  auto db = OpenSettings();
  if (!db) return trace::Failure(db);
  auto bans = (*db)->GetBanList(ctx);
  if (auto err = bans->CleanExpired(ctx, S->Auth.Security.BanTimeMinutes.Get() * kSecondsPerMinute))
    return trace::Failure(err);
  auto page = bans->GetBannedPage(ctx, search, pageNum, pageSize);
  if (!page) return trace::Failure(page);
  return page;
}

orvo::Result<bool> IPinCIDRlist(
    const std::function<orvo::Result<std::vector<std::string>>()>& source, const std::string& ip) {
  auto entries = source();
  if (!entries) return trace::Failure(entries);
  for (const auto& entry : *entries) {
    auto prefix = util::GetCIDRPrefix(entry);
    if (!prefix) {
      journal::Debug(trace::Trace(prefix.error()));
      continue;
    }
    auto addr = util::ParseAddr(ip);
    if (!addr) {
      journal::Debug(trace::Trace(addr.error()));
      continue;
    }
    if (prefix->Contains(*addr)) return true;
  }
  return false;
}

}  // namespace orvo::engines::auth
