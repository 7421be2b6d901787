/*
 * Keeps a mailbox's subscriptions as rows that hold a folder id, so each statement goes through
 * the folder table to get from a name to an id or back. The functions first call OpenMbox, whose
 * result supplies both the connection pool and the quoted table names. Both readers use the text
 * of subscribedQuery, so they list the same folders.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/subscription.h"

#include <fmt/format.h>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.h"
#include "internal/plugins/mailstorage/pgsql2/sql/mbox_db.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

namespace trace = common::trace;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;

// The id comes from a select on the folder table, so an unknown name selects no row and the insert
// succeeds with nothing to add. The same happens when the folder is already subscribed, as the
// "not exists" test then removes the row.
orvo::Error Subscribe(const Context& ctx, Pool& p, const std::string& domain,
                      const std::string& prefix, const std::string& name) {
  auto m = OpenMbox(ctx, p, domain, prefix);
  if (!m) return trace::Trace(m.error());
  // Two sessions can pass the "not exists" test together; the conflict
  // clause then leaves the first one's row.
  return trace::Trace(pgpool::Exec(*m->db).Exec(
      ctx, gq::Raw(fmt::format("insert into {0}(folder_id) select f.id from {1} f where f.name = "
                               "$1 and not exists (select 1 from {0} s join {1} f2 on f2.id = "
                               "s.folder_id where f2.name = $1) on conflict do nothing",
                               m->t("subscription"), m->t("folder")),
                   name)));
}

// A name without a folder gives an empty id set, so nothing is deleted and the call still
// succeeds.
orvo::Error Unsubscribe(const Context& ctx, Pool& p, const std::string& domain,
                        const std::string& prefix, const std::string& name) {
  auto m = OpenMbox(ctx, p, domain, prefix);
  if (!m) return trace::Trace(m.error());
  return trace::Trace(pgpool::Exec(*m->db).Exec(
      ctx, gq::Raw(fmt::format("delete from {} where folder_id in (select id from {} where name "
                               "= $1)",
                               m->t("subscription"), m->t("folder")),
                   name)));
}

namespace {

// The text has no placeholders, which is why RegisteredSubscribed passes an empty argument list
// with it.
std::string subscribedQuery(const MboxDb& m) {
  return fmt::format("select f.name from {} s join {} f on f.id = s.folder_id",
                     m.t("subscription"), m.t("folder"));
}

}  // namespace

orvo::Result<std::vector<std::string>> Subscribed(const Context& ctx, Pool& p,
                                                  const std::string& domain,
                                                  const std::string& prefix) {
  auto m = OpenMbox(ctx, p, domain, prefix);
  if (!m) return trace::Failure(m);
  auto names = pgpool::Slice<std::string>(*m->db).Query(ctx, gq::Raw(subscribedQuery(*m)));
  if (!names) return trace::Failure(names);
  return std::move(*names);
}

orvo::Result<std::optional<std::vector<std::string>>> RegisteredSubscribed(
    const Context& ctx, Pool& p, const std::string& domain, const std::string& prefix,
    const std::string& address) {
  auto m = OpenMbox(ctx, p, domain, prefix);
  if (!m) return trace::Failure(m);
  auto read = GetCheckedTexts(ctx, p, domain, prefix, address, subscribedQuery(*m), {});
  if (!read) return trace::Failure(read);
  // An empty optional means the address is not registered, while a registered address without
  // subscriptions gives an optional holding an empty list. Callers must tell the two apart.
  if (!read->registered) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(std::move(read->texts));
}

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
