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
  // The stream goes before the transaction it runs in.
  std::optional<pgpool::Tx> tx;
  std::optional<pgpool::RowStream> rows;
  // The rows read in one result instead (see ReadWhole).
  std::optional<pgpool::Rows> whole;
  // The folder's message count or last UID: no more rows than this.
  std::uint64_t maxNum = 0;
  bool ran = false;

  explicit FetchRun(Context c) : ctx(std::move(c)) {}

  void End() {
    rows.reset();
    whole.reset();
    tx.reset();  // rolls back unless committed
    share.Release();
  }

  // Whether the rows are read in one result rather than one by one: when
  // each is a few fixed-size values (flags, UID, date, size) and there are
  // not many, so that the result stays small (a few MiB); a result per row
  // costs more than the row itself then. Bodies and headers, of any size,
  // come one row at a time.
  bool ReadWhole() const {
    constexpr std::uint64_t kMaxRows = 50000;
    if (maxNum > kMaxRows) return false;
    for (const auto& item : chain) {
      auto kw = item->Kw();
      if (kw != "FLAGS" && kw != "UID" && kw != "INTERNALDATE" && kw != "RFC822.SIZE") return false;
    }
    return true;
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
    for (int next = 0;; ++next) {
      const pgpool::Rows* r = nullptr;
      int row = 0;
      if (whole) {
        if (next >= whole->Count()) break;
        r = &*whole;
        row = next;
      } else {
        auto more = rows->Next(ctx);
        if (!more) {
          std::ignore = yield(nullptr, trace::Trace(more.error()));
          End();
          return;
        }
        if (!*more) break;
        r = &rows->Row();
      }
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
                       const std::vector<std::string>& joins, const std::string& cond) {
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
orvo::Result<std::shared_ptr<FetchRun>> Prepare(const Context& ctx, const FetchFolder& folder,
                                                const std::string& msgSet, const std::string& items,
                                                bool uid, common::dbi::gq::SQL& stmt) {
  const std::string& prefix = folder.prefix;
  if (auto t = sql::MboxTables(prefix); !t) return trace::Failure(t);
  // A sequence set of a session with its own numbering names UIDs.
  bool byUid = uid || folder.view;
  std::string numSet = !uid && folder.view ? folder.view->UidSet(msgSet) : msgSet;
  std::uint64_t maxNum = 0;
  if (byUid) {
    auto next = folder.getUidNext(ctx);
    if (!next) return trace::Failure(next);
    maxNum = *next > 0 ? *next - 1 : 0;
  } else {
    auto count = folder.getCurrentMsgCount(ctx);
    if (!count) return trace::Failure(count);
    maxNum = *count;
  }
  std::string cond = set::NewConditionGenerator(ctx, numSet, maxNum, byUid).Condition();
  if (cond == set::EmptyCondition) return std::shared_ptr<FetchRun>();

  auto chain = fetch::GenChainConstruct(items, prefix);
  if (!chain) return trace::Failure(chain);

  auto run = std::make_shared<FetchRun>(ctx);
  run->prefix = prefix;
  run->name = folder.name;
  run->maxNum = maxNum;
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

  std::vector<dbtypes::Value> args;
  fetch::Binder b(args);
  b.Bind(folder.name);  // $1
  b.AllowFlagJoin(!run->markSeen);
  std::vector<std::string> cols, joins;
  // Items asking for the same column (BODY[] and BODY[TEXT] both read the
  // payload) share it: each value travels once per row.
  auto column = [&cols](const std::string& text) {
    auto it = std::find(cols.begin(), cols.end(), text);
    if (it != cols.end()) return static_cast<int>(it - cols.begin());
    cols.push_back(text);
    return static_cast<int>(cols.size() - 1);
  };
  run->numCol = column("m.num");
  run->uidCol = column("m.uid");
  for (std::size_t i = 0; i < ch.size(); ++i) {
    auto part = ch[i]->QueryPart(b);
    if (run->markSeen && static_cast<int>(i) == lastFlags)
      part.column = fetch::FlagsColumn(prefix, b, true, true);
    run->itemCol.push_back(column(part.column));
    if (!part.join.empty() && std::find(joins.begin(), joins.end(), part.join) == joins.end())
      joins.push_back(part.join);
  }
  if (run->markSeen && lastFlags < 0) {
    cols.push_back(fetch::FlagsColumn(prefix, b, true, false));
    run->spareCol = static_cast<int>(cols.size() - 1);
  }
  run->flagNames = b.UsedFlagTable();
  stmt = common::dbi::gq::SQL{SelectText(prefix, cols, joins, cond), std::move(args)};
  return run;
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
  common::dbi::gq::SQL stmt;
  auto prepared = Prepare(ctx, folder, msgSet, items, uid, stmt);
  if (!prepared) return orvo::Fail(prepared.error());
  auto run = std::move(*prepared);
  if (!run) return types::ImapFetchIter([](const Yield&) {});

  // Flag ids are named from the flag table read first in the same
  // snapshot, so that every id the rows hold has its name. Such a statement
  // changes nothing.
  pgpool::TxOptions opts;
  if (run->flagNames) opts.RepeatableRead = opts.ReadOnly = true;
  // The answers go out while the connection is borrowed, as fast as the
  // client takes them: one mailbox's answers hold only its share of the pool.
  auto share = pool::TakeStreamShare(ctx, pool, run->prefix);
  if (!share) return trace::Failure(share);
  run->share = std::move(*share);
  auto tx = pool->Begin(ctx, opts);
  if (!tx) return trace::Failure(tx);
  run->tx.emplace(std::move(*tx));
  if (run->flagNames) {
    // The planner does not know which folder the statement reads (its id
    // comes from a subquery), so it takes it for an even share of the
    // mailbox and may read every flag row of the mailbox for a small folder;
    // the folder's own index is never worse. The setting lasts for the
    // transaction and comes in the same round trip as the names (the row
    // without a flag).
    auto names = run->tx->Query(
        ctx, common::dbi::gq::SQL{
                 fmt::format("select f.id, f.name from (select set_config('enable_seqscan', "
                             "'off', true)) as s left join \"{}_flag\" as f on true",
                             run->prefix),
                 {}});
    if (!names) {
      run->End();
      return trace::Failure(names);
    }
    while (names->Next()) {
      std::optional<std::int64_t> id;
      std::optional<std::string> name;
      if (auto e = names->Scan(id, name)) {
        run->End();
        return trace::Failure(e);
      }
      if (id && name) run->flagNames->emplace(*id, std::move(*name));
    }
  }
  if (run->ReadWhole()) {
    auto rows = run->tx->Query(ctx, stmt);
    if (!rows) {
      auto err = rows.error();
      run->End();
      return trace::Failure(err);
    }
    run->whole.emplace(std::move(*rows));
    return types::ImapFetchIter([run](const Yield& yield) { run->Run(yield); });
  }
  auto rows = run->tx->Stream(ctx, stmt);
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
                                                 const pool::DbPool& pool) {
  FetchFolder f;
  f.prefix = mbox.Prefix();
  f.name = mbox.Name();
  f.readOnly = readOnly;
  f.getUidNext = [&mbox](const Context& c) { return mbox.GetUidNext(c); };
  f.getCurrentMsgCount = [&mbox](const Context& c) { return mbox.GetCurrentMsgCount(c); };
  f.view = mbox.SeqView();
  return FetchIterator(ctx, f, msgSet, items, uid, pool);
}

}  // namespace orvo::plugins::mailstorage::pgsql2::iterators
