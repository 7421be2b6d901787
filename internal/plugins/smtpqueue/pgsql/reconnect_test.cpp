#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/common/trace/trace.h"
#include "internal/plugins/smtpqueue/pgsql/plugin.h"
#include "internal/plugins/smtpqueue/pgsql/test_support.h"
#include "internal/types/payload.h"

namespace orvo::plugins::smtpqueue::pgsql {
namespace {

using namespace testing;
namespace trace = common::trace;
using namespace std::chrono_literals;

types::QueueMessage Message(std::shared_ptr<types::Payload> payload) {
  types::QueueMessage m;
  m.Payload = std::move(payload);
  m.ID = "m@n";
  m.Meta = std::make_shared<types::MessageMeta>();
  return m;
}

TEST(QueueServer, ALostServerBacksOffThenRecoversUnderLoad) {
  auto ctx = common::Context::Background();
  settings_v2::Init();
  pgtest::OwnServer server;
  ASSERT_TRUE(server.ok());
  SetQueueSettings(server.Config());
  auto plugin = OpenPlugin(ctx);
  auto payload = std::make_shared<types::Payload>();
  ASSERT_FALSE(payload->WriteAll("Subject: x\r\n\r\nbody\r\n"));
  auto msg = Message(payload);

  // Senders that store messages all along, each call under a deadline.
  std::atomic<bool> stop{false};
  std::atomic<int> stored{0}, failed{0};
  std::vector<std::jthread> senders;
  for (int i = 0; i < 4; i++)
    senders.emplace_back([&] {
      while (!stop.load()) {
        auto [c, cancel] = common::WithTimeout(ctx, 5s);
        if (plugin->AddMessage(c, "r@x", "", msg)) failed++;
        else stored++;
        cancel();
      }
    });
  auto waitFor = [](auto cond) {
    for (int i = 0; i < 6000 && !cond(); i++) std::this_thread::sleep_for(10ms);
    return cond();
  };
  ASSERT_TRUE(waitFor([&] { return stored.load() > 20; }));

  ASSERT_TRUE(server.Stop());
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lk(plugin->reconnectMutex);
    return plugin->badConnection;
  }));
  // Within the 5 seconds after a failed reconnection every call fails at
  // once with the back-off answer.
  {
    std::lock_guard lk(plugin->reconnectMutex);
    plugin->badConnectionLastTime = std::chrono::steady_clock::now();
  }
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; i++) {
    auto err = plugin->AddMessage(ctx, "r@x", "", msg);
    ASSERT_TRUE(err);
    EXPECT_EQ(trace::UnTrace(err).Text(),
              "previous reconnect attempt failed. waiting reconnect timeout");
    auto seen = plugin->IsSeen(ctx, "m", "r@x");
    ASSERT_FALSE(seen);
    EXPECT_TRUE(trace::Is(seen.error(), ErrReconnectWait)) << seen.error().Text();
  }
  // Only a back-off this old can have kept them from reconnecting.
  ASSERT_LT(std::chrono::steady_clock::now() - started, 5s)
      << "the back-off window passed while the calls ran; nothing shown";

  // The server comes back; once the back-off has passed the plugin
  // reconnects by itself and the senders store again.
  ASSERT_TRUE(server.Start());
  {
    std::lock_guard lk(plugin->reconnectMutex);
    plugin->badConnectionLastTime -= 5s;
  }
  int before = stored.load();
  ASSERT_TRUE(waitFor([&] { return stored.load() > before + 20; }))
      << "stored " << stored.load() << " failed " << failed.load();
  stop = true;
  senders.clear();
  EXPECT_GT(failed.load(), 0);
  auto [counts, err] = plugin->QueueStatus(ctx);
  ASSERT_FALSE(err) << err.Text();
  // Every call told of success stored its row; a call cut off by the stop
  // may have committed before its answer was lost.
  EXPECT_GE(counts.All, stored.load());
  EXPECT_LE(counts.All, stored.load() + failed.load());
  std::ignore = plugin->Close(ctx);
}

TEST(QueueServer, AFrozenServerTimesOutUnderTheCallersContext) {
  auto ctx = common::Context::Background();
  settings_v2::Init();
  pgtest::OwnServer server;
  ASSERT_TRUE(server.ok());
  SetQueueSettings(server.Config());
  auto plugin = OpenPlugin(ctx);
  ASSERT_TRUE(plugin->GetQueueItems(ctx));

  ASSERT_TRUE(server.Freeze());
  struct Thaw {
    pgtest::OwnServer& s;
    ~Thaw() { s.Thaw(); }
  } thaw{server};
  auto [c, cancel] = common::WithTimeout(ctx, 1s);
  auto got = plugin->GetQueueItems(c);
  cancel();
  ASSERT_FALSE(got);
  EXPECT_TRUE(trace::Is(got.error(), common::ErrDeadlineExceeded)) << got.error().Text();
  {
    // No reconnection was tried for a server that did not answer in time.
    std::lock_guard lk(plugin->reconnectMutex);
    EXPECT_FALSE(plugin->badConnection);
  }
  server.Thaw();
  auto after = plugin->GetQueueItems(ctx);
  EXPECT_TRUE(after) << after.error().Text();
  std::ignore = plugin->Close(ctx);
}

TEST(QueueServer, TheConnectionTakesTLSWhenTheServerOffersIt) {
  auto ctx = common::Context::Background();
  settings_v2::Init();
  pgtest::OwnServer server;
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(server.EnableTLS());
  SetQueueSettings(server.Config());
  auto plugin = OpenPlugin(ctx);
  // The password went inside TLS, not in the clear before it.
  std::string ssl;
  ASSERT_FALSE(pgpool::Query(*plugin->GetPool())
                   .QueryRow(ctx,
                             gq::Raw("select ssl::text from pg_stat_ssl where pid = "
                                     "pg_backend_pid()"),
                             ssl));
  EXPECT_EQ(ssl, "true");
  std::ignore = plugin->Close(ctx);
}

}  // namespace
}  // namespace orvo::plugins::smtpqueue::pgsql
