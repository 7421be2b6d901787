// The statements on bookable resources, their categories and their offices
// (resources_resources, resources_categories, resources_offices of a
// domain's main database).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.h"
#include "internal/types/directory.h"
#include "internal/types/groupware.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

// The lists are the domain's rows, newest first, the search matched
// against the name without regard to case.
orvo::Result<Page<types::Category>> GetResourcesCategories(const common::Context& ctx,
                                                           pool::Pool& p, const std::string& domain,
                                                           const types::Pagination& pagi);
// The create operations work on the database of the record's own Domain.
orvo::Error CreateResourcesCategory(const common::Context& ctx, pool::Pool& p,
                                    const std::string& domain, const types::Category& cat);
orvo::Error UpdateResourcesCategory(const common::Context& ctx, pool::Pool& p,
                                    const std::string& domain, const types::Category& cat);
// Its resources go with the category.
orvo::Error DeleteResourcesCategory(const common::Context& ctx, pool::Pool& p,
                                    const std::string& domain, std::int64_t id);

orvo::Result<Page<types::Office>> GetResourcesOffices(const common::Context& ctx, pool::Pool& p,
                                                      const std::string& domain,
                                                      const types::Pagination& pagi);
// The no-rows error when there is no such office.
orvo::Result<types::Office> GetResourcesOffice(const common::Context& ctx, pool::Pool& p,
                                               const std::string& domain, std::int64_t id);
orvo::Error CreateResourcesOffice(const common::Context& ctx, pool::Pool& p,
                                  const std::string& domain, const types::Office& office);
orvo::Error UpdateResourcesOffice(const common::Context& ctx, pool::Pool& p,
                                  const std::string& domain, const types::Office& office);
// Its resources go with the office.
orvo::Error DeleteResourcesOffice(const common::Context& ctx, pool::Pool& p,
                                  const std::string& domain, std::int64_t id);

// Restricted to the category, the office and the ids when given.
orvo::Result<Page<types::Resource>> GetResourcesResources(const common::Context& ctx, pool::Pool& p,
                                                          const std::string& domain,
                                                          std::optional<std::int64_t> categoryId,
                                                          std::optional<std::int64_t> officeId,
                                                          const std::vector<std::int64_t>& ids,
                                                          const types::Pagination& pagi);
// Sets the new Id.
orvo::Error CreateResourcesResource(const common::Context& ctx, pool::Pool& p,
                                    const std::string& domain, types::Resource& res);
orvo::Error UpdateResourcesResource(const common::Context& ctx, pool::Pool& p,
                                    const std::string& domain, const types::Resource& res);
orvo::Error DeleteResourcesResource(const common::Context& ctx, pool::Pool& p,
                                    const std::string& domain, std::int64_t id);

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
