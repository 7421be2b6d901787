// The memory a FETCH 1:* BODY[] holds over a folder of 2,000 messages of
// 500 KiB (about 1 GiB in all): the rows are read and rendered one at a time,
// so the process's peak resident memory may grow by far less than the
// folder's size. The figure is the peak resident size (VmHWM, reset before
// the run) less the resident size before it. Starts its own throw-away
// server unless ORVO_PG_PARAMS names a running one.
//
//   cmake -DORVO_BENCH=ON ... && ninja bench_fetch && ./bench/fetch/bench_fetch
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "bench/support/storage.h"
#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/helpers/bytes_rw.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/append.h"
#include "internal/plugins/mailstorage/pgsql2/iterators/fetch_iter.h"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.h"
#include "internal/plugins/mailstorage/pgsql2/sql/sql.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"

namespace ms = orvo::plugins::mailstorage::pgsql2;
namespace pgpool = orvo::common::dbi::pgpool;
namespace gq = orvo::common::dbi::gq;
using orvo::common::Context;

namespace {

constexpr int kMessages = 2000;
constexpr std::size_t kSize = 500 * 1024;
constexpr long kLimitKiB = 64 * 1024;

// A text part and a base64 attachment, kSize bytes in all.
std::string Message() {
  std::string m =
      "From: Sender <sender@example.org>\r\nTo: user@example.org\r\n"
      "Subject: Large attachment\r\nDate: Mon, 1 Jan 2024 10:00:00 +0300\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n"
      "--mix\r\nContent-Type: text/plain\r\n\r\nThe archive is attached.\r\n"
      "--mix\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n";
  const std::string tail = "--mix--\r\n";
  const std::string line = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2\r\n";
  while (m.size() + line.size() + tail.size() <= kSize) m += line;
  m.append(kSize - tail.size() - m.size(), 'A');
  return m + tail;
}

// A field of /proc/self/status in KiB.
long StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// Starts the peak resident size afresh from the current one.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

orvo::Error Exec(const Context& ctx, pgpool::Pool& db, const std::string& sql) {
  auto c = db.Acquire(ctx);
  if (!c) return c.error();
  return c->ExecScript(ctx, sql);
}

int Run() {
  if (auto err = orvo::bench::StorageDomain("example.org")) {
    std::cerr << err.Text() << "\n";
    return 1;
  }
  auto ctx = Context::Background();
  auto [root, cancel] = orvo::common::WithCancel(ctx);
  int rc = 0;
  {
    ms::pool::Pool pools(root);
    const std::string domain = "example.org", user = "user@example.org";
    const std::string prefix = ms::tools::GetPrefix(user);
    if (auto err = ms::sql::PrepareMailbox(ctx, pools, domain, user, prefix)) {
      std::cerr << err.Text() << "\n";
      return 1;
    }
    // One message appended, then copied row by row in the database: the
    // copies share everything but their ids, UIDs and numbers.
    {
      auto rw = orvo::common::helpers::NewBytesReaderWriter(Message());
      auto r = ms::boxes::AddMsg(ctx, pools, domain, user, prefix, "INBOX", rw,
                                 std::chrono::system_clock::now());
      if (!r) {
        std::cerr << r.error().Text() << "\n";
        return 1;
      }
    }
    auto db = pools.Get(ctx, domain, prefix);
    if (!db) {
      std::cerr << db.error().Text() << "\n";
      return 1;
    }
    auto t = [&](const char* name) { return fmt::format("\"{}_{}\"", prefix, name); };
    std::string copy = fmt::format(
        "with src as (select * from {m} where uid = 1), "
        "ins as (insert into {m} (folder_id, date, size, uid, num) "
        "select folder_id, date, size, g, g from src, generate_series(2, {n}) g returning id), "
        "p as (insert into {p} (message_id, data) select ins.id, (select data from {p} where "
        "message_id = (select id from src)) from ins), "
        "e as (insert into {e} (message_id, data) select ins.id, (select data from {e} where "
        "message_id = (select id from src)) from ins), "
        "b as (insert into {b} (message_id, struct, struct_ext) select ins.id, s.struct, "
        "s.struct_ext from ins, {b} s where s.message_id = (select id from src)) "
        "insert into {f} (message_id) select id from ins;"
        "update {fo} set msg_count = {n}, uid_next = {n} + 1, unseen_count = {n}, "
        "first_unseen_num = 1 where name = 'INBOX';",
        fmt::arg("m", t("message")), fmt::arg("p", t("message_payload")),
        fmt::arg("e", t("envelope")), fmt::arg("b", t("bodysrtucture")),
        fmt::arg("f", t("message_flag")), fmt::arg("fo", t("folder")), fmt::arg("n", kMessages));
    if (auto err = Exec(ctx, **db, copy)) {
      std::cerr << err.Text() << "\n";
      return 1;
    }

    ms::iterators::FetchFolder folder;
    folder.prefix = prefix;
    folder.name = "INBOX";
    folder.getUidNext = [&](const Context& x) {
      return ms::sql::GetUidNext(x, pools, domain, prefix, "INBOX");
    };
    folder.getCurrentMsgCount = [&](const Context& x) {
      return ms::sql::GetMsgCount(x, pools, domain, prefix, "INBOX");
    };

    long before = StatusKiB("VmRSS");
    ResetPeak();
    auto start = std::chrono::steady_clock::now();
    auto it = ms::iterators::FetchIterator(ctx, folder, "1:*", "BODY[]", false, *db);
    if (!it) {
      std::cerr << it.error().Text() << "\n";
      return 1;
    }
    std::uint64_t answers = 0, bytes = 0;
    orvo::Error failed;
    (*it)([&](std::shared_ptr<orvo::types::FetchIterValue> v, orvo::Error e) {
      if (e) {
        failed = e;
        return false;
      }
      ++answers;
      bytes += v->Res.size();
      return true;
    });
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long peak = StatusKiB("VmHWM");
    if (failed) {
      std::cerr << failed.Text() << "\n";
      return 1;
    }
    long growth = peak - before;
    std::printf("FETCH 1:* BODY[]: %llu answers, %.1f MiB of replies in %.1f s\n",
                static_cast<unsigned long long>(answers), bytes / 1048576.0, secs);
    std::printf(
        "resident before %ld KiB, peak during %ld KiB, growth %ld KiB (limit %ld KiB): %s\n",
        before, peak, growth, kLimitKiB, growth < kLimitKiB ? "ok" : "TOO MUCH");
    if (answers != kMessages || growth >= kLimitKiB) rc = 1;
  }
  cancel();
  return rc;
}

}  // namespace

int main() { return orvo::bench::WithServer(ORVO_PG_FIXTURE, ORVO_BENCH_PG_DIR, Run); }
