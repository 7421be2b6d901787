#include "internal/plugins/mailstorage/pgsql2/iterators/fetch_iter.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "internal/common/dbi/pgpool/pool.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/fetch/fetch.h"
#include "internal/plugins/mailstorage/pgsql2/set/set.h"
#include "internal/plugins/mailstorage/pgsql2/sql/append.h"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.h"
#include "internal/plugins/mailstorage/pgsql2/sql/tables.h"

namespace orvo::plugins::mailstorage::pgsql2::iterators {

namespace trace = common::trace;
namespace journal = common::journal;
namespace pgpool = common::dbi::pgpool;
namespace dbtypes = common::dbi::types;

namespace {

using Yield = std::function<bool(std::shared_ptr<types::FetchIterValue>, orvo::Error)>;

// One FETCH statement from its start to its end: the transaction, its row
// stream and the items that read each row. Used by one task, once.
struct FetchRun {
  Context ctx;
  std::string prefix, name;
  fetch::Chain chain;
  // The column of each item of the chain, and of the sequence number and
  // the UID.
  std::vector<int> itemCol;
  int numCol = 0;
  int uidCol = 0;
  std::shared_ptr<set::View> view;
  // The column that marks \Seen without a FLAGS item, or -1.
  int spareCol = -1;
  // The FLAGS item of the chain, or -1.
  int flagsItem = -1;
  bool markSeen = false;
  // The flag names the FLAGS items read the ids through, or none.
  std::shared_ptr<fetch::FlagNames> flagNames;
  // The mailbox's share of the pool the transaction's connection counts in;
  // it goes after the transaction.
  pool::StreamShare share;
  // The stream goes before the transaction or the connection it runs on:
  // a transaction but for a numbered session's few fixed-size values that
  // name no flags, which take a connection of their own for a moment.
  std::optional<pgpool::Conn> conn;
  std::optional<pgpool::Tx> tx;
  std::optional<pgpool::RowStream> rows;
  // The rows read in one result instead (see ReadWhole), or the result of
  // the pipeline's statement being read.
  std::optional<pgpool::Rows> whole;
  // The row of whole last rendered.
  int at = -1;
  // A numbered session's few fixed-size values, cut by UID into the
  // statements of one pipeline (see ChunkStatements): each statement's rows
  // go out while the server still sends the next ones.
  std::optional<pgpool::PipelineRows> pipe;
  // The statements of pipe whose rows are still due.
  std::size_t chunksLeft = 0;
  // The folder's message count or last UID: no more rows than this.
  std::uint64_t maxNum = 0;
  // No more rows than this: maxNum, or the size of the session's numbering.
  std::uint64_t rowsBound = 0;
  bool ran = false;

  explicit FetchRun(Context c) : ctx(std::move(c)) {}

  void End() {
    rows.reset();
    whole.reset();
    pipe.reset();
    tx.reset();  // rolls back unless committed
    conn.reset();
    share.Release();
  }

  // Whether the rows are read in one result rather than one by one: when
  // each is a few fixed-size values (flags, UID, date, size) and there are
  // not many, so that the result stays small (a few MiB); a result per row
  // costs more than the row itself then. Bodies and headers, of any size,
  // come one row at a time.
  bool ReadWhole() const {
    constexpr std::uint64_t kMaxRows = 50000;
    return rowsBound <= kMaxRows && FixedSize();
  }

  // Whether each row is a few fixed-size values.
  bool FixedSize() const {
    for (const auto& item : chain) {
      auto kw = item->Kw();
      if (kw != "FLAGS" && kw != "UID" && kw != "INTERNALDATE" && kw != "RFC822.SIZE") return false;
    }
    return true;
  }

  // Moves to the next row to render, from whichever source the rows come;
  // false after the last.
  orvo::Result<bool> NextRow(const pgpool::Rows*& r, int& row) {
    if (rows) {
      auto more = rows->Next(ctx);
      if (!more) return Fail(more.error());
      if (!*more) return false;
      r = &rows->Row();
      row = 0;
      return true;
    }
    for (;;) {
      if (whole && ++at < whole->Count()) {
        r = &*whole;
        row = at;
        return true;
      }
      if (!pipe || chunksLeft == 0) return false;
      // One statement's rows in memory at a time.
      whole.reset();
      auto next = pipe->Next(ctx);
      if (!next) return Fail(next.error());
      if (!*next) return Fail(orvo::NewError("no result from the server"));
      --chunksLeft;
      whole.emplace(std::move(**next));
      at = -1;
    }
  }

