#include "internal/common/dbi/pgpool/pgpool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "internal/common/context_testing.h"
#include "internal/common/dbi/pgtest/pgtest.h"
#include "internal/common/unavailable.h"
#include "internal/types/directory.h"

namespace orvo::common::dbi::pgpool {
namespace {

namespace trace = orvo::common::trace;
using pgtest::PgTest;
using types::Oid;

// The webmail folder record: Key takes the column name, Name is never read.
struct MailboxFolder {
  std::string Key;
  std::string Name;
  std::int64_t Unseen = 0;
};
BOOST_DESCRIBE_STRUCT(MailboxFolder, (), (Key, Name, Unseen))
ORVO_FIELDS(MailboxFolder, {"Key", "", "name"}, {"Name", "", "-"}, {"Unseen", "", "unseen_count"})

// Embedded records contribute their members.
struct Base {
  std::int64_t Id = 0;
};
BOOST_DESCRIBE_STRUCT(Base, (), (Id))
struct Derived : Base {
  std::string DisplayName;
  std::optional<std::string> Note;
  std::vector<std::string> Tags;
};
BOOST_DESCRIBE_STRUCT(Derived, (Base), (DisplayName, Note, Tags))

// Counts how often it is rendered, to show what a batch never reaches.
class CountingDataset : public gq::Dataset {
 public:
  CountingDataset(std::string sql, std::shared_ptr<int> n)
      : sql_(std::move(sql)), n_(std::move(n)) {}
  orvo::Result<gq::SQL> ToSQL() const override {
    ++*n_;
    return gq::SQL{sql_, {}};
  }
  void Render(dt::Writer& w) const override { w.Raw(sql_); }

 private:
  std::string sql_;
  std::shared_ptr<int> n_;
};

class PgPool : public PgTest {
 protected:
  void Run(const std::string& sql) {
    auto c = pool->Acquire(ctx);
    ASSERT_TRUE(c) << c.error().Text();
    ASSERT_FALSE(c->ExecScript(ctx, sql)) << sql;
  }
  std::int64_t Count(const std::string& table) {
    std::int64_t n = -1;
    auto e = Query(*pool).QueryRow(ctx, gq::Raw("select count(*) from " + table), n);
    EXPECT_FALSE(e) << e.Text();
    return n;
  }
};

TEST(PoolSize, TheSmallestIsATenthAndAtLeastOne) {
  EXPECT_EQ(MinConnsFor(40), 4);
  EXPECT_EQ(MinConnsFor(15), 1);
  EXPECT_EQ(MinConnsFor(5), 1);
  EXPECT_EQ(MinConnsFor(1), 1);
  Config c;
  c.MaxConns = 40;
  auto p = Pool::New(c);  // makes no connection yet
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->config().MinConns, 4);
}

TEST_F(PgPool, EmptyResultsAreEmptyLists) {
  Run("create table empty_t (id bigint, name text)");
  auto structs =
      Struct<Derived>(*pool).Query(ctx, gq::Raw("select id, name as display_name from empty_t"));
  ASSERT_TRUE(structs) << structs.error().Text();
  EXPECT_TRUE(structs->empty());
  auto names = Slice<std::string>(*pool).Query(ctx, gq::Raw("select name from empty_t"));
  ASSERT_TRUE(names) << names.error().Text();
  EXPECT_TRUE(names->empty());
}

TEST_F(PgPool, QueryOneGivesTheFirstRowOrTheNoRowError) {
  auto none = Struct<Base>(*pool).QueryOne(ctx, gq::Raw("select 1::bigint as id where false"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(trace::Is(none.error(), ErrNoRows));
  EXPECT_FALSE(trace::IsTracedError(none.error()));
  EXPECT_EQ(none.error().Text(), "no rows in result set");

  auto first =
      Struct<Base>(*pool).QueryOne(ctx, gq::Raw("select unnest(array[3,4,5]::bigint[]) as id"));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Id, 3);

  // QueryRow reports the same no-row error, traced.
  std::int64_t v = 0;
  auto e = Query(*pool).QueryRow(ctx, gq::Raw("select 1 where false"), v);
  EXPECT_TRUE(trace::Is(e, ErrNoRows));
  EXPECT_TRUE(trace::IsTracedError(e));
}

TEST_F(PgPool, RowsIntoRecordsByColumnName) {
  auto rows = Struct<Derived>(*pool).Query(
      ctx, gq::Raw("select 1::bigint as id, 'Ann' as display_name, null::text as note, "
                   "array['a','b'] as tags union all "
                   "select 2, 'Bob', 'n', '{}' order by 1"));
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Id, 1);
  EXPECT_EQ((*rows)[0].DisplayName, "Ann");
  EXPECT_FALSE((*rows)[0].Note.has_value());
  EXPECT_EQ((*rows)[0].Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*rows)[1].Note, std::optional<std::string>("n"));
  EXPECT_TRUE((*rows)[1].Tags.empty());

  // A member without a column keeps its zero value.
  auto partial = Struct<Derived>(*pool).QueryOne(ctx, gq::Raw("select 'Cy' as \"DISPLAYNAME\""));
  ASSERT_TRUE(partial) << partial.error().Text();
  EXPECT_EQ(partial->DisplayName, "Cy");
  EXPECT_EQ(partial->Id, 0);

  // A column no member takes fails the read.
  auto extra = Struct<Derived>(*pool).Query(ctx, gq::Raw("select 1::bigint as id, 2 as extra_col"));
  ASSERT_FALSE(extra);
  EXPECT_EQ(trace::UnTrace(extra.error()).Text(),
            "struct doesn't have corresponding row field extra_col");
}

TEST_F(PgPool, DbKeysAreExactAndDashIsNeverFilled) {
  auto f = Struct<MailboxFolder>(*pool).QueryOne(
      ctx, gq::Raw("select 'INBOX' as name, 4 as unseen_count"));
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->Key, "INBOX");
  EXPECT_EQ(f->Name, "");
  EXPECT_EQ(f->Unseen, 4);

  // With a db key the match is exact: "Name" (the case differs) has no taker,
  // and no other member may take it by its own name.
  auto upper = Struct<MailboxFolder>(*pool).QueryOne(ctx, gq::Raw("select 'x' as \"Name\""));
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().Text(), "struct doesn't have corresponding row field Name");

  // The shared-folder record: cname is no column of it.
  auto sf = Struct<orvo::types::SharedFolderMeta>(*pool).QueryOne(
      ctx, gq::Raw("select 'd' as domain, array['g']::text[] as groups, 'x' as creator_status"));
  ASSERT_TRUE(sf) << sf.error().Text();
  EXPECT_EQ(sf->Groups, std::vector<std::string>{"g"});
  EXPECT_EQ(sf->CName, "");
  auto sfc =
      Struct<orvo::types::SharedFolderMeta>(*pool).QueryOne(ctx, gq::Raw("select 'c' as cname"));
  ASSERT_FALSE(sfc);
  EXPECT_EQ(sfc.error().Text(), "struct doesn't have corresponding row field cname");
}

