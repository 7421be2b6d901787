// The delivery queue against raw libpq doing the same statements on one
// connection: storing a 10 KB message for 1 and 10 recipients (AddToQueue
// against BEGIN, the message's INSERT, one INSERT per recipient, COMMIT),
// claiming and deleting batches of 20 rows (GetQueueItems + DeleteQueueItem
// against the SELECT ... FOR UPDATE SKIP LOCKED, the claim INSERT and one
// DELETE transaction per row), and the duplicate records with 1 million rows
// in id_rcpt_map
// (IsSeen/MarkAsSeen, each deleting expired records first, against the same
// DELETE and SELECT/INSERT). Items are rows. Starts its own throw-away server
// unless ORVO_PG_PARAMS names a running one.
//
//   cmake -DORVO_BENCH=ON ... && ninja bench_queue && ./bench/queue/bench_queue
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/common/dbi/pgtest/pgtest.h"
#include "internal/common/helpers/helpers.h"
#include "internal/common/helpers/sets/sets.h"
#include "internal/engines/mail/queue/message/message.h"
#include "internal/plugins/smtpqueue/pgsql/plugin.h"
#include "internal/settings_v2/settings.h"

namespace pgpool = orvo::common::dbi::pgpool;
namespace pgtest = orvo::common::dbi::pgtest;
namespace qpg = orvo::plugins::smtpqueue::pgsql;
namespace qmsg = orvo::engines::mail::queue::message;
using orvo::common::Context;

namespace {

// Both sides work on the one database described by cfg, the queue through plugin and the plain
// statements through raw.
pgpool::Config cfg;
std::shared_ptr<qpg::pgsqlQ> plugin;
PGconn* raw = nullptr;
std::string body10k;

// Runs the untimed setup and cleanup. It accepts several statements in one string, which
// PostgreSQL runs as one transaction when none is open. An error is only printed, and the run goes
// on.
void Exec(const char* sql) {
  PGresult* r = PQexec(raw, sql);
  if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK)
    std::cerr << sql << ": " << PQerrorMessage(raw);
  PQclear(r);
}

// Takes over the result and clears it whatever the status, so the caller must not touch it
// afterwards. Where a value is needed from the result, the callers check it themselves.
bool Ok(PGresult* r) {
  auto s = PQresultStatus(r);
  bool ok = s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
  if (!ok) std::cerr << PQerrorMessage(raw);
  PQclear(r);
  return ok;
}

// Stops at the first length of 10,240 bytes or more, so the message exceeds that by less than one
// line.
std::string Message10K() {
  std::string m =
      "From: Sender <sender@example.org>\r\nTo: someone@example.net\r\nSubject: queue bench\r\n"
      "Message-ID: <bench@example.org>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  while (m.size() < 10 * 1024) m += "The quick brown fox jumps over the lazy dog again.\r\n";
  return m;
}

std::vector<std::string> Rcpts(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back(fmt::format("rcpt{}@remote.example", i));
  return out;
}

// Each iteration stores one message for n recipients, n being the benchmark's argument. The
// payload and the recipient set are built once, while the message object is new each time, as the
// raw side also makes its ids and headers inside its loop.
void AddToQueue(benchmark::State& state) {
  auto ctx = Context::Background();
  int n = static_cast<int>(state.range(0));
  auto payload = std::make_shared<orvo::types::Payload>();
  if (payload->WriteAll(body10k)) return state.SkipWithError("payload");
  orvo::common::helpers::sets::Set<std::string> set;
  set.Extend(Rcpts(n));
  for (auto _ : state) {
    auto m = qmsg::NewMessage(payload, "192.0.2.1", "client.example", "sender@example.org", true,
                              set, {});
    if (auto err = qmsg::AddToQueue(ctx, **m)) return state.SkipWithError(err.Text().c_str());
  }
  // Counts recipients and not messages, so a run with ten of them reports ten items per iteration.
  state.SetItemsProcessed(state.iterations() * n);
  // cascade also empties the tables whose foreign keys refer to queue_payload, so the next
  // benchmark does not start with these rows.
  Exec("truncate queue_payload cascade");
}

