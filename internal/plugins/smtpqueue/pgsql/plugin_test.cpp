#include "internal/plugins/smtpqueue/pgsql/plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <set>
#include <thread>

#include "config/sys.h"
#include "internal/common/dbi/migrate/migrate.h"
#include "internal/common/embed/embed.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/pool/pool.h"
#include "internal/plugins/smtpqueue/pgsql/test_support.h"
#include "internal/types/payload.h"

ORVO_EMBEDDED_FS(smtpqueue_migrations)

namespace orvo::plugins::smtpqueue::pgsql {
namespace {

using namespace testing;
namespace trace = common::trace;
namespace runner = common::dbi::migrate;

class QueuePlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_v2::Init();
    config::Cfg.Write([](config::systemConfig& c) { c.NodeID = kNode; });
  }
  static constexpr const char* kNode = "feedfacefeedfacefeedfacefeedface";
  void TearDown() override { settings_v2::Init(); }
  common::Context ctx = common::Context::Background();
};

// A row put in behind the plugin's back: times as SQL over the database's
// clock ("now" is its current Unix second).
void InsertRow(const Fresh& f, const std::string& id, std::int64_t retryCount,
               const std::string& lastTry, const std::string& recvTime = "now",
               const std::string& sender = "s@example.com",
               const std::string& rcpt = "r@example.com") {
  auto ctx = common::Context::Background();
  auto expr = [](std::string e) {
    auto at = e.find("now");
    if (at != std::string::npos) e.replace(at, 3, "extract(epoch from now())::integer");
    return e;
  };
  auto err = pgpool::Exec(*f.db).Exec(
      ctx, gq::Raw("insert into smtp_queue (id, retry_count, last_try_time, recv_time, "
                   "message_id, helo, ip, tls, sender_email, rcpt_email) values ($1, $2, " +
                       expr(lastTry) + ", " + expr(recvTime) +
                       ", 'mid@node', 'helo', '127.0.0.1', false, $3, $4)",
                   id, retryCount, sender, rcpt));
  ASSERT_FALSE(err) << err.Text();
}

std::string IdOf(int i) { return fmt::format("{:032x}", i); }

std::set<std::string> Ids(const std::vector<types::QueueItem>& items) {
  std::set<std::string> out;
  for (const auto& it : items) out.insert(it.QId);
  return out;
}

TEST_F(QueuePlugin, SchemaOfAFreshDatabaseAndASecondRun) {
  auto f = OpenFresh(ctx);
  ASSERT_TRUE(f.plugin);
  EXPECT_EQ(f.Text(ctx, "select version::text || ' ' || dirty::text from schema_migrations"),
            "10 false");
  EXPECT_EQ(f.Text(ctx,
                   "select string_agg(table_name, ',' order by table_name) from "
                   "information_schema.tables where table_schema = 'public'"),
            "id_rcpt_map,in_progress,moderated_messages,queue_payload,schema_migrations,"
            "smtp_queue");
  EXPECT_EQ(f.Text(ctx,
                   "select string_agg(column_name || ':' || data_type || ':' || is_nullable, ',' "
                   "order by ordinal_position) from information_schema.columns where table_name = "
                   "'smtp_queue'"),
            "id:character:NO,nodeid:text:YES,retry_count:integer:YES,last_try_time:integer:YES,"
            "message_id:text:NO,helo:text:NO,ip:text:NO,tls:boolean:NO,recv_time:integer:YES,"
            "sender_email:text:NO,rcpt_email:text:NO,meta:jsonb:NO,payload_id:bigint:YES,"
            "header:bytea:NO");
  EXPECT_EQ(f.Text(ctx,
                   "select string_agg(indexname, ',' order by indexname) from pg_indexes where "
                   "schemaname = 'public' and tablename <> 'schema_migrations'"),
            "id_rcpt_map_constr,id_rcpt_map_time_idx,id_rcpt_uniqe_idx,in_progress_pkey,"
            "moderated_messages_pkey,queue_payload_pkey,smtp_queue_payload_id_idx,"
            "smtp_queue_pkey");
  EXPECT_EQ(f.Text(ctx,
                   "select string_agg(conname || ':' || contype::text, ',' order by conname) from "
                   "pg_constraint where conrelid in ('id_rcpt_map'::regclass, "
                   "'smtp_queue'::regclass)"),
            "id_rcpt_map_constr:u,smtp_queue_payload_id_fkey:f,smtp_queue_pkey:p");
  // Deleting the last row of a message deletes its stored message.
  InsertRow(f, IdOf(1), 0, "now");
  f.Run(ctx, "insert into queue_payload (id, data) values (1, 'x')");
  f.Run(ctx, "update smtp_queue set payload_id = 1");
  f.Run(ctx, "delete from smtp_queue");
  EXPECT_EQ(f.Int(ctx, "select count(*) from queue_payload"), 0);

  // A second plugin on the same database runs nothing and keeps the rows.
  InsertRow(f, IdOf(2), 0, "now");
  auto again = OpenPlugin(ctx);
  EXPECT_EQ(f.Text(ctx, "select version::text || ' ' || dirty::text from schema_migrations"),
            "10 false");
  EXPECT_EQ(f.Int(ctx, "select count(*) from smtp_queue"), 1);
  std::ignore = again->Close(ctx);
  std::ignore = f.plugin->Close(ctx);
}

