/*
 * Moves a mailbox or a whole domain to a new name: the PostgreSQL objects named after a mailbox
 * prefix are renamed, and the addresses kept in the main database are rewritten. getRenameData
 * collects the objects from the catalogs and renameUserTables renames them in the caller's
 * transaction. The mailboxes table of the main database is the registry of prefixes. Where a
 * mailbox lives in a further database, its transaction is prepared first but committed after the
 * main one, so a failure in between leaves the registry ahead of the tables; CompleteMailboxRename
 * and CompleteDomainRename close that gap.
 */
#include "internal/plugins/mailstorage/pgsql2/admin/rename.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/tools/tools.h"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.h"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"
#include "internal/plugins/mailstorage/rename_unfinished.h"

namespace orvo::plugins::mailstorage::pgsql2::admin {

namespace trace = common::trace;
namespace journal = common::journal;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;

// Returned when the new prefix already has objects, before anything is changed. It comes back
// wrapped by trace::Trace, so compare it with trace::Is.
const orvo::Error ErrRenameArtefacts = orvo::NewError("Artefacts from previous rename detected");

namespace {

// Quotes an SQL identifier and doubles each quote inside it: a"b becomes "a""b". Without quotes, a
// name that starts with a digit would not parse, and capitals would be folded to lower case.
std::string quoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // An empty search text is found at every position, and the loop would not end.
  if (from.empty()) return s;
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again: "a" to "aa" turns "aba" into "aabaa".
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
  return s;
}

// A name matches when it starts with the prefix and an underscore, and goes
// on after it; hex prefixes hold no pattern characters.
std::string pattern(const std::string& prefix) { return prefix + "_%"; }

// Runs a catalog query of one column, with the prefix's name pattern bound as $1.
orvo::Result<std::vector<std::string>> names(const Context& ctx, const pool::DbPool& db,
                                             const char* sql, const std::string& prefix) {
  auto out = pgpool::Slice<std::string>(*db).Query(ctx, gq::Raw(sql, pattern(prefix)));
  if (!out) return trace::Failure(out);
  return out;
}

// Reads two columns into a map from the first to the second; a later row with the same key
// replaces the earlier one. The map also gives the renames a fixed, sorted order.
orvo::Result<std::map<std::string, std::string>> pairs(const Context& ctx, const pool::DbPool& db,
                                                       const std::string& sql,
                                                       const std::string& prefix) {
  std::map<std::string, std::string> out;
  auto err = pgpool::Query(*db).EachRow(
      ctx,
      [&](pgpool::Rows& rows) {
        std::string k, v;
        if (auto e = rows.Scan(k, v)) return e;
        out[k] = std::move(v);
        return orvo::Error();
      },
      gq::Raw(sql, pattern(prefix)));
  if (err) return trace::Failure(err);
  return out;
}

std::string routinesSql(const char* type) {
  // pg_get_functiondef gives the whole CREATE OR REPLACE statement, which renameRoutines edits and
  // runs again. The type is formatted in as one of two literals of this code, and the pattern
  // stays a parameter.
  return fmt::format(
      "select r.routine_name::text, pg_get_functiondef(p.oid) from information_schema.routines r "
      "join pg_proc p on r.routine_name = p.proname where r.routine_type = '{}' and "
      "r.routine_name ilike $1",
      type);
}

// Renames each routine and then replaces its body. The rename comes first so that CREATE OR
// REPLACE meets the existing routine under its new name; otherwise it would make a second one and
// leave the old one behind. Replacing also keeps the routine's identity, so triggers that call it
// stay attached.
orvo::Error renameRoutines(const Context& ctx, pgpool::Tx& tx,
                           const std::map<std::string, std::string>& routines, const char* kind,
                           const std::string& oldPrefix, const std::string& newPrefix) {
  auto exec = pgpool::TxExec(tx);
  for (const auto& [name, def] : routines) {
    const auto newName = replaceAll(name, oldPrefix, newPrefix);
    // The routine is named without its argument types, which PostgreSQL accepts only while the
    // name is not overloaded.
    if (auto err = exec.Exec(ctx, gq::Raw(fmt::format("ALTER {} {} RENAME TO {}", kind,
                                                      quoteIdent(name), quoteIdent(newName)))))
      return trace::Trace(err);
    // The definition refers to the prefix's tables by name; a name that
    // starts with a digit only reads as a name in double quotes.
    auto text = replaceAll(def, oldPrefix, newPrefix);
    // The catalog quotes a name only where it must. A definition of ab12_fn moved to the prefix
    // 12ab reads 12ab_fn and needs quotes now, while one that was quoted before already has them,
    // and quoting it again would break it.
    if (text.find(quoteIdent(newName)) == std::string::npos)
      text = replaceAll(text, newName, quoteIdent(newName));
    if (auto err = exec.Exec(ctx, gq::Raw(text))) return trace::Trace(err);
  }
  return {};
}

// Both caches are keyed by prefix; the one of inbox defaults is optional and may be null.
void dropCaches(const std::string& prefix, InboxDefaultsCache* inboxDefaults) {
  if (inboxDefaults) inboxDefaults->Delete(prefix);
  migrate::DeleteMigratedCache(prefix);
}

// The database of the prefix, or none when the registry has no row for it.
orvo::Result<pool::DbPool> registeredDb(const Context& ctx, pool::Pool& pools,
                                        const std::string& domain, const std::string& prefix) {
  auto db = pools.Get(ctx, domain, prefix);
  // An empty pool stands for "not registered", so callers can tell a missing mailbox from a lookup
  // that failed.
  if (!db && trace::Is(db.error(), pgpool::ErrNoRows)) return pool::DbPool();
  if (!db) return trace::Failure(db);
  return db;
}

// As registeredDb, read from the registry itself rather than the cache of
// access keys, which may still know a prefix renamed since.
orvo::Result<pool::DbPool> registeredNow(const Context& ctx, pool::Pool& pools,
                                         const std::string& domain, const std::string& prefix) {
  auto main = pools.Get(ctx, domain, "");
  if (!main) return trace::Failure(main);
  std::string key;
  // The registry row gives the access key, and the key then gives the pool; the prefix itself is
  // not looked up in the pools.
  auto err = pgpool::Query(**main).QueryRow(
      ctx,
      gq::Raw("select multistorage_access_key from mailboxes where domain = $1 and prefix = $2",
              domain, prefix),
      key);
  if (err && trace::Is(err, pgpool::ErrNoRows)) return pool::DbPool();
  if (err) return trace::Failure(err);
  auto db = pools.GetByAccessKey(ctx, domain, key);
  if (!db) return trace::Failure(db);
  return db;
}

}  // namespace