TEST_F(PgPool, StatesAndSessionsFromTheirRows) {
  Run("create table states (id uuid primary key default gen_random_uuid(), name text unique not "
      "null, "
      "data text, ts timestamptz not null default now())");
  Run("insert into states (name) values ('lock')");
  auto tx = pool->Begin(ctx);
  ASSERT_TRUE(tx) << tx.error().Text();
  auto st = TxStruct<orvo::types::State>(*tx).QueryOne(
      ctx,
      gq::Raw("select id, name, data, ts, now() as now_ts from states where name = $1", "lock"));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->ID.size(), 36u);
  EXPECT_FALSE(st->Data.has_value());  // null, not empty text
  EXPECT_GE(st->Now, st->TS);
  ASSERT_FALSE(tx->Commit(ctx));

  auto s = Struct<orvo::types::AuthSession>(*pool).QueryOne(
      ctx,
      gq::Raw("select 5::bigint as id, 'e' as email, 'pw' as password_crypted, true as is_admin, "
              "'2024-02-29 12:00:00.5+00'::timestamptz as expires_in"));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->ID, 5);
  EXPECT_EQ(s->PasswordCrypted, "pw");
  EXPECT_TRUE(s->IsAdmin);
  EXPECT_EQ(s->ExpiresIn.time_since_epoch(), std::chrono::milliseconds(1709208000500));
}

TEST_F(PgPool, ColumnTypesReadIntoTheirCppTypes) {
  std::int16_t i2;
  std::int32_t i4;
  std::int64_t i8;
  bool b;
  double f8, num;
  float f4;
  std::string text, uuid, jsonb, numText, enumText;
  types::Bytes bytes;
  types::Time ts, day;
  std::vector<std::int64_t> ints;
  std::optional<std::int64_t> missing;
  Run("create type mood as enum ('happy', 'sad')");
  auto e = Query(*pool).QueryRow(
      ctx,
      gq::Raw(
          "select -2::int2, 2147483647::int4, '-9223372036854775808'::int8, true, 1.5::float8, "
          "12345.678::numeric, 0.25::float4, 'tëxt', 'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'::uuid, "
          "'{\"a\": [1, null]}'::jsonb, -0.00012300::numeric, 'sad'::mood, '\\x00ff'::bytea, "
          "'1999-12-31 23:59:59.999999+00'::timestamptz, '2000-03-01'::date, array[1,-2]::int8[], "
          "null::bigint"),
      i2, i4, i8, b, f8, num, f4, text, uuid, jsonb, numText, enumText, bytes, ts, day, ints,
      missing);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(i2, -2);
  EXPECT_EQ(i4, 2147483647);
  EXPECT_EQ(i8, std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(b);
  EXPECT_EQ(f8, 1.5);
  EXPECT_DOUBLE_EQ(num, 12345.678);
  EXPECT_EQ(f4, 0.25f);
  EXPECT_EQ(text, "tëxt");
  EXPECT_EQ(uuid, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11");
  EXPECT_EQ(jsonb, R"({"a": [1, null]})");
  EXPECT_EQ(numText, "-0.00012300");
  EXPECT_EQ(enumText, "sad");
  EXPECT_EQ(bytes, (types::Bytes{0x00, 0xff}));
  EXPECT_EQ(ts.time_since_epoch(), std::chrono::microseconds(946684799999999));
  EXPECT_EQ(day.time_since_epoch(), std::chrono::seconds(951868800));
  EXPECT_EQ(ints, (std::vector<std::int64_t>{1, -2}));
  EXPECT_FALSE(missing.has_value());

  // NULL into a plain value and a type the target cannot hold are errors.
  std::string s;
  e = Query(*pool).QueryRow(ctx, gq::Raw("select null::text"), s);
  EXPECT_EQ(trace::UnTrace(e).Text(),
            "can't scan into dest[0] (column text): cannot scan NULL into string");
  std::int16_t small;
  e = Query(*pool).QueryRow(ctx, gq::Raw("select 70000"), small);
  EXPECT_TRUE(e);
  e = Query(*pool).QueryRow(ctx, gq::Raw("select now()"), s);
  EXPECT_EQ(trace::UnTrace(e).Text(),
            "can't scan into dest[0] (column now): cannot scan timestamptz (OID 1184) into string");
  auto two = Slice<std::string>(*pool).Query(ctx, gq::Raw("select 'a', 'b'"));
  ASSERT_FALSE(two);
  EXPECT_EQ(trace::UnTrace(two.error()).Text(), "a list query must return one column, got 2");
}

TEST_F(PgPool, ParametersTravelUnchanged) {
  struct Case {
    types::Value v;
    std::string sql;
    std::string want;
  } cases[] = {
      {"x'); drop table t; --", "select $1::text", "x'); drop table t; --"},
      {std::int64_t(-42), "select ($1 + 0)::text", "-42"},
      {true, "select (not $1::bool)::text", "false"},
      {0.1, "select $1::float8::text", "0.1"},
      {types::Time(std::chrono::microseconds(1)),
       "select ($1 = '1970-01-01 00:00:00.000001+00')::text", "true"},
      {types::Bytes{0, 1, 2}, "select encode($1, 'hex')", "000102"},
      {"2e0c1c6e-7f43-4d1f-a5b6-9d0f3b5a1e2c", "select $1::uuid::text",
       "2e0c1c6e-7f43-4d1f-a5b6-9d0f3b5a1e2c"},
      {types::Value(), "select coalesce($1::text, 'null')", "null"},
      {std::vector<std::int64_t>{3, 1}, "select $1::text", "{3,1}"},
  };
  for (const auto& c : cases) {
    std::string got;
    auto e = Query(*pool).QueryRow(ctx, gq::RawDataset(c.sql, {c.v}), got);
    ASSERT_FALSE(e) << c.sql << ": " << e.Text();
    EXPECT_EQ(got, c.want) << c.sql;
  }
}

TEST_F(PgPool, ArraysRoundTripThroughTheServer) {
  std::vector<std::vector<std::string>> lists = {
      {},
      {"a", "b c", "x,y"},
      {"", " ", "  lead", "trail ", "\ttab", "nl\n"},
      {"NULL", "null", "Null", "nil"},
      {"quote\"d", "back\\slash", "\\\"", "{brace}", "}{"},
      {"ёлка", "日本語", "emoji 🎉"},
  };
  for (const auto& items : lists) {
    types::TextArray got;
    auto e = Query(*pool).QueryRow(ctx, gq::Raw("select $1::text[]", types::TextArray(items)), got);
    ASSERT_FALSE(e) << e.Text();
    EXPECT_FALSE(got.IsNull());
    EXPECT_EQ(got.Items(), items);
  }
  types::TextArray null;
  auto e = Query(*pool).QueryRow(ctx, gq::Raw("select $1::text[]", types::TextArray()), null);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_TRUE(null.IsNull());

  // A real NULL element reads back into optional items.
  std::vector<std::optional<std::string>> withNull;
  e = Query(*pool).QueryRow(ctx, gq::Raw("select array['a', null]"), withNull);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(withNull, (std::vector<std::optional<std::string>>{"a", std::nullopt}));

  // Upper-case UUIDs are sent in lower case; a malformed one fails before sending.
  types::UUIDArray uuids;
  e = Query(*pool).QueryRow(
      ctx, gq::Raw("select $1::uuid[]", types::UUIDArray{"A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11"}),
      uuids);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(uuids.Items(), std::vector<std::string>{"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"});
  std::string bad(35, 'a');
  e = Query(*pool).QueryRow(ctx, gq::Raw("select $1::uuid[]", types::UUIDArray{bad}), uuids);
  EXPECT_EQ(trace::UnTrace(e).Text(), "cannot parse UUID " + bad);
  // A text list is no uuid list.
  e = Query(*pool).QueryRow(ctx, gq::Raw("select array['x']"), uuids);
  EXPECT_TRUE(e);
}

TEST_F(PgPool, AnyOverNullAndEmptyListsMatchesNothing) {
  Run("create table items (name text)");
  Run("insert into items values ('a'), ('b'), ('')");
  auto t = gq::Table("items", "i");
  auto name = t.Col("name");
  struct Case {
    types::TextArray list;
    std::vector<std::string> want;
  } cases[] = {
      {types::TextArray(), {}},
      {types::TextArray(std::vector<std::string>{}), {}},
      {types::TextArray{"b", "", "zz"}, {"", "b"}},
  };
  for (const auto& c : cases) {
    auto got = Slice<std::string>(*pool).Query(
        ctx, gq::From(t).Select(name).Where(name.Eq(dt::AnyText(c.list))).Order(name.Asc()));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(PgPool, BatchStopsAtTheFailingStatement) {
  Run("create table batch_t (id int primary key)");
  auto rendered = std::make_shared<int>(0);
  auto tx = pool->Begin(ctx);
  ASSERT_TRUE(tx) << tx.error().Text();
  auto e =
      TxExec(*tx).BatchExec(ctx, {CountingDataset("insert into batch_t values (1)", rendered),
                                  CountingDataset("insert into batch_t values (1)", rendered),
                                  CountingDataset("insert into batch_t values (3)", rendered)});
  ASSERT_TRUE(e);
  EXPECT_TRUE(trace::IsTracedError(e));
  auto* pg = trace::As<PgError>(e);
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(pg->Code, "23505");
  EXPECT_EQ(*rendered, 2);  // the third was never rendered
  // The first ran inside the transaction; the caller's roll back undoes it.
  ASSERT_FALSE(tx->Rollback(ctx));
  EXPECT_EQ(Count("batch_t"), 0);
}

TEST_F(PgPool, EachRowStopsAtTheCallbacksError) {
  auto stop = orvo::NewError("stop here");
  int calls = 0;
  std::vector<std::int64_t> seen;
  auto e = Query(*pool).EachRow(
      ctx,
      [&](Rows& r) -> orvo::Error {
        ++calls;
        std::int64_t v = 0;
        if (auto se = r.Scan(v)) return se;
        seen.push_back(v);
        return calls == 2 ? stop : orvo::Error();
      },
      gq::Raw("select generate_series(1, 5)::bigint"));
  EXPECT_TRUE(trace::Is(e, stop));
  EXPECT_TRUE(trace::IsTracedError(e));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2}));
}

// Reads a stream to its end; the values of its one bigint column.
orvo::Result<std::vector<std::int64_t>> ReadAll(const Context& ctx, RowStream& s) {
  std::vector<std::int64_t> out;
  for (;;) {
    auto more = s.Next(ctx);
    if (!more) return Fail(more.error());
    if (!*more) return out;
    if (s.Row().Count() != 1) return Fail(orvo::NewError("more than one row held"));
    std::int64_t v = 0;
    if (auto e = s.Row().Scan(v)) return Fail(e);
    out.push_back(v);
  }
}

TEST_F(PgPool, StreamedRowsComeOneAtATimeInOrder) {
  auto c = pool->Acquire(ctx);
  ASSERT_TRUE(c);
  auto s = c->Stream(ctx, gq::SQL{"select generate_series(1, $1::int)::bigint", {20000}});
  ASSERT_TRUE(s) << s.error().Text();
  auto all = ReadAll(ctx, *s);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 20000u);
  EXPECT_EQ(all->front(), 1);
  EXPECT_EQ(all->back(), 20000);
  EXPECT_TRUE(s->Ended());
  auto more = s->Next(ctx);  // stays at its end
  ASSERT_TRUE(more);
  EXPECT_FALSE(*more);

  // No rows, and a statement that gives none at all.
  for (std::string sql : {"select 1::bigint where false", "set local work_mem = '8MB'"}) {
    auto e = c->Stream(ctx, gq::SQL{sql, {}});
    ASSERT_TRUE(e) << sql << ": " << e.error().Text();
    auto rows = ReadAll(ctx, *e);
    ASSERT_TRUE(rows) << rows.error().Text();
    EXPECT_TRUE(rows->empty()) << sql;
  }
  // The connection goes on with ordinary statements.
  auto r = c->Query(ctx, gq::SQL{"select 7::bigint", {}});
  ASSERT_TRUE(r) << r.error().Text();
}

