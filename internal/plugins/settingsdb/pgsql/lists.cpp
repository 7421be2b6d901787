#include "internal/plugins/settingsdb/pgsql/sql/lists.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/settingsdb/pgsql/plugin.h"

namespace orvo::plugins::settingsdb::pgsql {

namespace trace = common::trace;

orvo::Error pgsqlSettingsDb::PutItemToList(const Context& ctx, const std::string& list,
                                           const std::string& item) {
  auto p = currentPool();
  if (!p) return trace::Trace(p.error());
  return sql::PutItemToList(ctx, **p, list, item);
}

orvo::Error pgsqlSettingsDb::DeleteItemFromList(const Context& ctx, const std::string& list,
                                                const std::vector<std::string>& items) {
  auto p = currentPool();
  if (!p) return trace::Trace(p.error());
  return sql::DeleteItemFromList(ctx, **p, list, items);
}

orvo::Result<bool> pgsqlSettingsDb::ListContainsItem(const Context& ctx, const std::string& list,
                                                     const std::string& item) {
  auto p = currentPool();
  if (!p) return Fail(trace::Trace(p.error()));
  return sql::ListContainsItem(ctx, **p, list, item);
}

orvo::Result<ItemsPage> pgsqlSettingsDb::GetListItems(const Context& ctx, const std::string& list,
                                                      const std::optional<std::string>& search,
                                                      std::optional<uint64_t> page,
                                                      std::optional<uint64_t> size) {
  auto p = currentPool();
  if (!p) return Fail(trace::Trace(p.error()));
  return sql::GetListItems(ctx, **p, list, search, page, size);
}

orvo::Result<std::optional<Time>> pgsqlSettingsDb::GetItemListedAt(const Context& ctx,
                                                                   const std::string& list,
                                                                   const std::string& item) {
  auto p = currentPool();
  if (!p) return Fail(trace::Trace(p.error()));
  return sql::GetItemListedAt(ctx, **p, list, item);
}

orvo::Error pgsqlSettingsDb::RefreshListItemListedAt(const Context& ctx, const std::string& list,
                                                     const std::string& item, Time ts) {
  auto p = currentPool();
  if (!p) return trace::Trace(p.error());
  return sql::RefreshListItemListedAt(ctx, **p, list, item, ts);
}

}  // namespace orvo::plugins::settingsdb::pgsql
