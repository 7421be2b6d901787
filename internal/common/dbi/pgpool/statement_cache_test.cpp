#include "internal/common/dbi/pgpool/statement_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/dbi/pgtest/pgtest.h"

namespace orvo::common::dbi::pgpool {
namespace {

namespace trace = orvo::common::trace;
using detail::StatementCache;
using pgtest::PgTest;

TEST(StatementCache, PreparedAtTheSecondSendingAndDroppedLeastRecentlyUsedFirst) {
  StatementCache c(3, 100);
  auto k = [](int i) { return StatementCache::Key("select " + std::to_string(i), {}); };
  EXPECT_EQ(c.Get(k(1)), nullptr);
  EXPECT_FALSE(c.SeenBefore(k(1)));
  EXPECT_TRUE(c.SeenBefore(k(1)));
  // The same text with other parameter types is another statement.
  EXPECT_FALSE(c.SeenBefore(StatementCache::Key("select 1", {25})));
  EXPECT_NE(StatementCache::Key("select $1", {25}), StatementCache::Key("select $1", {17}));

  for (int i = 1; i <= 3; ++i) c.Put(k(i), c.NextName());
  ASSERT_NE(c.Get(k(1)), nullptr);  // 1 is now the most recently used: 2 goes first
  std::string two = *c.Get(k(2)), three = *c.Get(k(3));
  c.Get(k(1));
  c.Put(k(4), c.NextName());
  EXPECT_EQ(c.Get(k(2)), nullptr);
  EXPECT_EQ(c.Pending(), (std::vector<std::string>{two}));
  EXPECT_EQ(c.Size(), 3u);
  // A stale statement is forgotten; only one still on the server waits to
  // be deallocated.
  c.Drop(k(3), true);
  c.Drop(k(1), false);
  EXPECT_EQ(c.Pending(), (std::vector<std::string>{two, three}));
  EXPECT_EQ(c.DeallocateText(), "DEALLOCATE " + two + ";DEALLOCATE " + three + ";");
  EXPECT_EQ(c.Size(), 1u);
  c.ClearPending();
  EXPECT_TRUE(c.CanAdd());

  // The memory of texts sent once is bounded too: the oldest is forgotten.
  StatementCache small(3, 2);
  EXPECT_FALSE(small.SeenBefore(k(1)));
  EXPECT_FALSE(small.SeenBefore(k(2)));
  EXPECT_FALSE(small.SeenBefore(k(3)));
  EXPECT_FALSE(small.SeenBefore(k(1)));
  EXPECT_TRUE(small.SeenBefore(k(3)));

  // A text that comes back after more others than the cache holds is not
  // prepared (it would be gone before its next sending); one that comes back
  // sooner is.
  StatementCache dflt;
  const int many = static_cast<int>(StatementCache::kCapacity) + 1;
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < many; ++i) EXPECT_FALSE(dflt.SeenBefore(k(1000 + i))) << i;
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < many / 2; ++i) EXPECT_EQ(dflt.SeenBefore(k(i)), round == 1) << i;
}

class PreparedStatements : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    auto p = pgtest::NewPool(1);  // every call on the same connection
    ASSERT_TRUE(p) << p.error().Text();
    one = *p;
  }
  // The statements prepared on the connection of the pool of one, apart from
  // the look-ups of this helper.
  std::int64_t Prepared(const std::string& like = "%") {
    std::int64_t n = -1;
    auto e = Query(*one).QueryRow(
        ctx,
        gq::Raw("select count(*) from pg_prepared_statements where statement like $1 and "
                "statement not like '%pg_prepared_statements%'",
                like),
        n);
    EXPECT_FALSE(e) << e.Text();
    return n;
  }
  std::int64_t Value(Pool& p, const std::string& sql, std::int64_t arg) {
    std::int64_t v = -1;
    auto e = Query(p).QueryRow(ctx, gq::Raw(sql, arg), v);
    EXPECT_FALSE(e) << sql << ": " << e.Text();
    return v;
  }
  void Script(const std::string& sql) {
    auto c = pool->Acquire(ctx);
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->ExecScript(ctx, sql)) << sql;
  }
  std::shared_ptr<Pool> one;
};

