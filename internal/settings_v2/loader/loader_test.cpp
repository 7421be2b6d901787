#include "internal/settings_v2/loader/loader.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/dbi/pgtest/pgtest.h"
#include "internal/common/task.h"
#include "internal/plugins/settingsdb/pgsql/test_plugin.h"
#include "internal/settings_v2/settings.h"
#include "internal/settings_v2/utils/utils.h"

namespace orvo::settings_v2::loader {
namespace {

namespace gq = common::dbi::gq;
namespace pgpool = common::dbi::pgpool;
namespace settingsdb = plugins::settingsdb;
using namespace std::chrono_literals;

// A pass with a settings database of its own: the plugin opened on a new
// database, a new tree read from it, and the two tasks running.
class Pass : public ::testing::Test {
 protected:
  void SetUp() override {
    auto o = plugins::settingsdb::pgsql::testing::OpenFresh(ctx);
    ASSERT_TRUE(o.plugin && o.db);
    db = o.db;
    auto plugin = o.plugin;
    settingsdb::Settings.store(plugin);
    Init();
    clearChangedChan(ctx);
    tasks.Go([c = ctx] { Loader(c); });
    tasks.Go([c = ctx] { Storer(c); });
  }
  void TearDown() override {
    cancel();
    tasks.Wait();
    settingsdb::Settings.store(nullptr);
  }

  std::string Stored(const std::string& path) {
    std::string v;
    auto err = pgpool::Query(*db).QueryRow(
        bg, gq::Raw("select coalesce(data #>> $1::text[], '') from settings_v2", path), v);
    EXPECT_FALSE(err) << err.Text();
    return v;
  }
  std::string StoredAt() {
    std::string v;
    auto err =
        pgpool::Query(*db).QueryRow(bg, gq::Raw("select updated_at::text from settings_v2"), v);
    EXPECT_FALSE(err) << err.Text();
    return v;
  }
  // Waits until the storer has been idle for a while: a store still on its
  // way would otherwise land after a test's own write, and the last writer
  // of the whole document wins.
  void WaitStorerIdle() {
    std::string last = StoredAt();
    for (int quiet = 0, i = 0; quiet < 15 && i < 300; ++i) {
      std::this_thread::sleep_for(100ms);
      std::string now = StoredAt();
      auto pending = utils::Tx.Read([](const utils::TxState& tx) { return tx.Pending(); });
      quiet = now == last && pending == 0 ? quiet + 1 : 0;
      last = now;
    }
  }
  void Exec(const std::string& sql) {
    auto conn = db->Acquire(bg);
    ASSERT_TRUE(conn) << conn.error().Text();
    auto err = conn->ExecScript(bg, sql);
    ASSERT_FALSE(err) << err.Text();
  }
  // Waits (up to a generous limit) until cond holds.
  template <class F>
  bool Eventually(F cond) {
    for (int i = 0; i < 300; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return cond();
  }

  // The test's own queries run beyond the end of the pass.
  common::Context bg = common::Context::Background();
  std::pair<common::Context, common::CancelFunc> pass =
      common::WithCancel(common::Context::Background());
  common::Context& ctx = pass.first;
  common::CancelFunc& cancel = pass.second;
  std::shared_ptr<pgpool::Pool> db;
  common::TaskGroup tasks;
};

TEST_F(Pass, LocalChangesAreStoredAndOtherNodesStoresAreLoaded) {
  for (int i = 0; i < 50; ++i) S->Srv.ServerName.Set("mx" + std::to_string(i) + ".test");
  EXPECT_TRUE(Eventually([&] { return Stored("{Srv,ServerName}") == "mx49.test"; }));
  WaitStorerIdle();

  // Another node stores a document of its own.
  Exec(R"(update settings_v2 set updated_at = now(),
            data = jsonb_set(data, '{Srv,ServerName}', '"other.test"'))");
  EXPECT_TRUE(Eventually([&] { return S->Srv.ServerName.Get() == "other.test"; }));
}

TEST_F(Pass, UnstoredChangesSurviveReloadsAndFailedStoresAreRetried) {
  S->Srv.ServerName.Set("first.test");
  ASSERT_TRUE(Eventually([&] { return Stored("{Srv,ServerName}") == "first.test"; }));

  // The database refuses this node's stores for a while.
  Exec(R"(create table refuse_store (x int);
          insert into refuse_store values (1);
          create function refuse() returns trigger language plpgsql as $$
          begin
            if exists (select 1 from refuse_store) then raise exception 'store refused'; end if;
            return new;
          end $$;
          create trigger refuse before update on settings_v2
            for each row execute function refuse();)");
  S->Srv.LocalhostIP.Set("10.0.0.1");
  // Meanwhile another node stores (past the trigger).
  Exec(R"(set session_replication_role = replica;
          update settings_v2 set updated_at = now(),
            data = jsonb_set(data, '{Srv,ServerName}', '"other.test"');
          reset session_replication_role;)");
  // Long enough for several loader turns, each finding a newer document.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(S->Srv.LocalhostIP.Get(), "10.0.0.1");
  EXPECT_EQ(S->Srv.ServerName.Get(), "first.test");

  // Once the database takes stores again, the change is stored without any
  // further change: the whole tree wins, as the last store always does.
  Exec("delete from refuse_store");
  EXPECT_TRUE(Eventually([&] { return Stored("{Srv,LocalhostIP}") == "10.0.0.1"; }));
  EXPECT_EQ(Stored("{Srv,ServerName}"), "first.test");
}

TEST_F(Pass, ChangesStillUnstoredAtTheEndOfThePassAreStored) {
  S->Srv.ServerName.Set("last.test");
  cancel();
  tasks.Wait();
  EXPECT_EQ(Stored("{Srv,ServerName}"), "last.test");
}

TEST_F(Pass, DocumentWithUnknownKeysAndATypeErrorIsReadUpToTheError) {
  Exec(R"(update settings_v2 set updated_at = now(), data =
            '{"Srv": {"ServerName": "a.test", "Extra": 1}, "Unknown": {},
              "SMTP": {"ListenIP": "1.2.3.4", "MaxClients": "many", "SslListenPort": 1}}')");
  EXPECT_TRUE(Eventually([&] { return S->SMTP.ListenIP.Get() == "1.2.3.4"; }));
  EXPECT_EQ(S->Srv.ServerName.Get(), "a.test");
  EXPECT_EQ(S->SMTP.SslListenPort.Get(), 0);
}

}  // namespace
}  // namespace orvo::settings_v2::loader
