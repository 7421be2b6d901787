/*
 * Puts the plugin's calls for a domain's CIDR pools and policies on top of the database functions
 * and keeps a cache of the parsed networks. Each public call first gets the database pool from
 * Ready() and returns its error if there is none. A change writes to the database, then calls
 * CIDRChanged, which counts it and drops the domain's cached view. GetCIDRAccessAllIPs serves that
 * view or reads a new one, which it keeps only if no change was counted meanwhile.
 */
#include <chrono>
#include <mutex>

#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/cidr.h"
#include "internal/plugins/mailstorage/pgsql2/plugin.h"

namespace orvo::plugins::mailstorage::pgsql2 {

namespace trace = common::trace;

namespace {

// How long a node keeps a domain's parsed view: the longest a change made on
// another node goes unseen by its logins.
constexpr auto CIDRViewLifetime = std::chrono::seconds(30);

}  // namespace

// Must run after the database change has succeeded. Called earlier, it would let a read take the
// new count together with the old rows and keep them for the whole lifetime.
void pgStorage::CIDRChanged(const std::string& domain) {
  // A view read before the change and stored after this is refused; one
  // stored before it is removed here.
  std::lock_guard lk(cidrMu);
  // One counter serves all domains: a change in one also stops an overlapping read of another from
  // being kept, which costs only another read.
  ++cidrChanges;
  if (cidrIpCache) cidrIpCache->Delete(domain);
}

orvo::Error pgStorage::AddUpdateCIDRAccessPool(const Context& ctx, const std::string& domain,
                                               const types::CIDRAccessPool& pool) {
  auto p = Ready();
  if (!p) return trace::Trace(p.error());
  // A stored entry that does not parse would refuse every login of the
  // domain, so it never gets in.
  if (auto err = cidr::CheckIPs(pool.IPs)) return trace::Trace(err);
  // ID 0 goes by name, creating the pool or giving its namesake the new addresses; with any other
  // ID the pool must exist and pool.Name is ignored.
  auto err = pool.ID != 0 ? cidr::UpdateCIDRAccessPool(ctx, **p, domain, pool.ID, pool.IPs)
                          : cidr::AddCIDRAccessPool(ctx, **p, domain, pool.Name, pool.IPs);
  if (err) return trace::Trace(err);
  CIDRChanged(domain);
  return {};
}

orvo::Error pgStorage::DeleteCIDRAccessPool(const Context& ctx, const std::string& domain,
                                            std::int64_t id) {
  auto p = Ready();
  if (!p) return trace::Trace(p.error());
  if (auto err = cidr::DeleteCIDRAccessPool(ctx, **p, domain, id)) return trace::Trace(err);
  CIDRChanged(domain);
  return {};
}

orvo::Result<Page<types::CIDRAccessPool>> pgStorage::GetCIDRAccessPoolsList(
    const Context& ctx, const std::string& domain, const types::Pagination& pagi) {
  auto p = Ready();
  if (!p) return trace::Failure(p);
  auto page = cidr::GetCIDRAccessPools(ctx, **p, domain, pagi);
  if (!page) return trace::Failure(page);
  return page;
}

orvo::Error pgStorage::AddCIDRAccessPolicy(const Context& ctx, const std::string& domain,
                                           const types::CIDRAccessPolicy& policy) {
  auto p = Ready();
  if (!p) return trace::Trace(p.error());
  if (auto err = cidr::AddCIDRAccessPolicy(ctx, **p, domain, policy)) return trace::Trace(err);
  CIDRChanged(domain);
  return {};
}

orvo::Error pgStorage::DeleteCIDRAccessPolicy(const Context& ctx, const std::string& domain,
                                              const std::string& group) {
  auto p = Ready();
  if (!p) return trace::Trace(p.error());
  if (auto err = cidr::DeleteCIDRAccessPolicy(ctx, **p, domain, group)) return trace::Trace(err);
  CIDRChanged(domain);
  return {};
}

orvo::Result<Page<types::CIDRAccessPolicy>> pgStorage::GetCIDRAccessPolicyList(
    const Context& ctx, const std::string& domain, const types::Pagination& pagi) {
  auto p = Ready();
  if (!p) return trace::Failure(p);
  auto page = cidr::GetCIDRAccessPolicyList(ctx, **p, domain, pagi);
  if (!page) return trace::Failure(page);
  return page;
}

orvo::Result<std::vector<std::string>> pgStorage::GetCIDRUsedGroups(const Context& ctx,
                                                                    const std::string& domain) {
  auto p = Ready();
  if (!p) return trace::Failure(p);
  auto groups = cidr::GetCIDRUsedGroups(ctx, **p, domain);
  if (!groups) return trace::Failure(groups);
  return groups;
}

orvo::Result<std::map<std::string, std::vector<common::util::Prefix>>>
pgStorage::GetCIDRAccessAllIPs(const Context& ctx, const std::string& domain) {
  auto p = Ready();
  if (!p) return trace::Failure(p);
  if (auto hit = cidrIpCache->Get(domain)) return std::move(*hit);
  // Taken ahead of the query: if the count is 7 here and a change makes it 8 during the read, the
  // view may hold old rows, so it is returned but not stored.
  std::uint64_t before;
  {
    std::lock_guard lk(cidrMu);
    before = cidrChanges;
  }
  auto view = cidr::GetCIDRAccessAllIPs(ctx, **p, domain);
  if (!view) return trace::Failure(view);
  std::lock_guard lk(cidrMu);
  // Compared and stored under one lock, or a change could delete the entry between the two steps
  // and the old view would be put back.
  if (cidrChanges == before) cidrIpCache->Set(domain, *view, CIDRViewLifetime);
  return view;
}

}  // namespace orvo::plugins::mailstorage::pgsql2