TEST_F(PgPool, StreamErrorsAtTheStartAndPartWay) {
  auto c = pool->Acquire(ctx);
  ASSERT_TRUE(c);
  // A statement the server refuses fails at its start.
  auto bad = c->Stream(ctx, gq::SQL{"select * from no_such_table", {}});
  ASSERT_FALSE(bad);
  ASSERT_NE(trace::As<PgError>(bad.error()), nullptr);
  EXPECT_EQ(trace::As<PgError>(bad.error())->Code, "42P01");

  // An error after some rows ends the stream with it; the rows before it came.
  auto s =
      c->Stream(ctx, gq::SQL{"select (10 / (5 - i))::bigint from generate_series(1, 9) i", {}});
  ASSERT_TRUE(s) << s.error().Text();
  std::vector<std::int64_t> got;
  orvo::Error err;
  for (;;) {
    auto more = s->Next(ctx);
    if (!more) {
      err = more.error();
      break;
    }
    ASSERT_TRUE(*more) << "the error never came";
    std::int64_t v = 0;
    ASSERT_FALSE(s->Row().Scan(v));
    got.push_back(v);
  }
  EXPECT_EQ(got, (std::vector<std::int64_t>{2, 3, 5, 10}));
  auto* pg = trace::As<PgError>(err);
  ASSERT_NE(pg, nullptr) << err.Text();
  EXPECT_EQ(pg->Code, "22012");
  EXPECT_TRUE(s->Ended());
  // The connection is ready for the next statement.
  auto r = c->Query(ctx, gq::SQL{"select 1::bigint", {}});
  EXPECT_TRUE(r) << r.error().Text();
}

