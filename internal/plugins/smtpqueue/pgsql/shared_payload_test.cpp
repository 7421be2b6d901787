// The message of a queue row is stored once for all the rows of that
// message: each row reads back as its own header in front of it, the stored
// message goes with the last of its rows, and rows stored one copy per row
// move to that form and back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "config/sys.h"
#include "internal/common/dbi/migrate/migrate.h"
#include "internal/common/embed/embed.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/smtpqueue/pgsql/plugin.h"
#include "internal/plugins/smtpqueue/pgsql/test_support.h"
#include "internal/types/payload.h"

ORVO_EMBEDDED_FS(smtpqueue_migrations)

namespace orvo::plugins::smtpqueue::pgsql {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace trace = common::trace;
namespace runner = common::dbi::migrate;
namespace dbt = common::dbi::types;

class SharedPayload : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_v2::Init();
    config::Cfg.Write([](config::systemConfig& c) { c.NodeID = std::string(32, 'a'); });
  }
  void TearDown() override { settings_v2::Init(); }

  // The stored message of the row as the plugin reads it; "<none>" when the
  // row has none.
  static std::string Read(const Fresh& f, const std::string& qId) {
    auto ctx = common::Context::Background();
    auto rw = f.plugin->GetQueueItemReaderWriter(ctx, qId);
    EXPECT_TRUE(rw) << rw.error().Text();
    if (!rw || !*rw) return "<none>";
    auto all = (*rw)->ReadAll();
    EXPECT_TRUE(all) << all.error().Text();
    return all ? *all : "";
  }
  // The row ids of rcpt's rows.
  static std::string RowOf(const Fresh& f, const std::string& rcpt) {
    return f.Text(common::Context::Background(),
                  "select id::text from smtp_queue where rcpt_email = '" + rcpt + "'");
  }

  common::Context ctx = common::Context::Background();
};

// A message text that PostgreSQL cannot compress: its stored size is its
// length.
std::string Incompressible(std::size_t size) {
  std::string s = "Subject: big\r\nFrom: a@b.example\r\n\r\n";
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::uint64_t x = 88172645463325252ull;
  while (s.size() < size) {
    for (int i = 0; i < 76; i++) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      s.push_back(alphabet[x % 64]);
    }
    s += "\r\n";
  }
  return s;
}

types::QueueMessage Message(const std::string& text, std::vector<std::string> listed = {}) {
  auto payload = std::make_shared<types::Payload>();
  EXPECT_FALSE(payload->WriteAll(text));
  types::QueueMessage m;
  m.Payload = payload;
  m.ID = "0123@node";
  m.IP = "192.0.2.9";
  m.Helo = "client.example";
  m.SenderEmail = "s@example.org";
  m.ListedAt = std::move(listed);
  m.Meta = std::make_shared<types::MessageMeta>();
  return m;
}

std::string HeaderFor(const std::string& rcpt) {
  return "Received: from [192.0.2.9] (helo=client.example)\r\n\tfor " + rcpt +
         "; Mon, 28 Dec 2026 03:00:00 +0000\r\n";
}

TEST_F(SharedPayload, ThousandRecipientsOfOneMessageStoreItOnce) {
  auto f = OpenFresh(ctx);
  ASSERT_TRUE(f.plugin);
  const std::string text = Incompressible(100 * 1024);
  auto msg = Message(text, {"zen.example"});
  std::vector<Plugin::Row> rows;
  for (int i = 0; i < 1000; i++) {
    std::string rcpt = fmt::format("r{}@example.org", i);
    rows.push_back({rcpt, HeaderFor(rcpt)});
  }
  ASSERT_FALSE(f.plugin->AddMessages(ctx, rows, msg));
  EXPECT_EQ(f.Int(ctx, "select count(*) from smtp_queue"), 1000);
  EXPECT_EQ(f.Int(ctx, "select count(*) from queue_payload"), 1);
  const std::string shared = "X-Blacklisted-At: zen.example\r\n" + text;
  EXPECT_EQ(f.Int(ctx, "select sum(octet_length(data)) from queue_payload"),
            static_cast<std::int64_t>(shared.size()));
  // What the tables take on disk: one copy and 1,000 short rows, where a
  // copy per row took about 100 MB.
  const std::int64_t disk = f.Int(ctx,
                                  "select pg_total_relation_size('queue_payload') + "
                                  "pg_total_relation_size('smtp_queue')");
  EXPECT_LT(disk, 4 << 20) << disk;
  // Every row reads back as its own Received field, then the message.
  for (const auto& r : rows) EXPECT_EQ(Read(f, RowOf(f, r.Rcpt)), r.Header + shared) << r.Rcpt;
  std::ignore = f.plugin->Close(ctx);
}

