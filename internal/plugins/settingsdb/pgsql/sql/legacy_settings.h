// Statements over the legacy key-value table "settings": a text, integer or
// double setting is an array in its column (one element for a single
// value), a boolean is bool_value. The name is $1, the value $2.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/plugins/settingsdb/pgsql/sql/sql.h"

namespace orvo::plugins::settingsdb::pgsql::sql {

// Each writer runs in a transaction of its own.
orvo::Error setStringValues(const Context& ctx, Pool& pool, const std::string& name,
                            const std::vector<std::string>& values);
orvo::Error setIntValues(const Context& ctx, Pool& pool, const std::string& name,
                         const std::vector<int64_t>& values);
orvo::Error setFloatValues(const Context& ctx, Pool& pool, const std::string& name,
                           const std::vector<double>& values);
orvo::Error setBoolValue(const Context& ctx, Pool& pool, const std::string& name, bool value);

orvo::Error appendStringValue(const Context& ctx, Pool& pool, const std::string& name,
                              const std::string& value);
orvo::Error appendIntValue(const Context& ctx, Pool& pool, const std::string& name, int64_t value);
orvo::Error appendFloatValue(const Context& ctx, Pool& pool, const std::string& name, double value);

orvo::Error excludeStringValue(const Context& ctx, Pool& pool, const std::string& name,
                               const std::string& value);
orvo::Error excludeIntValue(const Context& ctx, Pool& pool, const std::string& name, int64_t value);
orvo::Error excludeFloatValue(const Context& ctx, Pool& pool, const std::string& name,
                              double value);

// No row reads as an empty list (false for the boolean).
orvo::Result<std::vector<std::string>> getStringValues(const Context& ctx, Pool& pool,
                                                       const std::string& name);
orvo::Result<std::vector<int64_t>> getIntValues(const Context& ctx, Pool& pool,
                                                const std::string& name);
orvo::Result<std::vector<double>> getFloatValues(const Context& ctx, Pool& pool,
                                                 const std::string& name);
orvo::Result<bool> getBoolValues(const Context& ctx, Pool& pool, const std::string& name);

orvo::Error del(const Context& ctx, Pool& pool, const std::string& name);

}  // namespace orvo::plugins::settingsdb::pgsql::sql
