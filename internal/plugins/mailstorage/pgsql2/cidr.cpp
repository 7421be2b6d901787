/*
 * Keeps a domain's named pools of IP addresses and CIDR prefixes, and the policies that tie a user
 * group to one or more of those pools. Addresses are stored as JSON text in the pool row, and a
 * policy is one row for each pair of group and pool. The list functions page and search through
 * one shared helper, while GetCIDRAccessAllIPs joins both tables and parses the addresses into
 * prefixes by group. All functions but CheckIPs find their database through MainDb, and every
 * statement is limited to the given domain.
 */
#include "internal/plugins/mailstorage/pgsql2/cidr.h"

#include <fmt/format.h>

#include <set>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/plugins/mailstorage/pgsql2/sql/sql.h"

namespace orvo::plugins::mailstorage::pgsql2::cidr {

namespace trace = common::trace;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;
namespace jc = common::jsoncodec;
namespace util = common::util;

namespace {

// The database is looked up by domain with no mailbox prefix, since these tables belong to the
// domain and not to one mailbox.
orvo::Result<std::shared_ptr<pgpool::Pool>> MainDb(const common::Context& ctx, pool::Pool& p,
                                                   const std::string& domain) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Failure(db);
  return *db;
}

// The jsonb text of an address list; an empty list is "[]", never null.
orvo::Result<std::string> IPsJSON(const std::vector<std::string>& ips) {
  auto text = jc::Marshal(ips);
  if (!text) return trace::Failure(text);
  return ips.empty() ? std::string("[]") : *text;
}

// The error names the pool's id, because one bad row fails the whole list and the id tells which
// row to look at.
orvo::Error ReadIPs(const std::string& text, std::int64_t id, std::vector<std::string>& out) {
  if (auto e = jc::Unmarshal(text, out))
    return trace::Errorf("stored addresses of CIDR pool {} cannot be read: {}", id,
                         orvo::W(trace::UnTrace(e)));
  return {};
}

// The paging and search of the two list pages: the search is the second
// parameter; limit and offset follow it.
struct Listing {
  // Values in the order of their placeholders, $1 being the domain. The two text parts below refer
  // to them by number, so nothing may be inserted in between later.
  std::vector<gq::Value> args;
  std::string search;
  std::string paging;
};
// column goes into the SQL text as it is, so it must be a fixed name from the code; the values
// from the request travel as parameters. Searching with page 2 and size 20 gives the domain as $1,
// the pattern as $2, limit 20 as $3 and offset 20 as $4.
Listing ListingOf(const std::string& domain, const types::Pagination& pagi, const char* column) {
  Listing l;
  l.args.emplace_back(domain);
  if (!pagi.Search.empty()) {
    // % and _ of the search text stand for themselves.
    l.args.emplace_back(sql::LikeContains(pagi.Search));
    // The number is taken after the pattern was added, so args.size() is the pattern's own
    // placeholder, $2.
    l.search = fmt::format(" and {} ilike ${} escape '\\'", column, l.args.size());
  }
  // Pages count from 1. A page number of zero or less adds no limit, and the whole list is
  // returned.
  if (pagi.PageNum > 0) {
    l.args.emplace_back(pagi.PageSize);
    l.args.emplace_back(pagi.PageSize * (pagi.PageNum - 1));
    // Without a search the same two values are $2 and $3, which is why the numbers are counted and
    // not written out.
    l.paging = fmt::format(" limit ${} offset ${}", l.args.size() - 1, l.args.size());
  }
  return l;
}

}  // namespace

// Stops at the first entry that cannot be parsed and names it by its position from 1 and its
// quoted text. An empty list passes.
orvo::Error CheckIPs(const std::vector<std::string>& ips) {
  for (std::size_t i = 0; i < ips.size(); ++i)
    if (auto p = util::GetCIDRPrefix(ips[i]); !p)
      return trace::Errorf("entry {} ({}) is no address or CIDR prefix: {}", i + 1,
                           util::GoQuote(ips[i]), orvo::W(trace::UnTrace(p.error())));
  return {};
}

