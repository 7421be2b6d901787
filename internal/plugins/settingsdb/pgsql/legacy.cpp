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

// Values that the helper turns into an empty text are left out; the others keep their order, and
// repeats stay.
std::vector<std::string> NormalizedList(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values)
    if (auto s = helpers::StringToNoEmptyLower(v); !s.empty()) out.push_back(std::move(s));
  return out;
}

// The first element, or the type's zero value.
template <class T>
T First(const std::vector<T>& v) {
  // front() on an empty vector is undefined, hence the test. For integers, an empty list gives 0
  // and {7, 9} gives 7.
  return v.empty() ? T{} : v.front();
}

}  // namespace

// Returns the cached value if there is one, otherwise calls read and caches what it got. Errors
// are not cached, so the next call asks the database again. A zero value from an empty list is
// cached like any other.
template <class T, class Read>
static orvo::Result<T> CachedRead(common::ttlcache::Cache<std::string, T>& cache,
                                  const std::string& name, Read read) {
  if (auto v = cache.Get(name)) return *v;
  auto v = read();
  if (!v) return v;
  cache.Set(name, *v);
  return v;
}

// Stores the trimmed text as a list of one, which is why GetString takes the first element. The
// same trimmed text goes to the cache, so a read gives the same answer from either place. A failed
// write returns before the cache is touched.
orvo::Error pgsqlSettingsDb::SetString(const Context& ctx, const std::string& name,
                                       const std::string& value) {
  std::string v(common::util::TrimSpace(value));
  if (auto err =
          withCheckedPool(ctx, [&](Pool& p) { return sql::setStringValues(ctx, p, name, {v}); }))
    return err;
  stringCache->Set(name, v);
  return {};
}

// A single number is also written as a list of one: 5 is stored as {5}, and GetInt takes it back
// with First.
orvo::Error pgsqlSettingsDb::SetInt(const Context& ctx, const std::string& name, int64_t value) {
  if (auto err =
          withCheckedPool(ctx, [&](Pool& p) { return sql::setIntValues(ctx, p, name, {value}); }))
    return err;
  intCache->Set(name, value);
  return {};
}

orvo::Error pgsqlSettingsDb::SetFloat(const Context& ctx, const std::string& name, double value) {
  if (auto err =
          withCheckedPool(ctx, [&](Pool& p) { return sql::setFloatValues(ctx, p, name, {value}); }))
    return err;
  floatCache->Set(name, value);
  return {};
}

// Booleans have no list form here: one value is written and one is read, so GetBool does without
// First.
orvo::Error pgsqlSettingsDb::SetBool(const Context& ctx, const std::string& name, bool value) {
  if (auto err =
          withCheckedPool(ctx, [&](Pool& p) { return sql::setBoolValue(ctx, p, name, value); }))
    return err;
  boolCache->Set(name, value);
  return {};
}

// The normalised list is both written and cached, so callers may read back fewer entries than they
// passed. If every entry is dropped, an empty list is written.
orvo::Error pgsqlSettingsDb::SetStringList(const Context& ctx, const std::string& name,
                                           const std::vector<std::string>& values) {
  auto list = NormalizedList(values);
  if (auto err =
          withCheckedPool(ctx, [&](Pool& p) { return sql::setStringValues(ctx, p, name, list); }))
    return err;
  stringListCache->Set(name, list);
  return {};
}

// Numbers are stored as given: order, zeros and repeats are kept, unlike the empty entries of a
// string list.
orvo::Error pgsqlSettingsDb::SetIntList(const Context& ctx, const std::string& name,
                                        const std::vector<int64_t>& values) {
  if (auto err =
          withCheckedPool(ctx, [&](Pool& p) { return sql::setIntValues(ctx, p, name, values); }))
    return err;
  intListCache->Set(name, values);
  return {};
}

orvo::Error pgsqlSettingsDb::SetFloatList(const Context& ctx, const std::string& name,
                                          const std::vector<double>& values) {
  if (auto err =
          withCheckedPool(ctx, [&](Pool& p) { return sql::setFloatValues(ctx, p, name, values); }))
    return err;
  floatListCache->Set(name, values);
  return {};
}