std::string describe(const renameData& d) {
  // The doubled braces print as plain braces around the five lists. Triggers are not part of the
  // text.
  return fmt::format("{{{} {} {} {} {}}}", d.TablesToRename, d.IndexesToRename, d.FunctionsToRename,
                     d.ProceduresToRename, d.ConstraintsToRename);
}

// Collects what carries the prefix in one database; the first query that fails ends it. The
// queries run on the pool and not in the renaming transaction, so an object created after them is
// not in the result.
orvo::Result<renameData> getRenameData(const Context& ctx, const pool::DbPool& db,
                                       const std::string& prefix) {
  renameData d;
  auto tables = names(ctx, db,
                      "select table_name::text from information_schema.tables where "
                      "table_type = 'BASE TABLE' and table_name ilike $1",
                      prefix);
  if (!tables) return trace::Failure(tables);
  d.TablesToRename = std::move(*tables);
  auto indexes =
      names(ctx, db, "select indexname::text from pg_indexes where indexname ilike $1", prefix);
  if (!indexes) return trace::Failure(indexes);
  d.IndexesToRename = std::move(*indexes);
  auto functions = pairs(ctx, db, routinesSql("FUNCTION"), prefix);
  if (!functions) return trace::Failure(functions);
  d.FunctionsToRename = std::move(*functions);
  auto procedures = pairs(ctx, db, routinesSql("PROCEDURE"), prefix);
  if (!procedures) return trace::Failure(procedures);
  d.ProceduresToRename = std::move(*procedures);
  // Constraints are chosen by the name of their table, and that name is kept as the value because
  // ALTER TABLE needs it to reach the constraint.
  auto constraints = pairs(ctx, db,
                           "select c.conname::text, t.relname::text from pg_catalog.pg_constraint "
                           "c join pg_catalog.pg_class t on t.oid = c.conrelid join "
                           "pg_catalog.pg_namespace n on n.oid = c.connamespace where t.relname "
                           "ilike $1",
                           prefix);
  if (!constraints) return trace::Failure(constraints);
  d.ConstraintsToRename = std::move(*constraints);
  // Internal triggers are left out: PostgreSQL makes them itself, for foreign keys for example.
  // The value is again the table, which ALTER TRIGGER has to name.
  auto triggers = pairs(ctx, db,
                        "select t.tgname::text, c.relname::text from pg_catalog.pg_trigger t "
                        "join pg_catalog.pg_class c on c.oid = t.tgrelid where not t.tgisinternal "
                        "and t.tgname ilike $1",
                        prefix);
  if (!triggers) return trace::Failure(triggers);
  d.TriggersToRename = std::move(*triggers);
  return d;
}

