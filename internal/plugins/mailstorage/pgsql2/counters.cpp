/*
 * Keeps daily sent-message counts and webmail settings in PostgreSQL. The count functions share
 * one path: the mailbox prefix is checked and turned into a table name, a connection is taken for
 * that prefix, and the statement runs on it. The settings functions work on the row of the
 * mailboxes table found by email and convert the settings to and from JSON text.
 */
#include "internal/plugins/mailstorage/pgsql2/counters.h"

#include <fmt/format.h>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/sql/sql.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"

namespace orvo::plugins::mailstorage::pgsql2::counters {

namespace trace = common::trace;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;
namespace jc = common::jsoncodec;

namespace {

constexpr std::string_view kSuffix = "_daily_sent_msg_count";

// The prefix goes into the statement as a name, so it must be one that
// GetPrefix makes.
orvo::Result<std::string> CounterTable(const std::string& prefix) {
  if (!tools::IsMailboxPrefix(prefix)) return Fail(trace::Errorf("invalid table prefix"));
  // The double quotes make the database take the name exactly as built, without folding its case.
  return fmt::format("\"{}{}\"", prefix, kSuffix);
}

}  // namespace

orvo::Error IncDailySentMsgCount(const common::Context& ctx, pool::Pool& p,
                                 const std::string& domain, const std::string& prefix,
                                 std::int64_t internalCount, std::int64_t externalCount) {
  // The name is made before a connection is asked for, so a bad prefix costs no database work.
  auto table = CounterTable(prefix);
  if (!table) return trace::Trace(table.error());
  auto db = p.Get(ctx, domain, prefix);
  if (!db) return trace::Trace(db.error());
  // There is no where clause because the table holds a single row for its one mailbox. With 4
  // stored and $1 as 3, internal_count becomes 7.
  return trace::Trace(pgpool::Exec(**db).Exec(
      ctx, gq::Raw(fmt::format("update {} set internal_count = $1 + internal_count, "
                               "external_count = $2 + external_count",
                               *table),
                   internalCount, externalCount)));
}

orvo::Result<std::int64_t> GetDailySentMsgCount(const common::Context& ctx, pool::Pool& p,
                                                const std::string& domain,
                                                const std::string& prefix, Column column) {
  auto table = CounterTable(prefix);
  if (!table) return trace::Failure(table);
  auto db = p.Get(ctx, domain, prefix);
  if (!db) return trace::Failure(db);
  // The column name is one of two literals, so it can go into the statement text without a check.
  const char* name = column == Column::Internal ? "internal_count" : "external_count";
  std::int64_t count = 0;
  if (auto err = pgpool::Query(**db).QueryRow(
          ctx, gq::Raw(fmt::format("select {} from {}", name, *table)), count))
    return trace::Failure(err);
  return count;
}

orvo::Error ResetDailySentMsgCount(const common::Context& ctx, pool::Pool& p,
                                   const std::string& domain, const std::string& prefix) {
  auto table = CounterTable(prefix);
  if (!table) return trace::Trace(table.error());
  auto db = p.Get(ctx, domain, prefix);
  if (!db) return trace::Trace(db.error());
  bool exists = false;
  // Here the name is compared as data, so it is bound as a parameter and left without the quotes
  // that CounterTable adds; with them the lookup would match nothing.
  if (auto err = pgpool::Query(**db).QueryRow(
          ctx,
          gq::Raw("select exists (select * from information_schema.tables where table_name = $1 )",
                  prefix + std::string(kSuffix)),
          exists))
    return trace::Trace(err);
  if (!exists) return {};
  return trace::Trace(pgpool::Exec(**db).Exec(
      ctx, gq::Raw(fmt::format("update {} set internal_count = 0, external_count = 0", *table))));
}

orvo::Error ResetDomain(const common::Context& ctx, pool::Pool& p, const std::string& domain) {
  auto boxes = sql::GetMboxes(ctx, p, domain, "", 0, 0, "");
  if (!boxes) return trace::Trace(boxes.error());
  // Mailboxes reset before a failure keep their zeros, since nothing here rolls them back.
  for (const auto& mb : boxes->Items)
    if (auto err = ResetDailySentMsgCount(ctx, p, domain, mb.Prefix)) return trace::Trace(err);
  return {};
}

orvo::Result<ZarnSettings> GetZarnSettings(const common::Context& ctx, pool::Pool& p,
                                           const std::string& domain, const std::string& email) {
  // Settings sit in the shared mailboxes table and not in a mailbox's own tables, so no prefix is
  // given.
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Failure(db);
  std::string text;
  if (auto err = pgpool::Query(**db).QueryRow(
          ctx, gq::Raw("select zarn_settings from mailboxes where email = $1", email), text))
    return trace::Failure(err);
  ZarnSettings out;
  // Text that does not parse into the settings map is returned as an error, not as empty settings.
  if (auto err = jc::Unmarshal(text, out)) return trace::Failure(err);
  return out;
}

orvo::Error SetZarnSettings(const common::Context& ctx, pool::Pool& p, const std::string& domain,
                            const std::string& email, const ZarnSettings& settings) {
  // Serialising comes first, so settings that cannot be turned into JSON leave the stored row as
  // it was.
  auto text = jc::Marshal(settings);
  if (!text) return trace::Trace(text.error());
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Trace(db.error());
  return trace::Trace(pgpool::Exec(**db).Exec(
      ctx, gq::Raw("update mailboxes set zarn_settings = $1 where email = $2", *text, email)));
}

}  // namespace orvo::plugins::mailstorage::pgsql2::counters