// The lambda names its return type because its two returns, Fail and First, have different types.
// A name whose list is empty reads as an empty string, not as an error.
orvo::Result<std::string> pgsqlSettingsDb::GetString(const Context& ctx, const std::string& name) {
  return CachedRead<std::string>(*stringCache, name, [&]() -> orvo::Result<std::string> {
    auto v = withCheckedPool(ctx, [&](Pool& p) { return sql::getStringValues(ctx, p, name); });
    if (!v) return Fail(v.error());
    return First(*v);
  });
}

// Takes the first of the stored numbers, so a list {3, 8} under this name reads as 3. A caller
// cannot tell a stored 0 from an empty list.
orvo::Result<int64_t> pgsqlSettingsDb::GetInt(const Context& ctx, const std::string& name) {
  return CachedRead<int64_t>(*intCache, name, [&]() -> orvo::Result<int64_t> {
    auto v = withCheckedPool(ctx, [&](Pool& p) { return sql::getIntValues(ctx, p, name); });
    if (!v) return Fail(v.error());
    return First(*v);
  });
}

orvo::Result<double> pgsqlSettingsDb::GetFloat(const Context& ctx, const std::string& name) {
  return CachedRead<double>(*floatCache, name, [&]() -> orvo::Result<double> {
    auto v = withCheckedPool(ctx, [&](Pool& p) { return sql::getFloatValues(ctx, p, name); });
    if (!v) return Fail(v.error());
    return First(*v);
  });
}

// Despite its plural name, sql::getBoolValues yields a single bool, which goes to the cache
// unchanged.
orvo::Result<bool> pgsqlSettingsDb::GetBool(const Context& ctx, const std::string& name) {
  return CachedRead<bool>(*boolCache, name, [&] {
    return withCheckedPool(ctx, [&](Pool& p) { return sql::getBoolValues(ctx, p, name); });
  });
}

// Returns the whole list, and an empty list stays empty. It has a cache of its own, apart from the
// one GetString uses for the same name.
orvo::Result<std::vector<std::string>> pgsqlSettingsDb::GetStringList(const Context& ctx,
                                                                      const std::string& name) {
  return CachedRead<std::vector<std::string>>(*stringListCache, name, [&] {
    return withCheckedPool(ctx, [&](Pool& p) { return sql::getStringValues(ctx, p, name); });
  });
}

orvo::Result<std::vector<int64_t>> pgsqlSettingsDb::GetIntList(const Context& ctx,
                                                               const std::string& name) {
  return CachedRead<std::vector<int64_t>>(*intListCache, name, [&] {
    return withCheckedPool(ctx, [&](Pool& p) { return sql::getIntValues(ctx, p, name); });
  });
}

orvo::Result<std::vector<double>> pgsqlSettingsDb::GetFloatList(const Context& ctx,
                                                                const std::string& name) {
  return CachedRead<std::vector<double>>(*floatListCache, name, [&] {
    return withCheckedPool(ctx, [&](Pool& p) { return sql::getFloatValues(ctx, p, name); });
  });
}

// The database comes first: if the delete fails, the caches keep their entries and the error is
// returned.
orvo::Error pgsqlSettingsDb::Del(const Context& ctx, const std::string& name) {
  if (auto err = withCheckedPool(ctx, [&](Pool& p) { return sql::del(ctx, p, name); })) return err;
  // The first cache that holds the name, in this order.
  if (stringCache->Has(name)) return stringCache->Delete(name), orvo::Error{};
  // The comma operator first deletes the entry and then yields an empty Error, which means
  // success.
  if (stringListCache->Has(name)) return stringListCache->Delete(name), orvo::Error{};
  if (intCache->Has(name)) return intCache->Delete(name), orvo::Error{};
  if (intListCache->Has(name)) return intListCache->Delete(name), orvo::Error{};
  if (floatCache->Has(name)) return floatCache->Delete(name), orvo::Error{};
  if (floatListCache->Has(name)) return floatListCache->Delete(name), orvo::Error{};
  boolCache->Delete(name);
  return {};
}