TEST_F(PgPool, AStreamInATransactionHoldsItsConnectionUntilClosed) {
  Run("create table stream_t (v bigint)");
  auto tx = pool->Begin(ctx);
  ASSERT_TRUE(tx);
  // Every row the statement gives also inserts one: closing the stream part
  // way still runs it to its end, and the transaction goes on.
  auto s = tx->Stream(ctx, gq::SQL{"with ins as (insert into stream_t select generate_series(1, "
                                   "1000) returning v) select v from ins order by v",
                                   {}});
  ASSERT_TRUE(s) << s.error().Text();
  for (int i = 0; i < 3; ++i) {
    auto more = s->Next(ctx);
    ASSERT_TRUE(more && *more);
  }
  // Nothing else runs on the connection meanwhile.
  auto busy = tx->Query(ctx, gq::SQL{"select 1", {}});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Text(), "a row stream is still open on the connection");
  ASSERT_FALSE(s->Close(ctx));
  EXPECT_TRUE(s->Ended());
  ASSERT_FALSE(TxExec(*tx).Exec(ctx, gq::Raw("insert into stream_t values (0)")));
  ASSERT_FALSE(tx->Commit(ctx));
  EXPECT_EQ(Count("stream_t"), 1001);

  // A stream given up without Close leaves its connection closed, not reused.
  auto before = pool->Stat().Total;
  {
    auto c = pool->Acquire(ctx);
    ASSERT_TRUE(c);
    auto g = c->Stream(ctx, gq::SQL{"select generate_series(1, 100000)::bigint", {}});
    ASSERT_TRUE(g);
    auto more = g->Next(ctx);
    ASSERT_TRUE(more && *more);
  }
  EXPECT_EQ(pool->Stat().Total, before - 1);
  EXPECT_FALSE(pool->Ping(ctx));
}

TEST_F(PgPool, ACancelledContextEndsAStream) {
  auto c = pool->Acquire(ctx);
  ASSERT_TRUE(c);
  auto [cc, cancel] = common::WithCancel(ctx);
  // The server sends rows in blocks of some kilobytes: the rows before the
  // one that sleeps fill a few of them.
  auto s = c->Stream(cc, gq::SQL{"select repeat('x', 1000) from generate_series(1, 100) i, "
                                 "lateral (select pg_sleep(case when i = 100 then 3600 else 0 "
                                 "end)) z",
                                 {}});
  ASSERT_TRUE(s) << s.error().Text();
  std::jthread canceller([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  int rows = 0;
  orvo::Error err;
  for (;;) {
    auto more = s->Next(cc);
    if (!more) {
      err = more.error();
      break;
    }
    ASSERT_TRUE(*more) << "the sleep never ended the rows";
    ++rows;
  }
  EXPECT_GT(rows, 0);
  EXPECT_LT(rows, 100);
  EXPECT_TRUE(trace::Is(err, common::ErrCanceled)) << err.Text();
  EXPECT_TRUE(s->Ended());
}

TEST_F(PgPool, EachStreamedRowOnThePoolAndInATransaction) {
  auto stop = orvo::NewError("stop here");
  auto sum = [&](std::int64_t& total, int stopAt) {
    return [&total, stopAt, stop](Rows& r) -> orvo::Error {
      std::int64_t v = 0;
      if (auto e = r.Scan(v)) return e;
      if (v == stopAt) return stop;
      total += v;
      return {};
    };
  };
  auto ds = gq::Raw("select generate_series(1, 100)::bigint");
  std::int64_t total = 0;
  ASSERT_FALSE(Query(*pool).EachStreamedRow(ctx, sum(total, -1), ds));
  EXPECT_EQ(total, 5050);
  EXPECT_EQ(pool->Stat().Acquired, 0);

  auto tx = pool->Begin(ctx);
  ASSERT_TRUE(tx);
  total = 0;
  auto e = TxQuery(*tx).EachStreamedRow(ctx, sum(total, 4), ds);
  EXPECT_TRUE(trace::Is(e, stop));
  EXPECT_EQ(total, 6);
  // The rows left were read, so the transaction goes on.
  std::int64_t n = 0;
  ASSERT_FALSE(TxQuery(*tx).QueryRow(ctx, gq::Raw("select 5::bigint"), n));
  EXPECT_EQ(n, 5);
  EXPECT_FALSE(tx->Commit(ctx));
}

TEST_F(PgPool, APipelineRunsItsStatementsInOrderInsideTheTransaction) {
  Run("create table pipe_t (id int primary key, v text)");
  auto ins = [](int id, const std::string& v) {
    return gq::SQL{"insert into pipe_t values ($1, $2) returning id, v", {id, v}};
  };
  // Three times over the same statements: the later rounds send them
  // prepared, the BEGIN each time with the first of them.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto tx = pool->Begin(ctx);
    ASSERT_TRUE(tx) << tx.error().Text();
    auto r = tx->Pipeline(ctx, {ins(10 * round + 1, "a"), ins(10 * round + 2, "b"),
                                gq::SQL{"select count(*) from pipe_t", {}},
                                gq::SQL{"select txid_current_if_assigned() is not null", {}}});
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->size(), 4u);
    std::int64_t id = 0, n = 0;
    std::string v;
    ASSERT_FALSE((*r)[1].ScanRow(0, id, v));
    EXPECT_EQ(id, 10 * round + 2);
    EXPECT_EQ(v, "b");
    ASSERT_FALSE((*r)[2].ScanRow(0, n));
    EXPECT_EQ(n, round == 0 ? 2 : 5);  // the statements before it ran first
    bool inTx = false;
    ASSERT_FALSE((*r)[3].ScanRow(0, inTx));
    EXPECT_TRUE(inTx);  // one transaction, which the inserts opened
    // The next statement goes on in it.
    ASSERT_FALSE(
        TxExec(*tx).Exec(ctx, gq::Raw("insert into pipe_t values ($1, 'c')", 10 * round + 3)));
    if (round == 1) {  // the first round's three rows stay, this round's go
      ASSERT_FALSE(tx->Rollback(ctx));
    } else {
      ASSERT_FALSE(tx->Commit(ctx));
    }
  }
  EXPECT_EQ(Count("pipe_t"), 6);

  // A statement that fails ends the pipeline: those after it do not run,
  // and the transaction cannot commit.
  auto tx = pool->Begin(ctx);
  ASSERT_TRUE(tx);
  auto r = tx->Pipeline(ctx, {ins(100, "x"), ins(1, "duplicate"), ins(101, "y")});
  ASSERT_FALSE(r);
  auto* pg = trace::As<PgError>(r.error());
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(pg->Code, "23505");
  EXPECT_EQ(tx->Commit(ctx), ErrTxCommitRollback);
  EXPECT_EQ(Count("pipe_t"), 6);

  // As the first statement of a transaction, a query carries the BEGIN
  // alone; a transaction that ran nothing ends without a word.
  auto first = pool->Begin(ctx);
  ASSERT_TRUE(first);
  std::int64_t n = 0;
  ASSERT_FALSE(TxQuery(*first).QueryRow(ctx, gq::Raw("select count(*) from pipe_t"), n));
  EXPECT_EQ(n, 6);
  ASSERT_FALSE(TxExec(*first).Exec(ctx, gq::Raw("delete from pipe_t")));
  {
    auto idle = pool->Begin(ctx);
    ASSERT_TRUE(idle);
    EXPECT_FALSE(idle->Commit(ctx));
    EXPECT_EQ(idle->Commit(ctx), ErrTxClosed);
  }
  ASSERT_FALSE(first->Rollback(ctx));
  EXPECT_EQ(Count("pipe_t"), 6);
  EXPECT_EQ(pool->Stat().Acquired, 0);
}

