#include "internal/plugins/mailstorage/pgsql2/purge_job.h"

#include <gtest/gtest.h>

#include <latch>
#include <mutex>

#include "internal/common/helpers/bytes_rw.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/append.h"
#include "internal/plugins/mailstorage/pgsql2/services_fixture.h"
#include "internal/plugins/mailstorage/pgsql2/sql/purge.h"
#include "internal/plugins/mailstorage/pgsql2/sql/sql.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"
#include "internal/plugins/settingsdb/pgsql/test_plugin.h"

namespace orvo::plugins::mailstorage::pgsql2 {
namespace {

namespace trace = common::trace;
using namespace std::chrono_literals;
using types::MailsPermDeletionInfo;

constexpr const char* kDomain = "example.org";

class PermDeletion : public StorageServices {
 protected:
  void SetUp() override {
    StorageServices::SetUp();
    o = settingsdb::pgsql::testing::OpenFresh(ctx);
    ASSERT_TRUE(o.plugin);
    settingsdb::Settings.store(o.plugin);
  }
  void TearDown() override {
    deleter.reset();
    settingsdb::Settings.store(nullptr);
    StorageServices::TearDown();
  }
  std::string Box(const std::string& user, int messages) {
    const std::string prefix = tools::GetPrefix(user);
    auto err = sql::PrepareMailbox(ctx, *plugin->Pools(), kDomain, user, prefix);
    EXPECT_FALSE(err) << err.Text();
    for (int i = 0; i < messages; ++i) {
      auto rw = common::helpers::NewBytesReaderWriter("Subject: s\r\n\r\nold mail\r\n");
      auto r = boxes::AddMsg(ctx, *plugin->Pools(), kDomain, user, prefix, "INBOX", rw,
                             std::chrono::system_clock::time_point(1714521600s));
      EXPECT_TRUE(r) << r.error().Text();
    }
    return prefix;
  }
  static MailsPermDeletionInfo Filter(bool onlyFind) {
    MailsPermDeletionInfo info;
    info.Condition.Op = "and";
    info.Condition.Conditions = {{"date", "=", "2024-05-01"}};
    info.OnlyFind = onlyFind;
    info.Count = 7;
    return info;
  }
  MailsPermDeletionInfo Stored() {
    std::string data = o.Text(ctx,
                              "select coalesce(data, '') from states where name = "
                              "'plugins|2|pgStorage|example.org|MailsPermDeletetionInfo'");
    MailsPermDeletionInfo info;
    if (!data.empty() && data != "null") {
      EXPECT_FALSE(common::jsoncodec::Unmarshal(data, info));
    }
    return info;
  }

