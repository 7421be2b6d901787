/*
 * Each call opens the mailbox through OpenMbox, asks it for the table name with t(kTable) and runs
 * at most one statement there, so nothing is kept between calls. Texts from the caller travel as
 * bound parameters; only the table name and the paging numbers are written into the SQL itself. A
 * failed open or statement ends the call early with the traced error.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/delegation.h"

#include <fmt/format.h>

#include <optional>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/sql/mbox_db.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

namespace trace = common::trace;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;

namespace {

constexpr const char* kTable = "mailbox_shared_access";

}  // namespace

orvo::Result<bool> CheckMailboxSharedAccess(const Context& ctx, Pool& p, const std::string& domain,
                                            const std::string& prefix,
                                            const std::vector<std::string>& accessTo) {
  if (accessTo.empty()) return false;
  auto m = OpenMbox(ctx, p, domain, prefix);
  if (!m) return trace::Failure(m);
  std::int64_t n = 0;
  // The whole vector is bound as one text array, so the statement keeps its shape for any number
  // of candidates. The comparison is exact, unlike the searches below: "dev" does not find "Dev".
  auto err = pgpool::Query(*m->db).QueryRow(
      ctx,
      gq::Raw(
          fmt::format("select count(*) from {} where access_to = any($1::text[])", m->t(kTable)),
          accessTo),
      n);
  if (err) return trace::Failure(err);
  return n > 0;
}

orvo::Result<Page<std::string>> MailboxSharedAccessList(
    const Context& ctx, Pool& p, const std::string& domain, const std::string& prefix,
    const std::string& type_, const std::string& search, std::int64_t pageNum,
    std::int64_t pageSize) {
  auto m = OpenMbox(ctx, p, domain, prefix);
  if (!m) return trace::Failure(m);
  std::string paging;
  // Pages count from 1: page 3 of size 2 gives " limit 2 offset 4". Zero or a negative page leaves
  // the text empty, which lists everything.
  if (pageNum > 0) paging = fmt::format(" limit {} offset {}", pageSize, pageSize * (pageNum - 1));
  Page<std::string> page;
  // The total is counted over res, before the limit, and the left join keeps that one row even
  // when the page is empty: with five delegates, page 4 of size 2 returns the single row (5,
  // null). An empty $2 switches the search condition off.
  auto err = pgpool::Query(*m->db).EachRow(
      ctx,
      [&](pgpool::Rows& rows) -> orvo::Error {
        std::optional<std::string> accessTo;
        // Every row carries the same total, so writing it again for each one is harmless.
        if (auto e = rows.Scan(page.Total, accessTo)) return e;
        // A page past the end is the total alone.
        if (accessTo) page.Items.push_back(std::move(*accessTo));
        return {};
      },
      gq::Raw(fmt::format("with res as (select access_to, created_at from {} where type = $1 and "
                          "($2::text = '' or access_to ilike $3 escape '\\')) select t.total, "
                          "r.access_to from (select count(*) as total from res) t left join "
                          "(select access_to from res order by created_at desc{}) r on true",
                          m->t(kTable), paging),
              type_, search, LikeContains(search)));
  if (err) return trace::Failure(err);
  return page;
}

orvo::Error AddMailboxSharedAccess(const Context& ctx, Pool& p, const std::string& domain,
                                   const std::string& prefix, const std::string& accessTo,
                                   const std::string& type_) {
  auto m = OpenMbox(ctx, p, domain, prefix);
  if (!m) return trace::Trace(m.error());
  // A conflict ends as success with nothing written, so the existing row keeps its created_at and
  // with it its place in the list.
  return trace::Trace(pgpool::Exec(*m->db).Exec(
      ctx, gq::Raw(fmt::format("insert into {}(access_to, type, created_at) values ($1, $2, "
                               "now()) on conflict do nothing",
                               m->t(kTable)),
                   accessTo, type_)));
}

orvo::Error DeleteMailboxSharedAccess(const Context& ctx, Pool& p, const std::string& domain,
                                      const std::string& prefix, const std::string& accessTo,
                                      const std::string& type_, const std::string& search) {
  auto m = OpenMbox(ctx, p, domain, prefix);
  if (!m) return trace::Trace(m.error());
  const std::string table = m->t(kTable);
  // A name wins over a search text: when both are given, the search is ignored.
  if (!accessTo.empty())
    return trace::Trace(pgpool::Exec(*m->db).Exec(
        ctx, gq::Raw(fmt::format("delete from {} where type = $1 and access_to = $2", table), type_,
                     accessTo)));
  // The search text is matched literally: "%" must not remove everybody.
  if (!search.empty())
    return trace::Trace(pgpool::Exec(*m->db).Exec(
        ctx, gq::Raw(fmt::format("delete from {} where type = $1 and access_to ilike $2 escape "
                                 "'\\'",
                                 table),
                     type_, LikeContains(search))));
  // Reached only with both texts empty. The type condition still holds, so clearing the groups
  // leaves the addresses.
  return trace::Trace(pgpool::Exec(*m->db).Exec(
      ctx, gq::Raw(fmt::format("delete from {} where type = $1", table), type_)));
}

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