TEST_F(PreparedStatements, AStatementSentAgainRunsPreparedWithTheSameResults) {
  const std::string sql = "select $1::bigint * 2 /* again */";
  EXPECT_EQ(Value(*one, sql, 1), 2);
  EXPECT_EQ(Prepared("%again%"), 0);  // sent once: not prepared
  EXPECT_EQ(Value(*one, sql, 2), 4);
  EXPECT_EQ(Prepared("%again%"), 1);
  for (int i = 3; i < 10; ++i) EXPECT_EQ(Value(*one, sql, i), 2 * i);
  EXPECT_EQ(Prepared("%again%"), 1);

  // Streams use the same statements.
  for (int round = 0; round < 3; ++round) {
    auto c = one->Acquire(ctx);
    ASSERT_TRUE(c);
    auto s = c->Stream(ctx, gq::SQL{"select generate_series(1, $1::int)::bigint /* stream */",
                                    {round + 2}});
    ASSERT_TRUE(s) << s.error().Text();
    int rows = 0;
    for (;;) {
      auto more = s->Next(ctx);
      ASSERT_TRUE(more) << more.error().Text();
      if (!*more) break;
      ++rows;
    }
    EXPECT_EQ(rows, round + 2);
  }
  EXPECT_EQ(Prepared("%stream%"), 1);

  // A NULL, whose type the server infers, and a typed value are two
  // statements of one text, each with its own parameter type.
  const std::string typed = "select coalesce(length($1), -1)::bigint /* typed */";
  for (int i = 0; i < 2; ++i) {
    std::int64_t v = 0;
    ASSERT_FALSE(Query(*one).QueryRow(ctx, gq::Raw(typed, types::Bytes{1, 2, 3}), v));
    EXPECT_EQ(v, 3);
    ASSERT_FALSE(Query(*one).QueryRow(ctx, gq::Raw(typed, types::Value()), v));
    EXPECT_EQ(v, -1);
  }
  EXPECT_EQ(Prepared("%typed%"), 2);
}

TEST_F(PreparedStatements, PreparedStatementsArePlannedForTheirValuesAtEveryCall) {
  // A table where one value is nearly every row and another a single one: a
  // plan made once for any value cannot suit both.
  Script(
      "create table skewed_t (v int); insert into skewed_t select case when i = 1 then 2 else 1 "
      "end from generate_series(1, 20000) i; create index on skewed_t (v); analyze skewed_t");
  auto own = cfg;
  own.MaxConns = 1;
  own.Params = {{"options", "-c work_mem=5MB"}};  // the caller's options still reach the server
  auto p = Pool::New(own);
  ASSERT_TRUE(p);
  const std::string sql = "select count(*) from skewed_t where v = $1";
  // Calls for the common value first: a plan for any value looks as good as
  // theirs (it reads the whole table), and would then serve the rare one too.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Value(**p, sql, 1), 19999);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(Value(**p, sql, 2), 1);
  std::int64_t generic = -1, custom = -1;
  ASSERT_FALSE(Query(**p).QueryRow(
      ctx,
      gq::Raw("select generic_plans, custom_plans from pg_prepared_statements where statement = "
              "$1",
              sql),
      generic, custom));
  EXPECT_EQ(generic, 0);
  EXPECT_EQ(custom, 12);  // every call after the first, which ran unnamed
  std::string mem;
  ASSERT_FALSE(Query(**p).QueryRow(ctx, gq::Raw("select current_setting('work_mem')"), mem));
  EXPECT_EQ(mem, "5MB");
}