TEST_F(QueuePlugin, ADatabaseAtVersionFourRunsTheRest) {
  auto cfg = pgtest::NewDatabase().value();
  auto db = pgpool::Pool::New(cfg).value();
  auto src = runner::FSSource::New(orvo::embedded::smtpqueue_migrations()).value();
  runner::Migrator m(src, db);
  ASSERT_FALSE(m.Migrate(ctx, 4));
  // A row stored before the metadata column existed.
  ASSERT_FALSE(pgpool::Exec(*db).Exec(
      ctx, gq::Raw("insert into smtp_queue (id, message_id, helo, ip, tls, sender_email, "
                   "rcpt_email) values ($1, 'm@n', 'h', '1.2.3.4', true, 's@x', 'r@x')",
                   IdOf(7))));
  SetQueueSettings(cfg);
  auto p = OpenPlugin(ctx);
  std::string version;
  ASSERT_FALSE(pgpool::Query(*db).QueryRow(
      ctx, gq::Raw("select version::text from schema_migrations"), version));
  EXPECT_EQ(version, "10");
  auto items = p->GetQueueItems(ctx);
  ASSERT_TRUE(items) << items.error().Text();
  ASSERT_EQ(items->size(), 1u);
  // It reads back with an empty metadata object.
  ASSERT_TRUE((*items)[0].Meta);
  EXPECT_FALSE((*items)[0].Meta->IsReply);
  EXPECT_FALSE((*items)[0].Meta->OriginalRecipients);
  EXPECT_TRUE((*items)[0].Tls);
  std::ignore = p->Close(ctx);
}

TEST_F(QueuePlugin, DueRule) {
  auto f = OpenFresh(ctx);
  ASSERT_TRUE(f.plugin);
  using List = std::vector<std::int64_t>;
  struct Case {
    List retry;
    std::int64_t retryCount;
    std::string lastTry;  // over the database's clock
    bool due;
    std::int64_t maxItems = 20;
  } cases[] = {
      {{300, 600, 1800}, 0, "now", true},
      // Written by a node whose clock is ahead of the database's: the row
      // waits for the database's clock to reach it.
      {{300, 600, 1800}, 0, "now + 30", false},
      {{300, 600, 1800}, 1, "now - 299", false},
      {{300, 600, 1800}, 1, "now - 300", true},
      {{300, 600, 1800}, 2, "now - 599", false},
      {{300, 600, 1800}, 2, "now - 600", true},
      {{300, 600, 1800}, 3, "now - 1799", false},
      {{300, 600, 1800}, 3, "now - 1800", true},
      // More failed attempts than the list has intervals (the list was
      // shortened): due, so that the next failure ends it.
      {{300, 600, 1800}, 4, "now", true},
      {{}, 1, "now", true},
      {{}, 0, "now", true},
      // Retried by hand: due at once.
      {{300, 600, 1800}, 2, "0", true},
      {{300, 600, 1800}, 0, "now", false, 0},
  };
  for (const auto& c : cases) {
    std::string what = fmt::format("retry count {} last try {} list size {} max {}", c.retryCount,
                                   c.lastTry, c.retry.size(), c.maxItems);
    f.Run(ctx, "delete from smtp_queue");
    f.Run(ctx, "delete from in_progress");
    SetQueueSettings(f.cfg, c.maxItems, c.retry);
    InsertRow(f, IdOf(1), c.retryCount, c.lastTry);
    auto got = f.plugin->GetQueueItems(ctx);
    ASSERT_TRUE(got) << what << ": " << got.error().Text();
    EXPECT_EQ(got->size(), c.due ? 1u : 0u) << what;
    EXPECT_EQ(f.Int(ctx, "select count(*) from in_progress"), c.due ? 1 : 0) << what;
  }
  std::ignore = f.plugin->Close(ctx);
}