  // The reply of the row just read; none for a message the session's
  // numbering does not hold.
  orvo::Result<std::shared_ptr<types::FetchIterValue>> Render(const pgpool::Rows& r, int row) {
    auto v = std::make_shared<types::FetchIterValue>();
    if (auto e = dbtypes::Decode(r.At(row, numCol), v->Num)) return orvo::Fail(e);
    std::uint64_t uid = 0;
    if (auto e = dbtypes::Decode(r.At(row, uidCol), uid)) return orvo::Fail(e);
    if (view) {
      v->Num = view->Seq(uid);
      if (v->Num == 0) return std::shared_ptr<types::FetchIterValue>();
    }
    for (std::size_t i = 0; i < chain.size(); ++i)
      if (auto e = chain[i]->Variable(r.At(row, itemCol[i]))) return orvo::Fail(e);
    if (view && flagsItem >= 0)
      if (const auto* shown = chain[static_cast<std::size_t>(flagsItem)]->ShownFlags())
        v->Flags = *shown;
    // The usual one item alone: its text is the answer.
    if (chain.size() == 1 && spareCol < 0 && !(markSeen && view && flagsItem >= 0)) {
      v->Res = chain.front()->Result(ctx);
      return v;
    }
    std::vector<std::string> texts;
    texts.reserve(chain.size() + 1);
    for (auto& item : chain) texts.push_back(item->Result(ctx));
    if (spareCol >= 0) {
      std::vector<std::string> flags;
      if (auto e = fetch::ReadFlags(r.At(row, spareCol), flags)) return orvo::Fail(e);
      // Only a message that has just gained \Seen gets its flags shown.
      if (!flags.empty()) {
        texts.push_back(fmt::format("FLAGS ({})", fmt::join(flags, " ")));
        if (view) {
          v->Flags = flags;
          view->NoteOwn(uid, std::move(flags));
        }
      }
    } else if (markSeen && view && flagsItem >= 0) {
      std::vector<std::string> flags;
      if (auto e = fetch::ReadFlags(r.At(row, itemCol[static_cast<std::size_t>(flagsItem)]), flags))
        return orvo::Fail(e);
      view->NoteOwn(uid, std::move(flags));
    }
    // One text (a large body, often) is moved, not copied.
    if (texts.size() == 1) {
      v->Res = std::move(texts.front());
      return v;
    }
    std::size_t size = texts.size();
    for (const auto& t : texts) size += t.size();
    v->Res.reserve(size);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) v->Res += ' ';
      v->Res += texts[i];
    }
    return v;
  }

  void Run(const Yield& yield) {
    if (ran) return;
    ran = true;
    bool stopped = false;
    for (;;) {
      const pgpool::Rows* r = nullptr;
      int row = 0;
      auto more = NextRow(r, row);
      if (!more) {
        std::ignore = yield(nullptr, trace::Trace(more.error()));
        End();
        return;
      }
      if (!*more) break;
      auto v = Render(*r, row);
      if (!v) {
        std::ignore = yield(nullptr, trace::Trace(v.error()));
        End();
        return;
      }
      if (!*v) continue;
      if (!yield(std::move(*v), {})) {
        stopped = true;
        break;
      }
    }
    // The consumer has stopped (its client has gone): the rest is not
    // read, and the transaction is rolled back, so that no message it was
    // never sent is kept \Seen.
    if (stopped) {
      End();
      return;
    }
    rows.reset();
    whole.reset();
    // The pipeline's COMMIT, and its end.
    if (pipe)
      if (auto e = pipe->Close(ctx)) {
        std::ignore = yield(nullptr, trace::Trace(e));
        End();
        return;
      }
    if (markSeen) {
      if (auto e = sql::RecalculateFolderUnseen(ctx, *tx, prefix, name)) {
        if (stopped)
          journal::Debug(trace::Trace(e));
        else
          std::ignore = yield(nullptr, trace::Trace(e));
        End();
        return;
      }
    }
    // A commit that fails undoes the \Seen marks the replies showed: the
    // consumer learns of it, so that the command does not end in success.
    if (!tx) {
      End();
      return;
    }
    if (auto e = tx->Commit(ctx)) {
      if (stopped)
        journal::Debug(trace::Trace(e));
      else
        std::ignore = yield(nullptr, trace::Trace(e));
    }
    End();
  }
};

