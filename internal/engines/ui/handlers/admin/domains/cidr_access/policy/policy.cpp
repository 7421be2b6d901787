/*
 * Serves the administrator's requests on a domain's CIDR access policies. The policies live in the
 * domain's mail storage, reached through its CIDRAccess plugin, while the on/off switch goes
 * through the cidr_access mail extension. A handler binds and checks its input first, then fetches
 * the plugin, and ends at the first error by answering with it. A policy is identified by its
 * group name, which is why deletion and the list of free groups work on names.
 */
#include "internal/engines/ui/handlers/admin/domains/cidr_access/policy/policy.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "internal/common/trace/trace.h"
#include "internal/engines/mail/extensions/cidr_access/cidr_access.h"
#include "internal/engines/router/binder.h"
#include "internal/engines/ui/tools/query.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/userdb/fanout.h"
#include "internal/types/directory.h"

namespace orvo::engines::ui::handlers::admin::domains::cidr_access::policy {

namespace trace = common::trace;
namespace ms = plugins::mailstorage;
namespace access = engines::mail::extensions::cidr_access;

namespace {

// The search comes from the query string, while the group name has no such binding and is filled
// from the request body.
struct deletion {
  std::string GroupName;
  std::string Search;
};
BOOST_DESCRIBE_STRUCT(deletion, (), (GroupName, Search))
ORVO_BIND(deletion, {"Search", router::Query, "search"})

}  // namespace

// Sends the total next to the page's items, so the frontend can page through a list it holds only
// in part.
orvo::Error Get(Ctx& c) {
  auto p = ms::GetPlugin<ms::CIDRAccess>(c.Param("domain"));
  if (!p) return tools::ServeError(c, p.error());
  auto page = (*p)->GetCIDRAccessPolicyList(
      c.Context(), c.Param("domain"),
      types::Pagination{c.QueryParam("search"), tools::IntQuery(c, "page"),
                        tools::IntQuery(c, "size")});
  if (!page) return tools::ServeError(c, page.error());
  return tools::ServeData(c, page->Items, page->Total);
}

// Both checks run before the storage is touched, so a policy without a group or without pools is
// refused with nothing written.
orvo::Error Add(Ctx& c) {
  types::CIDRAccessPolicy policy;
  if (auto err = router::Bind(c, policy)) return tools::ServeError(c, err);
  if (policy.GroupName.empty()) return tools::ServeError(c, trace::Error("Group can't be empty"));
  if (policy.Pools.empty())
    return tools::ServeError(c, trace::Error("Must have at least one pool"));
  auto p = ms::GetPlugin<ms::CIDRAccess>(c.Param("domain"));
  if (!p) return tools::ServeError(c, p.error());
  if (auto err = (*p)->AddCIDRAccessPolicy(c.Context(), c.Param("domain"), policy))
    return tools::ServeError(c, err);
  return tools::ServeData(c);
}

orvo::Error Delete(Ctx& c) {
  const std::string domain = c.Param("domain");
  deletion in;
  if (auto err = router::Bind(c, in)) return tools::ServeError(c, err);
  // Neither a group nor a search: the search for nothing, every policy.
  auto p = ms::GetPlugin<ms::CIDRAccess>(domain);
  if (!p) return tools::ServeError(c, p.error());
  // A group name takes precedence: when one is given, the search is ignored and that single policy
  // is deleted.
  if (!in.GroupName.empty()) {
    if (auto err = (*p)->DeleteCIDRAccessPolicy(c.Context(), domain, in.GroupName))
      return tools::ServeError(c, err);
    return tools::ServeData(c);
  }
  auto found = (*p)->GetCIDRAccessPolicyList(c.Context(), domain, types::Pagination{in.Search});
  if (!found) return tools::ServeError(c, found.error());
  // Deletes one by one and stops at the first failure, without undoing anything. If the second of
  // three fails, the first is gone and the third remains; repeating the request picks up what is
  // left.
  for (const auto& policy : found->Items)
    if (auto err = (*p)->DeleteCIDRAccessPolicy(c.Context(), domain, policy.GroupName))
      return tools::ServeError(c, err);
  return tools::ServeData(c);
}

orvo::Error GetEnabled(Ctx& c) {
  return tools::ServeData(c, access::GetEnabledForDom(c.Context(), c.Param("domain")));
}

orvo::Error SetEnabled(Ctx& c) {
  switchState in;
  if (auto err = router::Bind(c, in)) return tools::ServeError(c, err);
  if (auto err = access::SetEnabledForDom(c.Context(), c.Param("domain"), in.Enabled))
    return tools::ServeError(c, err);
  return tools::ServeData(c);
}

// Offers the groups that have no policy yet: the domain's groups minus those in use. With groups
// a, b, c and a policy for b, the answer is a and c, in the directory's order. If they are all
// taken, the list is empty.
orvo::Error GetAvaliableGroups(Ctx& c) {
  const std::string domain = c.Param("domain");
  auto p = ms::GetPlugin<ms::CIDRAccess>(domain);
  if (!p) return tools::ServeError(c, p.error());
  auto used = (*p)->GetCIDRUsedGroups(c.Context(), domain);
  if (!used) return tools::ServeError(c, used.error());
  auto all = plugins::userdb::GetDomainGroupsNames(c.Context(), domain);
  if (!all) return tools::ServeError(c, all.error());
  // The set makes each lookup cheap; names are compared exactly, including case.
  std::set<std::string> taken(used->begin(), used->end());
  std::vector<std::string> out;
  for (const auto& g : *all)
    if (!taken.contains(g)) out.push_back(g);
  return tools::ServeData(c, out);
}

}  // namespace orvo::engines::ui::handlers::admin::domains::cidr_access::policy