TEST_F(SharedPayload, TheMessageGoesWithItsLastRow) {
  auto f = OpenFresh(ctx);
  ASSERT_TRUE(f.plugin);
  const std::string text = "Subject: shared\r\n\r\nbody\r\n";
  std::vector<Plugin::Row> rows;
  for (std::string r : {"a@x", "b@x", "c@x", "d@x"}) rows.push_back({r, HeaderFor(r)});
  ASSERT_FALSE(f.plugin->AddMessages(ctx, rows, Message(text)));
  // Another message, which none of this touches.
  ASSERT_FALSE(
      f.plugin->AddMessage(ctx, "other@x", HeaderFor("other@x"), Message("Subject: o\r\n\r\n")));
  const std::string other = RowOf(f, "other@x");
  ASSERT_EQ(f.Int(ctx, "select count(*) from queue_payload"), 2);
  auto intact = [&](std::vector<std::string> left) {
    for (const auto& r : left) EXPECT_EQ(Read(f, RowOf(f, r)), HeaderFor(r) + text) << r;
    EXPECT_EQ(Read(f, other), HeaderFor("other@x") + "Subject: o\r\n\r\n");
  };

  // Each way a row goes, the message stays while rows of it are left.
  auto claimed = f.plugin->GetQueueItems(ctx).value();
  ASSERT_EQ(claimed.size(), 5u);
  ASSERT_FALSE(f.plugin->DeleteQueueItem(ctx, RowOf(f, "a@x")));
  EXPECT_EQ(f.Int(ctx, "select count(*) from queue_payload"), 2);
  intact({"b@x", "c@x", "d@x"});
  ASSERT_FALSE(f.plugin->ClearMessage(ctx, RowOf(f, "b@x")));
  EXPECT_EQ(f.Int(ctx, "select count(*) from queue_payload"), 2);
  intact({"c@x", "d@x"});
  ASSERT_FALSE(f.plugin->UpdateQueueRetry(ctx, RowOf(f, "c@x"), 1, std::time(nullptr)));
  ASSERT_FALSE(f.plugin->ClearAll(ctx, false));
  EXPECT_EQ(f.Int(ctx, "select count(*) from smtp_queue"), 2);
  EXPECT_EQ(f.Int(ctx, "select count(*) from queue_payload"), 2);
  intact({"d@x"});
  // A message still named by a row cannot be deleted behind it.
  auto early = pgpool::Exec(*f.db).Exec(ctx, gq::Raw("delete from queue_payload"));
  EXPECT_TRUE(early);
  EXPECT_EQ(f.Int(ctx, "select count(*) from queue_payload"), 2);

  ASSERT_FALSE(f.plugin->DeleteQueueItem(ctx, RowOf(f, "d@x")));
  EXPECT_EQ(f.Int(ctx, "select count(*) from queue_payload"), 1);
  EXPECT_EQ(Read(f, other), HeaderFor("other@x") + "Subject: o\r\n\r\n");
  ASSERT_FALSE(f.plugin->ClearAll(ctx, true));
  EXPECT_EQ(f.Int(ctx, "select count(*) from queue_payload"), 0);
  std::ignore = f.plugin->Close(ctx);
}

