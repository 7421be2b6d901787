// Calendars and address books are shared the same way: a table of the
// collections, a table of grants naming them (the owner's row among them),
// the collections a user owns and those a user reaches personally or
// through a group. The statements are written once here over a kind that
// names the tables; only a kind's compile-time constants are written into a
// statement, every value is bound.
//
// A kind K has:
//   Item, Access, Shared   the records of a collection, a grant and a shared
//                          collection;
//   kItems, kGrants        the two tables;
//   kRef                   the grants' column naming the collection;
//   kColumns               the collection columns a read selects, in record
//                          order without the change tag;
//   kShared                the columns of the shared list, prefixed "c.",
//                          with the change tag;
//   kId                    the member of Access naming the collection;
//   InsertTx(ctx, tx, item, id)          stores a new collection;
//   Scan(rows, total, item)              reads kColumns after the total;
//   ScanShared(rows, total, shared)      reads kShared after the total.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.h"
#include "internal/plugins/mailstorage/pgsql2/sql/groupware_paging.h"
#include "internal/plugins/mailstorage/pgsql2/sql/groupware_statements.h"
#include "internal/types/directory.h"

namespace orvo::plugins::mailstorage::pgsql2::sql::gw {

// The collection and its owner row inside the caller's transaction; the
// new id goes into item.Id and the grant.
template <class K>
orvo::Error AddOwnedTx(const common::Context& ctx, common::dbi::pgpool::Tx& tx,
                       typename K::Item& item, typename K::Access& owner) {
  namespace pgpool = common::dbi::pgpool;
  std::int64_t id = 0;
  if (auto e = K::InsertTx(ctx, tx, item, id)) return common::trace::Trace(e);
  if (auto e = pgpool::TxExec(tx).Exec(
          ctx,
          common::dbi::gq::Raw(fmt::format("insert into {}({}, domain, access_to, is_owner, "
                                           "permissions) values($1, $2, $3, $4, $5) ;",
                                           K::kGrants, K::kRef),
                               id, owner.Domain, owner.AccessTo, owner.IsOwner, owner.Permissions)))
    return common::trace::Trace(e);
  item.Id = id;
  owner.*K::kId = id;
  return {};
}

// The same in a transaction of its own on the database of owner.Domain;
// item and owner change only when it is stored.
template <class K>
orvo::Error AddOwned(const common::Context& ctx, pool::Pool& p, typename K::Item& item,
                     typename K::Access& owner) {
  auto db = p.Get(ctx, owner.Domain, "");
  if (!db) return common::trace::Trace(db.error());
  auto i = item;
  auto o = owner;
  auto err = common::dbi::pgpool::BeginFunc(
      ctx, **db, [&](common::dbi::pgpool::Tx& tx) { return AddOwnedTx<K>(ctx, tx, i, o); });
  if (err) return common::trace::Trace(err);
  item.Id = i.Id;
  owner.*K::kId = o.*K::kId;
  return {};
}

// Whether user owns a collection of that name; q is a querier of a pool or
// of a transaction.
template <class K, class Q>
orvo::Result<bool> OwnsNamed(const common::Context& ctx, Q q, const std::string& user,
                             const std::string& name) {
  std::int64_t n = 0;
  auto err = q.QueryRow(
      ctx,
      common::dbi::gq::Raw(fmt::format("select count(*) from {} c join {} a on a.{} = c.id where "
                                       "c.name = $1 and a.access_to = $2 and a.is_owner = true",
                                       K::kItems, K::kGrants, K::kRef),
                           name, user),
      n);
  if (err) return common::trace::Failure(err);
  return n > 0;
}

template <class K>
orvo::Result<bool> OwnsNamed(const common::Context& ctx, pool::Pool& p, const std::string& domain,
                             const std::string& user, const std::string& name) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return common::trace::Failure(db);
  auto owns = OwnsNamed<K>(ctx, common::dbi::pgpool::Query(**db), user, name);
  if (!owns) return common::trace::Failure(owns);
  return owns;
}