// Name and domain together identify a pool: adding one that exists replaces its address list and
// keeps the row, so policies that refer to its id still hold.
orvo::Error AddCIDRAccessPool(const common::Context& ctx, pool::Pool& p, const std::string& domain,
                              const std::string& name, const std::vector<std::string>& ips) {
  auto db = MainDb(ctx, p, domain);
  if (!db) return trace::Trace(db.error());
  auto text = IPsJSON(ips);
  if (!text) return trace::Trace(text.error());
  return trace::Trace(pgpool::Exec(**db).Exec(
      ctx, gq::Raw("insert into cidr_access_pools(name, domain, ips) values($1, $2, $3) "
                   "on conflict (name, domain) do update set ips = EXCLUDED.ips",
                   name, domain, *text)));
}

// Changes only the addresses; the name stays. The domain is part of the condition, so an id that
// belongs to another domain counts as not found.
orvo::Error UpdateCIDRAccessPool(const common::Context& ctx, pool::Pool& p,
                                 const std::string& domain, std::int64_t id,
                                 const std::vector<std::string>& ips) {
  auto db = MainDb(ctx, p, domain);
  if (!db) return trace::Trace(db.error());
  auto text = IPsJSON(ips);
  if (!text) return trace::Trace(text.error());
  std::int64_t updated = 0;
  auto err = pgpool::Query(**db).QueryRow(
      ctx,
      gq::Raw("update cidr_access_pools set ips = $1 where id = $2 and domain = $3 returning id",
              *text, id, domain),
      updated);
  if (trace::Is(err, pgpool::ErrNoRows))
    return trace::Errorf("CIDR pool {} of {} not found", id, domain);
  return trace::Trace(err);
}

// Unlike the update, deleting an id that is not there succeeds without notice.
orvo::Error DeleteCIDRAccessPool(const common::Context& ctx, pool::Pool& p,
                                 const std::string& domain, std::int64_t id) {
  auto db = MainDb(ctx, p, domain);
  if (!db) return trace::Trace(db.error());
  return trace::Trace(pgpool::Exec(**db).Exec(
      ctx, gq::Raw("delete from cidr_access_pools where id = $1 and domain = $2", id, domain)));
}

// Total is the number of pools that match the search, counted before limit and offset apply: 45
// matches read in pages of 20 give 45 on each page that has rows.
orvo::Result<Page<types::CIDRAccessPool>> GetCIDRAccessPools(const common::Context& ctx,
                                                             pool::Pool& p,
                                                             const std::string& domain,
                                                             const types::Pagination& pagi) {
  auto db = MainDb(ctx, p, domain);
  if (!db) return trace::Failure(db);
  auto l = ListingOf(domain, pagi, "name");
  // The id orders pools made in the same instant, so pages never overlap.
  auto text = fmt::format(
      "select id, name, domain, ips::text, count(*) over () from cidr_access_pools "
      "where domain = $1{} order by created_at desc, id desc{}",
      l.search, l.paging);
  Page<types::CIDRAccessPool> page;
  auto err = pgpool::Query(**db).EachRow(
      ctx,
      [&](pgpool::Rows& rows) -> orvo::Error {
        types::CIDRAccessPool pl;
        std::string ips;
        // The window count repeats the same total in each row, so overwriting page.Total every
        // time does no harm. A page without rows leaves it as it was.
        if (auto e = rows.Scan(pl.ID, pl.Name, pl.Domain, ips, page.Total)) return e;
        if (auto e = ReadIPs(ips, pl.ID, pl.IPs)) return e;
        page.Items.push_back(std::move(pl));
        return {};
      },
      gq::RawDataset(std::move(text), std::move(l.args)));
  if (err) return trace::Failure(err);
  return page;
}