orvo::Result<renameData> getMailboxRenameData(const Context& ctx, pool::Pool& pools,
                                              const std::string& domain,
                                              const std::string& prefix) {
  auto db = registeredDb(ctx, pools, domain, prefix);
  if (!db) return trace::Failure(db);
  // An unregistered prefix has no database to search, and the empty result reads as "nothing in
  // the way".
  if (!*db) return renameData{};
  auto d = getRenameData(ctx, *db, prefix);
  if (!d) return trace::Failure(d);
  return d;
}

// Renames the collected objects inside the caller's transaction and neither commits nor rolls
// back. The order counts, because each statement must use the names that are valid at that moment:
// constraints by the old table names, then tables, then triggers by the new table names, then
// indexes and routines.
orvo::Error renameUserTables(const Context& ctx, pgpool::Tx& tx, const renameData& data,
                             const std::string& oldPrefix, const std::string& newPrefix) {
  // DDL takes no bind parameters and the prefixes end up in statement text, so both are checked
  // before the first statement is built.
  if (!tools::IsMailboxPrefix(oldPrefix) || !tools::IsMailboxPrefix(newPrefix))
    return trace::Error("invalid table prefix");
  auto exec = pgpool::TxExec(tx);
  auto renamed = [&](const std::string& name) {
    return quoteIdent(replaceAll(name, oldPrefix, newPrefix));
  };
  // Runs before the tables are renamed, since the data holds their old names.
  for (const auto& [constraint, table] : data.ConstraintsToRename)
    if (auto err = exec.Exec(
            ctx, gq::Raw(fmt::format("ALTER TABLE {} RENAME CONSTRAINT {} TO {}", quoteIdent(table),
                                     quoteIdent(constraint), renamed(constraint)))))
      return trace::Trace(err);
  for (const auto& table : data.TablesToRename)
    if (auto err = exec.Exec(ctx, gq::Raw(fmt::format("ALTER TABLE {} RENAME TO {}",
                                                      quoteIdent(table), renamed(table)))))
      return trace::Trace(err);
  // The tables have moved by now, so the trigger's table is given by its new name while the
  // trigger still has its old one.
  for (const auto& [trigger, table] : data.TriggersToRename)
    if (auto err = exec.Exec(
            ctx, gq::Raw(fmt::format("ALTER TRIGGER {} ON {} RENAME TO {}", quoteIdent(trigger),
                                     renamed(table), renamed(trigger)))))
      return trace::Trace(err);
  // An index behind a constraint took its new name with the constraint.
  for (const auto& index : data.IndexesToRename) {
    // Its old name is gone, so ALTER INDEX would fail and abort the whole transaction.
    if (data.ConstraintsToRename.contains(index)) continue;
    if (auto err = exec.Exec(ctx, gq::Raw(fmt::format("ALTER INDEX {} RENAME TO {}",
                                                      quoteIdent(index), renamed(index)))))
      return trace::Trace(err);
  }
  // Routines follow the tables because their new definitions name the new tables, and PostgreSQL
  // checks the body of an SQL function when it is created.
  if (auto err = renameRoutines(ctx, tx, data.FunctionsToRename, "FUNCTION", oldPrefix, newPrefix))
    return trace::Trace(err);
  return trace::Trace(
      renameRoutines(ctx, tx, data.ProceduresToRename, "PROCEDURE", oldPrefix, newPrefix));
}

