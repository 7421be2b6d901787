/*
 * Reads and patches the JSON document kept in the data column of cluster_status. The reader hands
 * back the whole document as text, while each writer changes one key inside a single UPDATE, so
 * the program never reads, edits and writes back the document itself. The updates carry no WHERE
 * and insert nothing: they need the row to be there already.
 */
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/settingsdb/pgsql/sql/sql.h"

namespace orvo::plugins::settingsdb::pgsql::sql {

namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;
namespace trace = common::trace;

// An empty table comes back as a failure, since the no-rows error is not told apart here.
orvo::Result<std::string> GetClusterStatusData(const Context& ctx, Pool& pool) {
  std::string data;
  if (auto err = pgpool::Query(pool).QueryRow(
          ctx, gq::Raw("select data from cluster_status limit 1"), data))
    return trace::Failure(err);
  return data;
}

orvo::Error SetClusterStatusText(const Context& ctx, Pool& pool, std::string_view key,
                                 std::string_view text) {
  // to_jsonb turns the text into a JSON string and does the quoting: the text 5 is stored as "5",
  // not as a number.
  auto ds = gq::Raw(
      "update cluster_status set data = jsonb_set(data, array[$1::text], to_jsonb($2::text))",
      std::string(key), std::string(text));
  return trace::Trace(pgpool::Exec(pool).Exec(ctx, ds));
}

orvo::Error SetClusterStatusJSON(const Context& ctx, Pool& pool, std::string_view key,
                                 std::string_view json) {
  // The text is cast, not quoted, so 5 becomes a number here; text that is not valid JSON fails
  // the statement and leaves data as it was.
  auto ds = gq::Raw("update cluster_status set data = jsonb_set(data, array[$1::text], $2::jsonb)",
                    std::string(key), std::string(json));
  return trace::Trace(pgpool::Exec(pool).Exec(ctx, ds));
}

// The || merge touches one domain: {"a":"1"} with domain b and text 2 becomes {"a":"1","b":"2"},
// and a domain already present gets its text replaced.
orvo::Error SetClusterStatusResetTime(const Context& ctx, Pool& pool, std::string_view domain,
                                      std::string_view text) {
  // A missing key, or one that holds no object, starts as the empty object.
  auto ds = gq::Raw(
      "update cluster_status set data = jsonb_set(data, '{domain_multistorage_reset_time}', "
      "case when jsonb_typeof(data -> 'domain_multistorage_reset_time') = 'object' "
      "then data -> 'domain_multistorage_reset_time' else '{}'::jsonb end "
      "|| jsonb_build_object($1::text, $2::text))",
      std::string(domain), std::string(text));
  return trace::Trace(pgpool::Exec(pool).Exec(ctx, ds));
}

}  // namespace orvo::plugins::settingsdb::pgsql::sql