// Two transactions delete the last two rows of a message at the same time:
// the second to get there must see the first's delete once it is committed.
TEST_F(SharedPayload, ConcurrentDeletesOfTheLastTwoRowsLeaveNoMessageBehind) {
  auto f = OpenFresh(ctx);
  ASSERT_TRUE(f.plugin);
  auto second = pgpool::Pool::New(f.cfg).value();
  auto add = [&] {
    ASSERT_FALSE(f.plugin->AddMessages(ctx, {{"a@x", HeaderFor("a@x")}, {"b@x", HeaderFor("b@x")}},
                                       Message("Subject: two\r\n\r\n")));
  };
  auto waitFor = [](auto cond) {
    for (int i = 0; i < 60000 && !cond(); i++) std::this_thread::sleep_for(1ms);
    return cond();
  };

  // The first deletes its row and holds its transaction open until the
  // second is in its own delete, either waiting for the first or through.
  add();
  const std::string a = RowOf(f, "a@x"), b = RowOf(f, "b@x");
  std::atomic<bool> firstDeleted{false}, release{false}, secondDone{false};
  std::atomic<std::int64_t> secondPid{0};
  std::jthread first([&] {
    auto err = pgpool::BeginFunc(ctx, *f.db, [&](pgpool::Tx& tx) -> orvo::Error {
      if (auto e = pgpool::TxExec(tx).Exec(ctx, gq::Raw("delete from smtp_queue where id = $1", a)))
        return e;
      firstDeleted = true;
      while (!release.load()) std::this_thread::sleep_for(1ms);
      return {};
    });
    EXPECT_FALSE(err) << err.Text();
  });
  ASSERT_TRUE(waitFor([&] { return firstDeleted.load(); }));
  std::jthread other([&] {
    auto err = pgpool::BeginFunc(ctx, *second, [&](pgpool::Tx& tx) -> orvo::Error {
      std::int64_t pid = 0;
      if (auto e = pgpool::TxQuery(tx).QueryRow(ctx, gq::Raw("select pg_backend_pid()"), pid))
        return e;
      secondPid = pid;
      return pgpool::TxExec(tx).Exec(ctx, gq::Raw("delete from smtp_queue where id = $1", b));
    });
    EXPECT_FALSE(err) << err.Text();
    secondDone = true;
  });
  ASSERT_TRUE(waitFor([&] {
    if (secondDone.load()) return true;
    if (secondPid.load() == 0) return false;
    return f.Int(ctx, fmt::format("select count(*) from pg_stat_activity where pid = {} and "
                                  "wait_event_type = 'Lock'",
                                  secondPid.load())) == 1;
  }));
  release = true;
  first.join();
  other.join();
  EXPECT_EQ(f.Int(ctx, "select count(*) from smtp_queue"), 0);
  EXPECT_EQ(f.Int(ctx, "select count(*) from queue_payload"), 0);

  // Many messages, their rows deleted from both ends at once.
  f.Run(ctx, "delete from smtp_queue");
  for (int i = 0; i < 200; i++) add();
  std::vector<std::string> as, bs;
  {
    auto got = pgpool::Slice<std::string>(*f.db).Query(
        ctx, gq::Raw("select id::text from smtp_queue where rcpt_email = 'a@x' order by "
                     "payload_id"));
    as = got.value();
    got = pgpool::Slice<std::string>(*f.db).Query(
        ctx, gq::Raw("select id::text from smtp_queue where rcpt_email = 'b@x' order by "
                     "payload_id desc"));
    bs = got.value();
  }
  ASSERT_EQ(as.size(), 200u);
  {
    std::jthread x([&] {
      for (const auto& id : as) EXPECT_FALSE(f.plugin->DeleteQueueItem(ctx, id));
    });
    std::jthread y([&] {
      for (const auto& id : bs) EXPECT_FALSE(f.plugin->ClearMessage(ctx, id));
    });
  }
  EXPECT_EQ(f.Int(ctx, "select count(*) from smtp_queue"), 0);
  EXPECT_EQ(f.Int(ctx, "select count(*) from queue_payload"), 0);

  // A delete whose connection dies before it commits changes nothing.
  add();
  std::atomic<std::int64_t> pid{0};
  std::jthread killed([&] {
    std::ignore = pgpool::BeginFunc(ctx, *second, [&](pgpool::Tx& tx) -> orvo::Error {
      std::int64_t p = 0;
      if (auto e = pgpool::TxQuery(tx).QueryRow(ctx, gq::Raw("select pg_backend_pid()"), p))
        return e;
      for (std::string r : {"a@x", "b@x"})
        if (auto e = pgpool::TxExec(tx).Exec(
                ctx, gq::Raw("delete from smtp_queue where rcpt_email = $1", r)))
          return e;
      pid = p;
      return pgpool::TxExec(tx).Exec(ctx, gq::Raw("select pg_sleep(600)"));
    });
  });
  ASSERT_TRUE(waitFor([&] { return pid.load() != 0; }));
  f.Run(ctx, fmt::format("select pg_terminate_backend({})", pid.load()));
  killed.join();
  EXPECT_EQ(f.Int(ctx, "select count(*) from smtp_queue"), 2);
  EXPECT_EQ(f.Int(ctx, "select count(*) from queue_payload"), 1);
  EXPECT_EQ(Read(f, RowOf(f, "b@x")), HeaderFor("b@x") + "Subject: two\r\n\r\n");
  second->Close();
  std::ignore = f.plugin->Close(ctx);
}

