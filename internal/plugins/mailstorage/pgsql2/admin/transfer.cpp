#include "internal/plugins/mailstorage/pgsql2/admin/transfer.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/admin/rename.h"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"

namespace orvo::plugins::mailstorage::pgsql2::admin {

namespace trace = common::trace;
namespace journal = common::journal;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;

const orvo::Error ErrSameConn = orvo::NewError("can't change to the same conn");
const orvo::Error ErrStoppedOnDemand = orvo::NewError("Stopped on demand");

namespace {

constexpr std::size_t kBatchRows = 100;
// Message payloads are the bulk of a mailbox: a batch of large ones is
// written before it holds more than this.
constexpr std::size_t kBatchBytes = 64 << 20;
// The longest pause between two attempts at the source's locks.
constexpr std::chrono::milliseconds kLockPauseMax{1000};

std::vector<std::string> splitFields(const std::string& fields) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t at; (at = fields.find(',', start)) != std::string::npos; start = at + 1)
    out.push_back(fields.substr(start, at - start));
  out.push_back(fields.substr(start));
  return out;
}

std::string quoted(const std::string& prefix, const std::string& table) {
  return fmt::format("\"{}_{}\"", prefix, table);
}

orvo::Error flushBatch(const Context& ctx, pgpool::Tx& tx, const std::string& table,
                       const std::string& fields, batch& b, int* inserts) {
  if (b.rows.empty()) return {};
  auto [values, args] = buildValues(b.rows);
  b.rows.clear();
  b.bytes = 0;
  if (inserts) ++*inserts;
  return trace::Trace(pgpool::TxExec(tx).Exec(
      ctx, gq::RawDataset(fmt::format("insert into {}({}) values {}", table, fields, values),
                          std::move(args))));
}

// Drops every object of the prefix in the transaction.
orvo::Error dropObjects(const Context& ctx, pgpool::Tx& tx, const renameData& d) {
  auto exec = pgpool::TxExec(tx);
  // The tables first: with them go their triggers, whose functions can go
  // only then.
  for (const auto& table : d.TablesToRename)
    if (auto err =
            exec.Exec(ctx, gq::Raw(fmt::format("drop table if exists \"{}\" cascade", table))))
      return trace::Trace(err);
  for (const auto& [name, def] : d.FunctionsToRename)
    if (auto err = exec.Exec(ctx, gq::Raw(fmt::format("drop function if exists \"{}\"", name))))
      return trace::Trace(err);
  for (const auto& [name, def] : d.ProceduresToRename)
    if (auto err = exec.Exec(ctx, gq::Raw(fmt::format("drop procedure if exists \"{}\"", name))))
      return trace::Trace(err);
  return {};
}

// Every table of the prefix in the order its locks are taken: the folder
// table first, as every writer of a mailbox (appends, copies, expunges and
// flag changes) takes it first, then the copied tables in the order of the
// copy, then the rest.
std::vector<std::string> lockOrder(const std::vector<Step>& steps, const std::string& prefix,
                                   std::vector<std::string> tables) {
  std::vector<std::string> out;
  for (const auto& s : steps) {
    const auto name = prefix + "_" + s.canonicalTableName;
    if (auto it = std::find(tables.begin(), tables.end(), name); it != tables.end()) {
      out.push_back(name);
      tables.erase(it);
    }
  }
  std::sort(tables.begin(), tables.end());
  out.insert(out.end(), tables.begin(), tables.end());
  return out;
}

bool lockNotGranted(const orvo::Error& err) {
  auto* pg = trace::As<pgpool::PgError>(err);
  return pg && pg->Code == "55P03";
}

// Locks the tables in the source transaction, waiting at most a while for
// each attempt. A writer that holds one of them and then waits for one
// this move holds already would close a cycle; the move gives way to it
// (its time limit is below the server's deadlock check, which would end
// either of the two, the writer's change too), lets the writer finish and
// tries again, keeping what it held before the attempt.
orvo::Error lockTables(const Context& ctx, const pool::DbPool& db, std::optional<pgpool::Tx>& tx,
                       const std::vector<std::string>& tables, const char* mode) {
  std::string list;
  for (const auto& t : tables) list += (list.empty() ? "\"" : ", \"") + t + "\"";
  const auto statement = fmt::format("lock table {} in {} mode", list, mode);
  for (auto pause = std::chrono::milliseconds(20);; pause = std::min(pause * 2, kLockPauseMax)) {
    if (!tx) {
      auto begun = db->Begin(ctx);
      if (!begun) return trace::Trace(begun.error());
      tx.emplace(std::move(*begun));
    }
    auto exec = pgpool::TxExec(*tx);
    // A savepoint keeps the locks taken before it when an attempt fails.
    auto err = exec.BatchExec(
        ctx, {gq::Raw("savepoint move_locks"), gq::Raw("set local lock_timeout = '500ms'"),
              gq::Raw(statement), gq::Raw("set local lock_timeout = 0")});
    if (!err) return trace::Trace(exec.Exec(ctx, gq::Raw("release savepoint move_locks")));
    if (!lockNotGranted(err)) return trace::Trace(err);
    if (auto e = exec.Exec(ctx, gq::Raw("rollback to savepoint move_locks")))
      return trace::Trace(e);
    if (ctx.WaitFor(pause)) return trace::Trace(ctx.Err());
  }
}

}  // namespace