// Finishes a rename whose registry change was committed but whose tables kept the old prefix. It
// acts only when the old prefix is unregistered, the new one is registered, and its database holds
// old objects but no new ones. Any other state gives false without a change, so repeating the call
// does no harm; true means that the objects were renamed now.
orvo::Result<bool> CompleteMailboxRename(const Context& ctx, pool::Pool& pools,
                                         const std::string& domain, const std::string& oldPrefix,
                                         const std::string& newPrefix) {
  auto oldDb = registeredNow(ctx, pools, domain, oldPrefix);
  if (!oldDb) return trace::Failure(oldDb);
  // While the old prefix is registered its objects belong to an existing mailbox and must keep
  // their names.
  if (*oldDb) return false;
  auto db = registeredNow(ctx, pools, domain, newPrefix);
  if (!db) return trace::Failure(db);
  if (!*db) return false;
  auto oldObjects = getRenameData(ctx, *db, oldPrefix);
  if (!oldObjects) return trace::Failure(oldObjects);
  // No old objects means that the earlier commit went through, or that an earlier call finished
  // the work.
  if (oldObjects->empty()) return false;
  auto newObjects = getRenameData(ctx, *db, newPrefix);
  if (!newObjects) return trace::Failure(newObjects);
  // With objects under both prefixes the renames would collide, so neither set is touched.
  if (!newObjects->empty()) return false;
  // One transaction is enough here, since the registry already has its final state.
  if (auto err = pgpool::BeginFunc(ctx, **db, [&](pgpool::Tx& tx) {
        return renameUserTables(ctx, tx, *oldObjects, oldPrefix, newPrefix);
      }))
    return trace::Failure(err);
  migrate::DeleteMigratedCache(oldPrefix);
  migrate::DeleteMigratedCache(newPrefix);
  pools.ResetCache(domain);
  return true;
}

orvo::Error RenameMailbox(const Context& ctx, pool::Pool& pools, const std::string& domain,
                          const std::string& oldEmail, const std::string& newEmail,
                          const std::string& oldPrefix, const std::string& newPrefix,
                          InboxDefaultsCache* inboxDefaults) {
  auto db = pools.Get(ctx, domain, oldPrefix);
  if (!db) return trace::Trace(db.error());
  auto main = pools.Get(ctx, domain, "");
  if (!main) return trace::Trace(main.error());
  // Decides between one transaction for everything and two that commit one after the other.
  const bool oneDb = pool::Pool::ConnsIsEqual(*db, *main);

  // The new prefix's objects would collide in the mailbox's database, and a
  // registered new address keeps its own in its database.
  auto artefacts = getRenameData(ctx, *db, newPrefix);
  if (!artefacts) return trace::Trace(artefacts.error());
  if (artefacts->empty()) {
    // Looks also where the registry places the new prefix, which may be a different database from
    // the one just searched.
    artefacts = getMailboxRenameData(ctx, pools, domain, newPrefix);
    if (!artefacts) return trace::Trace(artefacts.error());
  }
  if (!artefacts->empty()) {
    journal::Debug(
        fmt::format("Artefacts from previous rename detected: {}", describe(*artefacts)));
    return trace::Trace(ErrRenameArtefacts);
  }
  auto objects = getRenameData(ctx, *db, oldPrefix);
  if (!objects) return trace::Trace(objects.error());

  // The objects in a database of their own are renamed in a transaction
  // that commits only after the registry has changed: a failing registry
  // change leaves the mailbox whole under its old address.
  std::optional<pgpool::Tx> own;
  if (!oneDb) {
    auto tx = (*db)->Begin(ctx);
    if (!tx) return trace::Trace(tx.error());
    own.emplace(std::move(*tx));
    if (auto err = renameUserTables(ctx, *own, *objects, oldPrefix, newPrefix))
      return trace::Trace(err);
  }
  const std::string oldQuoted = "\"" + oldEmail + "\"", newQuoted = "\"" + newEmail + "\"";
  auto err = pgpool::BeginFunc(ctx, **main, [&](pgpool::Tx& tx) -> orvo::Error {
    // In a shared database the objects and the registry change in the same transaction, so both
    // take effect or neither does.
    if (oneDb)
      if (auto e = renameUserTables(ctx, tx, *objects, oldPrefix, newPrefix))
        return trace::Trace(e);
    // The address alone selects the rows, as it carries its domain. Shared folders need two
    // updates, since the mailbox can be the creator of one row and the grantee of another.
    return trace::Trace(pgpool::TxExec(tx).BatchExec(
        ctx,
        {
            gq::Raw("update mailboxes set email = $1, prefix = $2 where prefix = $3", newEmail,
                    newPrefix, oldPrefix),
            gq::Raw("update books_books_access set access_to = $1 where access_to = $2", newEmail,
                    oldEmail),
            gq::Raw("update cals_calendars_access set access_to = $1 where access_to = $2",
                    newEmail, oldEmail),
            gq::Raw(
                "update cals_objects set organizer = $1, updated_at = now() where organizer = $2",
                newEmail, oldEmail),
            gq::Raw("update cals_objects_attendees set attendee = $1 where attendee = $2", newEmail,
                    oldEmail),
            gq::Raw("update shared_folder_access set creator = $1 where creator = $2", newEmail,
                    oldEmail),
            gq::Raw("update shared_folder_access set email_access = $1 where email_access = $2",
                    newEmail, oldEmail),
            gq::Raw("update share_free_time_data set email = $1 where email = $2", newEmail,
                    oldEmail),
            gq::Raw("update events_events set creator = $1 where creator = $2", newEmail, oldEmail),
            gq::Raw("update events_events set mandatory_participants = "
                    "replace(mandatory_participants::text, $1, $2)::jsonb",
                    oldQuoted, newQuoted),
            gq::Raw("update events_events set optional_participants = "
                    "replace(optional_participants::text, $1, $2)::jsonb",
                    oldQuoted, newQuoted),
        }));
  });
  if (err) return trace::Trace(err);
  // The main transaction has committed by now, which is the order the two commits must keep.
  if (own) {
    // The registry names the new prefix now; should this commit fail, a new
    // attempt of the rename completes it (CompleteMailboxRename).
    if (auto e = own->Commit(ctx)) return trace::Trace(e);
  }
  dropCaches(oldPrefix, inboxDefaults);
  // The access key of the old prefix is no longer the registry's.
  pools.ResetCache(domain);
  return {};
}

