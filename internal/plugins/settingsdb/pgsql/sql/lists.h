// Named lists of text items, each item with the time it was listed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/dbi/pgpool/pool.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/settingsdb/plugin.h"

namespace orvo::plugins::settingsdb::pgsql::sql {

// An item already in the list keeps its listed_at.
orvo::Error PutItemToList(const common::Context& ctx, common::dbi::pgpool::Pool& pool,
                          const std::string& list, const std::string& item);
// Both in one transaction: off from, on to.
orvo::Error MoveItemToList(const common::Context& ctx, common::dbi::pgpool::Pool& pool,
                           const std::string& from, const std::string& to, const std::string& item);
orvo::Error DeleteItemFromList(const common::Context& ctx, common::dbi::pgpool::Pool& pool,
                               const std::string& list, const std::vector<std::string>& items);
orvo::Result<bool> ListContainsItem(const common::Context& ctx, common::dbi::pgpool::Pool& pool,
                                    const std::string& list, const std::string& item);
// The items whose text contains search (any letter case; "%" and "_" keep
// their pattern meaning) and their number. With page and size both above 0
// one page of them in ascending order, otherwise all of them in no order.
orvo::Result<ItemsPage> GetListItems(const common::Context& ctx, common::dbi::pgpool::Pool& pool,
                                     const std::string& list,
                                     const std::optional<std::string>& search,
                                     std::optional<uint64_t> page, std::optional<uint64_t> size);
// None when the item is not in the list.
orvo::Result<std::optional<Time>> GetItemListedAt(const common::Context& ctx,
                                                  common::dbi::pgpool::Pool& pool,
                                                  const std::string& list, const std::string& item);
// An item not in the list is left alone.
orvo::Error RefreshListItemListedAt(const common::Context& ctx, common::dbi::pgpool::Pool& pool,
                                    const std::string& list, const std::string& item, Time ts);

}  // namespace orvo::plugins::settingsdb::pgsql::sql