const std::vector<Step>& transferMboxSteps() {
  static const std::vector<Step> steps{
      {"folder",
       "id,uidvalidity,name,hide,uid_next,msg_count,first_unseen_num,unseen_count,deleted_count,"
       "deleted",
       "id"},
      {"subscription", "id,folder_id", "id"},
      {"flag", "id,name", "id"},
      {"daily_sent_msg_count", "internal_count,external_count", ""},
      {"mailbox_shared_access", "access_to,type,created_at", ""},
      {"message", "id,folder_id,date,size,data_version,uid,num,deleted", "id"},
      {"message_flag", "id,message_id,flags", "id"},
      {"message_header", "id,message_id,section,name,raw_value,ts_field", "id"},
      {"message_part_tsvector", "id,message_id,ts_field", "id"},
      {"message_payload", "message_id,data", ""},
      {"message_rules", "id,rule", "id"},
      {"envelope", "id,message_id,data,fields", "id"},
      {"bodysrtucture", "id,message_id,struct,struct_ext", "id"},
      {"message_sort_data", "message_id,subject,date", ""},
  };
  return steps;
}

std::pair<std::string, std::vector<gq::Value>> buildValues(
    const std::vector<std::vector<gq::Value>>& rows) {
  std::string values;
  std::vector<gq::Value> args;
  for (const auto& row : rows) {
    if (!values.empty()) values += ",";
    values += "(";
    for (std::size_t i = 0; i < row.size(); ++i) {
      args.push_back(row[i]);
      values += fmt::format("{}${}", i ? "," : "", args.size());
    }
    values += ")";
  }
  return {std::move(values), std::move(args)};
}

orvo::Error copyStep(const Context& ctx, const Step& step, const std::string& prefix,
                     const pool::DbPool& srcConn, pgpool::Tx& dstTx, int* inserts) {
  if (!tools::IsMailboxPrefix(prefix)) return trace::Error("invalid table prefix");
  const auto table = quoted(prefix, step.canonicalTableName);
  if (auto err = pgpool::TxExec(dstTx).Exec(ctx, gq::Raw(fmt::format("delete from {}", table))))
    return trace::Trace(err);
  // Every column travels in its text form, which the target column reads
  // back as its own type; NULL stays NULL.
  std::string select;
  const auto columns = splitFields(step.fields);
  for (const auto& c : columns) select += fmt::format("{}{}::text", select.empty() ? "" : ",", c);
  batch b;
  auto err = pgpool::Query(*srcConn).EachStreamedRow(
      ctx,
      [&](pgpool::Rows& rows) -> orvo::Error {
        std::vector<gq::Value> row;
        row.reserve(columns.size());
        for (int col = 0; col < rows.Columns(); ++col) {
          auto cell = rows.At(rows.Row(), col);
          if (cell.null) {
            row.emplace_back();
          } else {
            b.bytes += cell.bytes().size();
            row.emplace_back(std::string(cell.bytes()));
          }
        }
        b.rows.push_back(std::move(row));
        if (b.rows.size() >= kBatchRows || b.bytes >= kBatchBytes)
          return flushBatch(ctx, dstTx, table, step.fields, b, inserts);
        return {};
      },
      gq::Raw(fmt::format("select {} from {}", select, table)));
  if (err) return trace::Trace(err);
  if (auto e = flushBatch(ctx, dstTx, table, step.fields, b, inserts)) return trace::Trace(e);
  if (step.idField.empty()) return {};
  std::int64_t last = 0;
  auto e = pgpool::Query(*srcConn).QueryRow(
      ctx, gq::Raw(fmt::format("select coalesce(max({}), 0) from {}", step.idField, table)), last);
  if (e && !trace::Is(e, pgpool::ErrNoRows)) return trace::Trace(e);
  if (last <= 0) return {};
  return trace::Trace(pgpool::TxExec(dstTx).Exec(
      ctx, gq::Raw(fmt::format("select setval(pg_get_serial_sequence('\"{}_{}\"','id'), {}, true);",
                               prefix, step.canonicalTableName, last))));
}

