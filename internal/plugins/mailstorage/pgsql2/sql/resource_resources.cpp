/*
 * Builds and runs the SQL for resource categories, offices and resources. The lists share one
 * path: the argument vector starts with the domain, each optional condition appends its value and
 * names its placeholder by the vector's new size, and the finished text goes with the arguments to
 * a page reader that scans a total and then the columns. The writes are single statements with
 * fixed placeholders. Updates and deletes find the row by id, with the domain choosing the
 * database. Column order in each select and in its scan must stay the same.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/resource_resources.h"

#include <fmt/format.h>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/sql/groupware_paging.h"
#include "internal/plugins/mailstorage/pgsql2/sql/groupware_statements.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

namespace trace = common::trace;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;
namespace jsoncodec = common::jsoncodec;
using common::Context;

namespace {

// The search condition of the lists; its pattern is the next argument
// after the domain.
std::string SearchCond(std::vector<gq::Value>& args, const types::Pagination& pagi) {
  // An empty search adds neither text nor argument, so later placeholders move down by one.
  if (pagi.Search.empty()) return {};
  args.emplace_back(gw::SearchPattern(pagi.Search));
  // The size is read after the pattern was added: with only the domain before it the size is 2,
  // giving \" and name ilike $2\".
  return fmt::format(" and name ilike ${}", args.size());
}

// The list statement of the three tables, newest first.
std::string ListText(const char* columns, const char* table, const std::string& conds,
                     const types::Pagination& pagi) {
  // conds goes straight after \"$1\", so it must be empty or begin with a space and \"and\".
  // Columns and table are pasted in as SQL text, not passed as arguments. The filtered rows are
  // named res for the paging select that follows.
  return fmt::format("with res as (select {} from {} where domain = $1{} order by id desc) {}",
                     columns, table, conds, gw::PagedSelect(pagi));
}

// Reads one office row for both the list and the single lookup. total is null when the statement
// has no total column in front. The work days and hours are stored as JSON text, so they are
// scanned into strings and decoded after that; an error may leave o partly filled.
orvo::Error ScanOffice(pgpool::Rows& rows, types::Office& o, std::int64_t* total) {
  std::string days, times;
  if (auto e = gw::ScanRow(rows, total, o.Id, o.Domain, o.Name, o.Timezone, days, times)) return e;
  if (auto e = jsoncodec::Unmarshal(days, o.WorkDays)) return e;
  return jsoncodec::Unmarshal(times, o.WorkTime);
}

}  // namespace

orvo::Result<Page<types::Category>> GetResourcesCategories(const Context& ctx, pool::Pool& p,
                                                           const std::string& domain,
                                                           const types::Pagination& pagi) {
  // The domain must be first, because the list text refers to it as $1.
  std::vector<gq::Value> args{domain};
  // Kept apart from the call below: SearchCond has to append to args before they are moved away,
  // and the order in which one call's arguments are evaluated is not fixed.
  auto text = ListText("id, domain, name, office_bind, script", "resources_categories",
                       SearchCond(args, pagi), pagi);
  return gw::ReadPageOf<types::Category>(
      ctx, p, domain, std::move(text), std::move(args),
      [](pgpool::Rows& rows, types::Category& c, std::int64_t& total) {
        // The total comes first in each row, then the columns in the order named in the list text.
        return rows.Scan(total, c.Id, c.Domain, c.Name, c.OfficeBind, c.Script);
      });
}

// The domain argument is unnamed because the record's own Domain picks the database and fills the
// column. The new id is not handed back.
orvo::Error CreateResourcesCategory(const Context& ctx, pool::Pool& p, const std::string&,
                                    const types::Category& c) {
  return gw::Exec(
      ctx, p, c.Domain,
      gq::Raw("insert into resources_categories(domain, name, office_bind,script) values "
              "($1,$2,$3,$4)",
              c.Domain, c.Name, c.OfficeBind, c.Script));
}

// Writes all the editable columns at once, so the caller passes a complete record and not only the
// changed fields. The domain column stays as it is.
orvo::Error UpdateResourcesCategory(const Context& ctx, pool::Pool& p, const std::string& domain,
                                    const types::Category& c) {
  return gw::Exec(
      ctx, p, domain,
      gq::Raw("update resources_categories set name = $1, office_bind = $2, script = $3 "
              "where id = $4",
              c.Name, c.OfficeBind, c.Script, c.Id));
}

// Only the category's row is named here; removing its resources is left to the database schema.
orvo::Error DeleteResourcesCategory(const Context& ctx, pool::Pool& p, const std::string& domain,
                                    std::int64_t id) {
  return gw::Exec(ctx, p, domain, gq::Raw("delete from resources_categories where id = $1", id));
}

orvo::Result<Page<types::Office>> GetResourcesOffices(const Context& ctx, pool::Pool& p,
                                                      const std::string& domain,
                                                      const types::Pagination& pagi) {
  std::vector<gq::Value> args{domain};
  auto text = ListText("id, domain, name, timezone, work_days, work_time", "resources_offices",
                       SearchCond(args, pagi), pagi);
  return gw::ReadPageOf<types::Office>(
      ctx, p, domain, std::move(text), std::move(args),
      [](pgpool::Rows& rows, types::Office& o, std::int64_t& total) {
        // Passing the address of total makes the scan expect the leading total column.
        return ScanOffice(rows, o, &total);
      });
}

// The select has no total column, hence the null passed to the scan. A missing office is an error
// here, while a list without matches is an empty page.
orvo::Result<types::Office> GetResourcesOffice(const Context& ctx, pool::Pool& p,
                                               const std::string& domain, std::int64_t id) {
  auto office = gw::FirstRow<types::Office>(
      ctx, p, domain,
      gq::Raw("select id,domain,name, timezone, work_days, work_time from resources_offices "
              "where id = $1 ",
              id),
      [](pgpool::Rows& rows, types::Office& o) { return ScanOffice(rows, o, nullptr); });
  // Two levels to check: the outer result says whether the query worked, the inner optional
  // whether there was a row.
  if (!office) return trace::Failure(office);
  if (!*office) return trace::Failure(pgpool::ErrNoRows);
  // The first star opens the result, the second the optional; both were checked above.
  return std::move(**office);
}

orvo::Error CreateResourcesOffice(const Context& ctx, pool::Pool& p, const std::string&,
                                  const types::Office& o) {
  // The work days and hours go in as JSON, the form ScanOffice decodes.
  return gw::Exec(
      ctx, p, o.Domain,
      gq::Raw("insert into resources_offices(domain, name, timezone, work_days, work_time) "
              "values ($1,$2,$3,$4,$5)",
              o.Domain, o.Name, o.Timezone, gw::JsonValue(o.WorkDays), gw::JsonValue(o.WorkTime)));
}

// Both JSON columns are replaced whole, so a list left empty in the record overwrites the stored
// one.
orvo::Error UpdateResourcesOffice(const Context& ctx, pool::Pool& p, const std::string& domain,
                                  const types::Office& o) {
  return gw::Exec(
      ctx, p, domain,
      gq::Raw("update resources_offices set name = $1, timezone = $2, work_days = $3, "
              "work_time = $4 where id = $5",
              o.Name, o.Timezone, gw::JsonValue(o.WorkDays), gw::JsonValue(o.WorkTime), o.Id));
}

orvo::Error DeleteResourcesOffice(const Context& ctx, pool::Pool& p, const std::string& domain,
                                  std::int64_t id) {
  return gw::Exec(ctx, p, domain, gq::Raw("delete from resources_offices where id = $1", id));
}

// Each given filter narrows the list further, all joined by \"and\". With a search, category 5 and
// office 7 the arguments are domain, pattern, 5, 7 and the conditions read \" and name ilike $2
// and category_id = $3 and office_id = $4\". Without the search the category is $2 and the office
// $3.
orvo::Result<Page<types::Resource>> GetResourcesResources(const Context& ctx, pool::Pool& p,
                                                          const std::string& domain,
                                                          std::optional<std::int64_t> categoryId,
                                                          std::optional<std::int64_t> officeId,
                                                          const std::vector<std::int64_t>& ids,
                                                          const types::Pagination& pagi) {
  std::vector<gq::Value> args{domain};
  std::string more = SearchCond(args, pagi);
  // The value must be added before its placeholder is formatted, since the number is the size
  // after adding.
  if (categoryId) {
    args.emplace_back(*categoryId);
    more += fmt::format(" and category_id = ${}", args.size());
  }
  if (officeId) {
    args.emplace_back(*officeId);
    more += fmt::format(" and office_id = ${}", args.size());
  }
  // An empty list means no restriction, not an empty result.
  if (!ids.empty()) {
    std::string list;
    // The ids are written into the text: as integers they can only become digits and a minus sign.
    // Ids 3 and 8 give \" and id in (3,8)\", and args does not grow.
    for (auto id : ids) {
      if (!list.empty()) list += ",";
      list += std::to_string(id);
    }
    more += fmt::format(" and id in ({})", list);
  }
  auto text = ListText("id, domain, name, category_id, office_id, script, transparent_cal_objects",
                       "resources_resources", more, pagi);
  return gw::ReadPageOf<types::Resource>(
      ctx, p, domain, std::move(text), std::move(args),
      [](pgpool::Rows& rows, types::Resource& r, std::int64_t& total) {
        // Office and script may be null in the table and are read into optionals.
        return rows.Scan(total, r.Id, r.Domain, r.Name, r.CategoryId, r.OfficeId, r.Script,
                         r.TransparentCalObjects);
      });
}

// Takes the record by non-const reference because the id made by the database is written into it.
orvo::Error CreateResourcesResource(const Context& ctx, pool::Pool& p, const std::string&,
                                    types::Resource& r) {
  auto id = gw::InsertId(
      ctx, p, r.Domain,
      gq::Raw("insert into resources_resources(domain, name, category_id, office_id, script, "
              "transparent_cal_objects) values ($1,$2,$3,$4,$5,$6) returning id",
              r.Domain, r.Name, r.CategoryId, r.OfficeId, r.Script, r.TransparentCalObjects));
  // On failure r.Id keeps the value it came with.
  if (!id) return trace::Trace(id.error());
  r.Id = *id;
  return {};
}

// An absent office or script is written as null, so leaving one out of the record clears it in the
// row.
orvo::Error UpdateResourcesResource(const Context& ctx, pool::Pool& p, const std::string& domain,
                                    const types::Resource& r) {
  return gw::Exec(
      ctx, p, domain,
      gq::Raw("update resources_resources set name = $1, category_id = $2, office_id = $3, "
              "script = $4, transparent_cal_objects = $5 where id = $6",
              r.Name, r.CategoryId, r.OfficeId, r.Script, r.TransparentCalObjects, r.Id));
}

orvo::Error DeleteResourcesResource(const Context& ctx, pool::Pool& p, const std::string& domain,
                                    std::int64_t id) {
  return gw::Exec(ctx, p, domain, gq::Raw("delete from resources_resources where id = $1", id));
}

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