// Outside a transaction, on one connection, a pipeline right after a row
// stream (its statements prepared from the third round on) still gets each
// statement's rows whole, and the statements after it theirs.
TEST_F(PgPool, APipelineAfterAStreamGetsItsRowsWhole) {
  auto c = pool->Acquire(ctx);
  ASSERT_TRUE(c);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto r = c->Pipeline(ctx, "",
                         {gq::SQL{"select $1::bigint, 7::bigint", {std::int64_t(round)}},
                          gq::SQL{"select generate_series(1, 3)::bigint", {}}});
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].Count(), 1);
    EXPECT_EQ((*r)[1].Count(), 3);
    auto q = c->Query(ctx, gq::SQL{"select 1::bigint", {}});
    ASSERT_TRUE(q) << q.error().Text();
    EXPECT_EQ(q->Count(), 1);
    auto st = c->Stream(ctx, gq::SQL{"select generate_series(1, 3)::bigint", {}});
    ASSERT_TRUE(st) << st.error().Text();
    int rows = 0;
    for (;;) {
      auto more = st->Next(ctx);
      ASSERT_TRUE(more) << more.error().Text();
      if (!*more) break;
      ++rows;
    }
    EXPECT_EQ(rows, 3);
  }
}

// A pipeline's results read one statement at a time: the first statement's
// rows come while a later one still waits on the server (here for a lock
// another transaction holds), each statement runs in the transaction the
// BEGIN opened, and the connection is free again after the last.
TEST_F(PgPool, APipelinesStatementsCanBeReadWhileTheLaterOnesStillRun) {
  Run("create table pipe_s (id int); insert into pipe_s values (1), (2)");
  auto holder = pool->Begin(ctx);
  ASSERT_TRUE(holder);
  ASSERT_FALSE(TxExec(*holder).Exec(ctx, gq::Raw("lock table pipe_s in access exclusive mode")));
  {
    auto c = pool->Acquire(ctx);
    ASSERT_TRUE(c);
    auto p = c->PipelineStream(
        ctx, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY",
        {gq::SQL{"select generate_series(1, $1::bigint)", {std::int64_t(3)}},
         gq::SQL{"select count(*) from pipe_s", {}},
         gq::SQL{"select txid_current_if_assigned() is null, current_setting('transaction_isolation')",
                 {}},
         gq::SQL{"COMMIT", {}}});
    ASSERT_TRUE(p) << p.error().Text();
    auto first = p->Next(ctx);
    ASSERT_TRUE(first && *first) << (first ? "none" : first.error().Text());
    EXPECT_EQ((*first)->Count(), 3);
    // Meanwhile the connection runs nothing else.
    EXPECT_FALSE(c->Query(ctx, gq::SQL{"select 1", {}}));
    ASSERT_FALSE(holder->Commit(ctx));
    auto second = p->Next(ctx);
    ASSERT_TRUE(second && *second);
    std::int64_t n = 0;
    ASSERT_FALSE((*second)->ScanRow(0, n));
    EXPECT_EQ(n, 2);
    auto third = p->Next(ctx);
    ASSERT_TRUE(third && *third);
    bool noXid = false;
    std::string level;
    ASSERT_FALSE((*third)->ScanRow(0, noXid, level));
    EXPECT_TRUE(noXid);
    EXPECT_EQ(level, "repeatable read");
    ASSERT_TRUE(p->Next(ctx));  // the COMMIT
    auto end = p->Next(ctx);
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    EXPECT_TRUE(p->Ended());
    EXPECT_FALSE(c->InTransaction());
    auto after = c->Query(ctx, gq::SQL{"select 1", {}});
    EXPECT_TRUE(after) << after.error().Text();
  }
  EXPECT_EQ(pool->Stat().Acquired, 0);
  EXPECT_EQ(pool->Stat().Idle, pool->Stat().Total);

  // A failing statement ends the rows with its error: those after it do
  // not run. Rows closed part way are read to the end and keep the connection;
  // rows given up part way cost it.
  enum class End { Fails, Closed, GivenUp };
  for (End how : {End::Fails, End::Closed, End::GivenUp}) {
    SCOPED_TRACE(static_cast<int>(how));
    const int total = pool->Stat().Total;
    {
      auto c = pool->Acquire(ctx);
      ASSERT_TRUE(c);
      auto p = c->PipelineStream(
          ctx, "BEGIN",
          {gq::SQL{"insert into pipe_s values (3) returning id", {}},
           gq::SQL{how == End::Fails ? "select 1 / (count(*) - count(*)) from pipe_s"
                                     : "select count(*) from pipe_s",
                   {}},
           gq::SQL{"insert into pipe_s values (4)", {}}, gq::SQL{"ROLLBACK", {}}});
      ASSERT_TRUE(p) << p.error().Text();
      ASSERT_TRUE(p->Next(ctx));
      if (how == End::Fails) {
        auto failed = p->Next(ctx);
        ASSERT_FALSE(failed);
        auto* pg = trace::As<PgError>(failed.error());
        ASSERT_NE(pg, nullptr) << failed.error().Text();
        EXPECT_EQ(pg->Code, "22012");
        EXPECT_TRUE(p->Ended());
        // The ROLLBACK after it did not run either: the transaction has
        // failed, and the connection goes on.
        EXPECT_TRUE(c->InTransaction());
        EXPECT_FALSE(c->ExecScript(ctx, "ROLLBACK"));
      } else if (how == End::Closed) {
        EXPECT_FALSE(p->Close(ctx));
      }
      if (how != End::GivenUp) {
        EXPECT_FALSE(c->InTransaction());
        EXPECT_TRUE(c->Query(ctx, gq::SQL{"select 1", {}}));
      }
    }
    EXPECT_EQ(pool->Stat().Total, how == End::GivenUp ? total - 1 : total);
    EXPECT_EQ(Count("pipe_s"), 2);
  }
}