TEST_F(QueuePlugin, ClaimsOrderAndRelease) {
  auto f = OpenFresh(ctx, 3);
  ASSERT_TRUE(f.plugin);
  // Oldest first; a claimed row is not handed out again.
  for (int i = 1; i <= 4; i++) InsertRow(f, IdOf(i), 0, "now", fmt::format("now - {}", 100 - i));
  auto first = f.plugin->GetQueueItems(ctx).value();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].QId, IdOf(1));
  EXPECT_EQ(first[2].QId, IdOf(3));
  ASSERT_TRUE(first[0].Meta);
  auto second = f.plugin->GetQueueItems(ctx).value();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].QId, IdOf(4));
  EXPECT_TRUE(f.plugin->GetQueueItems(ctx).value().empty());

  // A failed attempt frees the claim and sets the row's attempt data.
  const std::int64_t tried = std::time(nullptr);
  ASSERT_FALSE(f.plugin->UpdateQueueRetry(ctx, IdOf(1), 1, tried));
  EXPECT_EQ(f.Text(ctx,
                   "select retry_count || ' ' || last_try_time || ' ' || nodeid from "
                   "smtp_queue where id = '" +
                       IdOf(1) + "'"),
            fmt::format("1 {} {}", tried, kNode));
  EXPECT_EQ(f.Int(ctx, "select count(*) from in_progress where message_id = '" + IdOf(1) + "'"), 0);
  // Deleting takes the row, its stored message and its claim.
  f.Run(ctx, "insert into queue_payload (id, data) values (1, 'x')");
  f.Run(ctx, "update smtp_queue set payload_id = 1 where id = '" + IdOf(2) + "'");
  ASSERT_FALSE(f.plugin->DeleteQueueItem(ctx, IdOf(2)));
  EXPECT_EQ(f.Int(ctx, "select count(*) from smtp_queue where id = '" + IdOf(2) + "'"), 0);
  EXPECT_EQ(f.Int(ctx, "select count(*) from queue_payload"), 0);
  EXPECT_EQ(f.Int(ctx, "select count(*) from in_progress where message_id = '" + IdOf(2) + "'"), 0);

  // Only claims older than the time-out go; the rows come back due (the row
  // tried just now waits for its interval).
  SetQueueSettings(f.cfg, 10, {300}, 120);
  f.Run(ctx,
        "update in_progress set created_at = extract(epoch from now())::integer - 121 "
        "where message_id = '" +
            IdOf(3) + "'");
  f.Run(ctx,
        "update in_progress set created_at = extract(epoch from now())::integer - 110 "
        "where message_id = '" +
            IdOf(4) + "'");
  ASSERT_FALSE(f.plugin->FinishProcess(ctx));
  EXPECT_EQ(f.Text(ctx, "select string_agg(message_id::text, ',') from in_progress"), IdOf(4));
  auto again = f.plugin->GetQueueItems(ctx).value();
  EXPECT_EQ(Ids(again), std::set<std::string>{IdOf(3)});
  std::ignore = f.plugin->Close(ctx);
}

TEST_F(QueuePlugin, ConcurrentClaimsAreDisjoint) {
  auto f = OpenFresh(ctx, 20, {300});
  ASSERT_TRUE(f.plugin);
  // A second node: a plugin with a pool of its own on the same database.
  auto other = OpenPlugin(ctx);
  for (int round = 0; round < 5; round++) {
    f.Run(ctx, "delete from smtp_queue");
    f.Run(ctx, "delete from in_progress");
    for (int i = 0; i < 30; i++) InsertRow(f, IdOf(round * 100 + i), 0, "now");
    std::barrier start(2);
    std::vector<types::QueueItem> a, b;
    orvo::Error ea, eb;
    auto claim = [&](Probe& p, std::vector<types::QueueItem>& out, orvo::Error& err) {
      start.arrive_and_wait();
      auto got = p.GetQueueItems(ctx);
      if (got)
        out = std::move(*got);
      else
        err = got.error();
    };
    {
      std::jthread t1([&] { claim(*f.plugin, a, ea); });
      std::jthread t2([&] { claim(*other, b, eb); });
    }
    ASSERT_FALSE(ea) << ea.Text();
    ASSERT_FALSE(eb) << eb.Text();
    EXPECT_LE(a.size(), 20u);
    EXPECT_LE(b.size(), 20u);
    auto sa = Ids(a), sb = Ids(b);
    std::vector<std::string> both;
    std::set_intersection(sa.begin(), sa.end(), sb.begin(), sb.end(), std::back_inserter(both));
    EXPECT_TRUE(both.empty()) << "round " << round << ": " << both.size() << " rows twice";
    // One run takes its 20. The other takes what is left, or, when its
    // statement began before the first committed and then reached the rows
    // the first had just claimed, finds them claimed and leaves them: never
    // a row twice.
    EXPECT_GE(a.size() + b.size(), 20u) << "round " << round;
    EXPECT_EQ(f.Int(ctx, "select count(*) from in_progress"),
              static_cast<std::int64_t>(a.size() + b.size()));
  }
  std::ignore = other->Close(ctx);
  std::ignore = f.plugin->Close(ctx);
}

