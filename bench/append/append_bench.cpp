// Appending 10,000 messages of a mix of sizes and shapes to one folder, with
// the append rate of every thousand: the cost of one append must not grow
// with the number of messages already in the folder. Starts its own
// throw-away server unless ORVO_PG_PARAMS names a running one.
//
//   cmake -DORVO_BENCH=ON ... && ninja bench_append && ./bench/append/bench_append
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/support/storage.h"
#include "internal/common/helpers/bytes_rw.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/append.h"
#include "internal/plugins/mailstorage/pgsql2/sql/sql.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"

namespace ms = orvo::plugins::mailstorage::pgsql2;
using orvo::common::Context;

namespace {

// Keep this a multiple of kStep: a rate is printed only when a full step ends, so messages left
// over at the end would be appended without being reported.
constexpr int kMessages = 10000;
constexpr int kStep = 1000;

// Repeats words whole and never cuts the last copy, so the result may run past n by less than one
// copy: 1500 with the 55-byte line of the plain message gives 28 copies, 1540 bytes. The text
// therefore still ends in a line break, and a boundary line can follow it directly. words must not
// be empty when n is above zero, or the loop would not end.
std::string Filler(std::size_t n, const std::string& words) {
  std::string out;
  while (out.size() < n) out += words;
  return out;
}

// Plain text, Cyrillic text with an encoded subject, an HTML alternative,
// and a message with a base64 attachment: 1 KB to about 60 KB.
std::string Message(int i) {
  // The header block is left open, without the blank line, because each shape below adds its own
  // Subject and Content-Type. The minute wraps at 60 and is padded to two digits, so message 7 is
  // dated 10:07:00.
  const std::string head = fmt::format(
      "From: Sender {0} <sender{0}@example.org>\r\nTo: user@example.org, Other <o@example.org>\r\n"
      "Date: Mon, 1 Jan 2024 10:{1:02}:00 +0300\r\nMessage-ID: <{0}@bench.example.org>\r\n"
      "MIME-Version: 1.0\r\n",
      i, i % 60);
  switch (i % 4) {
    case 0:
      return head + fmt::format("Subject: Report {}\r\nContent-Type: text/plain\r\n\r\n", i) +
             Filler(1500, "the quarterly numbers look fine, see the table below.\r\n");
    case 1:
      return head +
             "Subject: =?UTF-8?B?0J7RgtGH0ZHRgiDQviDQv9C+0LXQt9C00LrQtQ==?=\r\n"
             "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
             Filler(4000, "Добрый день, отчёт о поездке во вложении и в тексте письма.\r\n");
    case 2:
      return head +
             "Subject: Newsletter\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
             "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
             Filler(3000, "News of the week: releases, events and offers.\r\n") +
             "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body>" +
             Filler(8000, "<p>News of the <b>week</b>: releases, events and offers.</p>\r\n") +
             "</body></html>\r\n--alt--\r\n";
    default:
      return head +
             "Subject: Invoice\r\nContent-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n"
             "--mix\r\nContent-Type: text/plain\r\n\r\nPlease find the invoice attached.\r\n"
             "--mix\r\nContent-Type: application/pdf; name=\"invoice.pdf\"\r\n"
             "Content-Disposition: attachment; filename=\"invoice.pdf\"\r\n"
             "Content-Transfer-Encoding: base64\r\n\r\n" +
             Filler(60000, "JVBERi0xLjQKJcfsj6IKNSAwIG9iago8PC9MZW5ndGggNiAwIFI+PgpzdHJlYW0K\r\n") +
             "--mix--\r\n";
  }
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
    // This block makes pools go out of scope before cancel() is called below, so the pools are
    // destroyed while their context is still live.
    ms::pool::Pool pools(root);
    const std::string user = "user@example.org", prefix = ms::tools::GetPrefix(user);
    if (auto err = ms::sql::PrepareMailbox(ctx, pools, "example.org", user, prefix)) {
      std::cerr << err.Text() << "\n";
      return 1;
    }
    std::vector<std::string> mix;
    // The messages are built before the clock starts, so composing them is not measured. Forty of
    // them hold each of the four shapes ten times; append 40 sends the same bytes, Message-ID
    // included, as append 0.
    for (int i = 0; i < 40; ++i) mix.push_back(Message(i));
    std::printf("%-14s %12s\n", "messages", "appends/s");
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kMessages; ++i) {
      auto rw = orvo::common::helpers::NewBytesReaderWriter(mix[i % mix.size()]);
      // A third of the messages go in as read. As 3 and 4 share no factor, each shape comes both
      // with and without the flag.
      if (i % 3 == 0) rw->SetFlags({"\\Seen"});
      auto r = ms::boxes::AddMsg(ctx, pools, "example.org", user, prefix, "INBOX", rw,
                                 std::chrono::system_clock::now());
      if (!r) {
        std::cerr << r.error().Text() << "\n";
        rc = 1;
        // Leaves the loop instead of the function, so cancel() still runs and rc carries the
        // failure out.
        break;
      }
      if ((i + 1) % kStep == 0) {
        auto now = std::chrono::steady_clock::now();
        double secs = std::chrono::duration<double>(now - start).count();
        // At i = 999 this prints the range 1-1000, at i = 1999 the range 1001-2000.
        std::printf("%5d-%-8d %12.1f\n", i + 2 - kStep, i + 1, kStep / secs);
        std::fflush(stdout);
        // Uses the reading taken before the line was printed, so the steps join without a gap.
        start = now;
      }
    }
  }
  cancel();
  return rc;
}

}  // namespace

int main() { return orvo::bench::WithServer(ORVO_PG_FIXTURE, ORVO_BENCH_PG_DIR, Run); }
