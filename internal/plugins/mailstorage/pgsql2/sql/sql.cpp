/*
 * Reads and updates rows of the mailboxes registry table, adds up the messages of a single
 * mailbox, and tries out storage settings. Functions that look up the registry ask the pool with
 * an empty prefix, while GetUsage and GetMboxInfo pass the mailbox's own prefix and build their
 * table names through MboxTable. RegisterMbox is the exception, as its caller hands it the
 * connection pool. Names, keys and search text travel as bound parameters; what is formatted into
 * a statement is checked table names, placeholder numbers and fixed fragments.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/sql.h"

#include <fmt/format.h>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

namespace trace = common::trace;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;

namespace {

// The quoted name of a table of the mailbox; the prefix must be one that
// GetPrefix makes, so nothing else can reach the statement.
orvo::Result<std::string> MboxTable(const std::string& prefix, const char* table) {
  if (!tools::IsMailboxPrefix(prefix) && prefix != tools::SharedFoldersPrefix)
    return Fail(trace::Errorf("invalid table prefix"));
  // The double quotes keep PostgreSQL from folding the name to lower case. A prefix p with the
  // table message gives "p_message", quotes included.
  return fmt::format("\"{}_{}\"", prefix, table);
}

}  // namespace

// The backslash is escaped along with % and _ because it is itself the escape character and would
// otherwise swallow the character after it. The text a_b% becomes %a\_b\%%, where only the first
// and last % are wildcards. An empty text gives %%, which matches any value that is not null.
std::string LikeContains(const std::string& text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

orvo::Error RegisterMbox(const Context& ctx, const DbPool& conn, const std::string& domain,
                         const std::string& email, const std::string& prefix,
                         const std::string& accessKey) {
  // Two first opens at once both get here; the second one changes nothing.
  return trace::Trace(pgpool::Exec(*conn).Exec(
      ctx, gq::Raw("insert into mailboxes(email, domain, prefix, multistorage_access_key) "
                   "values ($1, $2, $3, $4) on conflict do nothing",
                   email, domain, prefix, accessKey)));
}

orvo::Error SetArchived(const Context& ctx, Pool& p, const std::string& domain,
                        const std::string& prefix, bool archive) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Trace(db.error());
  return trace::Trace(pgpool::Exec(**db).Exec(
      ctx, gq::Raw("update mailboxes set archived = $1 where domain = $2 and prefix = $3", archive,
                   domain, prefix)));
}

orvo::Result<bool> GetArchived(const Context& ctx, Pool& p, const std::string& domain,
                               const std::string& prefix) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Failure(db);
  bool archived = false;
  auto err = pgpool::Query(**db).QueryRow(
      ctx,
      gq::Raw("select archived from mailboxes  where domain = $1 and prefix = $2", domain, prefix),
      archived);
  // A missing row also arrives as an error, so this test must come before the general one; in the
  // other order an unregistered mailbox would fail here.
  if (err && trace::Is(err, pgpool::ErrNoRows)) return false;
  if (err) return trace::Failure(err);
  return archived;
}

// An aggregate without group by yields one row even when nothing matches, so there is no ErrNoRows
// case here: a domain without mailboxes gives 0 and 0.
orvo::Result<mailstorage::MboxCount> MboxCount(const Context& ctx, Pool& p,
                                               const std::string& domain) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Failure(db);
  std::int64_t active = 0, archived = 0;
  auto err = pgpool::Query(**db).QueryRow(
      ctx,
      gq::Raw("select coalesce(count(*) FILTER(where archived = false), 0), coalesce(count(*) "
              "FILTER(where archived = true), 0) from mailboxes where domain = $1;",
              domain),
      active, archived);
  if (err) return trace::Failure(err);
  return mailstorage::MboxCount{static_cast<std::uint64_t>(active),
                                static_cast<std::uint64_t>(archived)};
}

orvo::Result<Page<types::Mbox>> GetMboxes(const Context& ctx, Pool& p, const std::string& domain,
                                          const std::string& accessKey, std::int64_t pageNum,
                                          std::int64_t pageSize, const std::string& search) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Failure(db);
  std::vector<gq::Value> args{gq::Value(domain)};
  std::string paging;
  // Page 0 leaves the limit out. Otherwise pages count from 1: page 3 of size 20 gives limit 20
  // offset 40. This block has to stay ahead of the filters, because its text names $2 and $3
  // outright.
  if (pageNum != 0) {
    args.emplace_back(pageSize);
    args.emplace_back(pageSize * (pageNum - 1));
    paging = " limit $2 offset $3";
  }
  std::string filters;
  if (!search.empty()) {
    // % and _ of the search text stand for themselves.
    args.emplace_back(LikeContains(search));
    // The size of args after the append is the 1-based number of the value just added. With paging
    // the search text is $4 and the access key $5; without paging they are $2 and $3.
    filters += fmt::format(" and email ilike ${} escape '\\'", args.size());
  }
  if (!accessKey.empty()) {
    args.emplace_back(accessKey);
    filters += fmt::format(" and multistorage_access_key = ${}", args.size());
  }
  // The window count is worked out before the limit cuts the rows, so each row of a page carries
  // the number of all matches. The outer order by is the one that settles which rows a page gets.
  std::string text = fmt::format(
      "with mb as (select email, prefix, archived, multistorage_access_key from mailboxes "
      "where domain = $1{} order by email) "
      "select email, prefix, archived, multistorage_access_key, count(*) over () from mb "
      "order by email{}",
      filters, paging);
  Page<types::Mbox> page;
  auto err = pgpool::Query(**db).EachRow(
      ctx,
      [&](pgpool::Rows& rows) {
        // The scan targets follow the column order of the outer select, so the two must change
        // together. Total is overwritten by each row with the same number.
        types::Mbox m;
        if (auto e = rows.Scan(m.Email, m.Prefix, m.Archived, m.MultistorageAccessKey, page.Total))
          return e;
        page.Items.push_back(std::move(m));
        return orvo::Error();
      },
      gq::RawDataset(std::move(text), std::move(args)));
  if (err) return trace::Failure(err);
  return page;
}

orvo::Result<std::int64_t> GetUsage(const Context& ctx, Pool& p, const std::string& domain,
                                    const std::string& prefix, const std::string& name) {
  // The names are built before the pool is asked, so a bad prefix fails without touching a
  // database.
  auto msg = MboxTable(prefix, "message");
  auto fol = MboxTable(prefix, "folder");
  if (!msg || !fol) return trace::Failure(msg ? fol.error() : msg.error());
  auto db = p.Get(ctx, domain, prefix);
  if (!db) return trace::Failure(db);
  // The sum over no rows is null, so coalesce turns an empty or unknown folder into 0. The cast
  // gives the result the width of the variable it is read into.
  std::int64_t usage = 0;
  auto err = pgpool::Query(**db).QueryRow(
      ctx,
      gq::Raw(fmt::format("select coalesce(sum(m.size), 0)::bigint from {} m join {} f on f.id = "
                          "m.folder_id where f.name = $1 and not m.deleted",
                          *msg, *fol),
              name),
      usage);
  if (err) return trace::Failure(err);
  return usage;
}

orvo::Result<MboxInfo> GetMboxInfo(const Context& ctx, Pool& p, const std::string& domain,
                                   const types::Mbox& mb, const std::string& recoveryName) {
  auto msg = MboxTable(mb.Prefix, "message");
  auto fol = MboxTable(mb.Prefix, "folder");
  if (!msg || !fol) return trace::Failure(msg ? fol.error() : msg.error());
  auto db = p.Get(ctx, domain, mb.Prefix);
  if (!db) return trace::Failure(db);
  // Migration runs before the statement below, which needs the mailbox's message and folder tables
  // to be in place.
  if (auto err = migrate::MboxMigrate(ctx, *db, mb.Prefix)) return trace::Failure(err);
  // One pass over the messages fills all three figures, with $1 bound once and used three times.
  // Messages of 100 and 50 bytes in INBOX and one of 30 in the recovery folder give Messages 2,
  // Bytes 150 and RecoveryBytes 30.
  MboxInfo info;
  auto err = pgpool::Query(**db).QueryRow(
      ctx,
      gq::Raw(fmt::format("select count(m.id) filter (where f.name <> $1), "
                          "coalesce(sum(m.size) filter (where f.name <> $1), 0)::bigint, "
                          "coalesce(sum(m.size) filter (where f.name = $1), 0)::bigint "
                          "from {} m join {} f on f.id = m.folder_id where not m.deleted",
                          *msg, *fol),
              recoveryName),
      info.Messages, info.Bytes, info.RecoveryBytes);
  if (err) return trace::Failure(err);
  return info;
}

// The domain only picks the database; the where clause tests the key alone. A single statement
// changes the rows, so they get the new key together or not at all.
orvo::Error ChangeAccessKey(const Context& ctx, Pool& p, const std::string& domain,
                            const std::string& oldKey, const std::string& newKey) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Trace(db.error());
  return trace::Trace(pgpool::Exec(**db).Exec(
      ctx, gq::Raw("update mailboxes set multistorage_access_key = $1 where "
                   "multistorage_access_key = $2",
                   newKey, oldKey)));
}

orvo::Error CheckAccess(const Context& ctx, const StorageParams& cfg) {
  pool::connParams params{"", "", cfg.User, cfg.Pass, cfg.Host, cfg.Port, cfg.MboxesDb, 1};
  auto c = params.Config();
  c.MinConns = 0;
  auto db = pgpool::Pool::New(c);
  if (!db) return trace::Trace(db.error());
  // Closes the temporary pool on every return below, a failed ping included. It is declared after
  // the check of db because it binds to the pool inside, and being declared later it is destroyed
  // before db.
  struct Closer {
    DbPool& p;
    ~Closer() { p->Close(); }
  } closer{*db};
  if (auto err = (*db)->Ping(ctx)) return trace::Trace(err);
  // PostgreSQL treats create and drop table as part of the transaction, so foo_bar does not remain
  // if the drop fails and the transaction is not committed.
  return trace::Trace(pgpool::BeginFunc(ctx, **db, [&](pgpool::Tx& tx) {
    if (auto err =
            pgpool::TxExec(tx).Exec(ctx, gq::Raw("create table foo_bar(id bigint not null);")))
      return err;
    return pgpool::TxExec(tx).Exec(ctx, gq::Raw("drop table foo_bar;"));
  }));
}

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
