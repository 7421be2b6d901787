/*
 * Checks the making of a message, the exact text of its Received field and the rows it leaves in a
 * real queue database. The first two tests need no database. The fixture puts a fresh queue, a
 * mail storage and a plugin pool into the process-wide pointers that the code under test reads,
 * and puts them back or clears them afterwards. Its tests send through NewMessage and AddToQueue,
 * then read the tables with SQL to compare what was stored.
 */
#include "internal/engines/mail/queue/message/message.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/dbi/pgtest/pgtest.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/plugin.h"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.h"
#include "internal/plugins/mailstorage/pgsql2/sql/sql.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"
#include "internal/plugins/pool/pool.h"
#include "internal/plugins/settingsdb/pgsql/plugin.h"
#include "internal/plugins/settingsdb/plugin.h"
#include "internal/plugins/smtpqueue/pgsql/test_support.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::mail::queue::message {
namespace {

namespace pgtest = common::dbi::pgtest;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;
namespace trace = common::trace;
namespace qtest = plugins::smtpqueue::pgsql::testing;
namespace storage = plugins::mailstorage::pgsql2;
using common::helpers::sets::Set;

std::shared_ptr<types::Payload> PayloadOf(const std::string& text) {
  auto p = std::make_shared<types::Payload>();
  // WriteAll returns an error, so false means success. ASSERT_FALSE would not compile here, as it
  // needs a function returning void.
  EXPECT_FALSE(p->WriteAll(text));
  return p;
}

Set<std::string> Rcpts(std::initializer_list<std::string> list) {
  Set<std::string> s;
  for (const auto& r : list) s.Add(r);
  return s;
}

TEST(NewMessage, IdentifierAndLowerCase) {
  settings_v2::Init();
  // NewMessage copies the server name into the ID, so the name has to be set before the first
  // call.
  settings_v2::S->Srv.ServerName.Set("mx.example.org");
  auto payload = PayloadOf("Subject: x\r\n\r\nbody\r\n");
  auto m = NewMessage(payload, "10.1.2.3", "Client.Example", "Sender@Example.ORG", true,
                      Rcpts({"A@X.org", "b@x.org"}), {"zen.example"});
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_TRUE(std::regex_match((*m)->ID, std::regex("[0-9a-f]{32}@mx\\.example\\.org")))
      << (*m)->ID;
  EXPECT_EQ((*m)->SenderEmail, "sender@example.org");
  // Compared as a set, so that the test does not depend on the order in which Set hands out its
  // elements.
  std::set<std::string> rcpts((*m)->Recipients.begin(), (*m)->Recipients.end());
  EXPECT_EQ(rcpts, (std::set<std::string>{"a@x.org", "b@x.org"}));
  EXPECT_EQ((*m)->Payload, payload);
  EXPECT_EQ((*m)->IP, "10.1.2.3");
  // Helo keeps its capitals, unlike the sender and the recipients: it is recorded as the client
  // gave it.
  EXPECT_EQ((*m)->Helo, "Client.Example");
  EXPECT_TRUE((*m)->TLS);
  EXPECT_EQ((*m)->ListedAt, std::vector<std::string>{"zen.example"});
  // ASSERT, not EXPECT: the next line dereferences Meta.
  ASSERT_TRUE((*m)->Meta);
  EXPECT_FALSE((*m)->Meta->IsReply);
  // A new name affects only what is made after it.
  auto other = NewMessage(payload, "", "", "", false, {}, {}).value();
  settings_v2::S->Srv.ServerName.Set("other.example.org");
  EXPECT_TRUE(other->ID.ends_with("@mx.example.org"));
  EXPECT_NE(other->ID, (*m)->ID);
  EXPECT_TRUE(NewMessage(payload, "", "", "", false, {}, {}).value()->ID.ends_with(
      "@other.example.org"));
  settings_v2::Init();
}

// Compares the whole field, so that the folding, the spaces and the final CRLF are fixed as well.
// The cases cover the four combinations of TLS and Auth: with both set, "ESMTP", "S" and "A" join
// to "ESMTPSA".
TEST(ReceivedField, ByteForByte) {
  QueueMessage m;
  m.IP = "192.0.2.7";
  m.Helo = "client.example";
  m.SenderEmail = "s@example.org";
  m.ID = "0123456789abcdef0123456789abcdef@mx.example.org";
  const std::string date = "Tue, 03 Dec 2024 10:15:00 +0300";
  struct Case {
    bool tls, auth;
    std::string with;
  } cases[] = {{false, false, "ESMTP"},
               {true, false, "ESMTPS"},
               {false, true, "ESMTPA"},
               {true, true, "ESMTPSA"}};
  for (const auto& c : cases) {
    m.TLS = c.tls;
    m.Auth = c.auth;
    EXPECT_EQ(ReceivedField(m, "mx.example.org", "r@example.net", date),
              "Received: from [192.0.2.7] (helo=client.example)\r\n"
              "\tby mx.example.org (Orvo mail server) with " +
                  c.with +
                  "\r\n"
                  "\t(envelope-from <s@example.org>)\r\n"
                  "\tid 0123456789abcdef0123456789abcdef@mx.example.org\r\n"
                  "\tfor r@example.net; Tue, 03 Dec 2024 10:15:00 +0300\r\n");
  }
}

// A queue and a mail storage of one local domain on databases of the test
// run, with the mailbox "gone@local.example" archived.
class AddToQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_v2::Init();
    settings_v2::S->Srv.ServerName.Set("mx.example.org");
    // exchange returns the plugin that was there before, which TearDown stores again.
    savedPool = plugins::pool::Pool.exchange(plugins::pool::NewPluginPool());
    savedDb = plugins::settingsdb::Settings.exchange(plugins::settingsdb::pgsql::GetPlugin());

