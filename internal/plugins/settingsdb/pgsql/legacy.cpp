// Typed values of the legacy key-value table "settings", each read through a
// short-lived cache. Nothing in the server reads them any more; migration 14
// converts the table once.
#include <algorithm>

#include "internal/common/helpers/strings.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/plugins/settingsdb/pgsql/plugin.h"
#include "internal/plugins/settingsdb/pgsql/sql/legacy_settings.h"

namespace orvo::plugins::settingsdb::pgsql {

namespace trace = common::trace;
namespace helpers = common::helpers;

namespace {

std::vector<std::string> NormalizedList(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values)
    if (auto s = helpers::StringToNoEmptyLower(v); !s.empty()) out.push_back(std::move(s));
  return out;
}

// The first element, or the type's zero value.
template <class T>
T First(const std::vector<T>& v) {
  return v.empty() ? T{} : v.front();
}

}  // namespace

// The connection check, then the statement on the current pool.
#define ORVO_LEGACY_WRITE(call)                              \
  do {                                                       \
    if (auto err = ping(ctx)) return trace::Trace(err);      \
    auto p = currentPool();                                  \
    if (!p) return trace::Trace(p.error());                  \
    if (auto err = call(ctx, **p)) return trace::Trace(err); \
  } while (0)

template <class T, class Read>
static orvo::Result<T> CachedRead(common::ttlcache::Cache<std::string, T>& cache,
                                  const std::string& name, Read read) {
  if (auto v = cache.Get(name)) return *v;
  auto v = read();
  if (!v) return v;
  cache.Set(name, *v);
  return v;
}

orvo::Error pgsqlSettingsDb::SetString(const Context& ctx, const std::string& name,
                                       const std::string& value) {
  std::string v(common::util::TrimSpace(value));
  ORVO_LEGACY_WRITE([&](auto& c, auto& pool) { return sql::setStringValues(c, pool, name, {v}); });
  stringCache->Set(name, v);
  return {};
}

orvo::Error pgsqlSettingsDb::SetInt(const Context& ctx, const std::string& name, int64_t value) {
  ORVO_LEGACY_WRITE([&](auto& c, auto& pool) { return sql::setIntValues(c, pool, name, {value}); });
  intCache->Set(name, value);
  return {};
}

orvo::Error pgsqlSettingsDb::SetFloat(const Context& ctx, const std::string& name, double value) {
  ORVO_LEGACY_WRITE(
      [&](auto& c, auto& pool) { return sql::setFloatValues(c, pool, name, {value}); });
  floatCache->Set(name, value);
  return {};
}

orvo::Error pgsqlSettingsDb::SetBool(const Context& ctx, const std::string& name, bool value) {
  ORVO_LEGACY_WRITE([&](auto& c, auto& pool) { return sql::setBoolValue(c, pool, name, value); });
  boolCache->Set(name, value);
  return {};
}

orvo::Error pgsqlSettingsDb::SetStringList(const Context& ctx, const std::string& name,
                                           const std::vector<std::string>& values) {
  auto list = NormalizedList(values);
  ORVO_LEGACY_WRITE([&](auto& c, auto& pool) { return sql::setStringValues(c, pool, name, list); });
  stringListCache->Set(name, list);
  return {};
}

orvo::Error pgsqlSettingsDb::SetIntList(const Context& ctx, const std::string& name,
                                        const std::vector<int64_t>& values) {
  ORVO_LEGACY_WRITE([&](auto& c, auto& pool) { return sql::setIntValues(c, pool, name, values); });
  intListCache->Set(name, values);
  return {};
}

orvo::Error pgsqlSettingsDb::SetFloatList(const Context& ctx, const std::string& name,
                                          const std::vector<double>& values) {
  ORVO_LEGACY_WRITE(
      [&](auto& c, auto& pool) { return sql::setFloatValues(c, pool, name, values); });
  floatListCache->Set(name, values);
  return {};
}

#define ORVO_LEGACY_READ(fn)                                     \
  [&]() -> decltype(fn(ctx, std::declval<sql::Pool&>(), name)) { \
    if (auto err = ping(ctx)) return Fail(trace::Trace(err));    \
    auto p = currentPool();                                      \
    if (!p) return Fail(trace::Trace(p.error()));                \
    auto v = fn(ctx, **p, name);                                 \
    if (!v) return Fail(trace::Trace(v.error()));                \
    return v;                                                    \
  }

orvo::Result<std::string> pgsqlSettingsDb::GetString(const Context& ctx, const std::string& name) {
  return CachedRead<std::string>(*stringCache, name, [&]() -> orvo::Result<std::string> {
    auto v = ORVO_LEGACY_READ(sql::getStringValues)();
    if (!v) return Fail(v.error());
    return First(*v);
  });
}

orvo::Result<int64_t> pgsqlSettingsDb::GetInt(const Context& ctx, const std::string& name) {
  return CachedRead<int64_t>(*intCache, name, [&]() -> orvo::Result<int64_t> {
    auto v = ORVO_LEGACY_READ(sql::getIntValues)();
    if (!v) return Fail(v.error());
    return First(*v);
  });
}