TEST_F(QueuePlugin, SeenRecordsAreCaseBlindForTheRecipientAndExpire) {
  auto f = OpenFresh(ctx);
  ASSERT_TRUE(f.plugin);
  const std::string mid = "<abc@example.com>";
  EXPECT_FALSE(f.plugin->IsSeen(ctx, mid, "user@example.com").value());
  ASSERT_FALSE(f.plugin->MarkAsSeen(ctx, mid, "user@example.com"));
  // Marking again keeps the one record and its time.
  f.Run(ctx, "update id_rcpt_map set time = extract(epoch from now())::integer - 1000");
  ASSERT_FALSE(f.plugin->MarkAsSeen(ctx, mid, "USER@Example.com"));
  EXPECT_EQ(f.Int(ctx, "select count(*) from id_rcpt_map"), 1);
  EXPECT_EQ(f.Int(ctx, "select extract(epoch from now())::integer - time from id_rcpt_map"), 1000);
  struct Case {
    std::string id, rcpt;
    bool seen;
  } cases[] = {{mid, "User@EXAMPLE.com", true},
               {mid, "user@example.com", true},
               {"<ABC@example.com>", "user@example.com", false},  // the id as given
               {mid, "other@example.com", false}};
  for (const auto& c : cases)
    EXPECT_EQ(f.plugin->IsSeen(ctx, c.id, c.rcpt).value(), c.seen) << c.id << " " << c.rcpt;

  // Seven days: one second before, still seen; one second after, gone.
  f.Run(ctx, "update id_rcpt_map set time = extract(epoch from now())::integer - 604799");
  EXPECT_TRUE(f.plugin->IsSeen(ctx, mid, "user@example.com").value());
  f.Run(ctx, "update id_rcpt_map set time = extract(epoch from now())::integer - 604801");
  EXPECT_FALSE(f.plugin->IsSeen(ctx, mid, "user@example.com").value());
  EXPECT_EQ(f.Int(ctx, "select count(*) from id_rcpt_map"), 0);
  std::ignore = f.plugin->Close(ctx);
}

// A delivered row: the record of the delivery, the row and its claim in
// one step; a record past the window is renewed, a live one kept as it was.
TEST_F(QueuePlugin, ADeliveredRowIsRecordedAndDeletedTogether) {
  auto f = OpenFresh(ctx);
  ASSERT_TRUE(f.plugin);
  auto payload = std::make_shared<types::Payload>();
  ASSERT_FALSE(payload->WriteAll("Subject: hi\r\n\r\nbody\r\n"));
  types::QueueMessage msg;
  msg.Payload = payload;
  msg.SenderEmail = "a@b";
  msg.ID = "0124@node";
  msg.Meta = std::make_shared<types::MessageMeta>();
  struct Case {
    const char* name;
    // The age of an earlier record of the pair, none when negative.
    std::int64_t age;
    // Whether the record keeps its time; else it is made anew.
    bool kept;
  } cases[] = {
      {"no record", -1, false}, {"a live record", 1000, true}, {"an expired one", 604801, false}};
  const std::string recordTime = "select time from id_rcpt_map where id = 'k@x' and rcpt = 'r@x'";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.Run(ctx, "delete from id_rcpt_map");
    if (c.age >= 0) {
      ASSERT_FALSE(f.plugin->MarkAsSeen(ctx, "k@x", "R@x"));
      f.Run(ctx, "update id_rcpt_map set time = extract(epoch from now())::integer - " +
                     std::to_string(c.age));
    }
    const std::int64_t before = c.age >= 0 ? f.Int(ctx, recordTime) : 0;
    ASSERT_FALSE(f.plugin->AddMessages(ctx, {{"R@x", ""}, {"s@x", ""}}, msg));
    auto items = f.plugin->GetQueueItems(ctx).value();
    ASSERT_EQ(items.size(), 2u);
    const auto& it = items[0].RcptEmail == "R@x" ? items[0] : items[1];
    ASSERT_FALSE(f.plugin->DeleteDeliveredItem(ctx, it.QId, "k@x", it.RcptEmail));
    EXPECT_EQ(f.Int(ctx, "select count(*) from smtp_queue where id = '" + it.QId + "'"), 0);
    EXPECT_EQ(f.Int(ctx, "select count(*) from in_progress where message_id = '" + it.QId + "'"),
              0);
    // The other recipient's row, its claim and the payload they share stay.
    EXPECT_EQ(f.Int(ctx, "select count(*) from smtp_queue"), 1);
    EXPECT_EQ(f.Int(ctx, "select count(*) from in_progress"), 1);
    EXPECT_EQ(f.Int(ctx, "select count(*) from queue_payload"), 1);
    if (c.kept) {
      EXPECT_EQ(f.Int(ctx, recordTime), before);
    } else {
      // Made anew at the delivery: far younger than an expired record, however
      // slowly the machine runs.
      const std::int64_t age =
          f.Int(ctx,
                "select extract(epoch from now())::integer - time from id_rcpt_map "
                "where id = 'k@x' and rcpt = 'r@x'");
      EXPECT_GE(age, 0);
      EXPECT_LT(age, 604800 / 2);
    }
    EXPECT_TRUE(f.plugin->IsSeen(ctx, "k@x", "r@X").value());
    for (const char* table : {"smtp_queue", "in_progress", "queue_payload"})
      f.Run(ctx, std::string("delete from ") + table);
  }
  std::ignore = f.plugin->Close(ctx);
}

