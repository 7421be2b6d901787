// What an IMAP session's own numbering of its selected folder costs on a
// folder of 100,000 messages: the memory of the numbering (contiguous UIDs,
// and with every tenth message gone), the time of opening it at SELECT, and
// the time of the look at what changed that every NOOP makes, with nothing
// changed and after another session changed one message's flags or
// expunged one. Medians of repeated runs. Starts its own throw-away server
// unless ORVO_PG_PARAMS names a running one.
//
//   cmake -DORVO_BENCH=ON ... && ninja bench_view && ./bench/view/bench_view
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/support/storage.h"
#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/helpers/bytes_rw.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/append.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/folder.h"
#include "internal/plugins/mailstorage/pgsql2/sql/sql.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"

namespace ms = orvo::plugins::mailstorage::pgsql2;
namespace pgpool = orvo::common::dbi::pgpool;
using orvo::common::Context;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMessages = 100000;

orvo::Error Exec(const Context& ctx, pgpool::Pool& db, const std::string& sql) {
  auto c = db.Acquire(ctx);
  if (!c) return c.error();
  return c->ExecScript(ctx, sql);
}

// The median in milliseconds of n runs of fn, each after setup (not
// timed); -1 when one fails.
double MedianMs(int n, const std::function<bool()>& fn,
                const std::function<bool()>& setup = [] { return true; }) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    if (!setup()) return -1;
    auto start = Clock::now();
    if (!fn()) return -1;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

int Run() {
  if (auto err = orvo::bench::StorageDomain("example.org")) {
    std::cerr << err.Text() << "\n";
    return 1;
  }
  auto ctx = Context::Background();
  auto [root, cancel] = orvo::common::WithCancel(ctx);
  auto pools = std::make_shared<ms::pool::Pool>(root);
  const std::string domain = "example.org", user = "user@example.org";
  const std::string prefix = ms::tools::GetPrefix(user);
  auto fail = [&](const orvo::Error& e) {
    std::cerr << e.Text() << "\n";
    cancel();
    return 1;
  };
  auto a = ms::boxes::GetInbox(ctx, pools, "plugins|2|pgStorage", domain, user, prefix, false);
  if (!a) return fail(a.error());
  auto b = ms::boxes::GetInbox(ctx, pools, "plugins|2|pgStorage", domain, user, prefix, false);
  if (!b) return fail(b.error());
  {
    auto rw = orvo::common::helpers::NewBytesReaderWriter(
        "From: a@example.org\r\nSubject: one\r\n\r\nbody\r\n");
    auto r = ms::boxes::AddMsg(ctx, *pools, domain, user, prefix, "INBOX", rw,
                               std::chrono::system_clock::now());
    if (!r) return fail(r.error());
  }
  auto db = pools->Get(ctx, domain, prefix);
  if (!db) return fail(db.error());
  auto t = [&](const char* name) { return fmt::format("\"{}_{}\"", prefix, name); };
  // The other messages as bare rows: the numbering reads only these.
  if (auto err = Exec(
          ctx, **db,
          fmt::format("with src as (select * from {m} where uid = 1), "
                      "ins as (insert into {m} (folder_id, date, size, uid, num) "
                      "select folder_id, date, size, g, g from src, generate_series(2, {n}) g "
                      "returning id) insert into {f} (message_id) select id from ins;"
                      "update {fo} set msg_count = {n}, uid_next = {n} + 1 where name = 'INBOX';"
                      "analyze {m}; analyze {f};",
                      fmt::arg("m", t("message")), fmt::arg("f", t("message_flag")),
                      fmt::arg("fo", t("folder")), fmt::arg("n", kMessages))))
    return fail(err);

  auto open = [&](ms::boxes::Folder& f) {
    auto n = f.OpenView(ctx);
    if (!n) std::cerr << n.error().Text() << "\n";
    return n && *n > 0;
  };
  auto sync = [&](ms::boxes::Folder& f, std::size_t* lines = nullptr) {
    auto up = f.SyncView(ctx, true);
    if (!up) std::cerr << up.error().Text() << "\n";
    if (up && lines) *lines = up->Expunged.size() + up->Fetches.size();
    return bool(up);
  };
  double openMs = MedianMs(11, [&] { return open(**a); });
  std::size_t bytes = (*a)->SeqView()->Bytes();
  double idleMs = MedianMs(201, [&] { return sync(**a); });

  // Another session changes the flags of one message, or expunges one.
  int next = 1;
  std::size_t told = 0;
  double flagMs = MedianMs(
      51, [&] { return sync(**a, &told) && told == 1; },
      [&] {
        int n = next++;
        return !Exec(ctx, **db,
                     fmt::format("update {} set flags = '{{{}}}' where message_id = (select id "
                                 "from {} where uid = {})",
                                 t("message_flag"), n % 2 ? 1 : 2, t("message"), 50000 + n));
      });
  double goneMs = MedianMs(
      51, [&] { return sync(**a, &told) && told == 1; },
      [&] {
        int n = next++;
        return !Exec(ctx, **db,
                     fmt::format("delete from {} where uid = {}; update {} set msg_count = "
                                 "msg_count - 1 where name = 'INBOX'",
                                 t("message"), 1000 + 7 * n, t("folder")));
      });

  // Every tenth message gone: the numbering holds one run per gap.
  if (auto e = Exec(ctx, **db,
                    fmt::format("delete from {} where uid % 10 = 0; update {} set msg_count = "
                                "(select count(*) from {} where deleted = false) where name = "
                                "'INBOX'",
                                t("message"), t("folder"), t("message"))))
    return fail(e);
  double goneManyMs = MedianMs(1, [&] { return sync(**a, &told); });
  std::size_t gappedBytes = (*a)->SeqView()->Bytes();
  double reopenMs = MedianMs(11, [&] { return open(**b); });

  std::printf("folder of %d messages\n", kMessages);
  std::printf("numbering: %zu bytes with contiguous UIDs, %zu bytes with every tenth gone\n",
              bytes, gappedBytes);
  std::printf("open at SELECT: %.2f ms contiguous, %.2f ms with every tenth gone\n", openMs,
              reopenMs);
  std::printf("NOOP look, nothing changed: %.3f ms\n", idleMs);
  std::printf("NOOP look after one flag change elsewhere: %.3f ms\n", flagMs);
  std::printf("NOOP look after one expunge elsewhere: %.3f ms\n", goneMs);
  std::printf("NOOP look after 10,000 expunges elsewhere: %.1f ms, %zu EXPUNGE lines\n",
              goneManyMs, told);
  cancel();
  return 0;
}

}  // namespace

int main() { return orvo::bench::WithServer(ORVO_PG_FIXTURE, ORVO_BENCH_PG_DIR, Run); }
