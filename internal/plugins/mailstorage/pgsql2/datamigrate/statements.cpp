// The statements of the data migrations.
#include <fmt/format.h>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/datamigrate/datamigrate.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"

namespace orvo::plugins::mailstorage::pgsql2::datamigrate {

namespace trace = common::trace;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;

namespace {

// The quoted name of a table of the prefix; only a mailbox prefix or the
// shared folders' one reaches a statement.
orvo::Result<std::string> table(const std::string& prefix, std::string_view name) {
  // Table names cannot be bound as parameters and are spliced into the SQL text, so the prefix is
  // checked before any statement is built. For example, "sh_fol" and "message" give
  // "sh_fol_message" in double quotes.
  if (prefix != "sh_fol" && !tools::IsMailboxPrefix(prefix))
    return Fail(trace::Error("invalid table prefix"));
  return fmt::format("\"{}_{}\"", prefix, name);
}

}  // namespace

orvo::Result<std::int64_t> GetDataVersion(const Context& ctx, pool::Pool& pools,
                                          const std::string& domain) {
  auto db = pools.Get(ctx, domain, "");
  if (!db) return trace::Failure(db);
  // A domain without its row has run no step yet.
  std::int64_t v = 0;
  auto err = pgpool::Query(**db).QueryRow(
      ctx, gq::Raw("select version from data_version where domain = $1", domain), v);
  // Only the missing row counts as version 0. Any other error is returned, because taking a failed
  // read for 0 would start the steps from the beginning.
  if (err && !trace::Is(err, pgpool::ErrNoRows)) return trace::Failure(err);
  return v;
}

orvo::Error SetDataVersion(const Context& ctx, pool::Pool& pools, const std::string& domain,
                           std::int64_t version) {
  auto db = pools.Get(ctx, domain, "");
  if (!db) return trace::Trace(db.error());
  // Inserts the domain's first row or overwrites the existing one. The new value is not compared
  // with the old, so keeping versions rising is up to the caller.
  return trace::Trace(pgpool::Exec(**db).Exec(
      ctx, gq::Raw("insert into data_version (domain, version) values ($1, $2) on conflict "
                   "(domain) do update set version = excluded.version",
                   domain, version)));
}

orvo::Result<std::vector<std::string>> GetPrefixes(const Context& ctx, pool::Pool& pools,
                                                   const std::string& domain) {
  auto db = pools.Get(ctx, domain, "");
  if (!db) return trace::Failure(db);
  // The filter matters because several domains can keep their registries in one main database;
  // without it a run would also migrate the mailboxes of the others. The prefixes come in no
  // particular order.
  auto out = pgpool::Slice<std::string>(**db).Query(
      ctx, gq::Raw("select prefix from mailboxes where domain = $1", domain));
  if (!out) return trace::Failure(out);
  return out;
}

// Takes the database from the caller and looks up nothing itself, so the answer holds for exactly
// that database.
orvo::Result<bool> HasMessageTable(const Context& ctx, const pool::DbPool& db,
                                   const std::string& prefix) {
  auto msg = table(prefix, "message");
  if (!msg) return trace::Failure(msg);
  bool present = false;
  // to_regclass gives null for an unknown name where a cast to regclass would raise an error. The
  // name is bound as a value here, and its quotes are part of the text that PostgreSQL parses.
  if (auto err = pgpool::Query(*db).QueryRow(
          ctx, gq::Raw("select to_regclass($1) is not null", *msg), present))
    return trace::Failure(err);
  return present;
}

orvo::Result<std::int64_t> GetUnmigratedMsgCount(const Context& ctx, pool::Pool& pools,
                                                 const std::string& domain,
                                                 const std::string& prefix, std::int64_t version) {
  // The name is built first, so an invalid prefix fails before a database is looked up.
  auto msg = table(prefix, "message");
  if (!msg) return trace::Failure(msg);
  auto db = pools.Get(ctx, domain, prefix);
  if (!db) return trace::Failure(db);
  std::int64_t n = 0;
  // Strictly below: for version 2 this counts messages at 0 and 1, but not those at 2 or stamped
  // by a newer server.
  if (auto err = pgpool::Query(**db).QueryRow(
          ctx,
          gq::Raw(fmt::format("select count(*) from {} where data_version < $1", *msg), version),
          n))
    return trace::Failure(err);
  return n;
}

orvo::Result<std::vector<std::int64_t>> GetUnmigratedMsgIDs(const Context& ctx, pool::Pool& pools,
                                                            const std::string& domain,
                                                            const std::string& prefix,
                                                            std::int64_t version) {
  auto msg = table(prefix, "message");
  if (!msg) return trace::Failure(msg);
  auto db = pools.Get(ctx, domain, prefix);
  if (!db) return trace::Failure(db);
  // The same condition as in the count, so a message leaves the list once it is marked and a
  // resumed run gets only the rest. All ids are loaded at once and unordered, and a message may be
  // deleted before its turn comes.
  auto out = pgpool::Slice<std::int64_t>(**db).Query(
      ctx, gq::Raw(fmt::format("select id from {} where data_version < $1", *msg), version));
  if (!out) return trace::Failure(out);
  return out;
}

orvo::Result<std::string> GetDirtyEnvelopeMsgPayload(const Context& ctx, pool::Pool& pools,
                                                     const std::string& domain,
                                                     const std::string& prefix, std::int64_t id) {
  auto payload = table(prefix, "message_payload");
  if (!payload) return trace::Failure(payload);
  auto db = pools.Get(ctx, domain, prefix);
  if (!db) return trace::Failure(db);
  std::string data;
  auto err = pgpool::Query(**db).QueryRow(
      ctx, gq::Raw(fmt::format("select data from {} where message_id = $1", *payload), id), data);
  // No payload row is an ordinary case and gives an empty string, which the caller cannot tell
  // from a payload that is itself empty.
  if (err && trace::Is(err, pgpool::ErrNoRows)) return std::string();
  if (err) return trace::Failure(err);
  return data;
}

orvo::Error StoreNewEnvelope(const Context& ctx, pool::Pool& pools, const std::string& domain,
                             const std::string& prefix, std::int64_t id, std::int64_t version,
                             const std::string& envelope) {
  auto env = table(prefix, "envelope");
  auto msg = table(prefix, "message");
  // Reports the failure of whichever name could not be built, the envelope's first.
  if (!env || !msg) return trace::Trace(env ? msg.error() : env.error());
  auto db = pools.Get(ctx, domain, prefix);
  if (!db) return trace::Trace(db.error());
  // Envelope and version change together or not at all. If the mark were committed alone, the
  // message would no longer be selected and would keep its old envelope. An update that matches no
  // row is not an error in SQL, so a message deleted in the meantime does not stop the step.
  return trace::Trace(pgpool::BeginFunc(ctx, **db, [&](pgpool::Tx& tx) {
    return trace::Trace(pgpool::TxExec(tx).BatchExec(
        ctx,
        {gq::Raw(fmt::format("update {} set data = $1 where message_id = $2", *env), envelope, id),
         gq::Raw(fmt::format("update {} set data_version = $1 where id = $2", *msg), version,
                 id)}));
  }));
}

orvo::Result<std::optional<RawSortData>> GetRawMsgSortData(const Context& ctx, pool::Pool& pools,
                                                           const std::string& domain,
                                                           const std::string& prefix,
                                                           std::int64_t id) {
  auto msg = table(prefix, "message");
  auto hdr = table(prefix, "message_header");
  if (!msg || !hdr) return trace::Failure(msg ? hdr.error() : msg.error());
  auto db = pools.Get(ctx, domain, prefix);
  if (!db) return trace::Failure(db);
  // Builds a subquery for the raw value of the first header of that name. The doubled braces come
  // out of the formatting as '{}', the empty array that marks a top-level header, and the name
  // must be given in lower case. It goes into the SQL text unescaped, so only fixed names may be
  // passed.
  auto first = [&](const char* name) {
    return fmt::format(
        "coalesce((select raw_value from {} where message_id = m.id and section = '{{}}' and "
        "lower(name) = '{}' order by id limit 1), '')",
        *hdr, name);
  };
  // The message's own date is read as whole seconds since the epoch and turned into a time point
  // below.
  std::int64_t seconds = 0;
  RawSortData out;
  auto err = pgpool::Query(**db).QueryRow(
      ctx,
      gq::Raw(fmt::format("select m.date::bigint, {}, {} from {} m where m.id = $1",
                          first("subject"), first("date"), *msg),
              id),
      seconds, out.Subject, out.DateHeader);
  // Missing headers cannot lead here, since they are read as empty strings; no row means that the
  // message itself is gone.
  if (err && trace::Is(err, pgpool::ErrNoRows)) return std::optional<RawSortData>();
  if (err) return trace::Failure(err);
  out.Date = Time(std::chrono::seconds(seconds));
  return std::optional<RawSortData>(std::move(out));
}

orvo::Error StoreMsgSortData(const Context& ctx, pool::Pool& pools, const std::string& domain,
                             const std::string& prefix, std::int64_t id, std::int64_t version,
                             const std::string& subject, Time date) {
  auto sort = table(prefix, "message_sort_data");
  auto msg = table(prefix, "message");
  // Both names are needed before the transaction starts; the error returned is that of the first
  // one that failed.
  if (!sort || !msg) return trace::Trace(sort ? msg.error() : sort.error());
  auto db = pools.Get(ctx, domain, prefix);
  if (!db) return trace::Trace(db.error());
  // The message is marked in the same transaction, so a run cut off here
  // adds no second row on its next pass.
  return trace::Trace(pgpool::BeginFunc(ctx, **db, [&](pgpool::Tx& tx) {
    // A plain insert, so calling this for a message that already has its row is not covered.
    // Callers must pass only messages still below the version, and the update in the same batch
    // takes this one out of that selection. If the insert fails, the mark is rolled back too and
    // the message is picked up by the next run.
    return trace::Trace(pgpool::TxExec(tx).BatchExec(
        ctx, {gq::Raw(fmt::format("insert into {}(message_id, subject, date) values ($1, $2, $3)",
                                  *sort),
                      id, subject, date),
              gq::Raw(fmt::format("update {} set data_version = $1 where id = $2", *msg), version,
                      id)}));
  }));
}

}  // namespace orvo::plugins::mailstorage::pgsql2::datamigrate