TEST_F(QueuePlugin, StoredMessageAndItsRow) {
  auto f = OpenFresh(ctx);
  ASSERT_TRUE(f.plugin);
  auto payload = std::make_shared<types::Payload>();
  ASSERT_FALSE(payload->WriteAll("Subject: hi\r\nFrom: a@b\r\n\r\nbody\r\n"));
  types::QueueMessage msg;
  msg.Payload = payload;
  msg.IP = "10.0.0.1";
  msg.Helo = "client.example";
  msg.SenderEmail = "a@b";
  msg.TLS = true;
  msg.ID = "0123@node";
  msg.Meta = std::make_shared<types::MessageMeta>();
  msg.Meta->SmartHost = "u:p@relay:587";
  msg.Meta->IsReply = true;
  struct Case {
    std::vector<std::string> listed;
    std::string between;
  } cases[] = {{{}, ""},
               {{"zen.example", "bl.example"}, "X-Blacklisted-At: zen.example, bl.example\r\n"}};
  for (const auto& c : cases) {
    f.Run(ctx, "delete from smtp_queue");
    msg.ListedAt = c.listed;
    ASSERT_FALSE(f.plugin->AddMessage(ctx, "r@x", "Received: one\r\n", msg));
    auto items = f.plugin->GetQueueItems(ctx).value();
    ASSERT_EQ(items.size(), 1u);
    const auto& it = items[0];
    EXPECT_EQ(it.QId.size(), 32u);
    EXPECT_EQ(it.QId.find_first_not_of("0123456789abcdef"), std::string::npos) << it.QId;
    EXPECT_EQ(it.MessageId, "0123@node");
    EXPECT_EQ(it.Helo, "client.example");
    EXPECT_EQ(it.Ip, "10.0.0.1");
    EXPECT_TRUE(it.Tls);
    EXPECT_EQ(it.RetryCount, 0);
    EXPECT_EQ(it.SenderEmail, "a@b");
    EXPECT_EQ(it.RcptEmail, "r@x");
    EXPECT_EQ(it.RecvTimestamp, it.LastTryTimestamp);
    ASSERT_TRUE(it.Meta);
    EXPECT_EQ(it.Meta->SmartHost, "u:p@relay:587");
    EXPECT_TRUE(it.Meta->IsReply);
    auto rw = f.plugin->GetQueueItemReaderWriter(ctx, it.QId).value();
    ASSERT_TRUE(rw);
    EXPECT_EQ(rw->ReadAll().value(),
              "Received: one\r\n" + c.between + "Subject: hi\r\nFrom: a@b\r\n\r\nbody\r\n");
    EXPECT_TRUE(rw->GetFlags().empty());
    EXPECT_TRUE(rw->Params().empty());
  }
  // The stored metadata: "is_reply" only when true, a missing list as null.
  EXPECT_EQ(f.Text(ctx, "select meta::text from smtp_queue"),
            R"({"is_reply": true, "SmartHost": "u:p@relay:587", "IsCalendarSender": false, )"
            R"("ModeratedMsgSender": "", "OriginalRecipients": null})");
  msg.Meta->IsReply = false;
  f.Run(ctx, "delete from smtp_queue");
  ASSERT_FALSE(f.plugin->AddMessage(ctx, "r@x", "", msg));
  EXPECT_EQ(f.Text(ctx, "select (meta ? 'is_reply')::text from smtp_queue"), "false");

  // A row without a stored message reads as none, without an error; so does
  // an unknown row.
  f.Run(ctx, "update smtp_queue set payload_id = null");
  f.Run(ctx, "delete from queue_payload");
  auto id = f.Text(ctx, "select id::text from smtp_queue");
  for (const auto& q : {id, IdOf(99)}) {
    auto rw = f.plugin->GetQueueItemReaderWriter(ctx, q);
    ASSERT_TRUE(rw) << rw.error().Text();
    EXPECT_FALSE(*rw);
  }
  std::ignore = f.plugin->Close(ctx);
}

