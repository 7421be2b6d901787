// Reading 100,000 rows into records: the typed layer (Struct<T> over the
// pool) against the same query through raw libpq, decoding the same binary
// results by hand. Starts its own throw-away server unless ORVO_PG_PARAMS
// names a running one.
//
//   cmake -DORVO_BENCH=ON ... && ninja bench_pg && ./bench/pg/bench_pg
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/dbi/pgtest/pgtest.h"

namespace pgpool = orvo::common::dbi::pgpool;
namespace pgtest = orvo::common::dbi::pgtest;
namespace gq = orvo::common::dbi::gq;
using orvo::common::Context;

// The fields stand in the order of the columns in kQuery. RawLibpq reads the columns by number, 0
// to 6, so a change in the query's order has to be made there as well.
struct Row {
  std::int64_t Id = 0;
  std::string Name;
  std::string Email;
  std::chrono::system_clock::time_point Created{};
  bool Active = false;
  std::int64_t Quota = 0;
  std::vector<std::string> Tags;
};
// Makes the members visible to Boost.Describe; a field missing from this list cannot be found
// through it. The macro has to stand in the same namespace as Row.
BOOST_DESCRIBE_STRUCT(Row, (), (Id, Name, Email, Created, Active, Quota, Tags))

namespace {

// Must match the 100000 in the insert of main(), as both benchmarks stop with an error on any
// other row count.
constexpr int kRows = 100000;
const char* kQuery = "select id, name, email, created, active, quota, tags from bench_rows";

// main() fills cfg and pool before the benchmarks run: Typed reads through pool, and RawLibpq
// opens its own connection from cfg.
pgpool::Config cfg;
std::shared_ptr<pgpool::Pool> pool;

// Copies the bytes first because a value inside a libpq result need not be aligned for a 32-bit
// read. The bytes 00 00 01 02 give 258.
std::uint32_t Be32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return ntohl(v);
}
// The high word comes first. The shift is done unsigned and the sign comes back in the final cast,
// so eight ff bytes give -1.
std::int64_t Be64(const char* p) {
  return static_cast<std::int64_t>((std::uint64_t(Be32(p)) << 32) | Be32(p + 4));
}

void Typed(benchmark::State& state) {
  auto ctx = Context::Background();
  for (auto _ : state) {
    auto rows = pgpool::Struct<Row>(*pool).Query(ctx, gq::Raw(kQuery));
    if (!rows || rows->size() != kRows) {
      state.SkipWithError(rows ? "wrong row count" : rows.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(rows->data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void RawLibpq(benchmark::State& state) {
  std::string port = std::to_string(cfg.Port);
  const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
  const char* vals[] = {cfg.Host.c_str(), port.c_str(),         cfg.Database.c_str(),
                        cfg.User.c_str(), cfg.Password.c_str(), nullptr};
  // Connects before the timed loop, so only the query and the decoding are measured.
  PGconn* pg = PQconnectdbParams(keys, vals, 0);
  if (PQstatus(pg) != CONNECTION_OK) {
    state.SkipWithError(PQerrorMessage(pg));
    // libpq needs this even after a failed connection, to free the connection object.
    PQfinish(pg);
    return;
  }
  // PostgreSQL sends a binary timestamp as microseconds since 2000-01-01; this is the distance
  // from the Unix epoch, 10,957 days of 86,400 seconds.
  constexpr std::int64_t kEpochUs = 946684800LL * 1000000;
  for (auto _ : state) {
    // The last argument asks for binary results, which all the decoding below relies on.
    PGresult* r = PQexecParams(pg, kQuery, 0, nullptr, nullptr, nullptr, nullptr, 1);
    int n = PQntuples(r);
    std::vector<Row> rows(n);
    for (int i = 0; i < n; ++i) {
      Row& row = rows[i];
      row.Id = Be64(PQgetvalue(r, i, 0));
      row.Name.assign(PQgetvalue(r, i, 1), PQgetlength(r, i, 1));
      row.Email.assign(PQgetvalue(r, i, 2), PQgetlength(r, i, 2));
      row.Created = std::chrono::system_clock::time_point(
          std::chrono::microseconds(Be64(PQgetvalue(r, i, 3)) + kEpochUs));
      row.Active = PQgetvalue(r, i, 4)[0] != 0;
      row.Quota = Be64(PQgetvalue(r, i, 5));
      const char* a = PQgetvalue(r, i, 6);
      // A binary array starts with three 4-byte words: dimensions, a null flag and the element
      // type. Each dimension adds its size and lower bound, so the elements of a one-dimensional
      // array start at byte 20 and its count is at byte 12. An empty array has no dimensions and
      // ends after byte 12.
      int ndim = static_cast<int>(Be32(a));
      int count = ndim ? static_cast<int>(Be32(a + 12)) : 0;
      const char* p = a + (ndim ? 20 : 12);
      row.Tags.reserve(count);
      for (int k = 0; k < count; ++k) {
        // Each element is a 4-byte length and then its bytes. The table's arrays hold no nulls, so
        // the length is never the -1 that marks one.
        int len = static_cast<int>(Be32(p));
        p += 4;
        row.Tags.emplace_back(p, len);
        p += len;
      }
    }
    PQclear(r);
    // Also catches a failed query, which has no rows. The result is already cleared, and break
    // rather than return lets PQfinish run.
    if (n != kRows) {
      state.SkipWithError("wrong row count");
      break;
    }
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  PQfinish(pg);
}

BENCHMARK(RawLibpq)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(Typed)->Unit(benchmark::kMillisecond)->MinTime(3);

// Returns the status of std::system, where zero means that the script succeeded.
int Fixture(const char* cmd) {
  std::string line =
      std::string("bash '") + ORVO_PG_FIXTURE + "' " + cmd + " '" + ORVO_BENCH_PG_DIR + "'";
  return std::system(line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  bool own = !std::getenv("ORVO_PG_PARAMS");
  if (own) {
    if (Fixture("start") != 0) return 1;
    setenv("ORVO_PG_PARAMS", ORVO_BENCH_PG_DIR "/params", 1);
  }
  int rc = 1;
  if (auto c = pgtest::NewDatabase()) {
    cfg = *c;
    cfg.MaxConns = 2;
    pool = *pgpool::Pool::New(cfg);
    auto ctx = Context::Background();
    auto conn = pool->Acquire(ctx);
    // Row 3, for example, is inactive, has quota 3072 and the tags tag3 and x. Every column is
    // filled, so neither side meets a null.
    auto e = conn ? conn->ExecScript(
                        ctx,
                        "create table bench_rows (id bigint primary key, name text, email text, "
                        "created timestamptz, active bool, quota bigint, tags text[]);"
                        "insert into bench_rows select g, 'user ' || g, 'user' || g || "
                        "'@example.com', now() - g * interval '1 minute', g % 2 = 0, g * 1024, "
                        "array['tag' || (g % 7), 'x'] from generate_series(1, 100000) g;"
                        "analyze bench_rows;")
                  : conn.error();
    // Gives the connection back before the benchmarks, as the pool is limited to two.
    if (conn) conn->Release();
    if (e) {
      std::cerr << e.Text() << "\n";
    } else {
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      rc = 0;
    }
    // The pool is closed while the server is still up; Fixture("stop") comes after it.
    pool->Close();
    pool.reset();
  } else {
    std::cerr << c.error().Text() << "\n";
  }
  if (own) Fixture("stop");
  return rc;
}