std::string SelectText(const std::string& prefix, const std::vector<std::string>& cols,
                       const std::vector<std::string>& joins, const std::string& cond,
                       const std::string& side) {
  // The rows of one table that carries the folder and the UID of each
  // message, in the order of its (folder, UID) key: no message row is
  // joined and nothing is sorted. The messages an expunge has marked are
  // left out, as the message rows' own condition leaves them out below.
  if (!side.empty())
    return fmt::format(
        "select {0} from \"{1}_{2}\" as m where m.folder_id = (select id from \"{1}_folder\" "
        "where name = $1) and ({3}) and m.uid not in (select d.uid from \"{1}_message\" as d "
        "where d.folder_id = (select id from \"{1}_folder\" where name = $1) and d.deleted) "
        "order by m.uid asc",
        fmt::join(cols, ", "), prefix, side, cond);
  std::string out =
      fmt::format("select {} from \"{}_message\" as m\n", fmt::join(cols, ", "), prefix);
  for (const auto& j : joins) out += j + "\n";
  out += fmt::format(
      "where m.folder_id = (select id from \"{}_folder\" where name = $1) and m.deleted = false "
      "and ({}) order by m.num asc",
      prefix, cond);
  return out;
}

}  // namespace

namespace {

// The run of FETCH msgSet items with its statement, not yet started; none
// when the set selects nothing.
// The statement's columns, joins and parameters for the items; its
// condition comes with the folder's size (Condition).
struct Planned {
  std::shared_ptr<FetchRun> run;
  std::vector<std::string> cols, joins;
  std::vector<dbtypes::Value> args;
  std::string numSet;
  bool byUid = false;
  // The one table whose rows answer every item by themselves, or empty.
  std::string side;
};

// The condition of the set over a folder whose last number is maxNum (a
// UID for byUid); set::EmptyCondition when it selects nothing.
std::string Condition(const Context& ctx, const Planned& p, std::uint64_t maxNum) {
  return set::NewConditionGenerator(ctx, p.numSet, maxNum, p.byUid).Condition();
}

orvo::Result<Planned> Plan(const Context& ctx, const FetchFolder& folder, const std::string& msgSet,
                           const std::string& items, bool uid) {
  const std::string& prefix = folder.prefix;
  if (auto t = sql::MboxTables(prefix); !t) return trace::Failure(t);
  Planned out;
  // A sequence set of a session with its own numbering names UIDs.
  out.byUid = uid || folder.view;
  out.numSet = !uid && folder.view ? folder.view->UidSet(msgSet) : msgSet;

  auto chain = fetch::GenChainConstruct(items, prefix);
  if (!chain) return trace::Failure(chain);

  auto run = std::make_shared<FetchRun>(ctx);
  out.run = run;
  run->prefix = prefix;
  run->name = folder.name;
  run->chain = std::move(*chain);
  run->view = folder.view;
  auto& ch = run->chain;
  bool hasUid = std::any_of(ch.begin(), ch.end(), [](auto& k) { return k->Kw() == "UID"; });
  if (uid && !hasUid) ch.insert(ch.begin(), fetch::NewUidItem());
  int lastFlags = -1;
  bool needSeen = false;
  for (std::size_t i = 0; i < ch.size(); ++i) {
    if (ch[i]->Kw() == "FLAGS") lastFlags = static_cast<int>(i);
    needSeen = needSeen || ch[i]->NeedSetSeen();
  }
  // A folder opened read-only is only read: nothing gets \Seen.
  run->markSeen = needSeen && !folder.readOnly;
  run->flagsItem = lastFlags;

  std::vector<dbtypes::Value>& args = out.args;
  fetch::Binder b(args);
  b.Bind(folder.name);  // $1
  b.AllowFlagJoin(!run->markSeen);
  std::vector<std::string>& cols = out.cols;
  std::vector<std::string>& joins = out.joins;
  // Items asking for the same column (BODY[] and BODY[TEXT] both read the
  // payload) share it: each value travels once per row.
  auto column = [&cols](const std::string& text) {
    auto it = std::find(cols.begin(), cols.end(), text);
    if (it != cols.end()) return static_cast<int>(it - cols.begin());
    cols.push_back(text);
    return static_cast<int>(cols.size() - 1);
  };
  std::vector<fetch::KW::Part> parts;
  for (std::size_t i = 0; i < ch.size(); ++i) {
    parts.push_back(ch[i]->QueryPart(b));
    if (run->markSeen && static_cast<int>(i) == lastFlags)
      parts.back() = {fetch::FlagsColumn(prefix, b, true, true), ""};
  }
  // A session's numbering gives the sequence numbers, so items that one
  // table carrying the UID answers need no message row: a folder's flags,
  // or its header fields, come from that table alone.
  if (folder.view && !run->markSeen) {
    bool one = true;
    for (const auto& part : parts) {
      if (part.table == "*") continue;
      if (part.table.empty() || (!out.side.empty() && part.table != out.side)) one = false;
      if (!one) break;
      out.side = part.table;
    }
    if (!one) out.side.clear();
  }
  if (!out.side.empty()) {
    run->numCol = run->uidCol = column("m.uid");
    for (const auto& part : parts) run->itemCol.push_back(column("m." + part.own));
  } else {
    run->numCol = column("m.num");
    run->uidCol = column("m.uid");
    for (const auto& part : parts) {
      run->itemCol.push_back(column(part.column));
      if (!part.join.empty() && std::find(joins.begin(), joins.end(), part.join) == joins.end())
        joins.push_back(part.join);
    }
  }
  if (run->markSeen && lastFlags < 0) {
    cols.push_back(fetch::FlagsColumn(prefix, b, true, false));
    run->spareCol = static_cast<int>(cols.size() - 1);
  }
  run->flagNames = b.UsedFlagTable();
  return out;
}

common::dbi::gq::SQL Statement(const Planned& p, const std::string& cond) {
  return common::dbi::gq::SQL{SelectText(p.run->prefix, p.cols, p.joins, cond, p.side), p.args};
}

// The statement of a numbered session's set cut into statements over
// ascending UID ranges, in order: the first reads a few of the session's
// messages, so that the first lines go out at once, and each next one four
// times as many, up to a bound that keeps one statement's result small. A
// set within the first statement's share gives the one statement alone.
std::vector<common::dbi::gq::SQL> ChunkStatements(const Context& ctx, const Planned& p,
                                                  const std::string& cond, const set::View& view) {
  constexpr std::uint64_t kFirstChunk = 256, kMaxChunk = 8192;
  auto gen = set::NewConditionGenerator(ctx, p.numSet, view.MaxUid(), true);
  std::uint64_t lo = 0, hi = 0;
  auto span = [&](std::uint64_t a, std::uint64_t b) {
    if (a == 0 || a > b) return;
    lo = lo == 0 ? a : std::min(lo, a);
    hi = std::max(hi, b);
  };
  for (auto n : gen.nums) span(n, std::min(n, view.MaxUid()));
  for (auto [a, b] : gen.ranges) span(a, b);
  // The UIDs that start the second statement and each one after it.
  std::vector<std::uint64_t> cuts;
  if (lo > 0) {
    const std::uint64_t last = view.Rank(hi);
    std::uint64_t pos = view.Rank(lo - 1) + 1;  // the first message of the next statement
    for (std::uint64_t size = kFirstChunk; pos + size <= last;
         size = std::min(size * 4, kMaxChunk)) {
      pos += size;
      cuts.push_back(view.Uid(pos));
    }
  }
  if (cuts.empty()) return {Statement(p, cond)};
  const std::size_t n = p.args.size();
  const std::string text = SelectText(
      p.run->prefix, p.cols, p.joins,
      fmt::format("({}) and m.uid >= ${}::bigint and m.uid < ${}::bigint", cond, n + 1, n + 2),
      p.side);
  std::vector<common::dbi::gq::SQL> out;
  std::uint64_t from = lo;
  cuts.push_back(hi + 1);
  for (auto to : cuts) {
    auto args = p.args;
    args.emplace_back(static_cast<std::int64_t>(from));
    args.emplace_back(static_cast<std::int64_t>(to));
    out.push_back(common::dbi::gq::SQL{text, std::move(args)});
    from = to;
  }
  return out;
}

orvo::Result<std::shared_ptr<FetchRun>> Prepare(const Context& ctx, const FetchFolder& folder,
                                                const std::string& msgSet, const std::string& items,
                                                bool uid, common::dbi::gq::SQL& stmt) {
  auto planned = Plan(ctx, folder, msgSet, items, uid);
  if (!planned) return trace::Failure(planned);
  std::uint64_t maxNum = 0;
  if (planned->byUid) {
    auto next = folder.getUidNext(ctx);
    if (!next) return trace::Failure(next);
    maxNum = *next > 0 ? *next - 1 : 0;
  } else {
    auto count = folder.getCurrentMsgCount(ctx);
    if (!count) return trace::Failure(count);
    maxNum = *count;
  }
  std::string cond = Condition(ctx, *planned, maxNum);
  if (cond == set::EmptyCondition) return std::shared_ptr<FetchRun>();
  planned->run->maxNum = planned->run->rowsBound = maxNum;
  stmt = Statement(*planned, cond);
  return planned->run;
}

// The folder's last UID and message count, and whether the registry holds
// the address (always, without one), read before or with the answers.
struct Prologue {
  std::uint64_t uidNext = 0, msgCount = 0;
  bool registered = true;
};

// With the rows of one table to read (see SelectText), the transaction
// plans without sequential and bitmap scans: the planner does not know which
// folder the statement reads and may take a scan of the mailbox's rows and a
// sort for cheaper than the folder's key in its order, which it never is.
common::dbi::gq::SQL PrologueStatement(const FetchFolder& folder, bool side) {
  std::vector<dbtypes::Value> args{folder.name};
  std::string registered = "1::bigint";
  if (!folder.registeredEmail.empty()) {
    registered = "(select count(*) from mailboxes where email = $2::text)";
    args.emplace_back(folder.registeredEmail);
  }
  return common::dbi::gq::SQL{
      fmt::format("select coalesce(f.uid_next, 0)::bigint, coalesce(f.msg_count, 0)::bigint, "
                  "r.n from (select {} as n{}) as r left join \"{}_folder\" as f on f.name = $1",
                  registered,
                  side ? ", set_config('enable_seqscan', 'off', true), "
                         "set_config('enable_bitmapscan', 'off', true)"
                       : "",
                  folder.prefix),
      std::move(args)};
}

orvo::Result<Prologue> ReadPrologue(const pgpool::Rows& r) {
  Prologue out;
  std::int64_t next = 0, count = 0, n = 0;
  if (r.Count() != 1) return orvo::Fail(trace::Trace(pgpool::ErrNoRows));
  if (auto e = r.ScanRow(0, next, count, n)) return orvo::Fail(trace::Trace(e));
  out.uidNext = static_cast<std::uint64_t>(next);
  out.msgCount = static_cast<std::uint64_t>(count);
  out.registered = n > 0;
  return out;
}

// The flag names of the mailbox, in the round trip that also turns
// sequential scans off for the transaction: the planner does not know which
// folder the statement reads (its id comes from a subquery), so it takes it
// for an even share of the mailbox and may read every flag row of the
// mailbox for a small folder; the folder's own index is never worse.
common::dbi::gq::SQL NamesStatement(const std::string& prefix) {
  return common::dbi::gq::SQL{
      fmt::format("select f.id, f.name from (select set_config('enable_seqscan', 'off', true)) "
                  "as s left join \"{}_flag\" as f on true",
                  prefix),
      {}};
}

orvo::Error ReadNames(pgpool::Rows& names, fetch::FlagNames& into) {
  while (names.Next()) {
    std::optional<std::int64_t> id;
    std::optional<std::string> name;
    if (auto e = names.Scan(id, name)) return trace::Trace(e);
    if (id && name) into.emplace(*id, std::move(*name));
  }
  return {};
}

}  // namespace

