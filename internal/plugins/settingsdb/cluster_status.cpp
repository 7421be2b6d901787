/*
 * Keeps this process's copy of the cluster status record in one static object behind a shared
 * mutex. With a settings database open, a refresh replaces the whole copy with the row, while the
 * restart time, reset times and database parameters are written to the row only and show up in the
 * copy at the next refresh. Rename marks go to both: refresh, change the copy, write the renames
 * out. Without a database the same calls change the copy in memory. Getters take the read lock and
 * return values, so callers hold no reference into the copy.
 */
#include "internal/plugins/settingsdb/cluster_status.h"

#include <mutex>
#include <shared_mutex>

#include "internal/common/trace/trace.h"
#include "internal/common/util/rfc3339.h"
#include "internal/common/util/text.h"
#include "internal/common/util/tools/tools.h"
#include "internal/plugins/settingsdb/plugin.h"

namespace orvo::plugins::settingsdb {

namespace trace = common::trace;
namespace tools = common::util::tools;
using common::util::ToLower;

namespace {

constexpr uint64_t kSigningKeyLetters = 32;

// The copy lives as long as the process and is never reset by a new pass. A
// node without a settings database signs with a key of its own.
struct Copy {
  std::shared_mutex mx;
  ClusterStatusData data;
  Copy() { data.JWTSigningKey = tools::GenRandomString(kSigningKeyLetters); }
};

// Built at the first call, which C++ lets happen only once even when threads race for it.
Copy& C() {
  static Copy c;
  return c;
}

// Refreshes the copy, then changes its renames under the write lock and
// publishes them. change returns false when there is nothing to do.
template <class Change>
orvo::Error ChangeRenames(const common::Context& ctx, Change change) {
  // The refresh must finish before the lock below is taken, since it locks the same non-recursive
  // mutex itself. It also brings in marks of other nodes, which writing all renames out would
  // otherwise drop.
  if (auto err = RefreshClusterStatus(ctx)) return trace::Trace(err);
  std::unique_lock lk(C().mx);
  if (!change(C().data.RenamingProcesses)) return {};
  if (auto s = Settings.load()) {
    if (auto err = s->SetRenamingProcesses(ctx, C().data.RenamingProcesses))
      return trace::Trace(err);
  }
  return {};
}

}  // namespace

std::string ClusterTimeText(Time t) {
  // Cuts to the second rather than rounding: 12:00:05.9 gives 12:00:05.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  return common::util::FormatRFC3339(secs, common::util::LocalOffset(secs));
}

orvo::Error RefreshClusterStatus(const common::Context& ctx) {
  auto s = Settings.load();
  if (!s) return {};
  // Held across the database read, so readers wait for it. A failed read returns before the copy
  // is touched.
  std::unique_lock lk(C().mx);
  auto status = s->GetClusterStatus(ctx);
  if (!status) return trace::Trace(status.error());
  C().data = std::move(*status);
  if (C().data.JWTSigningKey.empty()) {
    auto [key, err] = GenAndSetJWTSigningKey(ctx);
    // Taken over before the error is looked at, so that this node has a key to sign with even when
    // storing it failed.
    C().data.JWTSigningKey = key;
    if (err) return trace::Trace(err);
  }
  return {};
}

std::pair<std::string, orvo::Error> GenAndSetJWTSigningKey(const common::Context& ctx) {
  std::string key = tools::GenRandomString(kSigningKeyLetters);
  // The key is not put into the copy here; RefreshClusterStatus does that from the returned pair.
  if (auto s = Settings.load()) return {key, s->SetJWTSigningKey(ctx, key)};
  C().data.JWTSigningKey = key;
  return {key, {}};
}

orvo::Error SetLastRestartTS(const common::Context& ctx) {
  if (auto s = Settings.load()) return trace::Trace(s->SetLastRestartTS(ctx));
  std::unique_lock lk(C().mx);
  C().data.LastRestartTS = std::chrono::system_clock::now();
  return {};
}

orvo::Error SetMultiStorageResetTime(const common::Context& ctx, const std::string& domain) {
  if (auto s = Settings.load()) return trace::Trace(s->SetMultiStorageResetTime(ctx, domain));
  std::unique_lock lk(C().mx);
  C().data.DomainMultiStorageResetTime[domain] = std::chrono::system_clock::now();
  return {};
}

orvo::Error AddMailboxRename(const common::Context& ctx, const std::string& email) {
  // try_emplace reports false for an address already marked, so a second mark writes nothing.
  return ChangeRenames(
      ctx, [&](RenamingProcesses& rp) { return rp.Users.try_emplace(ToLower(email)).second; });
}

orvo::Error RemoveMailboxRename(const common::Context& ctx, const std::string& email) {
  return ChangeRenames(ctx,
                       [&](RenamingProcesses& rp) { return rp.Users.erase(ToLower(email)) > 0; });
}

orvo::Error AddDomainRename(const common::Context& ctx, const std::string& domain) {
  return ChangeRenames(ctx, [&](RenamingProcesses& rp) {
    // Assigned rather than emplaced: a domain whose last rename failed still has an entry, and its
    // error text must be cleared for the rename to count as running.
    rp.Domains[ToLower(domain)] = RenameDomainProcess{};
    return true;
  });
}

orvo::Error RemoveDomainRename(const common::Context& ctx, const std::string& domain) {
  return ChangeRenames(
      ctx, [&](RenamingProcesses& rp) { return rp.Domains.erase(ToLower(domain)) > 0; });
}

orvo::Error UpdateDomainRename(const common::Context& ctx, const std::string& domain,
                               const orvo::Error& renameError) {
  return ChangeRenames(ctx, [&](RenamingProcesses& rp) {
    auto it = rp.Domains.find(ToLower(domain));
    if (it == rp.Domains.end()) return false;
    // Users are shown the failure itself, not the trail of call sites.
    it->second = RenameDomainProcess{trace::UnTrace(renameError).Text()};
    return true;
  });
}

// Also returns a rename that has failed, with its error text, whereas IsDomainRenaming is false
// for it.
std::optional<RenameDomainProcess> GetDomainRename(const std::string& domain) {
  std::shared_lock lk(C().mx);
  auto& d = C().data.RenamingProcesses.Domains;
  auto it = d.find(ToLower(domain));
  if (it == d.end()) return std::nullopt;
  return it->second;
}

namespace {
// The caller holds the read lock.
bool DomainRenamingLocked(const std::string& lowerDomain) {
  auto& d = C().data.RenamingProcesses.Domains;
  auto it = d.find(lowerDomain);
  return it != d.end() && it->second.Error.empty();
}
}  // namespace

bool IsDomainRenaming(const std::string& domain) {
  if (domain.empty()) return false;
  std::shared_lock lk(C().mx);
  return DomainRenamingLocked(ToLower(domain));
}

bool IsMailboxRenaming(const std::string& user) {
  if (user.empty()) return false;
  std::shared_lock lk(C().mx);
  if (C().data.RenamingProcesses.Users.contains(ToLower(user))) return true;
  // Uses the helper rather than IsDomainRenaming, since one thread must not lock a shared_mutex
  // twice, even for reading.
  return DomainRenamingLocked(tools::GetDomain(user));
}

orvo::Error SetSettingsDBParams(const common::Context& ctx, const config::SettingsDB& params) {
  if (auto err = RefreshClusterStatus(ctx)) return trace::Trace(err);
  std::unique_lock lk(C().mx);
  if (auto s = Settings.load()) return trace::Trace(s->SetSettingsDBParams(ctx, params));
  C().data.SettingsDBParams = params;
  return {};
}

Time GetLastRestartTS() {
  std::shared_lock lk(C().mx);
  return C().data.LastRestartTS;
}

std::map<std::string, Time> GetMultiStorageResetTime() {
  std::shared_lock lk(C().mx);
  return C().data.DomainMultiStorageResetTime;
}

std::optional<config::SettingsDB> GetSettingsDBParams() {
  std::shared_lock lk(C().mx);
  return C().data.SettingsDBParams;
}

std::string GetJWTSigningKey() {
  std::shared_lock lk(C().mx);
  return C().data.JWTSigningKey;
}

}  // namespace orvo::plugins::settingsdb
