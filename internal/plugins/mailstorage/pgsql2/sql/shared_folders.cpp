/*
 * Reads and edits the rows of shared_folder_access, where a row with both access columns empty
 * records a folder's owner and a row with one of them filled is a grant. Each public function
 * first picks the domain's database through Main. Creation, folder deletion and granting go on
 * through InTx, because they touch several rows that have to change together, while the reads and
 * the removal of grants run straight on the pool. Granting falls back on the creation helper, so
 * the name check guards both ways of making a folder. Names are stored in modified UTF-7 and
 * decoded only for the listings.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/shared_folders.h"

#include <fmt/format.h>

#include <map>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/helpers/helpers.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.h"
#include "internal/plugins/mailstorage/pgsql2/sql/tables.h"
#include "internal/settings_v2/settings.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

namespace trace = common::trace;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;

const orvo::Error ErrSharedFolderOtherDomain =
    orvo::NewError("shared folder name is used by another domain");

namespace {

// Table-set prefix handed to addFolderTx and MboxTables, so that creation and deletion reach the
// same folder table.
constexpr const char* kShared = "sh_fol";
// The web administrator's account, which has no mailbox.
constexpr const char* kAdmin = "admin";

// The single place where a domain is turned into its database; a function that chose its pool
// another way could read rows the others never write.
orvo::Result<DbPool> Main(const Context& ctx, Pool& p, const std::string& domain) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Failure(db);
  return db;
}

// limit/offset of a page; empty for page 0 (everything).
std::string PageClause(std::int64_t pageNum, std::int64_t pageSize) {
  // Pages count from 1: page 3 of size 20 gives " limit 20 offset 40". The leading space matters
  // because the text is appended directly to a where clause.
  if (pageNum <= 0) return "";
  return fmt::format(" limit {} offset {}", pageSize, pageSize * (pageNum - 1));
}

// Has to run inside a transaction, since the owner row and the folder row belong together.
// Repeating it for an existing folder is harmless: the insert skips a conflicting row, so the
// first creator stays.
orvo::Error admCreateSharedFolderTx(const Context& ctx, pgpool::Tx& tx, const std::string& domain,
                                    const std::string& creator, const std::string& name) {
  // The check comes before the insert and counts any row of the name in another domain, grants
  // included. The setting is read on each call, so a change applies from the next creation on.
  if (!settings_v2::S->Auth.AllowCrossDomainSharedAccess.Get()) {
    std::int64_t others = 0;
    auto err = pgpool::TxQuery(tx).QueryRow(
        ctx,
        gq::Raw("select count(1) from shared_folder_access where name = $1 and domain <> $2", name,
                domain),
        others);
    if (err) return trace::Trace(err);
    if (others > 0) return trace::Trace(ErrSharedFolderOtherDomain);
  }
  // The access columns get empty strings, not nulls: the queries here tell owner rows from grants
  // with = '' and <> '', and a null satisfies neither.
  if (auto err = pgpool::TxExec(tx).Exec(
          ctx, gq::Raw("insert into shared_folder_access(domain, creator, name, group_access, "
                       "email_access) values ($1, $2, $3, '', '') on conflict do nothing",
                       domain, creator, name)))
    return trace::Trace(err);
  return trace::Trace(addFolderTx(ctx, tx, kShared, name, false));
}

// Expects one of group and email to be empty and the other filled; with both empty the row would
// have the shape of an owner row. Granting the same thing twice hits the conflict clause and
// leaves one row.
orvo::Error admAddSharedFolderAccessTx(const Context& ctx, pgpool::Tx& tx,
                                       const std::string& domain, const std::string& creator,
                                       const std::string& name, const std::string& group,
                                       const std::string& email) {
  return trace::Trace(pgpool::TxExec(tx).Exec(
      ctx, gq::Raw("insert into shared_folder_access(domain, creator, name, group_access, "
                   "email_access) values ($1, $2, $3, $4, $5) on conflict do nothing",
                   domain, creator, name, group, email)));
}

// Runs fn in one transaction on the domain's database and hands its error back to the caller. fn
// has to send its statements through the tx it receives; one sent through the pool would run
// outside the transaction.
template <class F>
orvo::Error InTx(const Context& ctx, Pool& p, const std::string& domain, F&& fn) {
  auto db = Main(ctx, p, domain);
  if (!db) return trace::Trace(db.error());
  return trace::Trace(pgpool::BeginFunc(ctx, **db, std::forward<F>(fn)));
}

}  // namespace

// Folds the matching rows into one record per name. For user u with groups Sales and Dev, the rows
// (F, Sales), (F, Dev) and (F, u) become a single F with two Groups and one entry in Emails. The
// creator matches on every row of the folder and therefore also gets the grants made to others.
orvo::Result<std::vector<types::SharedFolderMeta>> GetSharedFoldersACL(
    const Context& ctx, Pool& p, const std::string& domain, const std::string& address,
    const std::vector<std::string>& groups) {
  auto db = Main(ctx, p, domain);
  if (!db) return trace::Failure(db);
  std::vector<types::SharedFolderMeta> out;
  // Holds positions in out rather than pointers, because push_back may move the elements.
  std::map<std::string, std::size_t> byName;
  auto err = pgpool::Query(**db).EachRow(
      ctx,
      [&](pgpool::Rows& rows) -> orvo::Error {
        std::string dom, creator, name, group, email;
        if (auto e = rows.Scan(dom, creator, name, group, email)) return e;
        // out.size() is taken before the push below, so it is the index the new record will get;
        // for a known name the stored index is kept.
        auto [it, fresh] = byName.try_emplace(name, out.size());
        if (fresh) {
          types::SharedFolderMeta m;
          m.Domain = dom;
          m.Creator = creator;
          m.Name = name;
          m.CName = common::helpers::FromImap4Utf7(name);
          out.push_back(std::move(m));
        }
        auto& m = out[it->second];
        // An owner row has both columns empty, so it creates the record but adds no grant.
        if (!group.empty()) m.Groups.push_back(group);
        if (!email.empty()) m.Emails.push_back(email);
        return {};
      },
      gq::Raw("select domain, creator, name, group_access, email_access from shared_folder_access "
              "where domain = $1 and (creator = $2 or email_access = $2 or group_access = "
              "any($3::text[]))",
              domain, address, groups));
  if (err) return trace::Failure(err);
  return out;
}

orvo::Result<bool> HasSharedFolderAccess(const Context& ctx, Pool& p, const std::string& domain,
                                         const std::string& address, const std::string& name,
                                         const std::vector<std::string>& groups) {
  auto db = Main(ctx, p, domain);
  if (!db) return trace::Failure(db);
  std::int64_t n = 0;
  // The same three conditions as in GetSharedFoldersACL; change them together, or a folder could
  // be listed and still be refused. Several grants may match at once, hence the test for more than
  // zero. An empty groups array matches no group.
  auto err = pgpool::Query(**db).QueryRow(
      ctx,
      gq::Raw("select count(1) from shared_folder_access where domain = $1 and name = $2 and "
              "(creator = $3 or email_access = $3 or group_access = any($4::text[]))",
              domain, name, address, groups),
      n);
  if (err) return trace::Failure(err);
  return n > 0;
}

orvo::Result<Page<types::SharedFolderMeta>> AdmGetSharedFoldersNamesWithOwners(
    const Context& ctx, Pool& p, const std::string& domain, const std::string& creator,
    bool userOnly, const std::string& search, std::int64_t pageNum, std::int64_t pageSize) {
  auto db = Main(ctx, p, domain);
  if (!db) return trace::Failure(db);
  // The name is stored in modified UTF-7: the search text is looked for in
  // that form, without the shift characters at its ends.
  std::string utf7 = common::helpers::ToImap4Utf7(search);
  while (!utf7.empty() && utf7.front() == '&') utf7.erase(0, 1);
  while (!utf7.empty() && utf7.back() == '-') utf7.pop_back();
  // Shared by the count and the page query so that both filter alike. The left join keeps folders
  // whose creator has no mailbox, which the status below relies on. $4 carries the raw search text
  // and turns the filter off when empty; $5 is the encoded pattern for names and $6 the plain one
  // for creators.
  const std::string where =
      "from shared_folder_access sfa left join mailboxes mb on mb.email = sfa.creator where "
      "sfa.group_access = '' and sfa.email_access = '' and sfa.domain = $1 and (not $2::boolean "
      "or sfa.creator = $3) and ($4::text = '' or sfa.name ilike $5 escape '\\' or sfa.creator "
      "ilike $6 escape '\\')";
  // Builds a fresh list for each of the two statements; the order must follow $1 to $6.
  auto args = [&] {
    return std::vector<gq::Value>{domain, userOnly,           creator,
                                  search, LikeContains(utf7), LikeContains(search)};
  };
  Page<types::SharedFolderMeta> page;
  if (auto err = pgpool::Query(**db).QueryRow(
          ctx, gq::RawDataset("select count(1) " + where, args()), page.Total))
    return trace::Failure(err);
  // The order of the cases decides the status: no mailbox gives 'deleted', except for the
  // administrator's account. For that account the archived column is null, which is not true, so
  // it falls through to the empty status.
  auto err = pgpool::Query(**db).EachRow(
      ctx,
      [&](pgpool::Rows& rows) -> orvo::Error {
        types::SharedFolderMeta m;
        if (auto e = rows.Scan(m.Domain, m.Creator, m.Name, m.CreatorStatus)) return e;
        // Name keeps the stored form, which the other functions expect as their argument; CName is
        // the readable one.
        m.CName = common::helpers::FromImap4Utf7(m.Name);
        page.Items.push_back(std::move(m));
        return {};
      },
      gq::RawDataset(fmt::format("select sfa.domain, sfa.creator, sfa.name, case when mb.email is "
                                 "null and sfa.creator <> '{}' then 'deleted' when mb.archived "
                                 "then 'archived' else '' end as creator_status {}{}",
                                 kAdmin, where, PageClause(pageNum, pageSize)),
                     args()));
  if (err) return trace::Failure(err);
  return page;
}

orvo::Error AdmCreateSharedFolder(const Context& ctx, Pool& p, const std::string& domain,
                                  const std::string& creator, const std::string& name) {
  return InTx(ctx, p, domain, [&](pgpool::Tx& tx) {
    return admCreateSharedFolderTx(ctx, tx, domain, creator, name);
  });
}

orvo::Error AdmDeleteSharedFolder(const Context& ctx, Pool& p, const std::string& domain,
                                  const std::string& name) {
  // Resolved before the transaction starts, so a failure here has changed nothing.
  auto folder = MboxTables(kShared);
  if (!folder) return trace::Trace(folder.error());
  return InTx(ctx, p, domain, [&](pgpool::Tx& tx) -> orvo::Error {
    // The domain's own rows must go first. The second delete checks for remaining rows of the
    // name, and these would otherwise count and keep the folder row alive.
    if (auto err = pgpool::TxExec(tx).Exec(
            ctx, gq::Raw("delete from shared_folder_access where domain = $1 and name = $2", domain,
                         name)))
      return trace::Trace(err);
    // Another domain on this database may still have a folder of the name.
    return trace::Trace(pgpool::TxExec(tx).Exec(
        ctx, gq::Raw(fmt::format("delete from {} where name = $1 and not exists (select 1 from "
                                 "shared_folder_access where name = $1)",
                                 (*folder)("folder")),
                     name)));
  });
}

orvo::Error AdmAddSharedFolderAccess(const Context& ctx, Pool& p, const std::string& domain,
                                     const std::string& creator, const std::string& name,
                                     const std::string& group, const std::string& email) {
  // The lookup, a possible creation and the grant share one transaction, so a failed grant does
  // not leave a newly made folder behind.
  return InTx(ctx, p, domain, [&](pgpool::Tx& tx) -> orvo::Error {
    std::string owner;
    auto err = pgpool::TxQuery(tx).QueryRow(
        ctx,
        gq::Raw("select creator from shared_folder_access where domain = $1 and name = $2 limit 1",
                domain, name),
        owner);
    // Real failures leave here, so the branch below sees only the no-rows case, a folder the
    // domain does not have yet.
    if (err && !trace::Is(err, pgpool::ErrNoRows)) return trace::Trace(err);
    if (err) {
      owner = creator;
      // Can return ErrSharedFolderOtherDomain, so a grant cannot take a name that plain creation
      // would refuse.
      if (auto e = admCreateSharedFolderTx(ctx, tx, domain, creator, name)) return trace::Trace(e);
    }
    return trace::Trace(admAddSharedFolderAccessTx(ctx, tx, domain, owner, name, group, email));
  });
}

// Looks up the creator first because the delete matches on all five columns. One of group and
// email has to be filled: two empty strings are exactly what identifies the owner row.
orvo::Error AdmDeleteSharedFolderAccess(const Context& ctx, Pool& p, const std::string& domain,
                                        const std::string& name, const std::string& group,
                                        const std::string& email) {
  auto db = Main(ctx, p, domain);
  if (!db) return trace::Trace(db.error());
  std::string owner;
  auto err = pgpool::Query(**db).QueryRow(
      ctx,
      gq::Raw("select creator from shared_folder_access where domain = $1 and name = $2 limit 1",
              domain, name),
      owner);
  // Tested before the general error, so that revoking on an unknown folder counts as success.
  if (trace::Is(err, pgpool::ErrNoRows)) return {};
  if (err) return trace::Trace(err);
  return trace::Trace(pgpool::Exec(**db).Exec(
      ctx, gq::Raw("delete from shared_folder_access where domain = $1 and creator = $2 and name = "
                   "$3 and group_access = $4 and email_access = $5",
                   domain, owner, name, group, email)));
}

orvo::Error AdmDeleteAllSharedFolderAccesses(const Context& ctx, Pool& p, const std::string& domain,
                                             const std::string& name) {
  auto db = Main(ctx, p, domain);
  if (!db) return trace::Trace(db.error());
  // Either column being filled marks a grant; the owner row fails both tests and stays.
  return trace::Trace(pgpool::Exec(**db).Exec(
      ctx, gq::Raw("delete from shared_folder_access where domain = $1 and name = $2 and "
                   "(group_access <> '' or email_access <> '')",
                   domain, name)));
}

bool AdmSharedFolderExists(const Context& ctx, Pool& p, const std::string& domain,
                           const std::string& name) {
  auto db = Main(ctx, p, domain);
  if (!db) {
    common::journal::Debug(db.error());
    return false;
  }
  std::int64_t n = 0;
  // Counts grants as well as the owner row, unlike AdmGetSharedFolderOwner, which accepts the
  // owner row alone.
  auto err = pgpool::Query(**db).QueryRow(
      ctx,
      gq::Raw("select count(1) from shared_folder_access where domain = $1 and name = $2", domain,
              name),
      n);
  if (err) {
    common::journal::Debug(err);
    return false;
  }
  return n > 0;
}

// Works in three steps: the owner row, the count of matching grants, then one page of them. Only
// the column chosen by groups is read, so the other list in the result stays empty.
orvo::Result<SharedFolderPage> AdmGetSharedFolder(const Context& ctx, Pool& p,
                                                  const std::string& domain,
                                                  const std::string& name,
                                                  const std::string& creator, bool userOnly,
                                                  bool groups, const std::string& search,
                                                  std::int64_t pageNum, std::int64_t pageSize) {
  auto db = Main(ctx, p, domain);
  if (!db) return trace::Failure(db);
  SharedFolderPage page;
  types::SharedFolderMeta m;
  auto err = pgpool::Query(**db).QueryRow(
      ctx,
      gq::Raw("select domain, creator, name from shared_folder_access where domain = $1 and name "
              "= $2 and group_access = '' and email_access = '' and (not $3::boolean or creator "
              "= $4)",
              domain, name, userOnly, creator),
      m.Domain, m.Creator, m.Name);
  // Folder is still unset and Total is 0. With userOnly, a folder of another creator gives the
  // same answer as a missing one.
  if (trace::Is(err, pgpool::ErrNoRows)) return page;
  if (err) return trace::Failure(err);
  // The column is one of two fixed names.
  const char* column = groups ? "group_access" : "email_access";
  // A column name cannot be a bound parameter, so it is formatted into the text, while all caller
  // input stays in $1 to $6.
  const std::string where = fmt::format(
      "from shared_folder_access where domain = $1 and name = $2 and {0} <> '' and (not "
      "$3::boolean or creator = $4) and ($5::text = '' or {0} ilike $6 escape '\\')",
      column);
  auto args = [&] {
    return std::vector<gq::Value>{domain, name, userOnly, creator, search, LikeContains(search)};
  };
  // Counted without the page clause: with 45 grants and a page size of 20, Total is 45 on every
  // page.
  if (auto e = pgpool::Query(**db).QueryRow(ctx, gq::RawDataset("select count(1) " + where, args()),
                                            page.Total))
    return trace::Failure(e);
  auto values = pgpool::Slice<std::string>(**db).Query(
      ctx,
      gq::RawDataset(fmt::format("select {} {}{}", column, where, PageClause(pageNum, pageSize)),
                     args()));
  if (!values) return trace::Failure(values);
  (groups ? m.Groups : m.Emails) = std::move(*values);
  // Moved in last, after the grants have been stored in m.
  page.Folder = std::move(m);
  return page;
}

orvo::Result<std::string> AdmGetSharedFolderOwner(const Context& ctx, Pool& p,
                                                  const std::string& domain,
                                                  const std::string& name) {
  auto db = Main(ctx, p, domain);
  if (!db) return trace::Failure(db);
  std::string creator;
  auto err = pgpool::Query(**db).QueryRow(
      ctx,
      gq::Raw("select creator from shared_folder_access where domain = $1 and name = $2 and "
              "group_access = '' and email_access = ''",
              domain, name),
      creator);
  // The no-rows error is passed on, so callers can tell a missing owner from a failed query with
  // trace::Is.
  if (err) return trace::Failure(err);
  return creator;
}

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