// A pipeline whose statement failed because its table changed under the
// prepared form forgets that statement, not another: the next pipeline
// prepares it anew and gets the new rows. In a transaction (the BEGIN goes
// first, and the failed statement cannot be sent again at once), on a
// connection, and on one right after a row stream (an empty statement goes
// first).
TEST_F(PgPool, APipelinesStatementWhoseTableChangedIsPreparedAnew) {
  auto p = pgtest::NewPool(1);  // every call on the same connection
  ASSERT_TRUE(p) << p.error().Text();
  std::shared_ptr<Pool> one = *p;
  enum class Way { InATransaction, OnAConnection, AfterAStream };
  for (Way way : {Way::InATransaction, Way::OnAConnection, Way::AfterAStream}) {
    const std::string table = fmt::format("changing_p{}", static_cast<int>(way));
    SCOPED_TRACE(table);
    Run(fmt::format("create table {} (a bigint); insert into {} values (1)", table, table));
    // The statement before the failing one is prepared too: forgetting it
    // instead would leave the failing one as it was.
    const std::vector<gq::SQL> sqls = {
        gq::SQL{"select $1::bigint", {std::int64_t(1)}},
        gq::SQL{fmt::format("select * from {} where a = $1", table), {std::int64_t(1)}}};
    auto pipeline = [&]() -> orvo::Result<std::vector<Rows>> {
      if (way == Way::InATransaction) {
        auto tx = one->Begin(ctx);
        if (!tx) return orvo::Fail(tx.error());
        auto r = tx->Pipeline(ctx, sqls);
        if (r)
          if (auto e = tx->Commit(ctx)) return orvo::Fail(e);
        return r;
      }
      auto c = one->Acquire(ctx);
      if (!c) return orvo::Fail(c.error());
      if (way == Way::AfterAStream) {
        auto st = c->Stream(ctx, gq::SQL{"select generate_series(1, 2)::bigint", {}});
        if (!st) return orvo::Fail(st.error());
        for (;;) {
          auto more = st->Next(ctx);
          if (!more) return orvo::Fail(more.error());
          if (!*more) break;
        }
      }
      return c->Pipeline(ctx, "", sqls);
    };
    for (int round = 0; round < 3; ++round) {
      auto r = pipeline();
      ASSERT_TRUE(r) << r.error().Text();
      ASSERT_EQ(r->size(), 2u);
      EXPECT_EQ((*r)[1].Columns(), 1);
    }
    Run(fmt::format("alter table {} add column b bigint", table));
    auto failed = pipeline();
    ASSERT_FALSE(failed);
    auto* pg = trace::As<PgError>(failed.error());
    ASSERT_NE(pg, nullptr) << failed.error().Text();
    EXPECT_EQ(pg->Code, "0A000");
    auto again = pipeline();
    ASSERT_TRUE(again) << again.error().Text();
    ASSERT_EQ(again->size(), 2u);
    EXPECT_EQ((*again)[1].Columns(), 2);
  }
}

TEST_F(PgPool, TransactionsRollBackOnEveryWayOut) {
  Run("create table tx_t (id int primary key)");
  auto ins = [](int id) { return gq::Raw("insert into tx_t values ($1)", id); };
  {
    auto tx = pool->Begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_FALSE(TxExec(*tx).Exec(ctx, ins(1)));
  }  // left without commit
  EXPECT_EQ(Count("tx_t"), 0);

  auto failed = orvo::NewError("handler failed");
  auto e = BeginFunc(ctx, *pool, [&](Tx& tx) -> orvo::Error {
    if (auto ie = TxExec(tx).Exec(ctx, ins(2))) return ie;
    return failed;
  });
  EXPECT_TRUE(trace::Is(e, failed));
  EXPECT_EQ(Count("tx_t"), 0);

  e = BeginFunc(ctx, *pool, [&](Tx& tx) { return TxExec(tx).Exec(ctx, ins(3)); });
  EXPECT_FALSE(e) << e.Text();
  EXPECT_EQ(Count("tx_t"), 1);

  // A statement failed and the caller went on to commit: no silent success.
  auto tx = pool->Begin(ctx);
  ASSERT_TRUE(tx);
  EXPECT_TRUE(TxExec(*tx).Exec(ctx, ins(3)));
  EXPECT_EQ(tx->Commit(ctx), ErrTxCommitRollback);
  EXPECT_EQ(tx->Rollback(ctx), ErrTxClosed);
  EXPECT_EQ(tx->Commit(ctx), ErrTxClosed);

  // Nothing stays borrowed.
  EXPECT_EQ(pool->Stat().Acquired, 0);
}

TEST_F(PgPool, ServerErrorsCarryTheirFields) {
  auto e = Exec(*pool).Exec(ctx, gq::Raw("select * from no_such_table"));
  auto* pg = trace::As<PgError>(e);
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(pg->Code, "42P01");
  EXPECT_EQ(trace::UnTrace(e).Text(),
            "ERROR: relation \"no_such_table\" does not exist (SQLSTATE 42P01)");
  // The connection stays usable.
  EXPECT_FALSE(pool->Ping(ctx));
}

TEST_F(PgPool, ACancelledContextEndsARunningStatement) {
  // Both a deadline and an explicit cancel from another task end the sleep on
  // the server; the call returns the context's error.
  for (bool useDeadline : {true, false}) {
    auto [c, cancel] = useDeadline ? common::WithTimeout(ctx, std::chrono::milliseconds(200))
                                   : common::WithCancel(ctx);
    std::jthread canceller;
    if (!useDeadline)
      canceller = std::jthread([cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel();
      });
    std::int64_t n = 0;
    auto e = Query(*pool).QueryRow(c, gq::Raw("select 1 from pg_sleep(3600)"), n);
    EXPECT_TRUE(trace::Is(e, useDeadline ? common::ErrDeadlineExceeded : common::ErrCanceled))
        << e.Text();
    cancel();
  }
  // No sleeping statement is left on the server (the cancel requests go out
  // from a thread of their own), and the pool still works.
  std::int64_t sleeping = -1;
  for (int i = 0; i < 200 && sleeping != 0; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto e = Query(*pool).QueryRow(
        ctx,
        gq::Raw("select count(*) from pg_stat_activity where query like '%pg_sleep(3600)%' and "
                "state = 'active' and pid <> pg_backend_pid()"),
        sleeping);
    ASSERT_FALSE(e) << e.Text();
  }
  EXPECT_EQ(sleeping, 0);

  // A context already ended sends nothing.
  auto [done, cancel] = common::WithCancel(ctx);
  cancel();
  EXPECT_EQ(trace::UnTrace(Exec(*pool).Exec(done, gq::Raw("select 1"))), common::ErrCanceled);
}