TEST_F(PreparedStatements, AConnectionKeepsABoundedNumberOfStatements) {
  // Far more distinct texts than the cache holds, each sent twice (so each is
  // prepared), first outside transactions, then inside one.
  const int texts = 3 * static_cast<int>(StatementCache::kCapacity);
  auto text = [](int i) { return fmt::format("select $1::bigint + {} /* bound */", i); };
  for (int i = 0; i < texts; ++i)
    for (int k = 0; k < 2; ++k) ASSERT_EQ(Value(*one, text(i), 1), i + 1);
  auto held = Prepared("%bound%");
  EXPECT_GE(held, static_cast<std::int64_t>(StatementCache::kCapacity));
  EXPECT_LE(held, static_cast<std::int64_t>(StatementCache::kCapacity +
                                            StatementCache::kPendingBatch));
  // One that fell out long ago still gives its answer.
  EXPECT_EQ(Value(*one, text(0), 5), 5);

  auto tx = one->Begin(ctx);
  ASSERT_TRUE(tx);
  for (int i = texts; i < 2 * texts; ++i)
    for (int k = 0; k < 2; ++k) {
      std::int64_t v = 0;
      ASSERT_FALSE(TxQuery(*tx).QueryRow(ctx, gq::Raw(text(i), 1), v));
      ASSERT_EQ(v, i + 1);
    }
  // Inside a transaction nothing is deallocated (a failure would end it):
  // what falls out waits, and beyond a bound nothing new is prepared.
  std::int64_t inTx = -1;
  ASSERT_FALSE(TxQuery(*tx).QueryRow(
      ctx, gq::Raw("select count(*) from pg_prepared_statements where statement like '%bound%'"),
      inTx));
  EXPECT_LE(inTx, static_cast<std::int64_t>(StatementCache::kCapacity +
                                            StatementCache::kPendingLimit));
  ASSERT_FALSE(tx->Commit(ctx));
  EXPECT_EQ(Value(*one, text(1), 1), 2);
  held = Prepared("%bound%");
  EXPECT_LE(held, static_cast<std::int64_t>(StatementCache::kCapacity +
                                            StatementCache::kPendingBatch));
}

TEST_F(PreparedStatements, AStatementWhoseTableChangedIsPreparedAnew) {
  Script("create table changing_t (a bigint, b text); insert into changing_t values (1, 'x')");
  const std::string sql = "select * from changing_t where a = $1";
  auto columns = [&](Pool& p) -> int {
    auto c = p.Acquire(ctx);
    if (!c) return -1;
    auto r = c->Query(ctx, gq::SQL{sql, {1}});
    if (!r) {
      ADD_FAILURE() << r.error().Text();
      return -1;
    }
    return r->Columns();
  };
  EXPECT_EQ(columns(*one), 2);
  EXPECT_EQ(columns(*one), 2);  // prepared now
  ASSERT_EQ(Prepared("%changing_t%"), 1);

  // What makes the named statement unfit, each time with the statement
  // prepared before: outside a transaction the call is sent again at once.
  Script("alter table changing_t add column c bigint");  // rows of another type
  EXPECT_EQ(columns(*one), 3);
  EXPECT_EQ(columns(*one), 3);
  {
    auto c = one->Acquire(ctx);
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->ExecScript(ctx, "DEALLOCATE ALL"));  // the name is gone
  }
  EXPECT_EQ(columns(*one), 3);
  EXPECT_EQ(columns(*one), 3);
  Script("alter table changing_t drop column b");
  {
    auto c = one->Acquire(ctx);
    ASSERT_TRUE(c);
    auto s = c->Stream(ctx, gq::SQL{sql, {1}});
    ASSERT_TRUE(s) << s.error().Text();
    auto more = s->Next(ctx);
    ASSERT_TRUE(more) << more.error().Text();
    EXPECT_EQ(s->Row().Columns(), 2);
    ASSERT_FALSE(s->Close(ctx));
  }
  EXPECT_EQ(columns(*one), 2);

  // Inside a transaction the change fails the transaction (its statements
  // cannot be sent again); the statement is prepared anew after it.
  Script("alter table changing_t add column d bigint");
  auto tx = one->Begin(ctx);
  ASSERT_TRUE(tx);
  auto r = tx->Query(ctx, gq::SQL{sql, {1}});
  ASSERT_FALSE(r);
  auto* pg = trace::As<PgError>(r.error());
  ASSERT_NE(pg, nullptr) << r.error().Text();
  EXPECT_EQ(pg->Code, "0A000");
  EXPECT_EQ(tx->Commit(ctx), ErrTxCommitRollback);
  EXPECT_EQ(columns(*one), 3);
  EXPECT_EQ(columns(*one), 3);
}