  settingsdb::pgsql::testing::Opened o;
  std::unique_ptr<Deleter> deleter = std::make_unique<Deleter>(ctx);
};

TEST_F(PermDeletion, CountThenDeleteThroughThePlugin) {
  Box("main.a@example.org", 2);
  Box("main.b@example.org", 1);
  Box("main.c@example.org", 0);

  auto idle = plugin->GetMailsPermDeletionInfo(ctx, kDomain);
  ASSERT_TRUE(idle) << idle.error().Text();
  EXPECT_FALSE(idle->Active);
  ASSERT_EQ(idle->Condition.Conditions.size(), 1u);
  EXPECT_EQ(idle->Condition.Conditions[0][0], "date");

  ASSERT_FALSE(plugin->StartMailsPermDeletion(root, kDomain, Filter(true)));
  MailsPermDeletionInfo counted;
  for (int i = 0; i < 1000 && counted.Error.empty() && counted.Percent != 100; ++i) {
    auto r = plugin->GetMailsPermDeletionInfo(ctx, kDomain);
    ASSERT_TRUE(r);
    counted = *r;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(counted.Percent, 100);
  EXPECT_EQ(counted.Count, 3);
  EXPECT_FALSE(counted.Active);
  // Read once: then the default record again.
  auto after = plugin->GetMailsPermDeletionInfo(ctx, kDomain);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Percent, 0);
  EXPECT_EQ(after->Count, 0);
}

TEST_F(PermDeletion, PercentRisesPerMailbox) {
  std::vector<std::string> prefixes{Box("main.a@example.org", 2), Box("b@example.org", 1),
                                    Box("main.c@example.org", 1)};
  std::vector<std::int64_t> percents;
  std::mutex mu;
  auto pools = plugin->Pools();
  ASSERT_FALSE(deleter->Start(
      "plugins|2|pgStorage", kDomain, Filter(false),
      [&](const MailsPermDeletionInfo& i, const std::function<orvo::Error()>& progress) {
        return sql::FindMailsForPermDeletion(ctx, *pools, kDomain, i, progress);
      },
      [&](const std::vector<std::string>& ps, const MailsPermDeletionInfo& i,
          const std::function<orvo::Error(std::int64_t)>& progress) {
        return sql::MailPermDelete(ctx, *pools, kDomain, ps, i, [&](std::int64_t n) {
          std::lock_guard lk(mu);
          auto err = progress(n);
          percents.push_back(Stored().Percent);
          return err;
        });
      }));
  deleter->Wait();
  EXPECT_EQ(percents, (std::vector<std::int64_t>{33, 66, 99}));
  auto end = Stored();
  EXPECT_EQ(end.Percent, 100);
  EXPECT_EQ(end.Count, 0);
  EXPECT_FALSE(end.Active);
  EXPECT_EQ(end.Error, "");
  for (const auto& p : prefixes)
    EXPECT_EQ(sql::GetUsage(ctx, *pools, kDomain, p, "INBOX").value_or(-1), 0);
}

TEST_F(PermDeletion, OneJobPerDomainAndFailuresAreKept) {
  std::latch go(1);
  auto blocked = [&](const MailsPermDeletionInfo&, const std::function<orvo::Error()>&)
      -> orvo::Result<std::map<std::string, std::int64_t>> {
    go.wait();
    return trace::Failure(trace::Errorf("database went away"));
  };
  auto none = [](const std::vector<std::string>&, const MailsPermDeletionInfo&,
                 const std::function<orvo::Error(std::int64_t)>&) { return orvo::Error{}; };
  ASSERT_FALSE(deleter->Start("plugins|2|pgStorage", kDomain, Filter(false), blocked, none));
  // In this process, and on another node that shares the state.
  auto again = deleter->Start("plugins|2|pgStorage", kDomain, Filter(false), blocked, none);
  ASSERT_TRUE(again);
  EXPECT_EQ(trace::UnTrace(again).Text(), "a permanent deletion of example.org is running");
  Deleter other(ctx);
  ASSERT_TRUE(other.Start("plugins|2|pgStorage", kDomain, Filter(false), blocked, none));
  go.count_down();
  deleter->Wait();

  auto failed = deleter->GetInfo("plugins|2|pgStorage", kDomain);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Error, "database went away");
  EXPECT_FALSE(failed->Active);
  EXPECT_EQ(failed->Percent, 100);
  EXPECT_EQ(deleter->GetInfo("plugins|2|pgStorage", kDomain)->Error, "");

  // A job whose node died: after 60 seconds it is cleared and may start
  // again.
  o.Run(ctx,
        "update states set data = jsonb_set(jsonb_set(coalesce(nullif(data, 'null'), "
        "'{}')::jsonb, '{Active}', 'true'), '{LastUpdate}', '\"2020-01-01T00:00:00Z\"')::text "
        "where name like '%MailsPermDeletetionInfo'");
  EXPECT_FALSE(other.Start(
      "plugins|2|pgStorage", kDomain, Filter(true),
      [](const MailsPermDeletionInfo&,
         const std::function<orvo::Error()>&) -> orvo::Result<std::map<std::string, std::int64_t>> {
        return std::map<std::string, std::int64_t>{};
      },
      none));
  other.Wait();
  auto counted = other.GetInfo("plugins|2|pgStorage", kDomain);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->Percent, 100);
  EXPECT_EQ(counted->Count, 0);
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2