TEST_F(PgPool, BorrowingWaitsForAFreeConnection) {
  auto small = cfg;
  small.MaxConns = 1;
  auto p = Pool::New(small);
  ASSERT_TRUE(p);
  auto held = (*p)->Acquire(ctx);
  ASSERT_TRUE(held) << held.error().Text();
  {
    auto [c, cancel] = common::WithTimeout(ctx, std::chrono::milliseconds(100));
    auto second = (*p)->Acquire(c);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), common::ErrDeadlineExceeded);
  }
  std::atomic<bool> got{false};
  std::jthread waiter([&] {
    auto c = (*p)->Acquire(ctx);
    got = c.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  held->Release();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ((*p)->Stat().Total, 1);

  (*p)->Close();
  auto after = (*p)->Acquire(ctx);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), ErrClosedPool);
}

// Every wait for the server under a database time-out ends with an error
// that tells the caller the database is unavailable: a statement that takes
// longer (cancelled on the server, the pool goes on), a pool whose
// connections all stay borrowed, and a server that takes the connection but
// never answers. Without the time-out a statement takes as long as it takes.
TEST_F(PgPool, WaitsUnderADatabaseTimeoutEndAsUnavailable) {
  auto small = cfg;
  small.MaxConns = 1;
  auto p = Pool::New(small);
  ASSERT_TRUE(p);
  auto bounded = WithDBTimeout(ctx, std::chrono::milliseconds(300));
  EXPECT_EQ(DBTimeout(bounded), std::chrono::milliseconds(300));
  EXPECT_FALSE(DBTimeout(ctx));
  // The pool's first connection is opened without the bound: on a busy
  // machine opening it alone can take longer than the 300 ms under test.
  ASSERT_FALSE(Exec(**p).Exec(ctx, gq::Raw("select 1")));

  auto slow = Query(**p).EachStreamedRow(
      bounded, [](Rows&) { return orvo::Error(); }, gq::Raw("select pg_sleep(30)"));
  EXPECT_TRUE(trace::Is(slow, ErrStatementTimeout)) << slow.Text();
  EXPECT_TRUE(trace::Is(slow, common::ErrUnavailable));
  std::string one;
  ASSERT_FALSE(Query(**p).QueryRow(bounded, gq::Raw("select '1'"), one));
  EXPECT_EQ(one, "1");
  EXPECT_FALSE(Exec(**p).Exec(ctx, gq::Raw("select pg_sleep(0.5)")));

  {
    auto held = (*p)->Acquire(ctx);
    ASSERT_TRUE(held) << held.error().Text();
    auto second = (*p)->Acquire(bounded);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), ErrAcquireTimeout);
    EXPECT_TRUE(trace::Is(second.error(), common::ErrUnavailable));
  }

  // A listening socket nobody accepts from: the kernel completes the
  // connection, the startup message gets no answer.
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(silent, 8), 0);
  socklen_t len = sizeof a;
  getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  auto deaf = cfg;
  deaf.Host = "127.0.0.1";
  deaf.Port = ntohs(a.sin_port);
  deaf.SSLMode = "disable";
  auto d = Pool::New(deaf);
  ASSERT_TRUE(d);
  auto none = (*d)->Acquire(bounded);
  ASSERT_FALSE(none);
  EXPECT_TRUE(trace::Is(none.error(), common::ErrUnavailable)) << none.error().Text();
  EXPECT_EQ(none.error().Text(), "timeout: connecting to the server");
  (*d)->Close();
  close(silent);
}

// A borrower whose deadline has passed, woken by another borrower's cancel
// while the deadline timer is busy elsewhere, returns with the deadline's
// error instead of running the cancel callbacks under the pool's lock.
TEST_F(PgPool, BorrowingEndsAtTheDeadlineWhileTheTimerIsBusy) {
  auto small = cfg;
  small.MaxConns = 1;
  auto p = Pool::New(small);
  ASSERT_TRUE(p);
  std::shared_ptr<Pool> one = *p;
  auto held = std::make_unique<Conn>();
  {
    auto c = one->Acquire(ctx);
    ASSERT_TRUE(c) << c.error().Text();
    *held = std::move(*c);
  }

  common::testing::BusyDeadlineTimer busy;
  auto [late, cancelLate] = common::WithTimeout(ctx, std::chrono::milliseconds(20));
  auto [other, cancelOther] = common::WithCancel(ctx);
  auto errs = std::make_shared<std::array<orvo::Error, 2>>();
  EXPECT_TRUE(common::testing::ReturnsWithin(std::chrono::seconds(10), [=] {
    std::jthread a([=] {
      auto c = one->Acquire(late);
      if (!c) (*errs)[0] = c.error();
    });
    std::jthread b([=] {
      auto c = one->Acquire(other);
      if (!c) (*errs)[1] = c.error();
    });
    std::this_thread::sleep_until(*late.Deadline() + std::chrono::milliseconds(10));
    cancelOther();
  })) << "a borrower is stuck";
  // A stuck borrower holds the pool's lock: the connection is not given back.
  if (HasFailure()) std::ignore = held.release();
  EXPECT_TRUE(trace::Is((*errs)[0], common::ErrDeadlineExceeded)) << (*errs)[0].Text();
  EXPECT_TRUE(trace::Is((*errs)[1], common::ErrCanceled)) << (*errs)[1].Text();
}

TEST_F(PgPool, IdleConnectionsCloseDownToTheSmallestPool) {
  auto c = cfg;
  c.MaxConns = 5;
  c.MinConns = 2;
  c.MaxConnIdleTime = std::chrono::milliseconds(200);
  c.HealthCheckPeriod = std::chrono::milliseconds(50);
  auto p = Pool::New(c);
  ASSERT_TRUE(p);
  {
    std::vector<Conn> held;
    for (int i = 0; i < 5; ++i) {
      auto h = (*p)->Acquire(ctx);
      ASSERT_TRUE(h) << h.error().Text();
      held.push_back(std::move(*h));
    }
    EXPECT_EQ((*p)->Stat().Total, 5);
  }
  EXPECT_EQ((*p)->Stat().Idle, 5);
  // Eventually only the smallest pool stays open.
  for (int i = 0; i < 400 && (*p)->Stat().Total != 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ((*p)->Stat().Total, 2);
  EXPECT_EQ((*p)->Stat().Idle, 2);
  EXPECT_FALSE((*p)->Ping(ctx));
}

// A ping right after a statement may take the server's last answer for its
// own, but not once the server has ended the connection: it must not pass
// a connection on which the next statement fails.
TEST_F(PgPool, APingDoesNotPassAConnectionTheServerEnded) {
  auto one = cfg;
  one.MaxConns = 1;
  auto p = Pool::New(one);
  ASSERT_TRUE(p);
  for (int round = 0; round < 3; ++round) {
    std::int64_t pid = 0;
    ASSERT_FALSE(Query(**p).QueryRow(ctx, gq::Raw("select pg_backend_pid()::bigint"), pid));
    bool ended = false;
    ASSERT_FALSE(Query(*pool).QueryRow(
        ctx, gq::Raw("select pg_terminate_backend($1::int, 10000)", pid), ended));
    ASSERT_TRUE(ended);
    // The backend leaves the server's process list before it closes its
    // socket; the process itself is gone after both.
    for (int i = 0; i < 2000 && ::kill(static_cast<pid_t>(pid), 0) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto ping = (*p)->Ping(ctx);
    auto after = Exec(**p).Exec(ctx, gq::Raw("select 1"));
    EXPECT_TRUE(ping || !after) << "the ping passed an ended connection: " << after.Text();
    // Whatever the ping said, the pool serves again.
    EXPECT_FALSE(Exec(**p).Exec(ctx, gq::Raw("select 1")));
  }
}

TEST_F(PgPool, SettingsReachTheClientUnchanged) {
  // The test server's password holds blanks, quotes, backslashes, '@', ':',
  // '/', '?', '&', '#' and '%': every connection of this test run proves it.
  EXPECT_NE(cfg.Password.find_first_of(" '\"\\@:/?&#%"), std::string::npos);
  EXPECT_FALSE(pool->Ping(ctx));

  auto wrong = cfg;
  wrong.Password += "x";
  auto p = Pool::New(wrong);
  ASSERT_TRUE(p);
  auto e = (*p)->Ping(ctx);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("password authentication failed"), std::string::npos) << e.Text();

  // A database name is only a name, not a connection string.
  auto named = cfg;
  named.Database = "host=nowhere dbname=" + cfg.Database;
  p = Pool::New(named);
  ASSERT_TRUE(p);
  e = (*p)->Ping(ctx);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("does not exist"), std::string::npos) << e.Text();

  auto listed = cfg;
  listed.Host = "127.0.0.1,evil.example";
  EXPECT_FALSE(Pool::New(listed));
}