orvo::Result<double> pgsqlSettingsDb::GetFloat(const Context& ctx, const std::string& name) {
  return CachedRead<double>(*floatCache, name, [&]() -> orvo::Result<double> {
    auto v = ORVO_LEGACY_READ(sql::getFloatValues)();
    if (!v) return Fail(v.error());
    return First(*v);
  });
}

orvo::Result<bool> pgsqlSettingsDb::GetBool(const Context& ctx, const std::string& name) {
  return CachedRead<bool>(*boolCache, name, ORVO_LEGACY_READ(sql::getBoolValues));
}

orvo::Result<std::vector<std::string>> pgsqlSettingsDb::GetStringList(const Context& ctx,
                                                                      const std::string& name) {
  return CachedRead<std::vector<std::string>>(*stringListCache, name,
                                              ORVO_LEGACY_READ(sql::getStringValues));
}

orvo::Result<std::vector<int64_t>> pgsqlSettingsDb::GetIntList(const Context& ctx,
                                                               const std::string& name) {
  return CachedRead<std::vector<int64_t>>(*intListCache, name, ORVO_LEGACY_READ(sql::getIntValues));
}

orvo::Result<std::vector<double>> pgsqlSettingsDb::GetFloatList(const Context& ctx,
                                                                const std::string& name) {
  return CachedRead<std::vector<double>>(*floatListCache, name,
                                         ORVO_LEGACY_READ(sql::getFloatValues));
}

orvo::Error pgsqlSettingsDb::Del(const Context& ctx, const std::string& name) {
  ORVO_LEGACY_WRITE([&](auto& c, auto& pool) { return sql::del(c, pool, name); });
  // The first cache that holds the name, in this order.
  if (stringCache->Has(name)) return stringCache->Delete(name), orvo::Error{};
  if (stringListCache->Has(name)) return stringListCache->Delete(name), orvo::Error{};
  if (intCache->Has(name)) return intCache->Delete(name), orvo::Error{};
  if (intListCache->Has(name)) return intListCache->Delete(name), orvo::Error{};
  if (floatCache->Has(name)) return floatCache->Delete(name), orvo::Error{};
  if (floatListCache->Has(name)) return floatListCache->Delete(name), orvo::Error{};
  boolCache->Delete(name);
  return {};
}

orvo::Error pgsqlSettingsDb::StrListAppend(const Context& ctx, const std::string& name,
                                           const std::string& value) {
  auto v = helpers::StringToNoEmptyLower(value);
  if (v.empty()) return {};
  ORVO_LEGACY_WRITE([&](auto& c, auto& pool) { return sql::appendStringValue(c, pool, name, v); });
  stringListCache->Delete(name);
  return {};
}

orvo::Error pgsqlSettingsDb::IntListAppend(const Context& ctx, const std::string& name,
                                           int64_t value) {
  ORVO_LEGACY_WRITE([&](auto& c, auto& pool) { return sql::appendIntValue(c, pool, name, value); });
  intListCache->Delete(name);
  return {};
}

orvo::Error pgsqlSettingsDb::FloatListAppend(const Context& ctx, const std::string& name,
                                             double value) {
  ORVO_LEGACY_WRITE(
      [&](auto& c, auto& pool) { return sql::appendFloatValue(c, pool, name, value); });
  floatListCache->Delete(name);
  return {};
}

orvo::Error pgsqlSettingsDb::StrListExclude(const Context& ctx, const std::string& name,
                                            const std::string& value) {
  auto v = helpers::StringToNoEmptyLower(value);
  if (v.empty()) return {};
  ORVO_LEGACY_WRITE([&](auto& c, auto& pool) { return sql::excludeStringValue(c, pool, name, v); });
  stringListCache->Delete(name);
  return {};
}

orvo::Error pgsqlSettingsDb::IntListExclude(const Context& ctx, const std::string& name,
                                            int64_t value) {
  ORVO_LEGACY_WRITE(
      [&](auto& c, auto& pool) { return sql::excludeIntValue(c, pool, name, value); });
  intListCache->Delete(name);
  return {};
}

orvo::Error pgsqlSettingsDb::FloatListExclude(const Context& ctx, const std::string& name,
                                              double value) {
  ORVO_LEGACY_WRITE(
      [&](auto& c, auto& pool) { return sql::excludeFloatValue(c, pool, name, value); });
  floatListCache->Delete(name);
  return {};
}

namespace {

template <class T, class R>
bool Contains(const R& list, const T& value) {
  if (!list) {
    common::journal::Debug(trace::Trace(list.error()));
    return false;
  }
  return std::find(list->begin(), list->end(), value) != list->end();
}

}  // namespace

bool pgsqlSettingsDb::StrListContains(const Context& ctx, const std::string& name,
                                      const std::string& value) {
  return Contains(GetStringList(ctx, name), value);
}

bool pgsqlSettingsDb::IntListContains(const Context& ctx, const std::string& name, int64_t value) {
  return Contains(GetIntList(ctx, name), value);
}

bool pgsqlSettingsDb::FloatListContains(const Context& ctx, const std::string& name, double value) {
  return Contains(GetFloatList(ctx, name), value);
}

}  // namespace orvo::plugins::settingsdb::pgsql