// The collections user owns in the domain (only id when not 0).
template <class K>
orvo::Result<Page<typename K::Item>> Owned(const common::Context& ctx, pool::Pool& p,
                                           const std::string& domain, const std::string& user,
                                           std::int64_t id, const types::Pagination& pagi) {
  std::vector<common::dbi::gq::Value> args{domain, user};
  std::string filters;
  if (id != 0) filters += fmt::format(" and id = {}", id);
  if (!pagi.Search.empty()) {
    args.emplace_back(SearchPattern(pagi.Search));
    filters += " and name ilike $3";
  }
  auto text = fmt::format(
      "with owned as (select {ref} from {grants} where domain = $1 and access_to = $2 and "
      "is_owner = true), "
      "res as (select {cols} from {items} where id in (select {ref} from owned){filters}) "
      "{page}",
      fmt::arg("ref", K::kRef), fmt::arg("grants", K::kGrants), fmt::arg("cols", K::kColumns),
      fmt::arg("items", K::kItems), fmt::arg("filters", filters),
      fmt::arg("page", PagedSelect(pagi)));
  return ReadPageOf<typename K::Item>(
      ctx, p, domain, std::move(text), std::move(args),
      [](common::dbi::pgpool::Rows& rows, typename K::Item& item, std::int64_t& total) {
        return K::Scan(rows, total, item);
      });
}

// The change tag of the collection id.
template <class K>
orvo::Error SetUpdatedAt(const common::Context& ctx, pool::Pool& p, const std::string& domain,
                         std::int64_t id, Time at) {
  return Exec(ctx, p, domain,
              common::dbi::gq::Raw(
                  fmt::format("update {} set updated_at = $1 where id = $2", K::kItems), at, id));
}

// Grants and contents go with the collection.
template <class K>
orvo::Error Delete(const common::Context& ctx, pool::Pool& p, const std::string& domain,
                   std::int64_t id) {
  return Exec(ctx, p, domain,
              common::dbi::gq::Raw(fmt::format("delete from {} where id = $1", K::kItems), id));
}

// The grant unless one for the same collection, domain and grantee exists;
// the values are stored as they come.
template <class K>
orvo::Error AddGrant(const common::Context& ctx, pool::Pool& p, const typename K::Access& a) {
  return Exec(
      ctx, p, a.Domain,
      common::dbi::gq::Raw(
          fmt::format("insert into {grants}({ref}, domain, access_to, is_owner, permissions, "
                      "is_group) select $1::bigint, $2::varchar, $3::varchar, $4::boolean, "
                      "$5::varchar, $6::boolean where not exists (select 1 from {grants} where "
                      "{ref} = $1 and domain = $2 and access_to = $3)",
                      fmt::arg("grants", K::kGrants), fmt::arg("ref", K::kRef)),
          a.*K::kId, a.Domain, a.AccessTo, a.IsOwner, a.Permissions, a.IsGroup));
}

// The grants of collection id, of one kind when isGroup is given, the
// owner row only withOwner.
template <class K>
orvo::Result<Page<typename K::Access>> Grants(const common::Context& ctx, pool::Pool& p,
                                              const std::string& domain, std::int64_t id,
                                              std::optional<bool> isGroup, bool withOwner,
                                              const types::Pagination& pagi) {
  std::vector<common::dbi::gq::Value> args{id};
  std::string filters;
  if (isGroup) {
    args.emplace_back(*isGroup);
    filters += fmt::format(" and is_group = ${}", args.size());
  }
  if (!withOwner) filters += " and is_owner = false";
  if (!pagi.Search.empty()) {
    args.emplace_back(SearchPattern(pagi.Search));
    filters += fmt::format(" and access_to ilike ${}", args.size());
  }
  auto text = fmt::format(
      "with res as (select {ref}, domain, access_to, is_owner, permissions, is_group from "
      "{grants} where {ref} = $1{filters}) "
      "{page}",
      fmt::arg("ref", K::kRef), fmt::arg("grants", K::kGrants), fmt::arg("filters", filters),
      fmt::arg("page", PagedSelect(pagi)));
  return ReadPageOf<typename K::Access>(
      ctx, p, domain, std::move(text), std::move(args),
      [](common::dbi::pgpool::Rows& rows, typename K::Access& a, std::int64_t& total) {
        return rows.Scan(total, a.*K::kId, a.Domain, a.AccessTo, a.IsOwner, a.Permissions,
                         a.IsGroup);
      });
}