// Work under a key finds the connection it had whenever that one is idle,
// however many others were used since; keys spread over the connections.
TEST_F(PgPool, AKeysWorkGetsItsOwnConnectionWhenItIsIdle) {
  auto c = cfg;
  c.MaxConns = 4;
  c.MinConns = 0;
  c.Affinity = true;
  auto p = Pool::New(c);
  ASSERT_TRUE(p);
  auto pid = [&](const Context& on) {
    std::int64_t n = 0;
    auto e = Query(**p).QueryRow(on, gq::Raw("select pg_backend_pid()::bigint"), n);
    EXPECT_FALSE(e) << e.Text();
    return n;
  };
  // Connections given back after each key's work, which a borrowing without
  // a key takes first.
  auto others = [&] {
    std::vector<Conn> held;
    for (int i = 0; i < 2; ++i) {
      auto h = (*p)->Acquire(ctx);
      ASSERT_TRUE(h) << h.error().Text();
      held.push_back(std::move(*h));
    }
  };
  std::map<std::string, std::int64_t> first;
  std::set<std::int64_t> pids;
  for (int round = 0; round < 3; ++round)
    for (int k = 0; k < 12; ++k) {
      const std::string key = fmt::format("u{}@example.org", k);
      const std::int64_t got = pid(WithAffinity(ctx, key));
      if (round == 0) first[key] = got;
      EXPECT_EQ(got, first[key]) << key << " in round " << round;
      pids.insert(got);
      others();
    }
  EXPECT_GT(pids.size(), 1u);
  EXPECT_LE((*p)->Stat().Total, c.MaxConns);

  // While the key's connection stays busy the key's work gets another.
  auto keyed = WithAffinity(ctx, "u0@example.org");
  auto held = (*p)->Acquire(keyed);
  ASSERT_TRUE(held) << held.error().Text();
  auto [bounded, cancel] = common::WithTimeout(keyed, std::chrono::seconds(30));
  EXPECT_NE(pid(bounded), first["u0@example.org"]);
  cancel();
}

// A statement sent again under a key with generic plans is planned once for
// any value; the connection plans for the values again for work without
// that, and a transaction keeps the setting it began with.
TEST_F(PgPool, GenericPlansOnlyForTheWorkThatAsksForThem) {
  auto one = cfg;
  one.MaxConns = 1;
  one.Affinity = true;
  auto p = Pool::New(one);
  ASSERT_TRUE(p);
  const auto generic = WithAffinity(ctx, "box", true);
  const std::string text = "select $1::bigint + 1";
  auto run = [&](const Context& on, std::int64_t v) {
    std::int64_t n = 0;
    auto e = Query(**p).QueryRow(on, gq::Raw(text, v), n);
    EXPECT_FALSE(e) << e.Text();
    EXPECT_EQ(n, v + 1);
  };
  auto plans = [&](const Context& on) {
    std::int64_t g = -1, c = -1;
    auto e = Query(**p).QueryRow(
        on,
        gq::Raw("select generic_plans, custom_plans from pg_prepared_statements where "
                "statement = $1::text",
                text),
        g, c);
    EXPECT_FALSE(e) << e.Text();
    return std::pair(g, c);
  };
  using Counts = std::pair<std::int64_t, std::int64_t>;
  auto mode = [&](const Context& on) {
    std::string m;
    auto e = Query(**p).QueryRow(on, gq::Raw("show plan_cache_mode"), m);
    EXPECT_FALSE(e) << e.Text();
    return m;
  };
  EXPECT_EQ(mode(ctx), "force_custom_plan");
  for (std::int64_t v = 0; v < 4; ++v) run(generic, v);  // prepared at the second
  EXPECT_EQ(plans(generic), Counts(3, 0));
  EXPECT_EQ(mode(generic), "force_generic_plan");
  EXPECT_EQ(mode(ctx), "force_custom_plan");
  run(ctx, 10);
  EXPECT_EQ(plans(ctx), Counts(3, 1));
  EXPECT_EQ(mode(WithAffinity(ctx, "box")), "force_custom_plan");

  {
    auto tx = (*p)->Begin(ctx);
    ASSERT_TRUE(tx) << tx.error().Text();
    std::string m;
    ASSERT_FALSE(TxQuery(*tx).QueryRow(ctx, gq::Raw("show plan_cache_mode"), m));
    ASSERT_FALSE(TxQuery(*tx).QueryRow(generic, gq::Raw("show plan_cache_mode"), m));
    EXPECT_EQ(m, "force_custom_plan");
  }
  EXPECT_EQ(mode(generic), "force_generic_plan");

  // A pool not made for keys plans as it always does.
  std::string m;
  ASSERT_FALSE(Query(*pool).QueryRow(generic, gq::Raw("show plan_cache_mode"), m));
  EXPECT_EQ(m, "force_custom_plan");
}

TEST_F(PgPool, ManyTasksShareThePool) {
  Run("create table counter_t (n int)");
  std::vector<std::jthread> tasks;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t)
    tasks.emplace_back([&] {
      for (int i = 0; i < 25; ++i)
        if (Exec(*pool).Exec(ctx, gq::Raw("insert into counter_t values ($1)", i))) ++failures;
    });
  tasks.clear();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Count("counter_t"), 200);
  EXPECT_LE(pool->Stat().Total, cfg.MaxConns);
}

}  // namespace
}  // namespace orvo::common::dbi::pgpool