namespace {

// An address ends with "@domain", compared without regard to case.
constexpr const char* kEndsWith = "lower(right({0}, length($1) + 1)) = '@' || lower($1)";
// The address with its domain part replaced: only the end changes.
constexpr const char* kReplaced = "left({0}, length({0}) - length($1)) || $2";

gq::RawDataset domainColumn(const char* table, const char* column, const std::string& oldDomain,
                            const std::string& newDomain, const char* also = "") {
  return gq::Raw(fmt::format("update {} set {} = {}{} where {}", table, column,
                             fmt::format(fmt::runtime(kReplaced), column), also,
                             fmt::format(fmt::runtime(kEndsWith), column)),
                 oldDomain, newDomain);
}

// For columns that hold just the domain; here the comparison is exact, case included.
gq::RawDataset domainField(const char* table, const std::string& oldDomain,
                           const std::string& newDomain) {
  return gq::Raw(fmt::format("update {} set domain = $2 where domain = $1", table), oldDomain,
                 newDomain);
}

// A regular expression that matches the text itself.
std::string regexQuote(std::string_view s) {
  // Puts a backslash before each character that is not a letter or digit: "@old.org" becomes
  // "\@old\.org". Letters and digits stay bare, because a backslash gives some of them a special
  // meaning, as in \d.
  std::string out;
  for (char c : s) {
    // The cast is needed because isalnum is undefined for a negative char.
    if (!std::isalnum(static_cast<unsigned char>(c))) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

// Runs CompleteMailboxRename for each mailbox registered under the new domain and gives the number
// finished now. Zero is a success too: nothing was left to do.
orvo::Result<int> CompleteDomainRename(const Context& ctx, pool::Pool& pools,
                                       const std::string& oldDomain, const std::string& newDomain) {
  auto main = pools.Get(ctx, newDomain, "");
  if (!main) return trace::Failure(main);
  std::vector<std::pair<std::string, std::string>> boxes;  // address, prefix
  auto err = pgpool::Query(**main).EachRow(
      ctx,
      [&](pgpool::Rows& rows) {
        std::string email, prefix;
        if (auto e = rows.Scan(email, prefix)) return e;
        boxes.emplace_back(std::move(email), std::move(prefix));
        return orvo::Error();
      },
      gq::Raw("select email, prefix from mailboxes where domain = $1", newDomain));
  if (err) return trace::Failure(err);
  int done = 0;
  orvo::Error first;
  for (const auto& [email, prefix] : boxes) {
    // The registry no longer holds the old prefix, so it is computed again from the local part and
    // the old domain.
    const auto oldPrefix =
        tools::GetPrefix(common::util::tools::SplitEmail(email).LocalPart + "@" + oldDomain);
    auto completed = CompleteMailboxRename(ctx, pools, newDomain, oldPrefix, prefix);
    // A failure does not stop the loop, so the other mailboxes still get their chance; the first
    // error is the one reported.
    if (!completed && !first) first = trace::Trace(completed.error());
    if (completed && *completed) ++done;
  }
  if (first) return trace::Failure(first);
  return done;
}

// Prepares one transaction on the main database and one on each further database that holds
// mailboxes, runs finishCb, commits the main one and then the others. Up to the main commit an
// error ends the rename with nothing committed; after it, failures are repaired or reported as
// ErrRenameUnfinished. finishCb must hold a callable, since calling an empty std::function throws.
orvo::Error RenameDomain(const Context& ctx, pool::Pool& pools, const std::string& oldDomain,
                         const std::string& newDomain, const std::function<orvo::Error()>& finishCb,
                         InboxDefaultsCache* inboxDefaults) {
  // The settings of a domain whose rename committed name the new domain
  // already (the pools may still know the old one): what a further database
  // did not commit is completed now, and nothing else runs again.
  if (auto known = settings::GetParams(oldDomain);
      !known && trace::Is(known.error(), settings::ErrUnknownDomain)) {
    auto done = CompleteDomainRename(ctx, pools, oldDomain, newDomain);
    if (done) return {};
    // The new name is unknown as well, so this is no half-done rename, and the error about the old
    // name is given.
    if (trace::Is(done.error(), settings::ErrUnknownDomain)) return trace::Trace(known.error());
    return trace::Errorf("{}: {}", trace::W(ErrRenameUnfinished), done.error().Text());
  }
  // Called only for its error: a database of the domain that cannot be had ends the rename before
  // any transaction starts.
  if (auto all = pools.GetAll(ctx, oldDomain); !all) return trace::Trace(all.error());
  auto main = pools.Get(ctx, oldDomain, "");
  if (!main) return trace::Trace(main.error());
  std::map<std::string, std::string> boxes;
  auto err = pgpool::Query(**main).EachRow(
      ctx,
      [&](pgpool::Rows& rows) {
        std::string email, prefix;
        if (auto e = rows.Scan(email, prefix)) return e;
        // The prefix is the key because it selects both the database and the registry row to
        // update.
        boxes[prefix] = std::move(email);
        return orvo::Error();
      },
      gq::Raw("SELECT email, prefix from mailboxes WHERE domain = $1", oldDomain));
  if (err) return trace::Trace(err);

  auto mainTx = (*main)->Begin(ctx);
  if (!mainTx) return trace::Trace(mainTx.error());
  journal::Debug(fmt::format("Start rename domain {} to {}. Found {} mailboxes", oldDomain,
                             newDomain, boxes.size()));
  // One transaction per further database, committed after the main one, so
  // that a failure before that leaves every mailbox as it was.
  struct Further {
    // Kept to recognise the database when another mailbox of it comes up.
    pool::DbPool db;
    pgpool::Tx tx;
    // Needed after the commits, to repeat the renames of a database whose commit failed.
    std::vector<std::pair<std::string, std::string>> prefixes;  // old, new
  };
  std::vector<Further> further;
  std::vector<std::string> renamedPrefixes;
  int count = 0;
  for (const auto& [oldPrefix, email] : boxes) {
    auto db = pools.Get(ctx, oldDomain, oldPrefix);
    if (!db) return trace::Trace(db.error());
    auto objects = getRenameData(ctx, *db, oldPrefix);
    if (!objects) return trace::Trace(objects.error());
    const auto newEmail = common::util::tools::SplitEmail(email).LocalPart + "@" + newDomain;
    const auto newPrefix = tools::GetPrefix(newEmail);
    // Chosen anew for each mailbox: adding to the vector may move its elements, so a pointer into
    // it must not outlive the round.
    pgpool::Tx* tx = &*mainTx;
    if (!pool::Pool::ConnsIsEqual(*db, *main)) {
      auto it = std::find_if(further.begin(), further.end(),
                             [&](const Further& f) { return pool::Pool::ConnsIsEqual(f.db, *db); });
      // The first mailbox of a further database opens its transaction and later ones join it: two
      // mailboxes in one further database give one entry with two prefix pairs.
      if (it == further.end()) {
        auto t = (*db)->Begin(ctx);
        if (!t) return trace::Trace(t.error());
        further.push_back(Further{*db, std::move(*t), {}});
        it = std::prev(further.end());
      }
      it->prefixes.emplace_back(oldPrefix, newPrefix);
      tx = &it->tx;
    }
    if (auto e = renameUserTables(ctx, *tx, *objects, oldPrefix, newPrefix)) return trace::Trace(e);
    // The registry row is changed in the main transaction even when the mailbox's tables are
    // elsewhere.
    if (auto e = pgpool::TxExec(*mainTx).Exec(
            ctx, gq::Raw("update mailboxes set email = $1, prefix = $2, domain = $3 where prefix = "
                         "$4",
                         newEmail, newPrefix, newDomain, oldPrefix)))
      return trace::Trace(e);
    renamedPrefixes.push_back(oldPrefix);
    if (++count % 10 == 0) journal::Debug(fmt::format("{} mailboxes renamed", count));
  }
  journal::Debug(fmt::format("All {} mailboxes renamed", count));

  // An address is renamed only when the old domain is its whole domain part.
  const std::string oldAt = "@" + oldDomain, newAt = "@" + newDomain;
  const std::string participants = regexQuote(oldAt) + "\"";
  auto jsonParticipants = [&](const char* column) {
    // The flags replace every occurrence in the list and ignore case; the replacement puts back
    // the quote that the pattern consumed.
    return gq::Raw(
        fmt::format("update events_events set {0} = regexp_replace({0}::text, $1, $2, 'gi')::jsonb",
                    column),
        participants, newAt + "\"");
  };
  // These updates share the main transaction with the registry rows, so the addresses and the
  // registry change together or not at all.
  if (auto e = pgpool::TxExec(*mainTx).BatchExec(
          ctx,
          {
              domainColumn("books_books_access", "access_to", oldDomain, newDomain),
              domainColumn("cals_calendars_access", "access_to", oldDomain, newDomain),
              domainColumn("cals_objects", "organizer", oldDomain, newDomain),
              domainColumn("cals_objects_attendees", "attendee", oldDomain, newDomain),
              domainField("global_rules", oldDomain, newDomain),
              domainField("outgoing_global_rules", oldDomain, newDomain),
              domainColumn("shared_folder_access", "email_access", oldDomain, newDomain),
              domainField("cidr_access_pools", oldDomain, newDomain),
              domainField("cidr_access_policy", oldDomain, newDomain),
              domainColumn("share_free_time_data", "email", oldDomain, newDomain, ", domain = $2"),
              domainField("resources_categories", oldDomain, newDomain),
              domainField("resources_offices", oldDomain, newDomain),
              domainField("resources_resources", oldDomain, newDomain),
              domainColumn("events_events", "creator", oldDomain, newDomain),
              domainField("events_events", oldDomain, newDomain),
              // The data migrations' progress of the domain; a row left by
              // an earlier domain of the new name is not this domain's.
              gq::Raw("delete from data_version where domain = $1", newDomain),
              domainField("data_version", oldDomain, newDomain),
              jsonParticipants("mandatory_participants"),
              jsonParticipants("optional_participants"),
          }))
    return trace::Trace(e);
  journal::Debug("All others tables renamed");
  // Runs after the last statement and before the first commit, so its error still leaves every
  // database unchanged.
  if (auto e = finishCb()) return trace::Trace(e);
  // This commit decides the rename: from here on the new domain is the registered one, and later
  // errors can no longer undo it.
  if (auto e = mainTx->Commit(ctx)) return trace::Trace(e);
  for (const auto& p : renamedPrefixes) dropCaches(p, inboxDefaults);
  pools.ResetCache(oldDomain);

  // The registry names the new prefixes now. A further database whose
  // commit fails is renamed once more in a transaction of its own; should
  // that fail too, the rename is unfinished, and a new call completes it.
  orvo::Error first;
  for (auto& f : further) {
    // Commit gives an empty error on success, and then there is nothing to repair.
    if (!f.tx.Commit(ctx)) continue;
    for (const auto& [oldPrefix, newPrefix] : f.prefixes) {
      // The new domain is passed because the registry already has it. A false result is no
      // failure: the commit may have taken effect although it reported an error, and then no old
      // objects are left.
      auto done = CompleteMailboxRename(ctx, pools, newDomain, oldPrefix, newPrefix);
      if (!done && !first) first = done.error();
    }
  }
  // Wrapped so that callers can recognise an unfinished rename, with the text of the first failure
  // added.
  if (first) return trace::Errorf("{}: {}", trace::W(ErrRenameUnfinished), first.Text());
  return {};
}

}  // namespace orvo::plugins::mailstorage::pgsql2::admin