orvo::Error mboxTransfer::Do(const Context& ctx) {
  const int percentStep = 97 / static_cast<int>(transferSteps.size());
  auto isStopped = [&] { return stopped && stopped(); };

  // Writers of the source (deliveries, copies, expunges, flag changes)
  // wait here until the move has ended, and then find the source gone
  // instead of writing into a table set left behind. Every table the copy
  // reads is locked before it starts, so that no change that is still open
  // is missed by the copy and then committed into the source. Readers go
  // on until the drop.
  auto objects = getRenameData(ctx, srcConn, prefix);
  if (!objects) return trace::Trace(objects.error());
  const auto tables = lockOrder(transferSteps, prefix, objects->TablesToRename);
  std::optional<pgpool::Tx> srcLock;
  if (auto err = lockTables(ctx, srcConn, srcLock, tables, "exclusive")) return trace::Trace(err);

  {
    auto dst = dstConn->Begin(ctx);
    if (!dst) return trace::Trace(dst.error());
    if (auto err = setProgress(ctx, 1, "")) return trace::Trace(err);
    for (std::size_t i = 0; i < transferSteps.size(); ++i) {
      if (auto err = copyStep(ctx, transferSteps[i], prefix, srcConn, *dst))
        return trace::Trace(err);
      // A stop asked for meanwhile is seen before the report, which would
      // write over it.
      if (isStopped()) return trace::Trace(ErrStoppedOnDemand);
      if (auto err = setProgress(ctx, static_cast<double>((i + 1) * percentStep), ""))
        return trace::Trace(err);
    }
    if (isStopped()) return trace::Trace(ErrStoppedOnDemand);
    if (auto err = dst->Commit(ctx)) return trace::Trace(err);
  }
  if (auto err = setProgress(ctx, 98, "")) return trace::Trace(err);
  if (auto err = pgpool::Exec(*mainConn).Exec(
          ctx, gq::Raw("update mailboxes set multistorage_access_key = $1 where domain = $2 and "
                       "prefix = $3",
                       newAccessKey, domain, prefix)))
    return trace::Trace(err);
  if (keyChanged) keyChanged();
  if (auto err = setProgress(ctx, 99, "")) return trace::Trace(err);

  // The source goes in the transaction that holds its writers off; the
  // drop waits for its readers, all at once and in the same order.
  objects = getRenameData(ctx, srcConn, prefix);
  orvo::Error dropped =
      objects ? lockTables(ctx, srcConn, srcLock, tables, "access exclusive") : objects.error();
  if (!dropped) dropped = dropObjects(ctx, *srcLock, *objects);
  if (!dropped) dropped = srcLock->Commit(ctx);
  migrate::DeleteMigratedCache(prefix);
  if (dropped)
    journal::Debug(fmt::format("transfer mailbox [{}]. delete source data failed: {}", prefix,
                               dropped.Text()));
  return {};
}

orvo::Error PrepareTarget(const Context& ctx, const pool::DbPool& dst, const std::string& prefix) {
  if (auto err = migrate::MboxUnMigrate(ctx, dst, prefix)) return trace::Trace(err);
  // The prefix is known to be migrated in its current database; the cache
  // does not tell databases apart.
  migrate::DeleteMigratedCache(prefix);
  return trace::Trace(migrate::MboxMigrate(ctx, dst, prefix));
}

orvo::Error ChangeStorage(const Context& ctx, pool::Pool& p, const std::string& domain,
                          const std::string& prefix, const std::string& newAccessKey,
                          const settingsdb::SetProgressFunc& setProgress,
                          const StopCheck& stopped) {
  auto main = p.Get(ctx, domain, "");
  if (!main) return trace::Trace(main.error());
  auto dst = p.GetByAccessKey(ctx, domain, newAccessKey);
  if (!dst) return trace::Trace(dst.error());
  auto src = p.Get(ctx, domain, prefix);
  if (!src) return trace::Trace(src.error());
  if (pool::Pool::ConnsIsEqual(*dst, *src)) {
    const auto& c = (*src)->config();
    journal::Debug(fmt::format(
        "{}: newAccessKey: {}, prefix: {}, srcConn: {}", ErrSameConn.Text(), newAccessKey, prefix,
        fmt::format("postgres://{}@{}:{}/{}", c.User, c.Host, c.Port, c.Database)));
    return trace::Trace(ErrSameConn);
  }
  mboxTransfer job{transferMboxSteps(), newAccessKey, domain, prefix, *main, *src, *dst,
                   setProgress,         stopped, [&] { p.ResetCache(domain); }};
  auto err = job.Do(ctx);
  // The access key of the prefix changed.
  p.ResetCache(domain);
  return trace::Trace(err);
}

}  // namespace orvo::plugins::mailstorage::pgsql2::admin