// Replaces the group's policy as a whole: pools that are not in the new list are dropped. The
// checks and the building of the statement come before the database is touched.
orvo::Error AddCIDRAccessPolicy(const common::Context& ctx, pool::Pool& p,
                                const std::string& domain, const types::CIDRAccessPolicy& policy) {
  // Without a pool the insert would have no values and would not be valid SQL. Removing a policy
  // is the task of DeleteCIDRAccessPolicy.
  if (policy.Pools.empty())
    return trace::Errorf("CIDR access policy of group {} has no pool",
                         util::GoQuote(policy.GroupName));
  std::vector<gq::Value> args;
  std::string groups;
  for (std::size_t i = 0; i < policy.Pools.size(); ++i) {
    // Pools are pointers here, so an empty one is refused before its ID is read below.
    if (!policy.Pools[i])
      return trace::Errorf("CIDR access policy of group {}: pool {} is empty",
                           util::GoQuote(policy.GroupName), i + 1);
    if (i) groups += ",";
    // Three placeholders for each pool, in the order in which args is filled: the second pool,
    // with i = 1, gets ($4,$5,$6).
    groups += fmt::format("(${},${},${})", 3 * i + 1, 3 * i + 2, 3 * i + 3);
    args.emplace_back(domain);
    args.emplace_back(policy.GroupName);
    args.emplace_back(policy.Pools[i]->ID);
  }
  auto db = MainDb(ctx, p, domain);
  if (!db) return trace::Trace(db.error());
  // Delete and insert share one transaction. If the insert fails, the delete is undone with it and
  // the group keeps its former policy.
  return trace::Trace(pgpool::BeginFunc(ctx, **db, [&](pgpool::Tx& tx) -> orvo::Error {
    if (auto e = pgpool::TxExec(tx).Exec(
            ctx, gq::Raw("delete from cidr_access_policy where domain = $1 and group_name = $2",
                         domain, policy.GroupName)))
      return e;
    return pgpool::TxExec(tx).Exec(
        ctx, gq::RawDataset(fmt::format("insert into cidr_access_policy(domain, group_name, "
                                        "pool_id) values {} ",
                                        groups),
                            std::move(args)));
  }));
}

// Removes every row of the group, one for each pool, and leaves the pools themselves in place. A
// group without a policy is no error.
orvo::Error DeleteCIDRAccessPolicy(const common::Context& ctx, pool::Pool& p,
                                   const std::string& domain, const std::string& group) {
  auto db = MainDb(ctx, p, domain);
  if (!db) return trace::Trace(db.error());
  return trace::Trace(pgpool::Exec(**db).Exec(
      ctx, gq::Raw("delete from cidr_access_policy where domain = $1 and group_name = $2", domain,
                   group)));
}

// Pages count groups, not rows: the limit applies to the distinct names in g, and the joins then
// bring in all pools of those groups. A group with five pools thus takes one place on the page and
// is not cut in the middle.
orvo::Result<Page<types::CIDRAccessPolicy>> GetCIDRAccessPolicyList(const common::Context& ctx,
                                                                    pool::Pool& p,
                                                                    const std::string& domain,
                                                                    const types::Pagination& pagi) {
  auto db = MainDb(ctx, p, domain);
  if (!db) return trace::Failure(db);
  auto l = ListingOf(domain, pagi, "group_name");
  // The names are paged in byte order, the order the page is sorted in, so
  // that a page holds the names it is shown with whatever the database's
  // collation.
  auto text = fmt::format(
      "with g as (select group_name, count(*) over () as total from "
      "(select distinct group_name from cidr_access_policy where domain = $1{}) d "
      "order by group_name collate \"C\"{}) "
      "select g.total, p.group_name, p.pool_id, pl.name from g "
      "join cidr_access_policy p on p.domain = $1 and p.group_name = g.group_name "
      "join cidr_access_pools pl on pl.id = p.pool_id "
      "order by p.group_name collate \"C\", p.pool_id",
      l.search, l.paging);
  Page<types::CIDRAccessPolicy> page;
  auto err = pgpool::Query(**db).EachRow(
      ctx,
      [&](pgpool::Rows& rows) -> orvo::Error {
        std::string group;
        auto pl = std::make_shared<types::CIDRAccessPool>();
        if (auto e = rows.Scan(page.Total, group, pl->ID, pl->Name)) return e;
        // Rows of one group come one after another, thanks to the outer order by, so a change of
        // name starts a new item. Without that order a group could appear twice.
        if (page.Items.empty() || page.Items.back().GroupName != group)
          page.Items.push_back(types::CIDRAccessPolicy{.GroupName = group, .Pools = {}});
        page.Items.back().Pools.push_back(std::move(pl));
        return {};
      },
      gq::RawDataset(std::move(text), std::move(l.args)));
  if (err) return trace::Failure(err);
  return page;
}

