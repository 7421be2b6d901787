/*
 * Serves the administrator's requests on a domain's CIDR pools, the named address lists that
 * access policies refer to. The pools are kept in the domain's mail storage behind its CIDRAccess
 * plugin. One handler both creates and changes a pool, with ID 0 standing for a new one. Input is
 * checked before the plugin is fetched, and the first error ends the request.
 */
#include "internal/engines/ui/handlers/admin/domains/cidr_access/pools/pools.h"

#include "internal/common/trace/trace.h"
#include "internal/common/util/cidr.h"
#include "internal/engines/router/binder.h"
#include "internal/engines/ui/tools/query.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/types/directory.h"

namespace orvo::engines::ui::handlers::admin::domains::cidr_access::pools {

namespace trace = common::trace;
namespace ms = plugins::mailstorage;

namespace {

// An ID of 0, the default, means that none was given. The search is bound to the query string, the
// ID to the request body.
struct deletion {
  std::int64_t ID = 0;
  std::string Search;
};
BOOST_DESCRIBE_STRUCT(deletion, (), (ID, Search))
ORVO_BIND(deletion, {"Search", router::Query, "search"})

}  // namespace

orvo::Error CheckIPs(const std::vector<std::string>& ips) {
  for (size_t i = 0; i < ips.size(); ++i)
    if (!common::util::GetCIDRPrefix(ips[i]))
      return trace::Errorf("Bad CIDR format at line {}", i + 1);
  return {};
}

orvo::Error Get(Ctx& c) {
  auto p = ms::GetPlugin<ms::CIDRAccess>(c.Param("domain"));
  if (!p) return tools::ServeError(c, p.error());
  auto page = (*p)->GetCIDRAccessPoolsList(
      c.Context(), c.Param("domain"),
      types::Pagination{c.QueryParam("search"), tools::IntQuery(c, "page"),
                        tools::IntQuery(c, "size")});
  if (!page) return tools::ServeError(c, page.error());
  return tools::ServeData(c, page->Items, page->Total);
}

// The steps go from cheap to costly: name and addresses are checked on the bound body alone, and
// the storage is asked only after that.
orvo::Error AddUpdate(Ctx& c) {
  const std::string domain = c.Param("domain");
  types::CIDRAccessPool pool;
  if (auto err = router::Bind(c, pool)) return tools::ServeError(c, err);
  if (pool.Name.empty()) return tools::ServeError(c, trace::Error("Name can't be empty"));
  if (auto err = CheckIPs(pool.IPs)) return tools::ServeError(c, err);
  auto p = ms::GetPlugin<ms::CIDRAccess>(domain);
  if (!p) return tools::ServeError(c, p.error());
  // The name is checked just for a new pool. A change carries its ID, and the search would find
  // the pool itself and refuse to save it under its own name.
  if (pool.ID == 0) {
    auto same = (*p)->GetCIDRAccessPoolsList(c.Context(), domain, types::Pagination{pool.Name});
    if (!same) return tools::ServeError(c, same.error());
    // The search may return pools that merely resemble the name, so the exact comparison decides:
    // a new pool "office" is not blocked by an existing "office-2".
    for (const auto& other : same->Items)
      if (other.Name == pool.Name) return tools::ServeError(c, trace::Error("Pool already exists"));
  }
  // A pool belongs to the domain of the path, whatever the body says.
  pool.Domain = domain;
  if (auto err = (*p)->AddUpdateCIDRAccessPool(c.Context(), domain, pool))
    return tools::ServeError(c, err);
  return tools::ServeData(c);
}

orvo::Error Delete(Ctx& c) {
  const std::string domain = c.Param("domain");
  deletion in;
  if (auto err = router::Bind(c, in)) return tools::ServeError(c, err);
  // Neither an ID nor a search: the search for nothing, every pool.
  auto p = ms::GetPlugin<ms::CIDRAccess>(domain);
  if (!p) return tools::ServeError(c, p.error());
  // An ID takes precedence over the search, which is then ignored.
  if (in.ID != 0) {
    if (auto err = (*p)->DeleteCIDRAccessPool(c.Context(), domain, in.ID))
      return tools::ServeError(c, err);
    return tools::ServeData(c);
  }
  auto found = (*p)->GetCIDRAccessPoolsList(c.Context(), domain, types::Pagination{in.Search});
  if (!found) return tools::ServeError(c, found.error());
  // Stops at the first pool that cannot be deleted; those before it stay deleted, so a failed
  // request may have done part of its work.
  for (const auto& pool : found->Items)
    if (auto err = (*p)->DeleteCIDRAccessPool(c.Context(), domain, pool.ID))
      return tools::ServeError(c, err);
  return tools::ServeData(c);
}

}  // namespace orvo::engines::ui::handlers::admin::domains::cidr_access::pools