// The permission of a grant; the number of rows changed.
template <class K>
orvo::Result<std::int64_t> UpdateGrant(const common::Context& ctx, pool::Pool& p,
                                       const typename K::Access& a) {
  return ChangedRows(
      ctx, p, a.Domain,
      common::dbi::gq::Raw(fmt::format("update {grants} set permissions = $1 where "
                                       "{ref} = $2 and access_to = $3 and "
                                       "is_group = $4",
                                       fmt::arg("grants", K::kGrants), fmt::arg("ref", K::kRef)),
                           a.Permissions, a.*K::kId, a.AccessTo, a.IsGroup));
}

// The number of rows removed.
template <class K>
orvo::Result<std::int64_t> DeleteGrant(const common::Context& ctx, pool::Pool& p,
                                       const typename K::Access& a) {
  return ChangedRows(
      ctx, p, a.Domain,
      common::dbi::gq::Raw(fmt::format("delete from {grants} where {ref} = $1 and access_to = $2 "
                                       "and is_group = $3",
                                       fmt::arg("grants", K::kGrants), fmt::arg("ref", K::kRef)),
                           a.*K::kId, a.AccessTo, a.IsGroup));
}

// Every collection user reaches in the domain, the own ones included, once
// each with the strongest permission over the personal and group grants.
template <class K>
orvo::Result<Page<typename K::Shared>> SharedWith(const common::Context& ctx, pool::Pool& p,
                                                  const std::string& domain,
                                                  const std::string& user,
                                                  const std::vector<std::string>& groups,
                                                  std::int64_t id, const types::Pagination& pagi) {
  std::vector<common::dbi::gq::Value> args{domain,
                                           common::util::ToLower(common::util::TrimSpace(user))};
  std::string groupFilter;
  if (!groups.empty())
    groupFilter = fmt::format(" or (is_group = true and access_to in ({}))",
                              AppendPlaceholders(args, groups));
  std::string idFilter;
  if (id != 0) {
    args.emplace_back(id);
    idFilter = fmt::format(" and {} = ${}", K::kRef, args.size());
  }
  std::string search;
  if (!pagi.Search.empty()) {
    args.emplace_back(SearchPattern(pagi.Search));
    search = fmt::format(" where c.name ilike ${}", args.size());
  }
  // "all" sorts before "read": the first row of a collection carries the
  // strongest permission.
  auto text = fmt::format(
      "with acceses as (select distinct on ({ref}) {ref}, permissions from {grants} where "
      "domain = $1 and ((access_to = $2 and is_group = false){groups}){id} order by {ref}, "
      "permissions), "
      "owners as (select {ref}, access_to from {grants} where is_owner = true), "
      "res as (select {cols}, owners.access_to as owner, acceses.permissions, "
      "case when mb.email is null then 'deleted' when mb.archived then 'archived' else '' end "
      "as owner_status "
      "from acceses join {items} c on c.id = acceses.{ref} "
      "join owners on owners.{ref} = acceses.{ref} "
      "left join mailboxes mb on mb.email = owners.access_to{search}) "
      "{page}",
      fmt::arg("ref", K::kRef), fmt::arg("grants", K::kGrants), fmt::arg("groups", groupFilter),
      fmt::arg("id", idFilter), fmt::arg("cols", K::kShared), fmt::arg("items", K::kItems),
      fmt::arg("search", search), fmt::arg("page", PagedSelect(pagi)));
  return ReadPageOf<typename K::Shared>(
      ctx, p, domain, std::move(text), std::move(args),
      [](common::dbi::pgpool::Rows& rows, typename K::Shared& s, std::int64_t& total) {
        return K::ScanShared(rows, total, s);
      });
}

}  // namespace orvo::plugins::mailstorage::pgsql2::sql::gw