TEST_F(QueuePlugin, AllRowsOfOneMessageOrNone) {
  auto f = OpenFresh(ctx);
  ASSERT_TRUE(f.plugin);
  auto payload = std::make_shared<types::Payload>();
  ASSERT_FALSE(payload->WriteAll("Subject: x\r\n\r\nbody\r\n"));
  types::QueueMessage msg;
  msg.Payload = payload;
  msg.ID = "m@n";
  // The third row cannot be stored (its recipient is not valid UTF-8, which
  // the database refuses): the first two are not left behind.
  std::vector<Plugin::Row> rows{{"a@x", "R: a\r\n"}, {"b@x", "R: b\r\n"}, {"c\xff@x", ""}};
  auto err = f.plugin->AddMessages(ctx, rows, msg);
  EXPECT_TRUE(err);
  EXPECT_EQ(f.Int(ctx, "select count(*) from smtp_queue"), 0);
  EXPECT_EQ(f.Int(ctx, "select count(*) from queue_payload"), 0);
  rows.pop_back();
  ASSERT_FALSE(f.plugin->AddMessages(ctx, rows, msg));
  EXPECT_EQ(f.Text(ctx,
                   "select string_agg(rcpt_email || ' ' || message_id, ',' order by "
                   "rcpt_email) from smtp_queue"),
            "a@x m@n,b@x m@n");
  EXPECT_EQ(f.Int(ctx, "select count(distinct id) from smtp_queue"), 2);
  std::ignore = f.plugin->Close(ctx);
}

TEST_F(QueuePlugin, PagesSearchAndCounts) {
  auto f = OpenFresh(ctx);
  ASSERT_TRUE(f.plugin);
  // 25 rows received one second apart; every fifth waits for a retry.
  for (int i = 1; i <= 25; i++)
    InsertRow(f, IdOf(i), i % 5 == 0 ? 2 : 0, "now", fmt::format("now - {}", 1000 - i),
              fmt::format("sender{}@alpha.example", i), fmt::format("rcpt_{}@beta.example", i));
  auto page = f.plugin->PeekQueueItems(ctx, {"", 2, 10}).value();
  EXPECT_EQ(page.Total, 25);
  ASSERT_EQ(page.Items.size(), 10u);
  EXPECT_EQ(page.Items.front().QId, IdOf(11));
  EXPECT_EQ(page.Items.back().QId, IdOf(20));
  for (const auto& it : page.Items) EXPECT_FALSE(it.Meta);
  auto all = f.plugin->PeekQueueItems(ctx, {"", 1, 0}).value();
  EXPECT_EQ(all.Items.size(), 25u);
  EXPECT_EQ(all.Items.front().QId, IdOf(1));

  struct Case {
    std::string search;
    std::int64_t total;
  } cases[] = {
      // Words in order with blanks anywhere: sender1@ and sender10@..sender19@.
      {"  sender1   alpha  ", 11},
      // The second word must come after the first.
      {"alpha sender1", 0},
      {"SENDER2@ALPHA", 1},
      // "_" and "%" typed by the user keep their pattern meaning.
      {"rcpt_1_@", 10},
      {"sender%3@", 3},
      {"rcpt_ 5@beta", 3},
      {"beta.example", 25},
      {"nobody", 0},
  };
  for (const auto& c : cases) {
    auto got = f.plugin->PeekQueueItems(ctx, {c.search, 1, 0});
    ASSERT_TRUE(got) << c.search << ": " << got.error().Text();
    EXPECT_EQ(got->Total, c.total) << "[" << c.search << "]";
    EXPECT_EQ(static_cast<std::int64_t>(got->Items.size()), c.total) << "[" << c.search << "]";
  }
  auto searchedPage = f.plugin->PeekQueueItems(ctx, {"sender1 alpha", 2, 5}).value();
  EXPECT_EQ(searchedPage.Total, 11);
  ASSERT_EQ(searchedPage.Items.size(), 5u);
  EXPECT_EQ(searchedPage.Items.front().QId, IdOf(14));

  auto [counts, err] = f.plugin->QueueStatus(ctx);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(counts.All, 25);
  EXPECT_EQ(counts.Recent, 20);
  EXPECT_EQ(counts.Failed, 5);
  // A count that fails gives -1 three times.
  f.Run(ctx, "alter table smtp_queue rename to smtp_queue_away");
  auto [failed, ferr] = f.plugin->QueueStatus(ctx);
  EXPECT_TRUE(ferr);
  EXPECT_EQ(failed.All, -1);
  EXPECT_EQ(failed.Recent, -1);
  EXPECT_EQ(failed.Failed, -1);
  f.Run(ctx, "alter table smtp_queue_away rename to smtp_queue");
  std::ignore = f.plugin->Close(ctx);
}