// Rows stored with a full copy each, as the schema before kept them.
struct OldRow {
  std::string id, mid;
  std::optional<std::string> data;  // none: the row had no stored message
};

TEST_F(SharedPayload, OldRowsMoveToOneCopyPerMessageAndBack) {
  auto cfg = pgtest::NewDatabase().value();
  auto db = pgpool::Pool::New(cfg).value();
  auto src = runner::FSSource::New(orvo::embedded::smtpqueue_migrations()).value();
  runner::Migrator m(src, db);
  ASSERT_FALSE(m.Migrate(ctx, 9));

  const std::string body = "Subject: a\r\nFrom: s@x\r\n\r\nbody\r\n";
  const std::string listed = "X-Blacklisted-At: zen.example\r\n";
  const std::string folded = "Received: from [1.2.3.4]\r\n\tby mx\r\n \tfor ";
  std::vector<OldRow> old{
      // One message for three recipients, each copy with its own field.
      {"1", "a@n", folded + "r1@x; date\r\n" + listed + body},
      {"2", "a@n", folded + "r2@x; date\r\n" + listed + body},
      {"3", "a@n", folded + "r3@x; date\r\n" + listed + body},
      // A row of the same message whose copy differs after its field.
      {"4", "a@n", folded + "r4@x; date\r\n" + body + "more\r\n"},
      // Copies stored without a field of their own.
      {"5", "b@n", "Subject: b\r\n\r\nb\r\n"},
      {"6", "b@n", "Subject: b\r\n\r\nb\r\n"},
      // No line end at all; a field longer than the look for its end;
      // bytes that are no text; a field ending the copy; an empty copy.
      {"7", "c@n", "no line end"},
      {"8", "d@n", "Received: " + std::string(70000, 'x') + "\r\n" + body},
      {"9", "e@n", std::string("X-8bit: \xff\xfe\x00\x01\r\n", 14) + body},
      {"10", "f@n", "Received: last\r\n"},
      {"11", "g@n", ""},
      // A row without a stored message.
      {"12", "h@n", std::nullopt},
  };
  for (auto& r : old) {
    r.id = fmt::format("{:032x}", std::stoi(r.id));
    ASSERT_FALSE(pgpool::Exec(*db).Exec(
        ctx, gq::Raw("insert into smtp_queue (id, message_id, helo, ip, tls, sender_email, "
                     "rcpt_email) values ($1, $2, 'h', '1.2.3.4', false, 's@x', $3)",
                     r.id, r.mid, r.id)));
    if (r.data) {
      ASSERT_FALSE(pgpool::Exec(*db).Exec(
          ctx, gq::Raw("insert into message_payload (smtp_queue_id, data) values ($1, $2)", r.id,
                       dbt::Bytes(r.data->begin(), r.data->end()))));
    }
  }

  // Up: as the plugin opens the database.
  SetQueueSettings(cfg);
  Fresh f{cfg, OpenPlugin(ctx), db};
  EXPECT_EQ(f.Text(ctx, "select version::text || ' ' || dirty::text from schema_migrations"),
            "10 false");
  for (const auto& r : old) EXPECT_EQ(Read(f, r.id), r.data.value_or("<none>")) << r.id;
  // Messages a (twice: two different rests), b, and the five single ones.
  EXPECT_EQ(f.Int(ctx, "select count(*) from queue_payload"), 8);
  EXPECT_EQ(f.Int(ctx,
                  "select count(distinct payload_id) from smtp_queue where message_id = "
                  "'a@n' and rcpt_email <> '" +
                      old[3].id + "'"),
            1);
  EXPECT_EQ(f.Text(ctx, "select convert_from(header, 'UTF8') from smtp_queue where id = '" +
                            old[1].id + "'"),
            folded + "r2@x; date\r\n");
  // New rows go on from there; deleting an old message's rows takes it.
  ASSERT_FALSE(f.plugin->AddMessage(ctx, "new@x", "R: new\r\n", Message(body)));
  EXPECT_EQ(Read(f, RowOf(f, "new@x")), "R: new\r\n" + body);
  for (int i : {0, 1, 2}) ASSERT_FALSE(f.plugin->DeleteQueueItem(ctx, old[i].id));
  EXPECT_EQ(f.Int(ctx, "select count(*) from queue_payload"), 8);
  old.erase(old.begin(), old.begin() + 3);

  // Down: a full copy per row again, the same bytes.
  ASSERT_FALSE(m.Migrate(ctx, 9));
  std::map<std::string, std::string> back;
  auto err = pgpool::Query(*db).EachRow(
      ctx,
      [&](pgpool::Rows& r) -> orvo::Error {
        std::string id;
        dbt::Bytes data;
        if (auto e = r.Scan(id, data)) return e;
        back[id] = std::string(data.begin(), data.end());
        return {};
      },
      gq::Raw("select smtp_queue_id::text, data from message_payload"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(back.size(), 1 + std::count_if(old.begin(), old.end(),
                                           [](const OldRow& r) { return r.data.has_value(); }));
  for (const auto& r : old) {
    auto it = back.find(r.id);
    if (!r.data) {
      EXPECT_EQ(it, back.end()) << r.id;
      continue;
    }
    ASSERT_NE(it, back.end()) << r.id;
    EXPECT_EQ(it->second, *r.data) << r.id;
  }
  EXPECT_EQ(back[RowOf(f, "new@x")], "R: new\r\n" + body);
  EXPECT_EQ(f.Int(ctx,
                  "select count(*) from information_schema.columns where table_name = "
                  "'smtp_queue' and column_name in ('header', 'payload_id')"),
            0);
  EXPECT_EQ(f.Int(ctx, "select count(*) from pg_class where relname = 'queue_payload'"), 0);
  // Deleting a row takes its copy, as it did.
  ASSERT_FALSE(
      pgpool::Exec(*db).Exec(ctx, gq::Raw("delete from smtp_queue where id = $1", old[0].id)));
  EXPECT_EQ(f.Int(ctx, "select count(*) from message_payload"),
            static_cast<std::int64_t>(back.size()) - 1);

  // And up once more.
  ASSERT_FALSE(m.Migrate(ctx, 10));
  for (std::size_t i = 1; i < old.size(); i++)
    EXPECT_EQ(Read(f, old[i].id), old[i].data.value_or("<none>")) << old[i].id;
  std::ignore = f.plugin->Close(ctx);
}

}  // namespace
}  // namespace orvo::plugins::smtpqueue::pgsql
