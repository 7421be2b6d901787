/*
 * Takes messages and folders out of a mailbox, either by deleting rows at once or by marking them
 * for a later background task. The marking functions hide the rows in a short transaction and call
 * beforeCommit inside it, where the follow-up work can be queued. The functions for that work
 * first wait for the marking transaction to end and then act on marked rows or on the marked
 * folder name, so a rolled back change leaves them nothing to remove. The database carries the
 * shared state: the deleted columns, the name prefix and the folder's counters.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/expunge.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.h"
#include "internal/plugins/mailstorage/pgsql2/sql/mbox_db.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

namespace trace = common::trace;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;

// Returned by MarkFolderAsDeleted while an earlier folder of the same name still occupies the
// marked name. The folder then keeps its present name, and the call can be repeated once the older
// one has gone.
const orvo::Error ErrFolderStillDeleting = orvo::NewError("mailbox is still being deleted");

namespace {

// Compared with lower(name), so it has to stay in lower case.
constexpr const char* kDeletedFlag = "\\deleted";
// Put before a removed folder's name: "Trash" becomes "__DELETED__Trash", which frees "Trash" for
// a new folder. The wait, the count and the final delete rebuild the same name, so they must all
// use this prefix.
constexpr const char* kDeletedPrefix = "__DELETED__";

// PostgreSQL's bigint is signed, so ids are converted before they are bound as arrays. The values
// are kept as long as they stay below 2^63.
std::vector<std::int64_t> Signed(const std::vector<std::uint64_t>& ids) {
  return std::vector<std::int64_t>(ids.begin(), ids.end());
}

// The counters after messages left the folder.
orvo::Error RecalculateAfterRemoval(const Context& ctx, Tx& tx, const std::string& prefix,
                                    const std::string& name) {
  // Runs in the caller's transaction and stops at the first failure, which the callers pass on so
  // that a removal is not committed with half of its counters updated.
  if (auto e = recalculateMessageNums(ctx, tx, prefix, name)) return trace::Trace(e);
  if (auto e = recalculateFolderMsgCount(ctx, tx, prefix, name)) return trace::Trace(e);
  if (auto e = RecalculateFolderUnseen(ctx, tx, prefix, name)) return trace::Trace(e);
  return trace::Trace(RecalculateFolderDeleted(ctx, tx, prefix, name));
}

// Locks the folder row, so that the change and its recalculations do not
// interleave with an append or a copy into the folder.
orvo::Result<std::int64_t> LockFolder(const Context& ctx, Tx& tx, const mboxTables& t,
                                      const std::string& name) {
  // The lock lasts until the transaction ends. ExpungeFolder also uses the id for its selection,
  // while TruncateFolder needs just the lock.
  std::int64_t id = 0;
  auto err = pgpool::TxQuery(tx).QueryRow(
      ctx, gq::Raw(fmt::format("select id from {} where name = $1 for update", t("folder")), name),
      id);
  if (err) return trace::Failure(err);
  return id;
}

// The deletion tasks of an expunge or a folder removal are queued inside
// its transaction, before its commit, and can be claimed at once. A task
// first waits for the row locks of that change: once it has them the change
// has committed (or rolled back), and what the task reads next is its
// outcome rather than the rows as they were before it.
orvo::Error AwaitMessageWriters(const Context& ctx, Tx& tx, const mboxTables& t,
                                const std::vector<std::uint64_t>& ids) {
  // A share lock conflicts with the locks of an update or delete but not with other share locks,
  // so two waiting tasks do not block each other. The selected rows are not read. This must be a
  // statement of its own: under read committed the next statement gets a fresh snapshot, whereas a
  // combined one would keep the snapshot taken before the wait.
  return trace::Trace(pgpool::TxExec(tx).Exec(
      ctx,
      gq::Raw(fmt::format("select 1 from {} where id = any($1::bigint[]) for share", t("message")),
              Signed(ids))));
}

// The same for a removed folder: the row as it was before the removal (the
// former name) and as it is after it.
orvo::Error AwaitFolderWriters(const Context& ctx, Tx& tx, const mboxTables& t,
                               const std::string& name) {
  // Before the removal commits, its row is still visible as "Trash"; afterwards it is
  // "__DELETED__Trash". Asking for both names makes the wait work whether the task starts before
  // or after the commit.
  return trace::Trace(pgpool::TxExec(tx).Exec(
      ctx, gq::Raw(fmt::format("select 1 from {} where name = $1 or name = $2 || $1 for share",
                               t("folder")),
                   name, kDeletedPrefix)));
}

}  // namespace

// With background set, messages are marked and their rows stay for RemoveDeletedMessages;
// otherwise they are deleted here. Both ways return the numbers the messages had before the
// recalculation, and both run beforeCommit when there is one. If nothing matches, the counters and
// beforeCommit are left alone and the result is empty.
orvo::Result<Expunged> ExpungeFolder(const Context& ctx, Pool& p, const std::string& domain,
                                     const std::string& prefix, const std::string& name,
                                     bool background, const BeforeCommit& beforeCommit) {
  auto m = OpenMbox(ctx, p, domain, prefix);
  if (!m) return trace::Failure(m);
  const auto& t = m->t;
  Expunged out;
  auto err = pgpool::BeginFunc(ctx, *m->db, [&](pgpool::Tx& tx) -> orvo::Error {
    auto folderId = LockFolder(ctx, tx, t, name);
    if (!folderId) return trace::Trace(folderId.error());
    // Shared by both statements, so each has to name its tables m and mf and bind the folder id as
    // $1 and the flag as $2. The check on m.deleted leaves out messages an earlier background
    // expunge already took, so they are not reported twice.
    const std::string pick = fmt::format(
        "m.id = mf.message_id and m.folder_id = $1 and m.deleted = false and mf.flags @> "
        "array[(select id from {} where lower(name) = $2)]::integer[]",
        t("flag"));
    const std::string sql =
        background ? fmt::format(
                         "update {} m set deleted = true from {} mf where {} returning m.num, m.id",
                         t("message"), t("message_flag"), pick)
                   : fmt::format("delete from {} m using {} mf where {} returning m.num, m.id",
                                 t("message"), t("message_flag"), pick);
    auto e = pgpool::TxQuery(tx).EachRow(
        ctx,
        [&](pgpool::Rows& rows) -> orvo::Error {
          std::int64_t num = 0, id = 0;
          if (auto se = rows.Scan(num, id)) return se;
          out.nums.push_back(static_cast<std::uint64_t>(num));
          out.ids.push_back(static_cast<std::uint64_t>(id));
          return {};
        },
        gq::Raw(sql, *folderId, kDeletedFlag));
    if (e) return trace::Trace(e);
    if (out.ids.empty()) return {};
    // The counters change in the same transaction and under the same folder lock as the removal,
    // so other sessions see both or neither.
    if (auto re = RecalculateAfterRemoval(ctx, tx, prefix, name)) return trace::Trace(re);
    // Last step before the commit: an error here undoes the expunge, and work queued in this
    // transaction appears together with the marks.
    if (beforeCommit)
      if (auto be = beforeCommit(out.ids)) return trace::Trace(be);
    return {};
  });
  if (err) return trace::Failure(err);
  // Only nums is sorted, so from here on nums[i] and ids[i] need not belong to the same message.
  std::sort(out.nums.begin(), out.nums.end());
  return out;
}

// Finds the uids of messages flagged \deleted whose Message-ID value occurs in no other folder. A
// message with a copy in another folder is left out; a second copy in the same folder does not
// count. Messages without that header are never candidates, and a repeated header still gives one
// uid. Without ids every flagged message of the folder is considered, marked or not; with ids just
// the marked ones among them. An empty list gives an empty result without opening the mailbox, and
// an unknown folder name also gives none.
orvo::Result<std::vector<std::uint64_t>> RecoveryCandidates(
    const Context& ctx, Pool& p, const std::string& domain, const std::string& prefix,
    const std::string& name, const std::optional<std::vector<std::uint64_t>>& ids) {
  if (ids && ids->empty()) return std::vector<std::uint64_t>{};
  auto m = OpenMbox(ctx, p, domain, prefix);
  if (!m) return trace::Failure(m);
  const auto& t = m->t;
  // A given batch comes from an expunge that marked its messages; a message
  // that is not marked is still in the folder and is not saved.
  const std::string sql = fmt::format(
      "with fol as (select id from {0} where name = $1), cand as (select m.uid, h.raw_value from "
      "{1} m join {2} mf on mf.message_id = m.id join {3} h on h.message_id = m.id where "
      "m.folder_id = (select id from fol) and mf.flags @> array[(select id from {4} where "
      "lower(name) = $2)]::integer[] and lower(h.name) = 'message-id' and (not $3::boolean or "
      "(m.deleted and m.id = any($4::bigint[])))) select distinct c.uid from cand c where not "
      "exists (select 1 from {3} h2 join {1} m2 on m2.id = h2.message_id where lower(h2.name) = "
      "'message-id' and h2.raw_value = c.raw_value and m2.folder_id <> (select id from fol)) order "
      "by c.uid",
      t("folder"), t("message"), t("message_flag"), t("message_header"), t("flag"));
  std::vector<std::uint64_t> out;
  auto err = pgpool::BeginFunc(ctx, *m->db, [&](pgpool::Tx& tx) -> orvo::Error {
    // A given batch may still be held by the expunge that queued it, and its marks are visible
    // only after that commit.
    if (ids)
      if (auto e = AwaitMessageWriters(ctx, tx, t, *ids)) return trace::Trace(e);
    // The third value switches the batch filter on, so the empty array bound when there are no ids
    // has no effect.
    auto uids = pgpool::TxSlice<std::int64_t>(tx).Query(
        ctx, gq::Raw(sql, name, kDeletedFlag, ids.has_value(),
                     Signed(ids ? *ids : std::vector<std::uint64_t>{})));
    if (!uids) return trace::Trace(uids.error());
    out.assign(uids->begin(), uids->end());
    return {};
  });
  if (err) return trace::Failure(err);
  return out;
}

// Renames the folder and sets its mark in one update. The messages are not touched, so marks on
// them have to be set separately, as TruncateFolder does in the background. If no folder has the
// name, the update changes nothing and beforeCommit still runs.
orvo::Error MarkFolderAsDeleted(const Context& ctx, Pool& p, const std::string& domain,
                                const std::string& prefix, const std::string& name,
                                const BeforeCommit& beforeCommit) {
  auto m = OpenMbox(ctx, p, domain, prefix);
  if (!m) return trace::Trace(m.error());
  return trace::Trace(pgpool::BeginFunc(ctx, *m->db, [&](pgpool::Tx& tx) -> orvo::Error {
    // A folder of the same name removed before, whose own removal has not
    // run yet, holds the marked name: it goes now when no message waits in
    // it any more (its task then finds this one, empty as well); otherwise
    // the name cannot be freed again until it has gone.
    std::int64_t left = 0;
    // Both parts of the statement see the table as it was at the start, so the count would still
    // include the row deleted in gone; it is therefore excluded by id. An empty old folder gives
    // left = 0, as does no old folder at all, and one that still holds messages gives left = 1.
    if (auto err = pgpool::TxQuery(tx).QueryRow(
            ctx,
            gq::Raw(fmt::format("with gone as (delete from {0} f where name = $2 || $1 and deleted "
                                "and not exists (select 1 from {1} m where m.folder_id = f.id) "
                                "returning id) select count(*) from {0} where name = $2 || $1 "
                                "and id not in (select id from gone)",
                                m->t("folder"), m->t("message")),
                    name, kDeletedPrefix),
            left))
      return trace::Trace(err);
    // Leaving with an error here also abandons the transaction, before the rename is tried.
    if (left > 0) return trace::Trace(ErrFolderStillDeleting);
    if (auto err = pgpool::TxExec(tx).Exec(
            ctx, gq::Raw(fmt::format("update {} set deleted = true, name = $2 || name where name = "
                                     "$1",
                                     m->t("folder")),
                         name, kDeletedPrefix)))
      return trace::Trace(err);
    if (beforeCommit)
      if (auto err = beforeCommit({})) return trace::Trace(err);
    return {};
  }));
}

// Second half of a background expunge. It can be repeated, as ids that are already gone match
// nothing. The folder's counters are not recalculated, because that was done when the messages
// were marked.
orvo::Error RemoveDeletedMessages(const Context& ctx, Pool& p, const std::string& domain,
                                  const std::string& prefix,
                                  const std::vector<std::uint64_t>& ids) {
  if (ids.empty()) return {};
  auto m = OpenMbox(ctx, p, domain, prefix);
  if (!m) return trace::Trace(m.error());
  // Only marked rows: a task can never take a message that is still in its
  // folder.
  return trace::Trace(pgpool::BeginFunc(ctx, *m->db, [&](pgpool::Tx& tx) -> orvo::Error {
    if (auto e = AwaitMessageWriters(ctx, tx, m->t, ids)) return trace::Trace(e);
    return trace::Trace(pgpool::TxExec(tx).Exec(
        ctx, gq::Raw(fmt::format("delete from {} where id = any($1::bigint[]) and deleted",
                                 m->t("message")),
                     Signed(ids))));
  }));
}

// Counts the marked messages under the folder's marked name; unmarked ones are not included. The
// result is 0 when the folder has already gone or its removal was rolled back, since no row then
// carries that name.
orvo::Result<std::uint64_t> GetDeletedFolderMessagesCount(const Context& ctx, Pool& p,
                                                          const std::string& domain,
                                                          const std::string& prefix,
                                                          const std::string& name) {
  auto m = OpenMbox(ctx, p, domain, prefix);
  if (!m) return trace::Failure(m);
  std::int64_t n = 0;
  auto err = pgpool::BeginFunc(ctx, *m->db, [&](pgpool::Tx& tx) -> orvo::Error {
    if (auto e = AwaitFolderWriters(ctx, tx, m->t, name)) return trace::Trace(e);
    // The prefix is bound first here and in RemoveDeletedFolder, while AwaitFolderWriters and
    // MarkFolderAsDeleted bind the name first. Swapping the arguments would look for
    // "Trash__DELETED__" and find nothing.
    return trace::Trace(pgpool::TxQuery(tx).QueryRow(
        ctx,
        gq::Raw(fmt::format("select count(*) from {} m join {} f on f.id = m.folder_id where "
                            "f.name = $1 || $2 and m.deleted",
                            m->t("message"), m->t("folder")),
                kDeletedPrefix, name),
        n));
  });
  if (err) return trace::Failure(err);
  return static_cast<std::uint64_t>(n);
}

// Matches the marked name alone, so a new folder that has since taken the plain name is not
// touched, and a repeated call deletes nothing. The statement does not look at messages left in
// the folder; GetDeletedFolderMessagesCount tells how many marked ones there are.
orvo::Error RemoveDeletedFolder(const Context& ctx, Pool& p, const std::string& domain,
                                const std::string& prefix, const std::string& name) {
  auto m = OpenMbox(ctx, p, domain, prefix);
  if (!m) return trace::Trace(m.error());
  return trace::Trace(pgpool::BeginFunc(ctx, *m->db, [&](pgpool::Tx& tx) -> orvo::Error {
    if (auto e = AwaitFolderWriters(ctx, tx, m->t, name)) return trace::Trace(e);
    return trace::Trace(pgpool::TxExec(tx).Exec(
        ctx, gq::Raw(fmt::format("delete from {} where name = $1 || $2", m->t("folder")),
                     kDeletedPrefix, name)));
  }));
}

// Empties the folder in batches, each in a transaction of its own, so the folder lock is released
// between them. If a batch fails, the earlier ones stay removed and the caller gets the error
// without their ids.
orvo::Result<std::vector<std::uint64_t>> TruncateFolder(const Context& ctx, Pool& p,
                                                        const std::string& domain,
                                                        const std::string& prefix,
                                                        const std::string& name, bool background) {
  auto m = OpenMbox(ctx, p, domain, prefix);
  if (!m) return trace::Failure(m);
  const auto& t = m->t;
  // The ids are read once and without a lock; messages that arrive later are not in the list and
  // stay in the folder.
  auto all = pgpool::Slice<std::int64_t>(*m->db).Query(
      ctx, gq::Raw(fmt::format("select m.id from {} m join {} f on f.id = m.folder_id where f.name "
                               "= $1 and m.deleted = false order by m.id",
                               t("message"), t("folder")),
                   name));
  if (!all) return trace::Failure(all);
  // The statements return the ids they really changed, so a message that someone else removed or,
  // in the background case, marked since the list was read is not reported again.
  const std::string sql =
      background
          ? fmt::format(
                "update {} set deleted = true where id = any($1::bigint[]) and "
                "deleted = false returning id",
                t("message"))
          : fmt::format("delete from {} where id = any($1::bigint[]) returning id", t("message"));
  std::vector<std::uint64_t> out;
  // Were kDeleteBatch 100, a list of 250 ids would give the ranges 0 to 99, 100 to 199 and 200 to
  // 249, with std::min cutting the last one short. The batch size must be above zero or the loop
  // would not advance.
  for (std::size_t at = 0; at < all->size(); at += kDeleteBatch) {
    std::vector<std::int64_t> group(all->begin() + at,
                                    all->begin() + std::min(all->size(), at + kDeleteBatch));
    // Collected apart from out and added after the transaction has succeeded, so out never names
    // messages of a batch that was rolled back.
    std::vector<std::uint64_t> taken;
    auto err = pgpool::BeginFunc(ctx, *m->db, [&](pgpool::Tx& tx) -> orvo::Error {
      if (auto le = LockFolder(ctx, tx, t, name); !le) return trace::Trace(le.error());
      auto ids = pgpool::TxSlice<std::int64_t>(tx).Query(ctx, gq::Raw(sql, group));
      if (!ids) return trace::Trace(ids.error());
      taken.assign(ids->begin(), ids->end());
      // Done for each batch, so the counters fit the folder at every commit, also when a later
      // batch fails.
      return trace::Trace(RecalculateAfterRemoval(ctx, tx, prefix, name));
    });
    if (err) return trace::Failure(err);
    out.insert(out.end(), taken.begin(), taken.end());
  }
  return out;
}

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