    auto mcfg = pgtest::NewDatabase();
    ASSERT_TRUE(mcfg) << mcfg.error().Text();
    auto entry = storage::settings::EmptyParams(storage::PluginName);
    entry->Domain = "local.example";
    entry->Host = mcfg->Host;
    entry->Port = mcfg->Port;
    entry->MboxesDb = mcfg->Database;
    entry->User = mcfg->User;
    entry->Pass = mcfg->Password;
    entry->MaxConn = 4;
    entry->StorageNotReady = false;
    // Makes local.example the one domain with a storage here; for the remote.example addresses of
    // the tests the archive check has none to ask.
    settings_v2::S->System.MailStorages.Append("local.example", entry);
    ASSERT_FALSE(plugins::pool::Pool.load()->Set(std::string(storage::PluginName),
                                                 plugins::base::TypeMailStorage, mailStorage));
    ASSERT_TRUE(mailStorage->Init(ctx));
    const std::string gone = "gone@local.example";
    ASSERT_FALSE(mailStorage->PrepareInbox(ctx, "local.example", gone));
    ASSERT_FALSE(storage::sql::PrepareMailbox(ctx, *mailStorage->Pools(), "local.example", gone,
                                              storage::tools::GetPrefix(gone)));
    ASSERT_FALSE(mailStorage->SetMailboxArchived(ctx, "local.example", gone, true));

    f = qtest::OpenFresh(ctx);
    ASSERT_TRUE(f.plugin);
    // AddToQueue finds its plugin through this pointer; without the store it would return
    // ErrNoQueue.
    plugins::smtpqueue::Queue.store(f.plugin);
  }
  // GoogleTest calls this even when an ASSERT ended SetUp early, so f.plugin may still be null.
  // The queue pointer is cleared before the plugin is closed, so that a later load cannot get a
  // closed one.
  void TearDown() override {
    plugins::smtpqueue::Queue.store(nullptr);
    if (f.plugin) std::ignore = f.plugin->Close(ctx);
    mailStorage.reset();
    plugins::settingsdb::Settings.store(savedDb);
    plugins::pool::Pool.store(savedPool);
    settings_v2::Init();
  }

  struct Stored {
    std::string rcpt, mid, data;
  };
  // Puts each stored copy together as header plus payload, since the header belongs to the row and
  // the payload is joined by its id. The order by recipient lets callers compare by index. After a
  // failed query the test is marked failed and the rows read so far are returned.
  std::vector<Stored> Rows() {
    std::vector<Stored> out;
    auto err = pgpool::Query(*f.db).EachRow(
        ctx,
        [&](pgpool::Rows& r) -> orvo::Error {
          Stored s;
          // Read as bytes and copied into a string afterwards, since a message body need not be
          // valid text.
          common::dbi::types::Bytes data;
          if (auto e = r.Scan(s.rcpt, s.mid, data)) return e;
          s.data.assign(data.begin(), data.end());
          out.push_back(std::move(s));
          return {};
        },
        gq::Raw("select q.rcpt_email, q.message_id, q.header || p.data from smtp_queue q "
                "join queue_payload p on p.id = q.payload_id order by q.rcpt_email"));
    EXPECT_FALSE(err) << err.Text();
    return out;
  }

  common::Context ctx = common::Context::Background();
  std::shared_ptr<plugins::pool::PluginEngine> savedPool;
  plugins::settingsdb::PluginPtr savedDb;
  std::shared_ptr<storage::pgStorage> mailStorage = storage::GetPlugin();
  qtest::Fresh f;
};