void RawAddToQueue(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  auto rcpts = Rcpts(n);
  const std::string meta = R"({"SmartHost":"","ModeratedMsgSender":"","IsCalendarSender":false,)"
                           R"("OriginalRecipients":null})";
  for (auto _ : state) {
    // One message id is shared by all recipients of the iteration, while each queue row gets an id
    // of its own below.
    std::string mid = orvo::common::helpers::NewHexUUID() + "@mx.example.org";
    // The payload and all its recipient rows go into one transaction, so the cost of a commit is
    // paid once per message, however many recipients it has.
    if (!Ok(PQexec(raw, "begin"))) return state.SkipWithError("begin");
    const char* v0[] = {body10k.data()};
    int len0[] = {static_cast<int>(body10k.size())};
    // Format 1 sends the body as raw bytes with the length from len0, so it needs no escaping and
    // no terminating zero.
    int fmt0[] = {1};
    // The result is asked for as text, which lets the new id go straight back as a text parameter
    // in the inserts below.
    PGresult* made = PQexecParams(raw, "insert into queue_payload (data) values ($1) returning id",
                                  1, nullptr, v0, len0, fmt0, 0);
    // Ok() can't be used here because it would clear the result before the id is read.
    if (PQresultStatus(made) != PGRES_TUPLES_OK) {
      PQclear(made);
      return state.SkipWithError("insert");
    }
    // Copied into a string because PQclear frees the memory PQgetvalue points to.
    const std::string payloadId = PQgetvalue(made, 0, 0);
    PQclear(made);
    for (const auto& rcpt : rcpts) {
      std::string id = orvo::common::helpers::NewHexUUID();
      std::string header =
          "Received: from [192.0.2.1] (helo=client.example)\r\n\tby mx for " + rcpt + "\r\n";
      // The values stand in the order of the column list in the insert. libpq ignores the lengths
      // of text parameters, so only the header, the one binary value, has a real length and format
      // 1.
      const char* v1[] = {
          id.c_str(),           mid.c_str(),  "client.example", "192.0.2.1",       "t",
          "sender@example.org", rcpt.c_str(), meta.c_str(),     payloadId.c_str(), header.data()};
      int len[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<int>(header.size())};
      int fmt[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      if (!Ok(PQexecParams(raw,
                           "insert into smtp_queue (id, message_id, helo, ip, tls, sender_email, "
                           "rcpt_email, meta, payload_id, header) values ($1, $2, $3, $4, $5, $6, "
                           "$7, $8::jsonb, $9, $10)",
                           10, nullptr, v1, len, fmt, 1)))
        return state.SkipWithError("insert");
    }
    if (!Ok(PQexec(raw, "commit"))) return state.SkipWithError("commit");
  }
  state.SetItemsProcessed(state.iterations() * n);
  Exec("truncate queue_payload cascade");
}

// Due rows with their messages, enough for the batches to come.
void Fill(int rows) {
  // Claims are emptied too: a row left in in_progress would hide a new queue row with the same id
  // from the claim query. The truncation also frees the payload ids from 1 upwards for reuse.
  Exec("truncate queue_payload cascade; truncate in_progress");
  // Row g gets its number in hex, padded to 32 digits, as its id, so row 255 ends in ff. It has
  // its own payload of 10,240 bytes and a recv_time of g, which fixes the order of claiming. With
  // last_try_time at 0 every row is due, whichever retry delay applies. The analyze statements
  // give the planner statistics for the new rows.
  Exec(fmt::format("insert into queue_payload (id, data) select g, convert_to(repeat('x', "
                   "10240), 'UTF8') from generate_series(1, {0}) g;"
                   "insert into smtp_queue (id, message_id, helo, ip, tls, sender_email, "
                   "rcpt_email, recv_time, last_try_time, payload_id) select lpad(to_hex(g), 32, "
                   "'0'), 'm@n', 'h', '1.2.3.4', true, 's@x', 'r' || g || '@y', g, 0, g from "
                   "generate_series(1, {0}) g; analyze smtp_queue; analyze queue_payload;",
                   rows)
           .c_str());
}

// Has to agree with the "20" passed as the limit in RawClaimAndDelete; main() hands the same
// constant to the plugin as MaxQueueItems. Both benchmarks stop if a batch has another size.
constexpr int kBatch = 20;
// Divides evenly by kBatch, so one filling serves 200 batches and the last of them is still full.
constexpr int kFill = 4000;

void ClaimAndDelete(benchmark::State& state) {
  auto ctx = Context::Background();
  Fill(kFill);
  // Counts the rows still in the queue, so the refill comes before a claim could fall short.
  int left = kFill;
  for (auto _ : state) {
    if (left < kBatch) {
      // Refilling writes thousands of rows and is kept out of the measured time.
      state.PauseTiming();
      Fill(kFill);
      left = kFill;
      state.ResumeTiming();
    }
    auto items = plugin->GetQueueItems(ctx);
    // A short batch would make the iteration cheaper while still being counted as kBatch items, so
    // it ends the benchmark.
    if (!items || items->size() != kBatch) return state.SkipWithError("claim");
    for (const auto& it : *items)
      if (auto err = plugin->DeleteQueueItem(ctx, it.QId))
        return state.SkipWithError(err.Text().c_str());
    left -= kBatch;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void RawClaimAndDelete(benchmark::State& state) {
  Fill(kFill);
  int left = kFill;
  // The same delays as RetryStrategy in main(), with a 0 in front for rows not tried yet. SQL
  // arrays count from 1, so retry_count 0 picks 0 and retry_count 2 picks 600. Past the end the
  // lookup gives null, which coalesce turns into 0.
  const char* delays = "{0,300,600,1800}";
  for (auto _ : state) {
    if (left < kBatch) {
      state.PauseTiming();
      Fill(kFill);
      left = kFill;
      state.ResumeTiming();
    }
    // The selection and the claim share one transaction: for update holds the row locks until the
    // commit, and by then the in_progress rows are there to keep other readers off. skip locked
    // passes over rows held by another transaction instead of waiting.
    if (!Ok(PQexec(raw, "begin"))) return state.SkipWithError("begin");
    const char* v[] = {delays, "20"};
    PGresult* r = PQexecParams(
        raw,
        "select id::text, retry_count::int8, last_try_time::int8, message_id, helo, ip, tls, "
        "recv_time::int8, sender_email, rcpt_email, meta::text from smtp_queue q where "
        "q.last_try_time + coalesce(($1::int8[])[q.retry_count + 1], 0) <= "
        "extract(epoch from now())::integer and not exists (select 1 from in_progress p where "
        "p.message_id = q.id) order by q.recv_time, q.id limit $2 for update skip locked",
        2, nullptr, v, nullptr, nullptr, 0);
    std::vector<std::string> ids;
    // The ids are copied out before the result is cleared, since the claim and the deletes both
    // need them.
    for (int i = 0; i < PQntuples(r); i++) ids.emplace_back(PQgetvalue(r, i, 0));
    PQclear(r);
    if (ids.size() != kBatch) return state.SkipWithError("claim");
    // Builds a PostgreSQL array literal such as {a,b}. The ids come from Fill() and hold only hex
    // digits, so they need no quoting.
    std::string arr = "{";
    for (size_t i = 0; i < ids.size(); i++) arr += (i ? "," : "") + ids[i];
    arr += "}";
    const char* v2[] = {arr.c_str()};
    if (!Ok(PQexecParams(raw,
                         "insert into in_progress (message_id, created_at) select "
                         "unnest($1::text[]), extract(epoch from now())::integer on conflict "
                         "(message_id) do nothing returning message_id::text",
                         1, nullptr, v2, nullptr, nullptr, 0)))
      return state.SkipWithError("claim");
    if (!Ok(PQexec(raw, "commit"))) return state.SkipWithError("commit");
    // Each row is deleted together with its claim in a transaction of its own, so a batch costs
    // twenty commits here besides the one for the claim.
    for (const auto& id : ids) {
      const char* v3[] = {id.c_str()};
      // The statements run from left to right and the chain stops at the first failure, so commit
      // is sent only after both deletes succeeded.
      if (!Ok(PQexec(raw, "begin")) ||
          !Ok(PQexecParams(raw, "delete from smtp_queue where id = $1", 1, nullptr, v3, nullptr,
                           nullptr, 0)) ||
          !Ok(PQexecParams(raw, "delete from in_progress where message_id = $1", 1, nullptr, v3,
                           nullptr, nullptr, 0)) ||
          !Ok(PQexec(raw, "commit")))
        return state.SkipWithError("delete");
    }
    left -= kBatch;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// Each of the 1,000 recipients gets 1,000 records; record 1042, for example, belongs to user42.
// The ids start with m, so they never match the new and raw ids the benchmarks add.
void FillSeen() {
  Exec("truncate id_rcpt_map;"
       "insert into id_rcpt_map (id, rcpt) select '<m' || g || '@example.org>', "
       "'user' || (g % 1000) || '@example.org' from generate_series(1, 1000000) g;"
       "analyze id_rcpt_map;");
}

// Message ids never used before, across all runs of both sides.
long seenCounter = 0;

void SeenAndMark(benchmark::State& state) {
  auto ctx = Context::Background();
  // A reference, because the library may call this function several times while it looks for an
  // iteration count. Starting again at 0 would meet ids that are already recorded and end the run
  // as "seen".
  long& i = seenCounter;
  for (auto _ : state) {
    std::string mid = fmt::format("<new{}@example.org>", i++);
    auto seen = plugin->IsSeen(ctx, mid, "User@Example.org");
    // The id is new, so a record found for it means that the lookup or the counter is not working
    // as the benchmark assumes.
    if (!seen || *seen) return state.SkipWithError("seen");
    if (auto err = plugin->MarkAsSeen(ctx, mid, "User@Example.org"))
      return state.SkipWithError(err.Text().c_str());
  }
  // One iteration counts as two items, the lookup and the marking.
  state.SetItemsProcessed(state.iterations() * 2);
}

void RawSeenAndMark(benchmark::State& state) {
  long& i = seenCounter;
  // Sent twice in each iteration, before the lookup and before the insert, to match the work of
  // the two plugin calls.
  const char* del =
      "delete from id_rcpt_map where time < extract(epoch from now())::integer - $1";
  for (auto _ : state) {
    std::string mid = fmt::format("<raw{}@example.org>", i++);
    // The window in seconds, seven days of 86,400; it is sent as text and the server converts it.
    const char* window[] = {"604800"};
    const char* v[] = {mid.c_str(), "user@example.org"};
    if (!Ok(PQexecParams(raw, del, 1, nullptr, window, nullptr, nullptr, 0)))
      return state.SkipWithError("delete");
    PGresult* r = PQexecParams(
        raw, "select exists (select 1 from id_rcpt_map where id = $1 and rcpt = $2)", 2, nullptr,
        v, nullptr, nullptr, 0);
    // In a text result a boolean arrives as t or f.
    bool seen = PQntuples(r) == 1 && PQgetvalue(r, 0, 0)[0] == 't';
    PQclear(r);
    if (seen) return state.SkipWithError("seen");
    if (!Ok(PQexecParams(raw, del, 1, nullptr, window, nullptr, nullptr, 0)) ||
        !Ok(PQexecParams(raw,
                         "insert into id_rcpt_map (id, rcpt) values ($1, $2) on conflict do "
                         "nothing",
                         2, nullptr, v, nullptr, nullptr, 0)))
      return state.SkipWithError("insert");
  }
  state.SetItemsProcessed(state.iterations() * 2);
}

// Much of the work happens in the server process, whose CPU time is not charged to this one, so
// the rates are based on wall-clock time. The arguments 1 and 10 are the recipient counts read
// through state.range(0).
BENCHMARK(RawAddToQueue)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(AddToQueue)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(RawClaimAndDelete)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(ClaimAndDelete)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(RawSeenAndMark)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(SeenAndMark)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

// The single quotes keep paths with spaces whole in the shell. A result of zero means that the
// script succeeded.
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
    // Set only once the server has started, so that the code below finds it the same way as one
    // that was already running.
    setenv("ORVO_PG_PARAMS", ORVO_BENCH_PG_DIR "/params", 1);
  }
  int rc = 1;
  auto ctx = Context::Background();
  // Filled before any benchmark runs, because both sides of the storing test send this same body.
  body10k = Message10K();
  if (auto c = pgtest::NewDatabase()) {
    cfg = *c;
    // The settings and the queue's connection are put in place before the plugin is fetched,
    // initialised and opened; keep this order.
    orvo::settings_v2::Init();
    auto s = orvo::settings_v2::S.get();
    s->Srv.ServerName.Set("mx.example.org");
    s->Queue.RetryStrategy.Set({300, 600, 1800});
    s->Queue.SendMessages.TimeoutSec.Set(120);
    auto p = std::make_shared<orvo::plugins::smtpqueue::ConnParams>();
    p->PluginName = "pgsqlSmtpQueue";
    p->Host = cfg.Host;
    p->Port = cfg.Port;
    p->Db = cfg.Database;
    p->User = cfg.User;
    p->Pass = cfg.Password;
    p->MaxConn = 5;
    // Limits a claim to the batch size that ClaimAndDelete checks for.
    p->MaxQueueItems = kBatch;
    s->System.SmtpQueue.SetQueue(p);
    plugin = qpg::GetPlugin();
    plugin->Init(ctx);
    std::string port = std::to_string(cfg.Port);
    const char* keys[] = {"host", "port", "dbname", "user", "password", "sslmode", nullptr};
    const char* vals[] = {cfg.Host.c_str(), port.c_str(),         cfg.Database.c_str(),
                          cfg.User.c_str(), cfg.Password.c_str(), "prefer", nullptr};
    if (auto err = plugin->Open(ctx)) {
      std::cerr << err.Text() << "\n";
    } else if (raw = PQconnectdbParams(keys, vals, 0); PQstatus(raw) != CONNECTION_OK) {
      std::cerr << PQerrorMessage(raw);
    } else {
      // Silences notices, such as those truncate ... cascade sends for each further table it
      // empties.
      Exec("set client_min_messages = warning");
      // AddToQueue is called with no plugin argument, so the plugin is published here before the
      // benchmarks and withdrawn again before it is closed.
      orvo::plugins::smtpqueue::Queue.store(plugin);
      benchmark::Initialize(&argc, argv);
      // The duplicate records go in once; both sides then add their own.
      FillSeen();
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      orvo::plugins::smtpqueue::Queue.store(nullptr);
      rc = 0;
    }
    // libpq returns an object even for a failed connection, so this frees it in that case too;
    // only a connection never tried is null.
    if (raw) PQfinish(raw);
    std::ignore = plugin->Close(ctx);
    // Drops the global reference while the server is still running, rather than at program exit
    // after it has stopped.
    plugin.reset();
  } else {
    std::cerr << c.error().Text() << "\n";
  }
  if (own) Fixture("stop");
  return rc;
}