TEST_F(PreparedStatements, FailedStatementsAndTransactionsLeaveTheCacheSound) {
  Script("create table failing_t (id bigint primary key)");
  const std::string ins = "insert into failing_t values ($1)";
  const std::string count = "select count(*) from failing_t where id >= $1";

  // A text that fails is never kept: it fails the same every time.
  for (int i = 0; i < 3; ++i) {
    auto e = Exec(*one).Exec(ctx, gq::Raw("select * from no_such_failing_t where id = $1", 1));
    auto* pg = trace::As<PgError>(e);
    ASSERT_NE(pg, nullptr) << e.Text();
    EXPECT_EQ(pg->Code, "42P01");
  }
  EXPECT_EQ(Prepared("%no_such_failing_t%"), 0);

  // Statements prepared inside a transaction that is rolled back stay
  // prepared (they are not part of it) and go on working.
  {
    auto tx = one->Begin(ctx);
    ASSERT_TRUE(tx);
    for (int id = 1; id <= 3; ++id) ASSERT_FALSE(TxExec(*tx).Exec(ctx, gq::Raw(ins, id)));
    EXPECT_EQ(Value(*pool, count, 0), 0);  // not committed
    // A statement fails: every later one fails with it, also a prepared one,
    // until the end of the transaction.
    auto dup = TxExec(*tx).Exec(ctx, gq::Raw(ins, 1));
    ASSERT_NE(trace::As<PgError>(dup), nullptr) << dup.Text();
    EXPECT_EQ(trace::As<PgError>(dup)->Code, "23505");
    auto after = TxExec(*tx).Exec(ctx, gq::Raw(ins, 4));
    ASSERT_NE(trace::As<PgError>(after), nullptr) << after.Text();
    EXPECT_EQ(trace::As<PgError>(after)->Code, "25P02");
    EXPECT_EQ(tx->Commit(ctx), ErrTxCommitRollback);
  }
  EXPECT_EQ(Prepared(ins), 1);
  for (int id = 1; id <= 3; ++id) ASSERT_FALSE(Exec(*one).Exec(ctx, gq::Raw(ins, id)));
  EXPECT_EQ(Value(*one, count, 0), 3);
  EXPECT_EQ(Value(*one, count, 0), 3);

  // A connection that broke takes its statements with it: the next one
  // prepares its own (inside a transaction, where a name unknown to the
  // server could not be sent again).
  std::int64_t pid = Value(*one, "select pg_backend_pid()::bigint + $1", 0);
  bool gone = false;
  ASSERT_FALSE(Query(*pool).QueryRow(
      ctx, gq::Raw("select pg_terminate_backend($1::int, 60000)", pid), gone));
  ASSERT_TRUE(gone);
  std::ignore = Exec(*one).Exec(ctx, gq::Raw(ins, 9));  // finds the connection lost, or not
  for (int round = 0; round < 3; ++round) {
    auto tx = one->Begin(ctx);
    ASSERT_TRUE(tx) << tx.error().Text();
    auto e = TxExec(*tx).Exec(ctx, gq::Raw(ins, 10 + round));
    ASSERT_FALSE(e) << e.Text();
    ASSERT_FALSE(tx->Commit(ctx));
    EXPECT_EQ(Value(*one, count, 10), round + 1);
  }
  EXPECT_NE(Value(*one, "select pg_backend_pid()::bigint + $1", 0), pid);
}

TEST_F(PreparedStatements, ManyTasksWithMoreTextsThanTheCacheHolds) {
  auto p = pgtest::NewPool(4);
  ASSERT_TRUE(p);
  const int texts = static_cast<int>(StatementCache::kCapacity) + 40;
  std::atomic<int> wrong{0};
  std::vector<std::jthread> tasks;
  for (int t = 0; t < 8; ++t)
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        int n = (i * 7 + t * 13) % texts;
        std::int64_t v = -1;
        auto sql = fmt::format("select $1::bigint + {} /* tasks */", n);
        if (i % 5 == 0) {
          auto tx = (*p)->Begin(ctx);
          if (!tx || TxQuery(*tx).QueryRow(ctx, gq::Raw(sql, t), v) || tx->Commit(ctx)) v = -1;
        } else if (Query(**p).QueryRow(ctx, gq::Raw(sql, t), v)) {
          v = -1;
        }
        if (v != t + n) ++wrong;
      }
    });
  tasks.clear();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace orvo::common::dbi::pgpool