TEST_F(QueuePlugin, ClearAndRetry) {
  auto f = OpenFresh(ctx);
  ASSERT_TRUE(f.plugin);
  // 2,500 rows, 1,500 of them waiting for a retry, each sharing its message
  // with the row 1,250 after it: 250 messages have only waiting rows.
  f.Run(ctx, "insert into queue_payload (id, data) select i, 'x' from generate_series(1, 1250) i");
  f.Run(ctx,
        "insert into smtp_queue (id, retry_count, message_id, helo, ip, tls, sender_email, "
        "rcpt_email, payload_id) select lpad(to_hex(i), 32, '0'), case when i <= 1500 then 1 "
        "else 0 end, 'm', 'h', 'i', false, 's', 'r', (i - 1) % 1250 + 1 from "
        "generate_series(1, 2500) i");
  ASSERT_FALSE(f.plugin->ClearAll(ctx, false));
  EXPECT_EQ(f.Int(ctx, "select count(*) from smtp_queue"), 1000);
  EXPECT_EQ(f.Int(ctx, "select count(*) from smtp_queue where retry_count > 0"), 0);
  EXPECT_EQ(f.Int(ctx, "select count(*) from queue_payload"), 1000);
  EXPECT_EQ(f.Int(ctx, "select min(id) from queue_payload"), 251);
  ASSERT_FALSE(f.plugin->ClearAll(ctx, true));
  EXPECT_EQ(f.Int(ctx, "select count(*) from smtp_queue"), 0);
  EXPECT_EQ(f.Int(ctx, "select count(*) from queue_payload"), 0);

  InsertRow(f, IdOf(1), 0, "now - 5");
  InsertRow(f, IdOf(2), 3, "now");
  InsertRow(f, IdOf(3), 1, "now");
  ASSERT_FALSE(f.plugin->RetryAll(ctx));
  EXPECT_EQ(f.Text(ctx,
                   "select string_agg(retry_count || ':' || (last_try_time = 0)::text, ',' "
                   "order by id) from smtp_queue"),
            "0:false,2:true,0:true");
  // RetryMessage only touches a row that waits.
  ASSERT_FALSE(f.plugin->RetryMessage(ctx, IdOf(2)));
  ASSERT_FALSE(f.plugin->RetryMessage(ctx, IdOf(1)));
  EXPECT_EQ(f.Text(ctx, "select string_agg(retry_count::text, ',' order by id) from smtp_queue"),
            "0,1,0");
  ASSERT_FALSE(f.plugin->ClearMessage(ctx, IdOf(2)));
  EXPECT_EQ(f.Int(ctx, "select count(*) from smtp_queue"), 2);
  std::ignore = f.plugin->Close(ctx);
}

