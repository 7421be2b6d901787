/*
 * Copies stored message rows between folders with SQL and brings the destination folder's counters
 * up to date. ImapCopyMessageSet checks the condition, opens one transaction, or two when the
 * mailboxes sit in different databases, locks the destination folder and walks the source messages
 * in UID order. It inserts the message row first, because the derived rows and the flags carry its
 * new id, then copies those with one statement or row by row. The counts gathered on the way go to
 * recalculateAfterAdd before the commit. CopyMsgFlags does the flag step alone, in the caller's
 * transactions.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/copy.h"

#include <optional>

#include <fmt/format.h>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.h"
#include "internal/plugins/mailstorage/pgsql2/sql/tables.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

namespace trace = common::trace;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;
namespace util = common::util;

namespace {

// Whether the condition is one the message-set generator writes: numbers,
// the two columns of m, comparisons, "in", "and", "or", commas and
// parentheses. It is pasted into the statement, so nothing else may pass.
bool IsSetCondition(std::string_view s) {
  // Checks words and characters, not grammar: "((m.uid in (1)) or true)" fails at "true" and "(id
  // > 0)" at "id". A new column or operator in the generator's output has to be added here too, or
  // the copy is refused.
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || c == ' ' || c == '(' || c == ')' || c == ',' || c == '<' ||
        c == '>' || c == '=') {
      ++i;
      continue;
    }
    // A character outside both sets, such as a quote, a semicolon or a capital letter, leaves j
    // equal to i. The empty word matches none of the five and the check fails, so the loop cannot
    // stand still.
    std::size_t j = i;
    while (j < s.size() && ((s[j] >= 'a' && s[j] <= 'z') || s[j] == '.')) ++j;
    std::string_view word = s.substr(i, j - i);
    if (word != "m.num" && word != "m.uid" && word != "in" && word != "and" && word != "or")
      return false;
    i = j;
  }
  return true;
}

// The two deleted fields differ only for the recovery folder, where the source may have \Deleted
// and the copy does not. CopyMsgFlags reports deleted; ImapCopyMessageSet counts deletedCopied,
// since its counter describes the destination.
struct copiedFlags {
  bool seen = false;
  bool deleted = false;        // the source had \Deleted
  bool deletedCopied = false;  // and so has the copy
};

// Flags travel by name because ids belong to one mailbox's flag table: the names are read through
// srcTx, and FlagID gives the id of each in the destination through dstTx. The message row
// dstMsgId must already be there in dstTx.
orvo::Result<copiedFlags> CopyFlags(const Context& ctx, Tx& srcTx, Tx& dstTx, const mboxTables& src,
                                    std::int64_t srcMsgId, const mboxTables& dst,
                                    std::int64_t dstMsgId, bool dstRecovery) {
  // Without a message_flag row the inner select is null, and any(null) would match nothing by way
  // of null; coalesce turns it into an empty array, so the message just has no names. The doubled
  // braces are fmt's escape for '{}'.
  auto names = pgpool::TxSlice<std::string>(srcTx).Query(
      ctx, gq::Raw(fmt::format("select name from {} where id = any(coalesce((select flags from {} "
                               "where message_id = $1), '{{}}')) order by id",
                               src("flag"), src("message_flag")),
                   srcMsgId));
  if (!names) return trace::Failure(names);
  copiedFlags out;
  std::vector<std::int64_t> ids;
  for (const auto& name : *names) {
    std::string lower = util::ToLower(name);
    out.seen = out.seen || lower == "\\seen";
    if (lower == "\\deleted") {
      out.deleted = true;
      // Whatever its spelling: a message moved to the recovery folder must
      // not come back marked for expunge.
      if (dstRecovery) continue;
      out.deletedCopied = true;
    }
    auto id = FlagID(ctx, dstTx, dst, name);
    if (!id) return trace::Failure(id);
    ids.push_back(*id);
  }
  // A row is written even when ids is empty, as for a message without flags or one whose sole flag
  // was \Deleted on its way to recovery.
  if (auto err = pgpool::TxExec(dstTx).Exec(
          ctx, gq::Raw(fmt::format("insert into {}(message_id, flags) values ($1, $2::integer[])",
                                   dst("message_flag")),
                       dstMsgId, ids)))
    return trace::Failure(err);
  return out;
}

// The rows derived from the message, in one database: one statement.
orvo::Error CopyRowsSameDb(const Context& ctx, Tx& tx, const mboxTables& src, const mboxTables& dst,
                           std::int64_t srcId, std::int64_t dstId) {
  // PostgreSQL runs each inserting "with" part to its end even though the final select reads only
  // p. Even placeholders are source tables and odd ones destination tables, $1 is the old message
  // id and $2 the new one. The "order by id" on headers and text vectors makes the new rows go in
  // in the old order.
  auto rows = tx.Query(
      ctx,
      gq::SQL{fmt::format(
                  "with p as (insert into {1}(message_id, data) select $2, data from {0} where "
                  "message_id = $1 returning 1), h as (insert into {3}(message_id, section, name, "
                  "raw_value, ts_field) select $2, section, name, raw_value, ts_field from {2} "
                  "where message_id = $1 order by id), t as (insert into {5}(message_id, "
                  "ts_field) select $2, ts_field from {4} where message_id = $1 order by id), b "
                  "as (insert into {7}(message_id, struct, struct_ext) select $2, struct, "
                  "struct_ext from {6} where message_id = $1), s as (insert into {9}(message_id, "
                  "subject, date) select $2, subject, date from {8} where message_id = $1), e as "
                  "(insert into {11}(message_id, data, fields) select $2, data, fields from {10} "
                  "where message_id = $1) select count(*) from p",
                  src("message_payload"), dst("message_payload"), src("message_header"),
                  dst("message_header"), src("message_part_tsvector"), dst("message_part_tsvector"),
                  src("bodysrtucture"), dst("bodysrtucture"), src("message_sort_data"),
                  dst("message_sort_data"), src("envelope"), dst("envelope")),
              {srcId, dstId}});
  if (!rows) return trace::Trace(rows.error());
  std::int64_t payloads = 0;
  if (rows->Count() == 1)
    if (auto e = rows->ScanRow(0, payloads)) return trace::Trace(e);
  // An insert from an empty select is no error in SQL, so a missing payload has to be caught by
  // the count. The caller then leaves without a commit and the rows written so far roll back.
  if (payloads == 0) return trace::Errorf("message {} has no raw message", srcId);
  return {};
}

// Across databases: read in the source transaction, written one row at a
// time in the destination one; text vectors travel in their text form.
orvo::Error CopyRowsAcross(const Context& ctx, Tx& srcTx, Tx& dstTx, const mboxTables& src,
                           const mboxTables& dst, std::int64_t srcId, std::int64_t dstId) {
  auto q = pgpool::TxQuery(srcTx);
  auto x = pgpool::TxExec(dstTx);
  std::string data;
  // The payload is read first, and a message without one ends here with an error, which matches
  // the count check of CopyRowsSameDb.
  if (auto err = q.QueryRow(
          ctx,
          gq::Raw(fmt::format("select data from {} where message_id = $1", src("message_payload")),
                  srcId),
          data))
    return trace::Trace(err);
  if (auto err = x.Exec(ctx, gq::Raw(fmt::format("insert into {}(message_id, data) values ($1, $2)",
                                                 dst("message_payload")),
                                     dstId, common::dbi::types::Bytes(data.begin(), data.end()))))
    return trace::Trace(err);
  data.clear();

  // Runs one select for srcId and one insert per row found; no rows means nothing to insert. The
  // new message id is $1, so column c of the select becomes parameter $(c + 2), and columns must
  // equal the number of selected columns.
  auto each = [&](const std::string& select, int columns, const std::string& insert) {
    auto rows = srcTx.Query(ctx, gq::SQL{select, {srcId}});
    if (!rows) return trace::Trace(rows.error());
    for (int r = 0; r < rows->Count(); ++r) {
      std::vector<gq::Value> args{dstId};
      for (int c = 0; c < columns; ++c) {
        // The optional keeps a null column apart from an empty text, so null arrives in the copy
        // as null.
        std::optional<std::string> v;
        if (auto e = common::dbi::types::Decode(rows->At(r, c), v)) return trace::Trace(e);
        args.emplace_back(v);
      }
      if (auto e = x.Exec(ctx, gq::RawDataset(insert, std::move(args)))) return trace::Trace(e);
    }
    return orvo::Error();
  };
  struct step {
    std::string select;
    int columns;
    std::string insert;
  };
  // Each select list and its insert must agree in order and number: the header step reads 4
  // columns and fills $2 to $5 after the id in $1. Columns read with ::text get a cast back to
  // their own type in the insert.
  const step steps[] = {
      {fmt::format("select section::text, name, raw_value, ts_field::text from {} where "
                   "message_id = $1 order by id",
                   src("message_header")),
       4,
       fmt::format("insert into {}(message_id, section, name, raw_value, ts_field) values ($1, "
                   "$2::smallint[], $3, $4, $5::tsvector)",
                   dst("message_header"))},
      {fmt::format("select ts_field::text from {} where message_id = $1 order by id",
                   src("message_part_tsvector")),
       1,
       fmt::format("insert into {}(message_id, ts_field) values ($1, $2::tsvector)",
                   dst("message_part_tsvector"))},
      {fmt::format("select struct, struct_ext from {} where message_id = $1", src("bodysrtucture")),
       2,
       fmt::format("insert into {}(message_id, struct, struct_ext) values ($1, $2, $3)",
                   dst("bodysrtucture"))},
      {fmt::format("select subject, date::text from {} where message_id = $1",
                   src("message_sort_data")),
       2,
       fmt::format("insert into {}(message_id, subject, date) values ($1, $2, $3::timestamptz)",
                   dst("message_sort_data"))},
      {fmt::format("select data, fields::text from {} where message_id = $1", src("envelope")), 2,
       fmt::format("insert into {}(message_id, data, fields) values ($1, $2, $3::text[])",
                   dst("envelope"))},
  };
  for (const auto& s : steps)
    if (auto err = each(s.select, s.columns, s.insert)) return trace::Trace(err);
  return {};
}

}  // namespace

orvo::Error CopyMsgFlags(const Context& ctx, Tx& srcTx, Tx& dstTx, const std::string& srcPrefix,
                         std::int64_t srcMsgId, const std::string& dstPrefix, std::int64_t dstMsgId,
                         bool dstRecovery, bool& needRecalcUnseen, bool& needRecalcDeleted) {
  auto src = MboxTables(srcPrefix);
  if (!src) return trace::Trace(src.error());
  auto dst = MboxTables(dstPrefix);
  if (!dst) return trace::Trace(dst.error());
  // Nothing is committed here: on an error the caller has to roll back, as new flag names may
  // already be in dstTx.
  auto f = CopyFlags(ctx, srcTx, dstTx, *src, srcMsgId, *dst, dstMsgId, dstRecovery);
  if (!f) return trace::Trace(f.error());
  // Joined with the old value by "or", so one pair of variables can gather the answer over many
  // calls. The second uses deleted, not deletedCopied, and is therefore set also when the recovery
  // folder's copy lost the flag.
  needRecalcUnseen = needRecalcUnseen || !f->seen;
  needRecalcDeleted = needRecalcDeleted || f->deleted;
  return {};
}

orvo::Result<int> ImapCopyMessageSet(const Context& ctx, Pool& pools, const std::string& domain,
                                     const std::string& srcPrefix, const std::string& dstPrefix,
                                     const std::string& srcName, const std::string& dstName,
                                     std::int64_t usage, std::int64_t uQuota,
                                     std::int64_t trashQuota, const std::string& trashName,
                                     const std::string& setCondList, bool dstShared,
                                     bool dstRecovery) {
  // Has to come before the condition is formatted into the select below, where it is plain SQL
  // text and not a parameter.
  if (!IsSetCondition(setCondList)) return Fail(trace::Errorf("invalid message set condition"));
  // The empty set copies nothing.
  if (setCondList == "()") return 0;
  auto src = MboxTables(srcPrefix);
  if (!src) return trace::Failure(src);
  auto dst = MboxTables(dstPrefix);
  if (!dst) return trace::Failure(dst);
  auto srcDb = pools.Get(ctx, domain, srcPrefix);
  if (!srcDb) return trace::Failure(srcDb);
  auto dstDb = pools.Get(ctx, domain, dstPrefix);
  if (!dstDb) return trace::Failure(dstDb);
  // In one database a single transaction does both the reading and the writing; CopyRowsSameDb
  // depends on it, since its statement touches the tables of both mailboxes.
  const bool sameDb = Pool::ConnsIsEqual(*srcDb, *dstDb);

  // Both roll back on every way out that is not a commit.
  auto srcTx = (*srcDb)->Begin(ctx);
  if (!srcTx) return trace::Failure(srcTx);
  std::optional<Tx> ownDstTx;
  if (!sameDb) {
    auto t = (*dstDb)->Begin(ctx);
    if (!t) return trace::Failure(t);
    ownDstTx.emplace(std::move(*t));
  }
  // From here on the code writes through dstTx without asking which case it is. With one database
  // it is the same object as srcTx, so there is just one commit at the end.
  Tx& dstTx = sameDb ? *srcTx : *ownDstTx;

  if (auto err = recalculateFolderNextUid(ctx, dstTx, dstPrefix, dstName))
    return trace::Failure(err);
  std::int64_t dstFolderId = 0;
  // "for update" holds the folder row until the transaction ends, so another copy into this folder
  // waits here and cannot pick the same UIDs. A missing folder gives no row and so an error.
  if (auto err = pgpool::TxQuery(dstTx).QueryRow(
          ctx,
          gq::Raw(fmt::format("select id from {} where name = $1 for update", (*dst)("folder")),
                  dstName),
          dstFolderId))
    return trace::Failure(err);

  // The ids are read in full before the first insert, so a copy of a folder into itself does not
  // meet its own new messages. The order by UID gives the copies rising UIDs in the source order.
  auto ids = pgpool::TxSlice<std::int64_t>(*srcTx).Query(
      ctx, gq::Raw(fmt::format("select m.id from {} m join {} f on f.id = m.folder_id where f.name "
                               "= $1 {}and {} order by m.uid",
                               (*src)("message"), (*src)("folder"),
                               dstRecovery ? "" : "and m.deleted = false ", setCondList),
                   srcName));
  if (!ids) return trace::Failure(ids);

  // The UID is the larger of uid_next and the highest UID present plus one. With uid_next 5 and
  // highest UID 4 the first copy gets 5; the second sees 5 in the table and gets 6, though the
  // loop does not touch uid_next. In an empty folder coalesce supplies 0.
  const std::string insertMsg = fmt::format(
      "insert into {1}(folder_id, date, size, data_version, uid, num) select f.id, $2, $3, $4, "
      "greatest(f.uid_next, coalesce((select max(uid) from {1} where folder_id = f.id), 0) + 1), "
      "0 from {0} f where f.id = $1 returning id",
      (*dst)("folder"), (*dst)("message"));
  AddedMessages added;
  std::int64_t total = 0;
  int result = 0;
  for (std::int64_t id : *ids) {
    std::int64_t date = 0, size = 0, dataVersion = 0;
    if (auto err = pgpool::TxQuery(*srcTx).QueryRow(
            ctx,
            gq::Raw(fmt::format("select date, size, data_version from {} where id = $1",
                                (*src)("message")),
                    id),
            date, size, dataVersion))
      return trace::Failure(err);
    // Rounded down for each message, so 1023 bytes add 0. The message at hand is counted before
    // the test: with usage 10000, quota 10240 and messages of 100 KiB the sums are 10100, 10200
    // and 10300, and the third is refused. A sum equal to the limit still fits.
    total += size / 1024;
    // Copies into the trash get the extended limit, so that a user at the
    // quota can still throw mail away; every other folder stops at the quota.
    if (!dstShared && uQuota > 0 && usage + total > (dstName == trashName ? trashQuota : uQuota)) {
      result = 1;
      // Leaves the loop, not the function: the messages already copied still need the
      // recalculation and the commit below.
      break;
    }
    std::int64_t newId = 0;
    if (auto err = pgpool::TxQuery(dstTx).QueryRow(
            ctx, gq::Raw(insertMsg, dstFolderId, date, size, dataVersion), newId))
      return trace::Failure(err);
    if (sameDb) {
      if (auto err = CopyRowsSameDb(ctx, dstTx, *src, *dst, id, newId)) return trace::Failure(err);
    } else if (auto err = CopyRowsAcross(ctx, *srcTx, dstTx, *src, *dst, id, newId)) {
      return trace::Failure(err);
    }
    auto flags = CopyFlags(ctx, *srcTx, dstTx, *src, id, *dst, newId, dstRecovery);
    if (!flags) return trace::Failure(flags);
    ++added.count;
    if (!flags->seen) {
      ++added.unseen;
      // The position is counted from 1 among the copies, as count has just gone up; 0 means none
      // was unseen. Seen, unseen, seen gives 2.
      if (added.firstUnseen == 0) added.firstUnseen = added.count;
    }
    if (flags->deletedCopied) ++added.deleted;
  }

  // Runs once, in the same transaction as the inserts, so the folder's counters and its messages
  // become visible together or not at all.
  if (auto err = recalculateAfterAdd(ctx, dstTx, dstPrefix, dstName, dstFolderId, added))
    return trace::Failure(err);
  // The source transaction only read; a destination commit that fails after
  // it leaves the destination as it was.
  if (auto err = srcTx->Commit(ctx)) return trace::Failure(err);
  if (ownDstTx)
    if (auto err = ownDstTx->Commit(ctx)) return trace::Failure(err);
  return result;
}

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
