/*
 * Refuses start-up when the configured settings plugin, or a plugin kind named in the PostgreSQL
 * settings table, is a deprecated one. Check runs its list of checks; the plugin name then picks
 * an immediate refusal, a search of the database or an ordinary error. The search opens a
 * short-lived pool, makes sure the table exists, then reads the queue, storage and user database
 * rows in turn. An empty error means nothing was found; a refusal is marked by a BlockerError,
 * which tracing on the way up leaves findable.
 */
#include "internal/blockers/blockers.h"

#include <charconv>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/sys.h"
#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/helpers/helpers.h"
#include "internal/common/trace/trace.h"

namespace orvo::blockers {

namespace trace = common::trace;
namespace gq = common::dbi::gq;
namespace pgpool = common::dbi::pgpool;
using common::Context;

const orvo::Error errDeprecatedPluginConfigsDetected =
    orvo::NewError("deprecated plugins configured");

namespace {

// Wrapping the shared error value keeps two tests possible on the result: by type for a refusal,
// and by identity for this particular reason.
orvo::Error Blocker() {
  return orvo::Error(std::make_shared<BlockerError>(errDeprecatedPluginConfigsDetected));
}

// Hands out a shared owner, so the settings stay alive after the read ends even if the
// configuration is replaced. May be null; callers test for it.
std::shared_ptr<config::SettingsDB> CfgSettingsDB() {
  return config::Cfg.Read([](const config::systemConfig& c) { return c.SettingsDB; });
}

// A missing key reads as an empty string, so absent and blank parameters fail with the same
// message.
std::string Param(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// A decimal integer: an optional sign and digits, nothing else.
std::optional<int> ParseDecimal(std::string_view v) {
  // from_chars takes a minus but no plus, so one plus is dropped first: "+5" is read as "5". "+-5"
  // and a lone "+" keep theirs and fail.
  if (v.size() > 1 && v[0] == '+' && v[1] != '-') v.remove_prefix(1);
  int n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Parsing stops at the first non-digit, so "54x" yields 54 with p short of the end and is
  // rejected. A number too large for int fails through ec.
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

// Every element of the first column's arrays, row after row; no row is none.
orvo::Result<std::vector<std::vector<std::string>>> Arrays(const Context& ctx, pgpool::Pool& pool,
                                                           const std::string& q) {
  auto rows = pgpool::Slice<std::vector<std::string>>(pool).Query(ctx, gq::Raw(q));
  if (!rows) return trace::Failure(rows);
  return *rows;
}

}  // namespace

orvo::Error Check(const Context& ctx) {
  static const std::vector<std::function<orvo::Error(const Context&)>> checks{
      checkDeprecatedPluginsConfigured};
  for (const auto& check : checks)
    if (auto err = check(ctx)) return trace::Trace(err);
  return {};
}

orvo::Error checkDeprecatedPluginsConfigured(const Context& ctx) {
  auto db = CfgSettingsDB();
  // Without settings the name is empty and ends in the unknown plugin error.
  std::string name = db ? db->PluginName : std::string();
  if (name == "sqliteSettingsDB") return Blocker();
  if (name == "pgsqlSettingsDB") return findDeprecatedPluginsInPgSqlSettingsDB(ctx);
  return trace::Errorf("unknown plugin name \"{}\"", name);
}

orvo::Error findDeprecatedPluginsInPgSqlSettingsDB(const Context& ctx) {
  auto pool = getSettingsDB(ctx);
  if (!pool) return trace::Trace(pool.error());
  // Closes the pool on every return below, early errors and refusals included.
  struct Closer {
    pgpool::Pool& p;
    ~Closer() { p.Close(); }
  } closer{**pool};

  auto exists = checkSettingsTabExists(ctx, **pool);
  if (!exists) return trace::Trace(exists.error());
  // With no table there are no legacy rows to find, and selecting from it would fail, so the
  // database passes.
  if (!*exists) return {};

  // Only the first element of the queue's array names its kind.
  auto queue = Arrays(ctx, **pool, "select str_value from settings where name = 'SmtpQueue';");
  if (!queue) return trace::Trace(queue.error());
  // Both emptiness tests come before front(): the row may be absent, or its array may be '{}'.
  if (!queue->empty() && !queue->front().empty() &&
      queue->front().front() == "sqliteFilesSmtpQueue")
    return Blocker();

  // Here a match at any position in the array counts, unlike the queue above. ilike ignores case,
  // and the middle % stands for any text between the bars.
  const std::pair<const char*, const char*> anywhere[] = {
      {"select str_value from settings where name ilike 'MailStorages|%|PluginName'",
       "maildirStorage"},
      {"select str_value from settings where name ilike 'UserDBProviders|%|PluginName';",
       "jsonFileUserDB"},
  };
  for (const auto& [q, kind] : anywhere) {
    auto rows = Arrays(ctx, **pool, q);
    if (!rows) return trace::Trace(rows.error());
    for (const auto& row : *rows)
      for (const auto& e : row)
        if (e == kind) return Blocker();
  }
  return {};
}

orvo::Result<std::shared_ptr<pgpool::Pool>> getSettingsDB(const Context&) {
  auto db = CfgSettingsDB();
  std::map<std::string, std::string> params;
  if (db) params = db->Params;
  pgpool::Config c;
  c.Host = Param(params, "Host");
  // The first bad parameter decides the message, so the order of these tests is visible to
  // callers. All of them come before the pool is created.
  if (c.Host.empty()) return Fail(trace::Error("empty pgsql host"));
  auto port = ParseDecimal(Param(params, "Port"));
  if (!port || *port == 0) return Fail(trace::Error("invalid pgsql port"));
  c.Port = *port;
  c.Database = Param(params, "Db");
  if (c.Database.empty()) return Fail(trace::Error("empty pgsql db name"));
  c.User = Param(params, "User");
  if (c.User.empty()) return Fail(trace::Error("empty pgsql user name"));
  c.Password = Param(params, "Pass");
  if (common::helpers::PgPasswordEncode(c.Password).empty())
    return Fail(trace::Error("empty pgsql password"));
  auto maxConn = ParseDecimal(Param(params, "MaxConn"));
  if (!maxConn || *maxConn == 0) return Fail(trace::Error("invalid pgsql max conn number"));
  // The parameters go to the client as its own keywords, never pasted into a
  // connection address, so no value can add options of its own.
  c.SSLMode = "prefer";
  c.MaxConns = *maxConn;
  c.MinConns = pgpool::MinConnsFor(*maxConn);
  c.MaxConnIdleTime = std::chrono::seconds(10);
  c.HealthCheckPeriod = std::chrono::seconds(5);
  auto pool = pgpool::Pool::New(c);
  if (!pool) return trace::Failure(pool);
  return *pool;
}

orvo::Result<bool> checkSettingsTabExists(const Context& ctx, pgpool::Pool& pool) {
  int64_t count = 0;
  // count yields one row even when nothing matches, so a missing table arrives as 0 and not as a
  // query error.
  if (auto err = pgpool::Query(pool).QueryRow(
          ctx,
          gq::Raw("select count(1) from pg_tables where schemaname = 'public' and tablename = "
                  "'settings';"),
          count))
    return trace::Failure(err);
  return count > 0;
}

}  // namespace orvo::blockers