orvo::Result<std::optional<common::dbi::gq::SQL>> FetchStatement(const Context& ctx,
                                                                 const FetchFolder& folder,
                                                                 const std::string& msgSet,
                                                                 const std::string& items,
                                                                 bool uid) {
  common::dbi::gq::SQL stmt;
  auto run = Prepare(ctx, folder, msgSet, items, uid, stmt);
  if (!run) return orvo::Fail(run.error());
  if (!*run) return std::optional<common::dbi::gq::SQL>();
  return std::optional<common::dbi::gq::SQL>(std::move(stmt));
}

orvo::Result<types::ImapFetchIter> FetchIterator(const Context& ctx, const FetchFolder& folder,
                                                 const std::string& msgSet,
                                                 const std::string& items, bool uid,
                                                 const pool::DbPool& pool) {
  auto planned = Plan(ctx, folder, msgSet, items, uid);
  if (!planned) return orvo::Fail(planned.error());
  auto run = planned->run;
  auto none = [] { return types::ImapFetchIter([](const Yield&) {}); };
  const auto& view = folder.view;
  // A session's numbering bounds the set by itself: the UIDs it holds are
  // the ones it may be answered about, and a set read against it needs
  // nothing of the folder first. The statement then goes with the rest.
  std::string cond;
  if (view) {
    run->maxNum = view->MaxUid();
    run->rowsBound = view->Size();
    cond = Condition(ctx, *planned, run->maxNum);
    if (cond == set::EmptyCondition && folder.registeredEmail.empty()) return none();
  }
  // Rows read one at a time come in a transaction as well: a connection
  // that a stalled client holds shows as one that is in use (it may have
  // sent every row already), and they share the snapshot of the row read
  // before them.
  const bool inTx = run->flagNames || run->markSeen || !view || !run->ReadWhole();
  // The few fixed-size values of a numbered session come in the same round
  // trip as the BEGIN, the folder's row and the flag names, and so does
  // the COMMIT of the snapshot they were read in.
  // Those of the flag rows alone are cut into statements over UID ranges;
  // a join is planned for a few rows under a range's bounds and then probes
  // the flag rows one message at a time, so it stays one statement.
  const bool chunked = !planned->side.empty() && run->FixedSize();
  const bool oneTrip = view && cond != set::EmptyCondition && !run->markSeen &&
                       (chunked || run->ReadWhole());
  std::vector<common::dbi::gq::SQL> chunks;
  if (oneTrip)
    chunks = chunked ? ChunkStatements(ctx, *planned, cond, *view)
                     : std::vector<common::dbi::gq::SQL>{Statement(*planned, cond)};

  // The answers go out while the connection is borrowed, as fast as the
  // client takes them: one mailbox's answers hold only its share of the pool.
  auto share = pool::TakeStreamShare(ctx, pool, run->prefix);
  if (!share) return trace::Failure(share);
  run->share = std::move(*share);
  // Flag ids are named from the flag table read first in the same
  // snapshot, so that every id the rows hold has its name. Such a statement
  // changes nothing.
  // So do the statements a numbered session's values are cut into, which
  // read one snapshot.
  const std::string begin = run->flagNames || chunks.size() > 1
                                ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"
                                : (inTx ? "BEGIN" : "");
  std::vector<common::dbi::gq::SQL> first{PrologueStatement(folder, !planned->side.empty())};
  if (run->flagNames) first.push_back(NamesStatement(run->prefix));
  const std::size_t heads = first.size();
  if (oneTrip) {
    for (auto& c : chunks) first.push_back(std::move(c));
    if (!begin.empty()) first.push_back(common::dbi::gq::SQL{"COMMIT", {}});
  }
  orvo::Result<std::vector<pgpool::Rows>> results = orvo::Fail(orvo::Error());
  if (oneTrip) {
    auto conn = pool->Acquire(ctx);
    if (!conn) return trace::Failure(conn);
    run->conn.emplace(std::move(*conn));
    auto pipe = run->conn->PipelineStream(ctx, begin, first);
    if (!pipe) {
      auto err = pipe.error();
      run->End();
      return trace::Failure(err);
    }
    run->pipe.emplace(std::move(*pipe));
    run->chunksLeft = chunks.size();
    // The folder's row and the flag names come before the rows.
    std::vector<pgpool::Rows> head;
    for (std::size_t i = 0; i < heads; ++i) {
      auto r = run->pipe->Next(ctx);
      if (!r || !*r) {
        auto err = r ? orvo::NewError("no result from the server") : r.error();
        run->End();
        return trace::Failure(err);
      }
      head.push_back(std::move(**r));
    }
    results = std::move(head);
  } else if (inTx) {
    pgpool::TxOptions opts;
    if (run->flagNames) opts.RepeatableRead = opts.ReadOnly = true;
    auto tx = pool->Begin(ctx, opts);
    if (!tx) return trace::Failure(tx);
    run->tx.emplace(std::move(*tx));
    results = run->tx->Pipeline(ctx, first);
  } else {
    auto conn = pool->Acquire(ctx);
    if (!conn) return trace::Failure(conn);
    run->conn.emplace(std::move(*conn));
    results = run->conn->Pipeline(ctx, begin, first);
  }
  if (!results) {
    auto err = results.error();
    run->End();
    return trace::Failure(err);
  }
  // A pipeline whose rows are not wanted is read to its end, so that its
  // connection goes back to the pool.
  auto refuse = [&](orvo::Error err) {
    if (run->pipe) std::ignore = run->pipe->Close(ctx);
    run->End();
    return trace::Failure(err);
  };
  auto pro = ReadPrologue((*results)[0]);
  if (!pro) return refuse(pro.error());
  if (!pro->registered) return refuse(sql::ErrAppendNotRegistered);
  if (run->flagNames)
    if (auto e = ReadNames((*results)[1], *run->flagNames)) return refuse(e);
  if (oneTrip) return types::ImapFetchIter([run](const Yield& yield) { run->Run(yield); });
  if (!view) {
    run->maxNum = run->rowsBound =
        planned->byUid ? (pro->uidNext > 0 ? pro->uidNext - 1 : 0) : pro->msgCount;
    cond = Condition(ctx, *planned, run->maxNum);
  }
  if (cond == set::EmptyCondition) {
    run->End();
    return none();
  }
  auto stmt = Statement(*planned, cond);
  if (run->ReadWhole()) {
    auto rows = run->tx ? run->tx->Query(ctx, stmt) : run->conn->Query(ctx, stmt);
    if (!rows) {
      auto err = rows.error();
      run->End();
      return trace::Failure(err);
    }
    run->whole.emplace(std::move(*rows));
    return types::ImapFetchIter([run](const Yield& yield) { run->Run(yield); });
  }
  auto rows = run->tx ? run->tx->Stream(ctx, stmt) : run->conn->Stream(ctx, stmt);
  if (!rows) {
    auto err = rows.error();
    run->End();
    return trace::Failure(err);
  }
  run->rows.emplace(std::move(*rows));
  return types::ImapFetchIter([run](const Yield& yield) { run->Run(yield); });
}

orvo::Result<types::ImapFetchIter> FetchIterator(const Context& ctx, ifaces::MBox& mbox,
                                                 const std::string& msgSet,
                                                 const std::string& items, bool uid, bool readOnly,
                                                 const pool::DbPool& pool,
                                                 const std::string& registeredEmail) {
  FetchFolder f;
  f.registeredEmail = registeredEmail;
  f.prefix = mbox.Prefix();
  f.name = mbox.Name();
  f.readOnly = readOnly;
  f.getUidNext = [&mbox](const Context& c) { return mbox.GetUidNext(c); };
  f.getCurrentMsgCount = [&mbox](const Context& c) { return mbox.GetCurrentMsgCount(c); };
  f.view = mbox.SeqView();
  return FetchIterator(ctx, f, msgSet, items, uid, pool);
}

}  // namespace orvo::plugins::mailstorage::pgsql2::iterators