// Normalises the value the way SetStringList does, so both ways of adding store the same form. A
// value that comes out empty is skipped and reported as success without a query.
orvo::Error pgsqlSettingsDb::StrListAppend(const Context& ctx, const std::string& name,
                                           const std::string& value) {
  auto v = helpers::StringToNoEmptyLower(value);
  if (v.empty()) return {};
  if (auto err =
          withCheckedPool(ctx, [&](Pool& p) { return sql::appendStringValue(ctx, p, name, v); }))
    return err;
  // The full list is not known here, so the cached copy is dropped instead of extended, and the
  // next GetStringList reads the table.
  stringListCache->Delete(name);
  return {};
}

// Appends in the database instead of reading, changing and rewriting the list here. The cached
// list is dropped only after the append succeeds; after a failure it stays.
orvo::Error pgsqlSettingsDb::IntListAppend(const Context& ctx, const std::string& name,
                                           int64_t value) {
  if (auto err =
          withCheckedPool(ctx, [&](Pool& p) { return sql::appendIntValue(ctx, p, name, value); }))
    return err;
  intListCache->Delete(name);
  return {};
}

orvo::Error pgsqlSettingsDb::FloatListAppend(const Context& ctx, const std::string& name,
                                             double value) {
  if (auto err =
          withCheckedPool(ctx, [&](Pool& p) { return sql::appendFloatValue(ctx, p, name, value); }))
    return err;
  floatListCache->Delete(name);
  return {};
}

// The value is normalised before the query so that it has the form in which the list entries were
// stored. An empty result has nothing to match and returns success.
orvo::Error pgsqlSettingsDb::StrListExclude(const Context& ctx, const std::string& name,
                                            const std::string& value) {
  auto v = helpers::StringToNoEmptyLower(value);
  if (v.empty()) return {};
  if (auto err =
          withCheckedPool(ctx, [&](Pool& p) { return sql::excludeStringValue(ctx, p, name, v); }))
    return err;
  stringListCache->Delete(name);
  return {};
}

// Drops the cached list after success, even if the value was not in it; the cost is one more read.
orvo::Error pgsqlSettingsDb::IntListExclude(const Context& ctx, const std::string& name,
                                            int64_t value) {
  if (auto err =
          withCheckedPool(ctx, [&](Pool& p) { return sql::excludeIntValue(ctx, p, name, value); }))
    return err;
  intListCache->Delete(name);
  return {};
}

// Works like IntListExclude, with the value passed on unrounded.
orvo::Error pgsqlSettingsDb::FloatListExclude(const Context& ctx, const std::string& name,
                                              double value) {
  if (auto err = withCheckedPool(
          ctx, [&](Pool& p) { return sql::excludeFloatValue(ctx, p, name, value); }))
    return err;
  floatListCache->Delete(name);
  return {};
}

namespace {

// A list that could not be read is logged at debug level and counts as not containing the value,
// so false can also mean that the database failed. Callers that must tell the two apart should use
// the list getters.
template <class T, class R>
bool Contains(const R& list, const T& value) {
  if (!list) {
    common::journal::Debug(trace::Trace(list.error()));
    return false;
  }
  return std::find(list->begin(), list->end(), value) != list->end();
}

}  // namespace

// Goes through GetStringList, so the answer may come from the cache, and a miss loads and caches
// the whole list.
bool pgsqlSettingsDb::StrListContains(const Context& ctx, const std::string& name,
                                      const std::string& value) {
  return Contains(GetStringList(ctx, name), value);
}

bool pgsqlSettingsDb::IntListContains(const Context& ctx, const std::string& name, int64_t value) {
  return Contains(GetIntList(ctx, name), value);
}

// Equality is exact: a search for 0.1 + 0.2 does not find 0.3, because the two doubles differ in
// their last bits.
bool pgsqlSettingsDb::FloatListContains(const Context& ctx, const std::string& name, double value) {
  return Contains(GetFloatList(ctx, name), value);
}

}  // namespace orvo::plugins::settingsdb::pgsql
