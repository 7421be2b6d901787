/*
 * Runs the SQL behind a mailbox's folders in PostgreSQL: it adds, renames, hides and lists them,
 * reads and recomputes their counters, and fetches stored parts of single messages. Calls that
 * take a Pool first resolve the connection and the prefixed table names; those that take a Tx work
 * inside the caller's transaction and leave the commit to it. Calls that also check the mailbox's
 * address fold that check into their own statement when the registry shares the connection, else
 * they ask it first. Counters are stored in the folder row, so a change to messages needs the
 * matching recalculation, with message numbers brought up to date before the first unseen one is
 * looked for.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/folders.h"

#include <fmt/format.h>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/sql/tables.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

namespace trace = common::trace;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;

// The prefix becomes part of table names that are formatted into SQL text, where no parameter can
// stand. The functions below get their table names through this check, so an unknown prefix ends
// in an error before any statement is built from it.
orvo::Result<mboxTables> MboxTables(const std::string& prefix) {
  if (!tools::IsMailboxPrefix(prefix) && prefix != tools::SharedFoldersPrefix)
    return Fail(trace::Errorf("invalid table prefix"));
  return mboxTables(prefix);
}

namespace {

// The flag names the counters look for, compared in lower case.
constexpr const char* kSeen = "\\seen";
constexpr const char* kDeleted = "\\deleted";

// Keeps a connection pool together with the table names of the same prefix, so that a statement
// does not pair the names of one mailbox with the database of another.
struct mboxDb {
  DbPool db;
  mboxTables t;
};

// The prefix is checked before the pool is asked, so a bad one fails without touching a
// connection. The result owns both parts and stays valid after the call.
orvo::Result<mboxDb> Open(const Context& ctx, Pool& p, const std::string& domain,
                          const std::string& prefix) {
  auto t = MboxTables(prefix);
  if (!t) return trace::Failure(t);
  auto db = p.Get(ctx, domain, prefix);
  if (!db) return trace::Failure(db);
  return mboxDb{std::move(*db), std::move(*t)};
}

// One column of the folder row found by name.
template <class T>
orvo::Result<T> FolderColumn(const Context& ctx, Pool& p, const std::string& domain,
                             const std::string& prefix, const std::string& name,
                             const char* column) {
  auto m = Open(ctx, p, domain, prefix);
  if (!m) return trace::Failure(m);
  T v{};
  // The column is pasted into the text while the name travels as $1, so column has to be a fixed
  // word from the code, as it is in the getters below. A folder that does not exist gives no row,
  // which comes back as an error matching ErrNoRows and not as a zero value.
  auto err = pgpool::Query(*m->db).QueryRow(
      ctx, gq::Raw(fmt::format("select {} from {} where name = $1", column, m->t("folder")), name),
      v);
  if (err) return trace::Failure(err);
  return v;
}

// The text is a runtime format string that knows one field, {folder}; a literal brace in it would
// have to be doubled. Values belong in args, in the order of $1, $2 and so on. Only an error comes
// back, without the number of rows touched.
orvo::Error ExecOn(const Context& ctx, Pool& p, const std::string& domain,
                   const std::string& prefix, const std::string& sqlFormat,
                   std::vector<gq::Value> args) {
  auto m = Open(ctx, p, domain, prefix);
  if (!m) return trace::Trace(m.error());
  return trace::Trace(pgpool::Exec(*m->db).Exec(
      ctx, gq::RawDataset(fmt::format(fmt::runtime(sqlFormat), fmt::arg("folder", m->t("folder"))),
                          std::move(args))));
}

// Runs on the caller's transaction and neither begins nor ends it. Unlike ExecOn it takes finished
// SQL, with the table names already filled in.
orvo::Error TxExec(const Context& ctx, Tx& tx, const std::string& sql,
                   std::vector<gq::Value> args) {
  return trace::Trace(pgpool::TxExec(tx).Exec(ctx, gq::RawDataset(sql, std::move(args))));
}

}  // namespace

// An error is written to the debug journal and answered with false, so false means "not
// registered" or "could not be asked". A caller that has to tell the two apart needs
// MboxRegistered.
bool MboxExists(const Context& ctx, Pool& p, const std::string& domain,
                const std::string& address) {
  auto found = MboxRegistered(ctx, p, domain, address);
  if (!found) {
    common::journal::Debug(found.error());
    return false;
  }
  return *found;
}

// The registry table is reached through a pool asked for without the mailbox's prefix, so it may
// lie in another database than the mailbox's own tables. Because count(*) gives a row even when
// nothing matches, an unknown address is a plain false and an error means that the question itself
// failed.
orvo::Result<bool> MboxRegistered(const Context& ctx, Pool& p, const std::string& domain,
                                  const std::string& address) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Failure(db);
  std::int64_t n = 0;
  auto err = pgpool::Query(**db).QueryRow(
      ctx, gq::Raw("select count(*) from mailboxes where email = $1", address), n);
  if (err) return Fail(trace::Trace(err));
  return n > 0;
}

// Tells whether one statement can see both the registry and the mailbox's tables. A pool that
// cannot be had counts as false, which sends the callers the way of two statements; there the same
// pool is asked for again and its error is reported.
bool RegistryBesideMailbox(const Context& ctx, Pool& p, const std::string& domain,
                           const std::string& prefix) {
  auto main = p.Get(ctx, domain, "");
  if (!main) return false;
  auto db = p.Get(ctx, domain, prefix);
  if (!db) return false;
  return Pool::ConnsIsEqual(*main, *db);
}

namespace {

// The registry check of the address asked on its own when the registry lies
// apart from the mailbox's tables; none when it lies beside them, where the
// caller's statement counts the registry row itself (registeredCount).
orvo::Result<std::optional<bool>> registeredApart(const Context& ctx, Pool& p,
                                                  const std::string& domain,
                                                  const std::string& prefix,
                                                  const std::string& address) {
  // The result has three readings: an empty optional means the caller must count the registry row
  // in its own statement, a value is the finished answer, and an error means that the registry
  // could not be asked. Callers have to test has_value() before they look at the bool.
  if (RegistryBesideMailbox(ctx, p, domain, prefix)) return std::optional<bool>();
  auto found = MboxRegistered(ctx, p, domain, address);
  if (!found) return trace::Failure(found);
  return std::optional<bool>(*found);
}

// The count of the address's registry rows, its address the n-th parameter.
std::string registeredCount(int n) {
  // The number has to match the place of the address among the caller's arguments: the callers
  // pass 2, 3 or the argument count plus one, depending on how many parameters of their own come
  // first.
  return fmt::format("(select count(*) from mailboxes where email = ${}::text)", n);
}

}  // namespace

orvo::Result<std::vector<std::string>> GetFlags(const Context& ctx, Pool& p,
                                                const std::string& domain,
                                                const std::string& prefix) {
  auto m = Open(ctx, p, domain, prefix);
  if (!m) return trace::Failure(m);
  auto names = pgpool::Slice<std::string>(*m->db).Query(
      ctx, gq::Raw(fmt::format("select name from {} order by name", m->t("flag"))));
  if (!names) return trace::Failure(names);
  return std::move(*names);
}

orvo::Error CreateDefaultFlags(const Context& ctx, Pool& p, const std::string& domain,
                               const std::string& prefix) {
  auto db = p.Get(ctx, domain, prefix);
  if (!db) return trace::Trace(db.error());
  return trace::Trace(CreateDefaultFlags(ctx, *db, prefix));
}

// Can be repeated: a folder that exists is kept as it is, its hide value included, and the call
// still succeeds. The "where not exists" handles the ordinary repeat, and "on conflict" handles a
// session that inserts the same name between the look and the insert. With a null msgCount only
// the insert runs.
orvo::Error AddFolder(const Context& ctx, Pool& p, const std::string& domain,
                      const std::string& prefix, const std::string& name, bool hide,
                      std::uint64_t* msgCount) {
  auto m = Open(ctx, p, domain, prefix);
  if (!m) return trace::Trace(m.error());
  // One statement: the look for the name and the insert. The row's
  // defaults (its id and UIDVALIDITY among them) are only drawn when there
  // is no such folder yet.
  const std::string add = fmt::format(
      "insert into {0}(name, hide) select $1::text, $2::boolean where not exists (select 1 "
      "from {0} where name = $1::text) on conflict (name) do nothing",
      m->t("folder"));
  if (!msgCount) return trace::Trace(pgpool::Exec(*m->db).Exec(ctx, gq::Raw(add, name, hide)));
  // The row this statement added, or the one that was there. A row another
  // session added meanwhile is neither (the statement's snapshot is older):
  // its count is read after it.
  auto read = pgpool::Slice<std::uint64_t>(*m->db).Query(
      ctx, gq::Raw(fmt::format("with added as ({} returning msg_count) select msg_count from "
                               "added union all select msg_count from {} where name = $1::text",
                               add, m->t("folder")),
                   name, hide));
  // At most one row comes back. The insert and the select beside it share one snapshot, so a row
  // added here shows only through "returning", while a row that was there before stops the insert
  // and shows only through the select.
  if (!read) return trace::Trace(read.error());
  if (read->empty()) {
    auto n = GetMsgCount(ctx, p, domain, prefix, name);
    if (!n) return trace::Trace(n.error());
    *msgCount = *n;
    return {};
  }
  *msgCount = read->front();
  return {};
}

// Returns false, with no folder made and msgCount untouched, when the address is not registered;
// true means the folder is there, whether new or old. With the registry beside the tables the
// check and the insert are one statement on one snapshot, otherwise the check is a statement of
// its own that runs before AddFolder.
orvo::Result<bool> AddRegisteredFolder(const Context& ctx, Pool& p, const std::string& domain,
                                       const std::string& prefix, const std::string& address,
                                       const std::string& name, bool hide,
                                       std::uint64_t* msgCount) {
  auto apart = registeredApart(ctx, p, domain, prefix, address);
  if (!apart) return trace::Failure(apart);
  if (apart->has_value()) {
    if (!**apart) return false;
    if (auto err = AddFolder(ctx, p, domain, prefix, name, hide, msgCount))
      return trace::Failure(err);
    return true;
  }
  auto m = Open(ctx, p, domain, prefix);
  if (!m) return trace::Failure(m);
  // AddFolder's statement, made and read only for a registered address.
  std::int64_t registered = 0;
  // The outer select has no "from", so it gives one row in every case. array() turns "no folder
  // row" into an empty array, which keeps an unregistered address and a row added meanwhile from
  // looking like a failed query.
  std::vector<std::uint64_t> counts;
  auto err = pgpool::Query(*m->db).QueryRow(
      ctx,
      gq::Raw(fmt::format("with reg as (select {1} as n), added as (insert into {0}(name, hide) "
                          "select $1::text, $2::boolean from reg where reg.n > 0 and not exists "
                          "(select 1 from {0} where name = $1::text) on conflict (name) do "
                          "nothing returning msg_count) select (select n from reg), "
                          "array(select msg_count::bigint from added union all select "
                          "msg_count::bigint from {0} where name = $1::text and (select n from "
                          "reg) > 0)",
                          m->t("folder"), registeredCount(3)),
              name, hide, address),
      registered, counts);
  if (err) return trace::Failure(err);
  // The registry count is tested before the array, since the array is empty for an unregistered
  // address too. Past this line an empty array can only mean that another session added the folder
  // after the snapshot was taken.
  if (registered == 0) return false;
  if (!msgCount) return true;
  if (counts.empty()) {
    auto n = GetMsgCount(ctx, p, domain, prefix, name);
    if (!n) return trace::Failure(n);
    *msgCount = *n;
    return true;
  }
  *msgCount = counts.front();
  return true;
}

// The query has to yield a single text column and number its parameters from $1 up to the size of
// args. It may be run alone or be placed inside array(...), so it must also be valid as a
// subselect, without a closing semicolon.
orvo::Result<CheckedTexts> GetCheckedTexts(const Context& ctx, Pool& p, const std::string& domain,
                                           const std::string& prefix, const std::string& address,
                                           const std::string& query,
                                           std::vector<gq::Value> args) {
  CheckedTexts out;
  auto apart = registeredApart(ctx, p, domain, prefix, address);
  if (!apart) return trace::Failure(apart);
  auto m = Open(ctx, p, domain, prefix);
  if (!m) return trace::Failure(m);
  if (apart->has_value()) {
    out.registered = **apart;
    if (!out.registered) return out;
    auto texts = pgpool::Slice<std::string>(*m->db).Query(ctx, gq::RawDataset(query, std::move(args)));
    if (!texts) return trace::Failure(texts);
    out.texts = std::move(*texts);
    return out;
  }
  // The address goes behind the caller's own arguments, so the numbers in the query stay right:
  // with two arguments the query keeps $1 and $2 and the address becomes $3. The number has to be
  // taken before the address is appended.
  const int n = static_cast<int>(args.size()) + 1;
  args.emplace_back(address);
  std::int64_t registered = 0;
  // The "case" has no "else", so an unregistered address gives null in place of the array and the
  // caller's query is not evaluated for it.
  auto err = pgpool::Query(*m->db).QueryRow(
      ctx,
      gq::RawDataset(fmt::format("select {0}, case when {0} > 0 then array({1}) end",
                                 registeredCount(n), query),
                     std::move(args)),
      registered, out.texts);
  if (err) return trace::Failure(err);
  out.registered = registered > 0;
  return out;
}

// Here "on conflict" matters beyond the row itself: in PostgreSQL a unique violation would abort
// the caller's whole transaction, while "do nothing" lets it go on. A folder that is already there
// keeps its hide value.
orvo::Error addFolderTx(const Context& ctx, Tx& tx, const std::string& prefix,
                        const std::string& name, bool hide) {
  auto t = MboxTables(prefix);
  if (!t) return trace::Trace(t.error());
  return TxExec(ctx, tx,
                fmt::format("insert into {}(name, hide) values ($1, $2) on conflict (name) do "
                            "nothing",
                            (*t)("folder")),
                {name, hide});
}

// Deletes the row of that name whether or not it is marked deleted.
orvo::Error DeleteFolder(const Context& ctx, Pool& p, const std::string& domain,
                         const std::string& prefix, const std::string& name) {
  return ExecOn(ctx, p, domain, prefix, "delete from {folder} where name = $1", {name});
}

orvo::Result<bool> GetFolderHide(const Context& ctx, Pool& p, const std::string& domain,
                                 const std::string& prefix, const std::string& name) {
  return FolderColumn<bool>(ctx, p, domain, prefix, name, "hide");
}

orvo::Error SetFolderHide(const Context& ctx, Pool& p, const std::string& domain,
                          const std::string& prefix, const std::string& name, bool hide) {
  return ExecOn(ctx, p, domain, prefix, "update {folder} set hide = $2 where name = $1",
                {name, hide});
}

// INBOX is never in the list, so a caller that wants it has to add it, and folders marked deleted
// are left out as well. With onlyVisible false the hide column does not matter and hidden folders
// are listed among the others; with true they are dropped.
orvo::Result<std::vector<std::string>> GetFolderNames(const Context& ctx, Pool& p,
                                                      const std::string& domain,
                                                      const std::string& prefix,
                                                      const std::string& exclude,
                                                      bool onlyVisible) {
  auto m = Open(ctx, p, domain, prefix);
  if (!m) return trace::Failure(m);
  auto names = pgpool::Slice<std::string>(*m->db).Query(
      ctx, gq::Raw(fmt::format("select name from {} where deleted = false and name <> 'INBOX' "
                               "and ($1::text = '' or name <> $1::text) and (not $2::boolean or "
                               "hide = false) order by name",
                               m->t("folder")),
                   exclude, onlyVisible));
  if (!names) return trace::Failure(names);
  return std::move(*names);
}

// There is no conflict clause here: a newName that is already taken breaks the uniqueness of name,
// on which "on conflict (name)" relies elsewhere, and the update fails with both folders
// unchanged.
orvo::Error RenameFolder(const Context& ctx, Pool& p, const std::string& domain,
                         const std::string& prefix, const std::string& oldName,
                         const std::string& newName) {
  return ExecOn(ctx, p, domain, prefix, "update {folder} set name = $2 where name = $1",
                {oldName, newName});
}

orvo::Result<std::uint64_t> GetUidValidity(const Context& ctx, Pool& p, const std::string& domain,
                                           const std::string& prefix, const std::string& name) {
  return FolderColumn<std::uint64_t>(ctx, p, domain, prefix, name, "uidvalidity");
}

// Answers two questions at once: whether the address is registered, and whether the name is one
// that GetFolderNames could list. A missing, excluded or marked folder is not an error but leaves
// msgCount unset, and so does INBOX.
orvo::Result<ListedFolder> FindListedFolder(const Context& ctx, Pool& p, const std::string& domain,
                                            const std::string& prefix, const std::string& address,
                                            const std::string& name, const std::string& exclude) {
  ListedFolder out;
  auto apart = registeredApart(ctx, p, domain, prefix, address);
  if (!apart) return trace::Failure(apart);
  const bool beside = !apart->has_value();
  if (!beside) {
    out.registered = **apart;
    if (!out.registered) return out;
  }
  auto m = Open(ctx, p, domain, prefix);
  if (!m) return trace::Failure(m);
  // The conditions of GetFolderNames for one name.
  const std::string row = fmt::format(
      "select msg_count from {} where name = $1::text and deleted = false and name <> 'INBOX' "
      "and ($2::text = '' or name <> $2::text)",
      m->t("folder"));
  // The row query turns into a scalar subselect, so a folder that is not found gives a null count
  // and not a missing row. It may yield one row at most, which the unique name ensures. Its own
  // parameters are $1 and $2, hence $3 for the address.
  if (beside) {
    std::int64_t n = 0;
    auto err = pgpool::Query(*m->db).QueryRow(
        ctx,
        gq::Raw(fmt::format("select {}, ({})", registeredCount(3), row), name, exclude, address),
        n, out.msgCount);
    if (err) return trace::Failure(err);
    out.registered = n > 0;
    // The subselect looks for the folder whatever the registry says. Dropping its count makes the
    // result equal to that of the other path, which returns before it looks at the folder at all.
    if (!out.registered) out.msgCount.reset();
    return out;
  }
  // The query is read as a list because having no row is a normal answer here; QueryRow would turn
  // it into an error.
  auto counts = pgpool::Slice<std::uint64_t>(*m->db).Query(ctx, gq::Raw(row, name, exclude));
  if (!counts) return trace::Failure(counts);
  if (!counts->empty()) out.msgCount = counts->front();
  return out;
}

// Like the other counter getters, this reads the number kept in the folder row and counts no
// messages, so it is as fresh as the last recalculation of that folder.
orvo::Result<std::uint64_t> GetMsgCount(const Context& ctx, Pool& p, const std::string& domain,
                                        const std::string& prefix, const std::string& name) {
  return FolderColumn<std::uint64_t>(ctx, p, domain, prefix, name, "msg_count");
}

orvo::Result<std::uint64_t> GetUidNext(const Context& ctx, Pool& p, const std::string& domain,
                                       const std::string& prefix, const std::string& name) {
  return FolderColumn<std::uint64_t>(ctx, p, domain, prefix, name, "uid_next");
}

// A folder that does not exist is answered with 0, the same value the counter has when nothing is
// unseen, so the two cannot be told apart here. Other errors are passed on.
orvo::Result<std::uint64_t> GetFirstUnseenNum(const Context& ctx, Pool& p,
                                              const std::string& domain, const std::string& prefix,
                                              const std::string& name) {
  auto v = FolderColumn<std::uint64_t>(ctx, p, domain, prefix, name, "first_unseen_num");
  if (!v && trace::Is(v.error(), pgpool::ErrNoRows)) return 0;
  return v;
}

orvo::Result<std::uint64_t> GetUnseenCount(const Context& ctx, Pool& p, const std::string& domain,
                                           const std::string& prefix, const std::string& name) {
  return FolderColumn<std::uint64_t>(ctx, p, domain, prefix, name, "unseen_count");
}

// The four values come from one row in one statement and therefore belong together. Asking the
// single getters one after another could mix values from before and after another session's
// commit.
orvo::Result<FolderCounters> GetFolderCounters(const Context& ctx, Pool& p,
                                               const std::string& domain, const std::string& prefix,
                                               const std::string& name) {
  auto m = Open(ctx, p, domain, prefix);
  if (!m) return trace::Failure(m);
  FolderCounters c;
  auto err = pgpool::Query(*m->db).QueryRow(
      ctx,
      gq::Raw(fmt::format("select uidvalidity, msg_count, uid_next, first_unseen_num from {} "
                          "where name = $1",
                          m->t("folder")),
              name),
      c.uidValidity, c.msgCount, c.uidNext, c.firstUnseenNum);
  if (err) return trace::Failure(err);
  return c;
}

// Adds up the sizes of messages that are not marked deleted, leaving out the recovery folder, the
// root folder and folders marked deleted. INBOX is exempt from the last two tests, though not from
// the recovery one. With 100 bytes in INBOX, 50 in an ordinary folder, 30 in the recovery folder
// and 20 in the root folder the result is 150.
orvo::Result<CheckedUsage> GetOwnUsage(const Context& ctx, Pool& p, const std::string& domain,
                                       const std::string& prefix, const std::string& address,
                                       const std::string& recovery, const std::string& root) {
  CheckedUsage out;
  auto apart = registeredApart(ctx, p, domain, prefix, address);
  if (!apart) return trace::Failure(apart);
  const bool beside = !apart->has_value();
  if (!beside) {
    out.registered = **apart;
    if (!out.registered) return out;
  }
  auto m = Open(ctx, p, domain, prefix);
  if (!m) return trace::Failure(m);
  // The sum over no rows is null, which coalesce turns into 0 for an empty mailbox. The cast gives
  // the sum a fixed integer type, as PostgreSQL widens the type of a sum beyond that of its
  // column.
  const std::string sum = fmt::format(
      "select coalesce(sum(m.size), 0)::bigint from {} m join {} f on f.id = m.folder_id where "
      "not m.deleted and (f.name = 'INBOX' or (f.deleted = false and f.name <> $2::text)) and "
      "f.name <> $1::text",
      m->t("message"), m->t("folder"));
  if (!beside) {
    auto err = pgpool::Query(*m->db).QueryRow(ctx, gq::Raw(sum, recovery, root), out.bytes);
    if (err) return trace::Failure(err);
    return out;
  }
  std::int64_t n = 0;
  auto err = pgpool::Query(*m->db).QueryRow(
      ctx,
      gq::Raw(fmt::format("select {}, ({})", registeredCount(3), sum), recovery, root, address),
      n, out.bytes);
  if (err) return trace::Failure(err);
  // On this path the sum is computed for an unregistered address too, so bytes means something
  // only when registered is true.
  out.registered = n > 0;
  return out;
}

// A missing folder is no error here, unlike in GetFolderCounters: registered is set and counters
// stays unset. Both paths keep to this, one by catching ErrNoRows and the other through a left
// join.
orvo::Result<CheckedCounters> GetCheckedFolderCounters(const Context& ctx, Pool& p,
                                                       const std::string& domain,
                                                       const std::string& prefix,
                                                       const std::string& address,
                                                       const std::string& name) {
  CheckedCounters out;
  auto apart = registeredApart(ctx, p, domain, prefix, address);
  if (!apart) return trace::Failure(apart);
  if (apart->has_value()) {
    out.registered = **apart;
    if (!out.registered) return out;
    auto c = GetFolderCounters(ctx, p, domain, prefix, name);
    if (!c && !trace::Is(c.error(), pgpool::ErrNoRows)) return trace::Failure(c);
    if (c) out.counters = *c;
    return out;
  }
  auto m = Open(ctx, p, domain, prefix);
  if (!m) return trace::Failure(m);
  // One row whatever the folder: the count of the registry, then the
  // folder's columns or NULLs.
  std::int64_t n = 0;
  // These are optional because the left join fills the folder's columns with null when the name
  // does not match.
  std::optional<std::uint64_t> uidValidity, msgCount, uidNext, firstUnseen;
  auto err = pgpool::Query(*m->db).QueryRow(
      ctx,
      gq::Raw(fmt::format("select r.n, f.uidvalidity, f.msg_count, f.uid_next, f.first_unseen_num "
                          "from (select {} as n) r left join {} f on f.name = $1::text",
                          registeredCount(2), m->t("folder")),
              name, address),
      n, uidValidity, msgCount, uidNext, firstUnseen);
  if (err) return trace::Failure(err);
  out.registered = n > 0;
  // msgCount stands for the whole folder row: null is taken to mean that there is no such folder.
  // The other three columns fall back to 0 on their own.
  if (out.registered && msgCount)
    out.counters = FolderCounters{.uidValidity = uidValidity.value_or(0),
                                  .msgCount = *msgCount,
                                  .uidNext = uidNext.value_or(0),
                                  .firstUnseenNum = firstUnseen.value_or(0)};
  return out;
}

orvo::Result<std::uint64_t> GetDeletedCount(const Context& ctx, Pool& p, const std::string& domain,
                                            const std::string& prefix, const std::string& name) {
  return FolderColumn<std::uint64_t>(ctx, p, domain, prefix, name, "deleted_count");
}

// Names without a folder row are missing from the map and not present with 0, so a caller has to
// look them up with that in mind. A name given twice gives one entry, and an empty list is
// answered without a query.
orvo::Result<std::map<std::string, std::uint64_t>> GetUnseenCounts(
    const Context& ctx, Pool& p, const std::string& domain, const std::string& prefix,
    const std::vector<std::string>& names) {
  std::map<std::string, std::uint64_t> out;
  if (names.empty()) return out;
  auto m = Open(ctx, p, domain, prefix);
  if (!m) return trace::Failure(m);
  // One array parameter, whatever the number of names.
  auto err = pgpool::Query(*m->db).EachRow(
      ctx,
      [&](pgpool::Rows& r) {
        std::string name;
        std::uint64_t n = 0;
        if (auto e = r.Scan(name, n)) return e;
        out[name] = n;
        return orvo::Error();
      },
      gq::Raw(fmt::format("select name, unseen_count from {} where name = any($1::text[])",
                          m->t("folder")),
              names));
  if (err) return trace::Failure(err);
  return out;
}

// The comparison is strict, so a message dated exactly at since is not included. No order is asked
// for, and a caller that needs ascending UIDs must sort them. A folder that does not exist gives
// an empty list, not an error.
orvo::Result<std::vector<std::uint64_t>> GetRecentUIDs(const Context& ctx, Pool& p,
                                                       const std::string& domain,
                                                       const std::string& prefix,
                                                       const std::string& name,
                                                       std::int64_t since) {
  auto m = Open(ctx, p, domain, prefix);
  if (!m) return trace::Failure(m);
  auto uids = pgpool::Slice<std::uint64_t>(*m->db).Query(
      ctx, gq::Raw(fmt::format("select m.uid from {} m join {} f on f.id = m.folder_id where "
                               "f.name = $1 and m.deleted = false and m.date > $2",
                               m->t("message"), m->t("folder")),
                   name, since));
  if (!uids) return trace::Failure(uids);
  return std::move(*uids);
}

// The value only grows. With uid_next 8 and a highest UID of 9 it becomes 10; with a highest UID
// of 5 the candidate 6 is not above 8 and the row stays. In a folder without messages max is null,
// the comparison is not true and nothing is updated.
orvo::Error recalculateFolderNextUid(const Context& ctx, Tx& tx, const std::string& prefix,
                                     const std::string& name) {
  auto t = MboxTables(prefix);
  if (!t) return trace::Trace(t.error());
  // The highest UID comes from the (folder_id, uid) index, rows marked
  // deleted included: their UIDs are not given again.
  return TxExec(ctx, tx,
                fmt::format("update {0} f set uid_next = s.top + 1 from (select max(m.uid) as top "
                            "from {1} m where m.folder_id = (select id from {0} where name = $1)) "
                            "s where f.name = $1 and s.top + 1 > f.uid_next",
                            (*t)("folder"), (*t)("message")),
                {name});
}

// Numbers the messages that are not marked deleted from 1 up in id order, and writes only rows
// whose number changes. With ids 4, 7 and 9 numbered 1 to 3, marking 7 deleted moves 9 from 3 to
// 2, while 7 keeps its old 2. Has to run before RecalculateFolderUnseen, which takes the smallest
// number.
orvo::Error recalculateMessageNums(const Context& ctx, Tx& tx, const std::string& prefix,
                                   const std::string& name) {
  auto t = MboxTables(prefix);
  if (!t) return trace::Trace(t.error());
  return TxExec(ctx, tx,
                fmt::format("update {1} m set num = s.rn from (select id, row_number() over "
                            "(order by id) as rn from {1} where folder_id = (select id from {0} "
                            "where name = $1) and deleted = false) s where m.id = s.id and m.num "
                            "<> s.rn",
                            (*t)("folder"), (*t)("message")),
                {name});
}

// The count over no messages is 0 and not a missing row, so an emptied folder is set to 0 as well.
// The last condition avoids a new version of the folder row when the number is already right.
orvo::Error recalculateFolderMsgCount(const Context& ctx, Tx& tx, const std::string& prefix,
                                      const std::string& name) {
  auto t = MboxTables(prefix);
  if (!t) return trace::Trace(t.error());
  return TxExec(ctx, tx,
                fmt::format("update {0} f set msg_count = s.n from (select count(*) as n from {1} "
                            "where folder_id = (select id from {0} where name = $1) and deleted "
                            "= false) s where f.name = $1 and f.msg_count <> s.n",
                            (*t)("folder"), (*t)("message")),
                {name});
}

// The left join keeps messages that have no flag row at all, which count as unseen. For messages 1
// to 3 with only 1 seen, the first unseen number becomes 2 and the count 2; with none unseen both
// are 0. Numbers must be current: a new row still at num 0 would make the minimum 0, which reads
// as "nothing unseen".
orvo::Error RecalculateFolderUnseen(const Context& ctx, Tx& tx, const std::string& prefix,
                                    const std::string& name) {
  auto t = MboxTables(prefix);
  if (!t) return trace::Trace(t.error());
  // Without a \Seen flag row no message is seen (no flag has id 0).
  return TxExec(
      ctx, tx,
      fmt::format("update {0} f set first_unseen_num = s.first, unseen_count = s.cnt from (select "
                  "coalesce(min(m.num), 0) as first, count(*) as cnt from {1} m left join {2} mf "
                  "on mf.message_id = m.id where m.folder_id = (select id from {0} where name = "
                  "$1) and m.deleted = false and not (coalesce(mf.flags, '{{}}') @> "
                  "array[coalesce((select id from {3} where lower(name) = $2), 0)])) s where "
                  "f.name = $1 and (f.first_unseen_num <> s.first or f.unseen_count <> s.cnt)",
                  (*t)("folder"), (*t)("message"), (*t)("message_flag"), (*t)("flag")),
      {name, kSeen});
}

// Counts messages that carry the \Deleted flag but are still in the folder; those whose deleted
// column is set are left out. An inner join is enough, since a message without a flag row cannot
// carry the flag. The result does not depend on the message numbers.
orvo::Error RecalculateFolderDeleted(const Context& ctx, Tx& tx, const std::string& prefix,
                                     const std::string& name) {
  auto t = MboxTables(prefix);
  if (!t) return trace::Trace(t.error());
  return TxExec(
      ctx, tx,
      fmt::format("update {0} f set deleted_count = s.cnt from (select count(*) as cnt from {1} m "
                  "join {2} mf on mf.message_id = m.id where m.folder_id = (select id from {0} "
                  "where name = $1) and m.deleted = false and mf.flags @> array[coalesce((select "
                  "id from {3} where lower(name) = $2), 0)]) s where f.name = $1 and "
                  "f.deleted_count <> s.cnt",
                  (*t)("folder"), (*t)("message"), (*t)("message_flag"), (*t)("flag")),
      {name, kDeleted});
}

namespace {

// The statement of recalculateAfterAdd with the folder's id given as the
// expression fid, whose parameters come first.
std::string afterAddText(const mboxTables& t, const std::string& fid, int first) {
  // One statement for the usual case, where the added rows follow the
  // numbered ones (as they do under the folder's lock): uid_next, and the
  // added rows get lastNum+1.. in id order, the count is the last number, and
  // the other counters move by what was added (the first unseen message stays
  // the one before them when there is one). Only the added rows and the
  // folder row are touched, whatever the size of the folder. The last
  // numbered message comes from the (folder_id, num) index; rows marked
  // deleted keep an old number and are skipped.
  return fmt::format(
      "with fid as (select {0} as id), "
      "l as (select id, num from {1} where folder_id = (table fid) and deleted = false and "
      "num > 0 order by num desc limit 1), "
      "st as (select coalesce((select num from l), 0) as last_num, count(*) as n_added, "
      "${3}::bigint > 0 and count(*) > 0 and coalesce(min(id), 0) > coalesce((select id "
      "from l), 0) as fast, (select max(uid) from {1} where folder_id = (table fid)) as top from "
      "{1} where folder_id = (table fid) and deleted = false and num = 0), "
      "n as (update {1} m set num = st.last_num + s.rn from st, (select id, "
      "row_number() over (order by id) as rn from {1} where folder_id = (table fid) and deleted = "
      "false and num = 0) s where st.fast and m.id = s.id), "
      "f as (update {2} fo set uid_next = greatest(fo.uid_next, coalesce(st.top, 0) + "
      "1), msg_count = case when st.fast then st.last_num + st.n_added else fo.msg_count "
      "end, deleted_count = case when st.fast then fo.deleted_count + ${4} else "
      "fo.deleted_count end, unseen_count = case when st.fast then fo.unseen_count + ${5} "
      "else fo.unseen_count end, first_unseen_num = case when st.fast and "
      "fo.first_unseen_num = 0 and ${6}::bigint > 0 then st.last_num + ${6} else "
      "fo.first_unseen_num end from st where fo.id = (table fid) and (st.fast or "
      "coalesce(st.top, 0) + 1 > fo.uid_next)) "
      "select n_added, fast from st",
      fid, t("message"), t("folder"), first, first + 1, first + 2, first + 3);
}

}  // namespace

// Only builds the statement; the caller runs it in its transaction and must hand the rows to
// AfterAddRest, which finishes the work when the short way was not possible. The name is $1 and
// the four numbers follow as $2 to $5 in the order afterAddText expects: count, deleted, unseen,
// position of the first unseen.
orvo::Result<gq::SQL> AfterAddStatement(const std::string& prefix, const std::string& name,
                                        const AddedMessages& added) {
  auto t = MboxTables(prefix);
  if (!t) return trace::Failure(t);
  return gq::SQL{
      afterAddText(*t, fmt::format("(select id from {} where name = $1)", (*t)("folder")), 2),
      {name, added.count, added.deleted, added.unseen, added.firstUnseen}};
}

// Reads the one row of the afterAddText statement: how many messages without a number it found,
// and whether it could number them itself. Must run in the same transaction, with the same folder
// name and the same added values as that statement.
orvo::Error AfterAddRest(const Context& ctx, Tx& tx, const std::string& prefix,
                         const std::string& name, const AddedMessages& added, const Rows& row) {
  std::int64_t nAdded = 0;
  bool fast = false;
  if (row.Count() == 0) return trace::Trace(pgpool::ErrNoRows);
  if (auto e = row.ScanRow(0, nAdded, fast)) return trace::Trace(e);
  // Nothing is left to do when no message was added or the statement took the short way. It does
  // not take it when an added id lies below that of the last numbered message: with id 20 as the
  // last and a new id 15, the new row still has num 0 here. In that case too uid_next has already
  // been raised, so only the other counters follow.
  if (added.count == 0 || nAdded == 0 || fast) return {};
  // Added rows among older ones: number the folder whole.
  if (auto e = recalculateMessageNums(ctx, tx, prefix, name)) return trace::Trace(e);
  // The message numbers have been written by now, and the unseen counter further down depends on
  // them; this count does not.
  if (auto e = recalculateFolderMsgCount(ctx, tx, prefix, name)) return trace::Trace(e);
  // Renumbering does not change how many messages carry the flag, so this recount is needed only
  // when some of the added ones do.
  if (added.deleted > 0)
    if (auto e = RecalculateFolderDeleted(ctx, tx, prefix, name)) return trace::Trace(e);
  if (added.unseen > 0)
    if (auto e = RecalculateFolderUnseen(ctx, tx, prefix, name)) return trace::Trace(e);
  return {};
}

// Takes the folder's id to spare the statement a lookup by name; the name is still needed for the
// full recalculation, so both must mean the same folder. Example of the short way: the last number
// is 10 and three messages are added, the second being the first unseen. They get 11 to 13,
// msg_count becomes 13, and first_unseen_num becomes 12 if it was 0, else it stays.
orvo::Error recalculateAfterAdd(const Context& ctx, Tx& tx, const std::string& prefix,
                                const std::string& name, std::int64_t folderId,
                                const AddedMessages& added) {
  auto t = MboxTables(prefix);
  if (!t) return trace::Trace(t.error());
  auto rows = tx.Query(
      ctx, gq::SQL{afterAddText(*t, "$1::bigint", 2),
                   {folderId, added.count, added.deleted, added.unseen, added.firstUnseen}});
  if (!rows) return trace::Trace(rows.error());
  return trace::Trace(AfterAddRest(ctx, tx, prefix, name, added, *rows));
}

// Like the getters after it, this takes a pool from the caller, which must be the one that belongs
// to the prefix. Keys are lower case, and only rows with an empty section array are read. A name
// that occurs more than once keeps the value read last, and the query sets no order. A message
// without such rows gives an empty map, not an error.
orvo::Result<std::map<std::string, std::string>> GetZarnMsgHeaders(const Context& ctx,
                                                                   const DbPool& db,
                                                                   const std::string& prefix,
                                                                   std::int64_t id) {
  auto t = MboxTables(prefix);
  if (!t) return trace::Failure(t);
  std::map<std::string, std::string> out;
  auto err = pgpool::Query(*db).EachRow(
      ctx,
      [&](pgpool::Rows& r) {
        std::string name, value;
        if (auto e = r.Scan(name, value)) return e;
        out[std::move(name)] = std::move(value);
        return orvo::Error();
      },
      gq::Raw(fmt::format("select lower(name), raw_value from {} where message_id = $1 and "
                          "section = '{{}}'",
                          (*t)("message_header")),
              id));
  if (err) return trace::Failure(err);
  return out;
}

// A null in either column is read as an empty string, because the results are plain strings. A
// message without a row is an error, so the two cases stay distinct.
orvo::Result<std::pair<std::string, std::string>> GetMsgBodystructure(const Context& ctx,
                                                                      const DbPool& db,
                                                                      const std::string& prefix,
                                                                      std::int64_t id) {
  auto t = MboxTables(prefix);
  if (!t) return trace::Failure(t);
  std::pair<std::string, std::string> out;
  auto err = pgpool::Query(*db).QueryRow(
      ctx,
      gq::Raw(fmt::format("select coalesce(struct, ''), coalesce(struct_ext, '') from {} where "
                          "message_id = $1",
                          (*t)("bodysrtucture")),
              id),
      out.first, out.second);
  if (err) return trace::Failure(err);
  return out;
}

// The whole payload is read into memory as one string. A message without a payload row is an
// error, not an empty string.
orvo::Result<std::string> GetMsgPayload(const Context& ctx, const DbPool& db,
                                        const std::string& prefix, std::int64_t id) {
  auto t = MboxTables(prefix);
  if (!t) return trace::Failure(t);
  std::string data;
  auto err = pgpool::Query(*db).QueryRow(
      ctx,
      gq::Raw(fmt::format("select data from {} where message_id = $1", (*t)("message_payload")),
              id),
      data);
  if (err) return trace::Failure(err);
  return data;
}

// The date column holds an integer that is returned as stored. GetRecentUIDs compares the same
// column with its since, so values from here can be passed there without conversion.
orvo::Result<std::int64_t> GetMsgTimestamp(const Context& ctx, const DbPool& db,
                                           const std::string& prefix, std::int64_t id) {
  auto t = MboxTables(prefix);
  if (!t) return trace::Failure(t);
  std::int64_t ts = 0;
  auto err = pgpool::Query(*db).QueryRow(
      ctx, gq::Raw(fmt::format("select date from {} where id = $1", (*t)("message")), id), ts);
  if (err) return trace::Failure(err);
  return ts;
}

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