// Each group is named once however many pools it has. The query sets no order, so callers cannot
// rely on one.
orvo::Result<std::vector<std::string>> GetCIDRUsedGroups(const common::Context& ctx, pool::Pool& p,
                                                         const std::string& domain) {
  auto db = MainDb(ctx, p, domain);
  if (!db) return trace::Failure(db);
  auto groups = pgpool::Slice<std::string>(**db).Query(
      ctx, gq::Raw("select distinct group_name from cidr_access_policy where domain = $1", domain));
  if (!groups) return trace::Failure(groups);
  return groups;
}

// Works in two passes: the rows are read and repeats removed as text, then each remaining text is
// parsed. One entry that cannot be parsed fails the whole call, so the caller never gets a partial
// set.
orvo::Result<GroupPrefixes> GetCIDRAccessAllIPs(const common::Context& ctx, pool::Pool& p,
                                                const std::string& domain) {
  auto db = MainDb(ctx, p, domain);
  if (!db) return trace::Failure(db);
  std::map<std::string, std::vector<std::string>> texts;
  std::map<std::string, std::set<std::string>> seen;
  std::map<std::string, std::string> poolOf;  // text to the pool it came from, for errors
  auto err = pgpool::Query(**db).EachRow(
      ctx,
      [&](pgpool::Rows& rows) -> orvo::Error {
        std::string group, name, ipsText;
        std::int64_t id = 0;
        if (auto e = rows.Scan(group, id, name, ipsText)) return e;
        std::vector<std::string> ips;
        if (auto e = ReadIPs(ipsText, id, ips)) return e;
        // Creates the group's entry even if its pool lists no address. Such a group appears in the
        // result with an empty list, which differs from a group that has no policy and is absent.
        auto& list = texts[group];
        for (auto& ip : ips)
          if (seen[group].insert(ip).second) {
            // The first pool that brought a text keeps it, also across groups, so an error names
            // one pool that holds the entry though others may hold it too.
            poolOf.try_emplace(ip, name);
            list.push_back(std::move(ip));
          }
        return {};
      },
      gq::Raw("select p.group_name, pl.id, pl.name, pl.ips::text from cidr_access_policy p "
              "join cidr_access_pools pl on pl.id = p.pool_id where p.domain = $1 "
              "order by p.group_name, pl.id",
              domain));
  if (err) return trace::Failure(err);
  GroupPrefixes out;
  for (const auto& [group, list] : texts) {
    auto& prefixes = out[group];
    for (const auto& text : list) {
      auto prefix = util::GetCIDRPrefix(text);
      if (!prefix)
        return Fail(trace::Errorf("CIDR pool {} of {}: {}", util::GoQuote(poolOf[text]), domain,
                                  orvo::W(trace::UnTrace(prefix.error()))));
      prefixes.push_back(*prefix);
    }
  }
  return out;
}

}  // namespace orvo::plugins::mailstorage::pgsql2::cidr