TEST_F(QueuePlugin, PremoderationSenders) {
  auto f = OpenFresh(ctx);
  ASSERT_TRUE(f.plugin);
  auto id = f.plugin->AddModeratedMsgSender(ctx, "author@example.com").value();
  EXPECT_GT(id, 0);
  EXPECT_EQ(f.plugin->GetModeratedMsg(ctx, id).value(), "author@example.com");
  ASSERT_FALSE(f.plugin->DeleteModeratedMsg(ctx, id));
  auto gone = f.plugin->GetModeratedMsg(ctx, id);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(trace::Is(gone.error(), pgpool::ErrNoRows)) << gone.error().Text();

  // With the moderator recorded; numbers drawn at random, not from the
  // clock: held one after the other they neither grow nor sit together.
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 20; i++)
    ids.push_back(f.plugin->AddModeratedMsg(ctx, "a@example.com", "boss@example.com").value());
  EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()).size(), ids.size());
  EXPECT_FALSE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_GT(*std::max_element(ids.begin(), ids.end()) - *std::min_element(ids.begin(), ids.end()),
            std::int64_t{1} << 40);
  for (auto n : ids) EXPECT_GT(n, 0);
  auto rec = f.plugin->GetModeratedMsgRecord(ctx, ids[0]).value();
  EXPECT_EQ(rec.Sender, "a@example.com");
  EXPECT_EQ(rec.Moderator, "boss@example.com");
  EXPECT_TRUE(trace::Is(f.plugin->GetModeratedMsgRecord(ctx, id).error(), pgpool::ErrNoRows));
  // A message held before moderators were recorded has none.
  f.Run(ctx, "insert into moderated_messages (id, sender) values (12345, 'old@example.com')");
  EXPECT_EQ(f.plugin->GetModeratedMsgRecord(ctx, 12345).value().Moderator, "");
  std::ignore = f.plugin->Close(ctx);
}

TEST_F(QueuePlugin, ConnectionParametersAndCheck) {
  auto f = OpenFresh(ctx);
  ASSERT_TRUE(f.plugin);
  const auto& pc = f.plugin->GetPool()->config();
  EXPECT_EQ(pc.SSLMode, "prefer");
  EXPECT_EQ(pc.MaxConns, 5);
  EXPECT_EQ(pc.MinConns, 1);
  EXPECT_EQ(pc.MaxConnIdleTime, std::chrono::seconds(10));
  EXPECT_EQ(pc.HealthCheckPeriod, std::chrono::seconds(5));
  // The test server's password holds blanks, at signs and quotes: it reached
  // the server unchanged.
  EXPECT_EQ(pc.Password, f.cfg.Password);
  EXPECT_EQ(f.plugin->GetHost().value(), f.cfg.Host);

  EXPECT_FALSE(
      f.plugin->Check(ctx, f.cfg.Host, f.cfg.Database, f.cfg.User, f.cfg.Password, 1, f.cfg.Port));
  EXPECT_TRUE(f.plugin->Check(ctx, f.cfg.Host, f.cfg.Database, f.cfg.User, "wrong", 1, f.cfg.Port));
  EXPECT_TRUE(
      f.plugin->Check(ctx, f.cfg.Host, "no_such_db", f.cfg.User, f.cfg.Password, 1, f.cfg.Port));
  // The open pool is untouched and the probe table gone.
  EXPECT_EQ(f.plugin->GetPool()->config().Database, f.cfg.Database);
  EXPECT_EQ(f.Int(ctx,
                  "select count(*) from information_schema.tables where table_name = "
                  "'foo_bar'"),
            0);
  std::ignore = f.plugin->Close(ctx);
}

TEST(QueueSettingsDocument, NamesThePluginAndKeepsTheDefaultsItLeavesOut) {
  settings_v2::Init();
  auto p = plugins::pool::NewPluginPool();
  ASSERT_FALSE(p->Set(std::string(PluginName), base::TypeSmtpQueue, GetPlugin()));
  auto saved = plugins::pool::Pool.exchange(p);
  auto& holder = settings_v2::S->System.SmtpQueue;
  auto err = holder.FromJson(boost::json::parse(
      R"({"PluginName":"pgsqlSmtpQueue","Host":"db.example","MaxQueueItems":7})"));
  plugins::pool::Pool.store(saved);
  ASSERT_FALSE(err) << err.Text();
  auto c = std::dynamic_pointer_cast<ConnParams>(holder.TxGetQueue());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->GetPluginName(), "pgsqlSmtpQueue");
  EXPECT_EQ(c->Host, "db.example");
  EXPECT_EQ(c->MaxQueueItems, 7);
  EXPECT_EQ(c->Port, 5432);
  EXPECT_EQ(c->Db, "orvo_queue");
  EXPECT_EQ(c->User, "orvo");
  EXPECT_EQ(c->Pass, "");
  EXPECT_EQ(c->MaxConn, 5);
  settings_v2::Init();
}

}  // namespace
}  // namespace orvo::plugins::smtpqueue::pgsql
