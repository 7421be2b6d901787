// Opening a mailbox brings the messages an older server stored up to date in
// the background.
#include <gtest/gtest.h>

#include <thread>

#include "internal/common/helpers/bytes_rw.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/folder.h"
#include "internal/plugins/mailstorage/pgsql2/services_fixture.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"
#include "internal/plugins/settingsdb/pgsql/test_plugin.h"

namespace orvo::plugins::mailstorage::pgsql2 {
namespace {

namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;
using namespace std::chrono_literals;

class OpenMigrates : public StorageServices {
 protected:
  void TearDown() override {
    // The plugin waits for its runs before the settings database goes.
    plugin.reset();
    settingsdb::Settings.store(nullptr);
    StorageServices::TearDown();
  }
  std::string T(const std::string& table) { return "\"" + prefix + "_" + table + "\""; }
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    auto err = pgpool::Query(*MainDb()).EachRow(
        ctx,
        [&](pgpool::Rows& rows) {
          std::string v;
          if (auto e = rows.Scan(v)) return e;
          out.push_back(v);
          return orvo::Error();
        },
        gq::Raw(sql));
    EXPECT_FALSE(err) << sql << ": " << err.Text();
    return out;
  }

  const std::string prefix = tools::GetPrefix("old@example.org");
};

TEST_F(OpenMigrates, AnOpenedMailboxsOlderMessagesGetTheirEnvelopesAndSortData) {
  // The mailbox as an older server left it: made and filled without the
  // plugin, its messages at data version 0 without envelope or sort data.
  auto inbox = boxes::GetInbox(ctx, plugin->Pools(), std::string(KeyRoot), "example.org",
                               "old@example.org", prefix, false);
  ASSERT_TRUE(inbox) << inbox.error().Text();
  for (const char* subject : {"=?utf-8?B?0J/RgNC40LLQtdGC?=", "plain"}) {
    auto rw = common::helpers::NewBytesReaderWriter(
        std::string("From: a@example.org\r\nTo: old@example.org\r\nSubject: ") + subject +
        "\r\nDate: Tue, 05 Mar 2024 10:11:12 +0300\r\n\r\nbody\r\n");
    std::ignore = rw->ReadAll();
    ASSERT_TRUE((*inbox)->AddMsg(ctx, rw, std::chrono::system_clock::now()));
  }
  const std::string envelopes = "select data from " + T("envelope") + " order by message_id";
  const auto appended = Column(envelopes);
  ASSERT_EQ(appended.size(), 2u);
  Exec("update " + T("message") + " set data_version = 0");
  Exec("update " + T("envelope") + " set data = ''");
  Exec("delete from " + T("message_sort_data"));
  const std::string version = "select version::text from data_version where domain = 'example.org'";
  ASSERT_EQ(Column(version), std::vector<std::string>{});
  auto sdb = settingsdb::pgsql::testing::OpenFresh(root);
  ASSERT_TRUE(sdb.plugin);
  settingsdb::Settings.store(sdb.plugin);

  // Opened with a context that does not carry the pass's root, as tools and
  // tests open mailboxes: the run takes the plugin's own.
  ASSERT_TRUE(plugin->GetInbox(common::Context::Background(), "example.org", "Old"));
  const std::vector<std::string> done{"2"};
  while (Column(version) != done) std::this_thread::sleep_for(10ms);

  EXPECT_EQ(Column("select data_version::text from " + T("message") + " order by id"),
            (std::vector<std::string>{"2", "2"}));
  EXPECT_EQ(Column(envelopes), appended);
  EXPECT_EQ(Column("select subject || ' ' || to_char(date at time zone 'UTC', "
                   "'YYYY-MM-DD HH24:MI') from " +
                   T("message_sort_data") + " order by message_id"),
            (std::vector<std::string>{"Привет 2024-03-05 07:11", "plain 2024-03-05 07:11"}));
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2
