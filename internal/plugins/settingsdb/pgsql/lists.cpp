/*
 * Runs the plugin's named-list operations by handing withPool a lambda that calls the sql function
 * of the same name on the pool it receives. The methods check and cache nothing themselves, so the
 * rules for duplicates, searching and paging belong to the sql layer. The lambdas capture the
 * arguments by reference, so withPool has to run them before it returns.
 */
#include "internal/plugins/settingsdb/pgsql/sql/lists.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/settingsdb/pgsql/plugin.h"

namespace orvo::plugins::settingsdb::pgsql {

namespace trace = common::trace;

orvo::Error pgsqlSettingsDb::PutItemToList(const Context& ctx, const std::string& list,
                                           const std::string& item) {
  return withPool([&](Pool& p) { return sql::PutItemToList(ctx, p, list, item); });
}

// Both steps of the move stay inside one sql call, so that a failure of the second can undo the
// first.
orvo::Error pgsqlSettingsDb::MoveItemToList(const Context& ctx, const std::string& from,
                                            const std::string& to, const std::string& item) {
  return withPool([&](Pool& p) { return sql::MoveItemToList(ctx, p, from, to, item); });
}

orvo::Error pgsqlSettingsDb::DeleteItemFromList(const Context& ctx, const std::string& list,
                                                const std::vector<std::string>& items) {
  return withPool([&](Pool& p) { return sql::DeleteItemFromList(ctx, p, list, items); });
}

orvo::Result<bool> pgsqlSettingsDb::ListContainsItem(const Context& ctx, const std::string& list,
                                                     const std::string& item) {
  return withPool([&](Pool& p) { return sql::ListContainsItem(ctx, p, list, item); });
}

// An absent or zero page or size is passed on as it is; the layer below then returns the whole
// list.
orvo::Result<ItemsPage> pgsqlSettingsDb::GetListItems(const Context& ctx, const std::string& list,
                                                      const std::optional<std::string>& search,
                                                      std::optional<uint64_t> page,
                                                      std::optional<uint64_t> size) {
  return withPool([&](Pool& p) { return sql::GetListItems(ctx, p, list, search, page, size); });
}

// A failed query is an error in the Result, while an item that is not on the list is a success
// holding an empty optional.
orvo::Result<std::optional<Time>> pgsqlSettingsDb::GetItemListedAt(const Context& ctx,
                                                                   const std::string& list,
                                                                   const std::string& item) {
  return withPool([&](Pool& p) { return sql::GetItemListedAt(ctx, p, list, item); });
}

orvo::Error pgsqlSettingsDb::RefreshListItemListedAt(const Context& ctx, const std::string& list,
                                                     const std::string& item, Time ts) {
  return withPool([&](Pool& p) { return sql::RefreshListItemListedAt(ctx, p, list, item, ts); });
}

}  // namespace orvo::plugins::settingsdb::pgsql