TEST_F(AddToQueueTest, OneRowPerRecipientEachWithItsReceivedField) {
  const std::string body = "Subject: hello\r\nFrom: s@example.org\r\n\r\nbody line\r\n";
  auto payload = PayloadOf(body);
  struct Case {
    bool tls;
    std::vector<std::string> listed;
    std::string with, listedField;
  } cases[] = {
      {false, {}, "ESMTP", ""},
      {true, {"zen.example", "bl.example"}, "ESMTPS",
       "X-Blacklisted-At: zen.example, bl.example\r\n"},
  };
  for (const auto& c : cases) {
    // Rows reads the whole table, so the rows of the previous case must go first.
    f.Run(ctx, "delete from smtp_queue");
    // Upper case in the addresses; one recipient is an archived local
    // mailbox, one of a domain with no storage here.
    auto m = NewMessage(payload, "192.0.2.7", "client.example", "S@Example.ORG", c.tls,
                        Rcpts({"One@Remote.example", "two@remote.example",
                               "Gone@Local.example", "three@remote.example"}),
                        c.listed)
                 .value();
    auto err = AddToQueue(ctx, *m);
    ASSERT_FALSE(err) << err.Text();
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 3u);
    // Three of the four recipients, without the archived one, in the order of the query: "three"
    // comes before "two" because "h" sorts before "w".
    std::vector<std::string> want{"one@remote.example", "three@remote.example",
                                  "two@remote.example"};
    // Gathers the date of every row; a single element at the end shows that the rows share one
    // date.
    std::set<std::string> dates;
    // Group 1 is the recipient and group 2 the date. The line break right after the protocol word
    // keeps "ESMTP" from matching "ESMTPS".
    const std::regex received(
        "Received: from \\[192\\.0\\.2\\.7\\] \\(helo=client\\.example\\)\r\n"
        "\tby mx\\.example\\.org \\(Orvo mail server\\) with " + c.with +
        "\r\n\t\\(envelope-from <s@example\\.org>\\)\r\n"
        "\tid [0-9a-f]{32}@mx\\.example\\.org\r\n"
        "\tfor ([^;]+); ((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|"
        "Sep|Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d [+-]\\d{4})\r\n");
    for (size_t i = 0; i < rows.size(); i++) {
      // A reference into rows, because the match results below point into r.data and need it to
      // stay alive.
      const auto& r = rows[i];
      EXPECT_EQ(r.rcpt, want[i]);
      EXPECT_EQ(r.mid, m->ID);
      std::smatch sm;
      ASSERT_TRUE(std::regex_search(r.data, sm, received)) << r.data;
      // regex_search accepts a match anywhere, so this check is what proves that the stored copy
      // begins with the field.
      EXPECT_EQ(sm.position(0), 0) << r.data;
      EXPECT_EQ(sm[1].str(), r.rcpt);
      dates.insert(sm[2].str());
      // What follows the Received field is the list of block lists, if there is one, and then the
      // payload unchanged. For the second case that is "X-Blacklisted-At: zen.example, bl.example"
      // and the body. ReceivedField does not write that line; it comes from ListedAt, which
      // AddToQueue passes on within the message.
      EXPECT_EQ(r.data.substr(sm.length(0)), c.listedField + body);
    }
    EXPECT_EQ(dates.size(), 1u);
  }
  // An empty recipient list stores nothing and succeeds.
  f.Run(ctx, "delete from smtp_queue");
  auto none = NewMessage(payload, "", "", "", false, {}, {}).value();
  EXPECT_FALSE(AddToQueue(ctx, *none));
  EXPECT_TRUE(Rows().empty());
}

TEST_F(AddToQueueTest, MetadataAndFailures) {
  auto payload = PayloadOf("Subject: x\r\n\r\nb\r\n");
  auto m = NewMessage(payload, "127.0.0.1", "mx", "", false, Rcpts({"a@r.example"}), {}).value();
  // Changed after NewMessage and before AddToQueue, as a caller would do it.
  m->Meta->IsCalendarSender = true;
  ASSERT_FALSE(AddToQueue(ctx, *m));
  // The whole text is compared, so the fields left alone count too: empty strings for the two
  // names and null for the recipient list.
  EXPECT_EQ(f.Text(ctx, "select meta::text from smtp_queue"),
            R"({"SmartHost": "", "IsCalendarSender": true, "ModeratedMsgSender": "", )"
            R"("OriginalRecipients": null})");

  // All rows of a message or none: a failing row takes the others with it,
  // so a client told to try again does not duplicate the rest.
  f.Run(ctx, "delete from smtp_queue");
  // The byte 0xff never occurs in UTF-8, and Lower leaves it as it is, so it reaches the database,
  // which refuses the row. The two valid recipients beside it would show up in the count if the
  // rows were stored one by one.
  auto bad = NewMessage(payload, "127.0.0.1", "mx", "", false,
                        Rcpts({"a@r.example", "b@r.example", "c\xff@r.example"}), {})
                 .value();
  EXPECT_TRUE(AddToQueue(ctx, *bad));
  EXPECT_EQ(f.Int(ctx, "select count(*) from smtp_queue"), 0);

  // No queue open: an error, nothing stored.
  plugins::smtpqueue::Queue.store(nullptr);
  auto err = AddToQueue(ctx, *m);
  ASSERT_TRUE(err);
  // AddToQueue returns the error wrapped by Trace, so it is looked for with Is rather than
  // compared directly.
  EXPECT_TRUE(trace::Is(err, ErrNoQueue)) << err.Text();
  // The failed message before this one left the table empty, so zero here means that this call
  // added nothing.
  EXPECT_EQ(f.Int(ctx, "select count(*) from smtp_queue"), 0);
}

}  // namespace
}  // namespace orvo::engines::mail::queue::message
