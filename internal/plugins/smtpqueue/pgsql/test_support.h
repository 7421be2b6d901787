// For the tests of the queue plugin and of its users: a plugin opened on a
// new database of the test run's PostgreSQL (or on a server of the test's
// own), the queue settings of the settings tree pointing there, and a pool of
// the test's own for looking at and changing rows behind the plugin's back.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/dbi/pgtest/pgtest.h"
#include "internal/plugins/smtpqueue/pgsql/plugin.h"
#include "internal/settings_v2/settings.h"

namespace orvo::plugins::smtpqueue::pgsql::testing {

namespace pgtest = common::dbi::pgtest;
namespace gq = common::dbi::gq;

// The queue settings of the tree: the connection to cfg, the retry list and
// the claim time-out.
inline void SetQueueSettings(const pgpool::Config& cfg, std::int64_t maxQueueItems = 20,
                             std::vector<std::int64_t> retry = {300, 600, 1800},
                             std::int64_t timeoutSec = 120, std::int64_t maxConn = 5) {
  auto s = settings_v2::S.get();
  auto p = std::make_shared<ConnParams>();
  p->PluginName = std::string(PluginName);
  p->Host = cfg.Host;
  p->Port = cfg.Port;
  p->Db = cfg.Database;
  p->User = cfg.User;
  p->Pass = cfg.Password;
  p->MaxConn = maxConn;
  p->MaxQueueItems = maxQueueItems;
  s->System.SmtpQueue.SetQueue(p);
  s->Queue.RetryStrategy.Set(std::move(retry));
  s->Queue.SendMessages.TimeoutSec.Set(timeoutSec);
}

// A plugin subclass that reaches the connection state.
class Probe : public pgsqlQ {
 public:
  using pgsqlQ::badConnection;
  using pgsqlQ::badConnectionLastTime;
  using pgsqlQ::connString;
  using pgsqlQ::reconnectAfter;
  using pgsqlQ::reconnectMutex;
};

template <class P = Probe>
std::shared_ptr<P> OpenPlugin(const common::Context& ctx) {
  auto p = std::make_shared<P>();
  p->Init(ctx);
  auto err = p->Open(ctx);
  EXPECT_FALSE(err) << err.Text();
  return p;
}

// One queue row with the bytes of its message.
struct QueuedRow {
  std::string sender, rcpt, messageId, meta, data;
};

// A plugin on a new database with the tree's queue settings naming it.
struct Fresh {
  pgpool::Config cfg;
  std::shared_ptr<Probe> plugin;
  std::shared_ptr<pgpool::Pool> db;

  void Run(const common::Context& ctx, const std::string& sql) const {
    auto err = pgpool::Exec(*db).Exec(ctx, gq::Raw(sql));
    ASSERT_FALSE(err) << sql << ": " << err.Text();
  }
  std::string Text(const common::Context& ctx, const std::string& sql) const {
    std::string out;
    auto err = pgpool::Query(*db).QueryRow(ctx, gq::Raw(sql), out);
    EXPECT_FALSE(err) << sql << ": " << err.Text();
    return out;
  }
  std::int64_t Int(const common::Context& ctx, const std::string& sql) const {
    std::int64_t out = -1;
    auto err = pgpool::Query(*db).QueryRow(ctx, gq::Raw(sql), out);
    EXPECT_FALSE(err) << sql << ": " << err.Text();
    return out;
  }
  // Every queue row with its bytes, by recipient, then by sender and age.
  std::vector<QueuedRow> Queued(const common::Context& ctx) const {
    std::vector<QueuedRow> out;
    auto err = pgpool::Query(*db).EachRow(
        ctx,
        [&](pgpool::Rows& r) -> orvo::Error {
          QueuedRow s;
          common::dbi::types::Bytes data;
          if (auto e = r.Scan(s.sender, s.rcpt, s.messageId, s.meta, data)) return e;
          s.data.assign(data.begin(), data.end());
          out.push_back(std::move(s));
          return {};
        },
        gq::Raw("select q.sender_email, q.rcpt_email, q.message_id, q.meta::text, "
                "q.header || p.data from smtp_queue q join queue_payload p on p.id = "
                "q.payload_id order by q.rcpt_email, q.sender_email, q.recv_time, q.id"));
    EXPECT_FALSE(err) << err.Text();
    return out;
  }
};

inline Fresh OpenFresh(const common::Context& ctx, std::int64_t maxQueueItems = 20,
                       std::vector<std::int64_t> retry = {300, 600, 1800}) {
  Fresh f;
  auto cfg = pgtest::NewDatabase();
  EXPECT_TRUE(cfg) << cfg.error().Text();
  if (!cfg) return f;
  f.cfg = *cfg;
  SetQueueSettings(f.cfg, maxQueueItems, std::move(retry));
  f.plugin = OpenPlugin(ctx);
  f.db = pgpool::Pool::New(f.cfg).value();
  return f;
}

}  // namespace orvo::plugins::smtpqueue::pgsql::testing
