#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/common/dbi/pgpool/pool.h"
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
namespace pgpool = common::dbi::pgpool;
using settings_v2::S;

const orvo::Error ErrConnNotFound = orvo::NewError("conn not found in context");

namespace {

constexpr int64_t kSecondsPerMinute = 60;
constexpr int64_t kDefaultDBTimeoutSec = 30;

// The ban check runs for every new connection before its session, outside
// the session's own database bound: without one, a stalled settings
// database would hold each new connection, and its slot, for as long as it
// stalls.
Context WithBoundedWaits(const Context& ctx) {
  if (pgpool::DBTimeout(ctx)) return ctx;
  int64_t sec = S->Srv.DBTimeoutSec.Get();
  return pgpool::WithDBTimeout(ctx, std::chrono::seconds(sec > 0 ? sec : kDefaultDBTimeoutSec));
}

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

// One lock per client address whose failures are being counted now: the
// failures of one address are counted one after the other, each seeing the
// ban the one before it made. Counted side by side, parallel attempts would
// all read counts below the limit, or, after the ban reset the count, start
// a new round of attempts that each got an answer.
class AddressLocks {
 public:
  class Held {
   public:
    Held(AddressLocks& locks, std::string ip) : locks_(locks), ip_(std::move(ip)) {
      std::shared_ptr<std::mutex> m;
      {
        std::lock_guard lk(locks_.mu_);
        auto& e = locks_.held_[ip_];
        if (!e.m) e.m = std::make_shared<std::mutex>();
        ++e.users;
        m = e.m;
      }
      lock_ = std::unique_lock(*m);
      m_ = std::move(m);
    }
    ~Held() {
      lock_.unlock();
      std::lock_guard lk(locks_.mu_);
      auto it = locks_.held_.find(ip_);
      if (--it->second.users == 0) locks_.held_.erase(it);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    AddressLocks& locks_;
    std::string ip_;
    std::shared_ptr<std::mutex> m_;
    std::unique_lock<std::mutex> lock_;
  };

 private:
  struct Entry {
    std::shared_ptr<std::mutex> m;
    int users = 0;
  };
  std::mutex mu_;
  std::map<std::string, Entry> held_;
};

AddressLocks& FailureLocks() {
  static AddressLocks* locks = new AddressLocks();
  return *locks;
}

}  // namespace

orvo::Result<bool> AuthFailed(const Context& ctx, const std::string& ip) {
  auto listed = Whitelisted(ip);
  if (!listed) return trace::Failure(listed);
  if (!S->Auth.Security.Enable.Get() || *listed) return false;

  auto db = OpenSettings();
  if (!db) return trace::Failure(db);
  AddressLocks::Held one(FailureLocks(), ip);
  // A failure after the ban (of attempts made before it) gets the answer
  // of the ban, not one of the attempts the limit allowed.
  auto bans = (*db)->GetBanList(ctx);
  auto already = bans->IsBanned(ctx, ip);
  if (!already) return trace::Failure(already);
  if (*already) return true;
  auto failed = (*db)->GetFailedAuthList(ctx);
  if (auto err = failed->CleanExpired(
          ctx, S->Auth.Security.FailedAuthLookupMinutes.Get() * kSecondsPerMinute))
    return trace::Failure(err);
  auto count = failed->IncreaseCount(ctx, ip);
  if (!count) return trace::Failure(count);
  if (*count < S->Auth.Security.MaxFailedAuthAttempts.Get()) {
    // Another node may have banned the address and reset its counter
    // between the look above and this count, which then started a new
    // round: such a failure gets the ban's answer too, and is not counted
    // towards another ban. The ban is written before the counter goes, so a
    // count made after the reset always finds it.
    auto now = bans->IsBanned(ctx, ip);
    if (!now) return trace::Failure(now);
    if (!*now) return false;
    if (auto err = failed->Remove(ctx, ip)) return trace::Failure(err);
    return true;
  }

  // The counter starts again from nothing once the ban has expired.
  if (auto err = bans->BanOrUpdateBanTime(ctx, ip)) return trace::Failure(err);
  if (auto err = failed->Remove(ctx, ip)) return trace::Failure(err);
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

orvo::Result<bool> IsBanned(const Context& parent, const std::string& ip) {
  Context ctx = WithBoundedWaits(parent);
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
