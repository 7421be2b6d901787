// Test support for the notices and the incoming rules: the mail domain
// example.org on the PostgreSQL mail storage of the test run, with a
// PostgreSQL user directory, a settings database and a fresh queue; messages
// are queued through the queue entry and read back as the queue's rows.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/dbi/pgtest/pgtest.h"
#include "internal/common/helpers/sets/sets.h"
#include "internal/common/journal/journal.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/util/text.h"
#include "internal/engines/mail/queue/message/message.h"
#include "internal/plugins/mailstorage/pgsql2/plugin.h"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.h"
#include "internal/plugins/pool/pool.h"
#include "internal/plugins/settingsdb/pgsql/test_plugin.h"
#include "internal/plugins/settingsdb/plugin.h"
#include "internal/plugins/smtpqueue/pgsql/test_support.h"
#include "internal/plugins/userdb/pgsql/plugin.h"
#include "internal/plugins/userdb/settings.h"
#include "internal/settings_v2/settings.h"
#include "internal/types/payload.h"

namespace orvo::engines::mail::extensions::notify::testing {

namespace pgtest = common::dbi::pgtest;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;
using Items = std::vector<std::string>;

// One queue row with its stored bytes.
using QueuedRow = plugins::smtpqueue::pgsql::testing::QueuedRow;

// SetUp swaps the process-wide plugin pool and settings database for fresh ones, puts a mail
// storage and a user directory for example.org on two databases of their own, and opens the queue
// last; TearDown puts the saved globals back. The helpers write accounts through the directory
// plugin and messages through the queue entry, so a test adds its users first, then queues, then
// reads Rows().
class MailDomain : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_v2::Init();
    common::journal::SetTargetType(1);
    settings_v2::S->Srv.ServerName.Set("mx.example.org");
    settings_v2::S->IMAP.PathSep.Set(".");
    // The exchange hands back the pool that was in place, for TearDown to restore. It comes before
    // the Set calls below, because both plugins have to register in the new pool.
    savedPool = plugins::pool::Pool.exchange(plugins::pool::NewPluginPool());
    sdb = plugins::settingsdb::pgsql::testing::OpenFresh(root);
    ASSERT_TRUE(sdb.plugin);
    savedDb = plugins::settingsdb::Settings.exchange(sdb.plugin);

    namespace storage = plugins::mailstorage::pgsql2;
    // Init takes no connection data, so the parameters of the new database go into a settings
    // entry for the domain, which is appended before the storage starts.
    auto mcfg = pgtest::NewDatabase();
    ASSERT_TRUE(mcfg) << mcfg.error().Text();
    auto entry = storage::settings::EmptyParams(storage::PluginName);
    entry->Domain = "example.org";
    entry->Host = mcfg->Host;
    entry->Port = mcfg->Port;
    entry->MboxesDb = mcfg->Database;
    entry->User = mcfg->User;
    entry->Pass = mcfg->Password;
    entry->MaxConn = 8;
    entry->StorageNotReady = false;
    settings_v2::S->System.MailStorages.Append("example.org", entry);
    ASSERT_FALSE(plugins::pool::Pool.load()->Set(std::string(storage::PluginName),
                                                 plugins::base::TypeMailStorage, mailStorage));
    ASSERT_TRUE(mailStorage->Init(root));

    namespace udb = plugins::userdb::pgsql;
    auto ucfg = pgtest::NewDatabase();
    ASSERT_TRUE(ucfg) << ucfg.error().Text();
    // Kept beyond SetUp because AddGroup opens its own pool on this database to look up ids.
    usersDb = *ucfg;
    ASSERT_FALSE(plugins::pool::Pool.load()->Set(std::string(udb::PluginName),
                                                 plugins::base::TypeUserDB, userDB));
    userDB->Init(root);
    auto p = std::static_pointer_cast<plugins::userdb::ConnParams>(userDB->GetEmptySettings());
    p->PluginName = std::string(udb::PluginName);
    // The helpers name the directory by this id in their calls, so it has to agree with them and
    // with the Append below.
    p->SourceID = "s1";
    p->MailDomain = "example.org";
    p->Host = ucfg->Host;
    p->Port = ucfg->Port;
    p->Db = ucfg->Database;
    p->User = ucfg->User;
    p->Pass = ucfg->Password;
    settings_v2::S->System.UserDBProviders.Append("s1", p);

    q = plugins::smtpqueue::pgsql::testing::OpenFresh(ctx);
    ASSERT_TRUE(q.plugin);
    // Published for code that loads the queue from this global; the outgoing rules, for one, fail
    // with ErrNoQueue while it is null.
    plugins::smtpqueue::Queue.store(q.plugin);
  }
  void TearDown() override {
    // Cleared before the plugin closes, so that nobody loads a closed queue from the global.
    plugins::smtpqueue::Queue.store(nullptr);
    // gtest runs TearDown also after a fatal failure in SetUp, so the queue may not have been
    // opened.
    if (q.plugin) std::ignore = q.plugin->Close(ctx);
    // Ends root, the context that the storage and the user directory were started with, before the
    // storage is released.
    cancel();
    mailStorage.reset();
    plugins::settingsdb::Settings.store(savedDb);
    plugins::pool::Pool.store(savedPool);
    settings_v2::Init();
  }

  // A user of the directory with the password "pw".
  void AddUser(const std::string& address) {
    auto u = std::make_shared<types::User>();
    u->Email = address;
    u->Password = "pw";
    u->Quota = -1;
    u->DisplayName = address;
    auto err = userDB->AddOrEditUser(ctx, "s1", u);
    // A failed ASSERT leaves this helper, not the calling test, which goes on with the failure
    // recorded.
    ASSERT_FALSE(err) << err.Text();
  }
  // An alias of the directory.
  void AddAlias(const std::string& address, const Items& to) {
    auto r = std::make_shared<types::Redirect>();
    r->Email = address;
    r->Name = address;
    r->Destinations = to;
    auto err = userDB->AddOrEditRedirect(ctx, "s1", r);
    ASSERT_FALSE(err) << err.Text();
  }
  // A group of the directory with the given users as members, named as its
  // address is written (the sharing pages name groups so).
  void AddGroup(const std::string& address, const Items& members) {
    auto g = std::make_shared<types::Group>();
    g->Name = address;
    g->Email = address;
    auto err = userDB->AddOrEditGroup(ctx, "s1", g);
    ASSERT_FALSE(err) << err.Text();
    // AddOrEditGroup gives back just an error while AddUserToGroup wants ids, so these are read
    // with SQL: the group's by name, each member's by address. The members therefore have to be
    // added before the group.
    auto pool = pgpool::Pool::New(usersDb).value();
    std::string gid;
    ASSERT_FALSE(pgpool::Query(*pool).QueryRow(
        ctx, gq::Raw("select id::text from groups where name = $1", address), gid));
    Items uids;
    for (const auto& m : members) {
      std::string uid;
      ASSERT_FALSE(pgpool::Query(*pool).QueryRow(
          ctx, gq::Raw("select user_id::text from emails where email = $1", m), uid));
      uids.push_back(uid);
    }
    pool->Close();
    auto added = userDB->AddUserToGroup(ctx, "s1", gid, uids);
    ASSERT_FALSE(added) << added.Text();
  }

  // Queues the message from sender to the recipients through the queue
  // entry, as the SMTP receiver does.
  std::string Queue(const std::string& text, const std::string& sender, const Items& rcpts,
                    types::MessageMeta meta = {}) {
    auto payload = std::make_shared<types::Payload>();
    EXPECT_FALSE(payload->WriteAll(text));
    // The set merges repeated recipients: {a, a, b} is queued for a and b.
    common::helpers::sets::Set<std::string> set;
    set.Extend(rcpts);
    auto m =
        queue::message::NewMessage(payload, "192.0.2.1", "client.example", sender, false, set, {})
            .value();
    *m->Meta = meta;
    // The caller's meta has replaced the contents of the message's own before this call, so that
    // the queue entry sees it. The checks here are EXPECT, since ASSERT needs a function returning
    // void.
    auto err = queue::message::AddToQueue(ctx, *m);
    EXPECT_FALSE(err) << err.Text();
    return m->ID;
  }

  // Every queue row with its bytes, by recipient, then by sender.
  std::vector<QueuedRow> Rows() { return q.Queued(ctx); }
  // Empties smtp_queue alone, so the next Rows() shows what was queued after this point; accounts
  // and settings stay.
  void ClearQueue() { q.Run(ctx, "delete from smtp_queue"); }

  common::Context ctx = common::Context::Background();
  // Members are initialised in the order of declaration: the pair is made from ctx, and root and
  // cancel refer into the pair, so these four lines must keep their order.
  std::pair<common::Context, common::CancelFunc> rootPair = common::WithCancel(ctx);
  common::Context& root = rootPair.first;
  common::CancelFunc& cancel = rootPair.second;
  std::shared_ptr<plugins::pool::PluginEngine> savedPool;
  plugins::settingsdb::PluginPtr savedDb;
  plugins::settingsdb::pgsql::testing::Opened sdb;
  std::shared_ptr<plugins::mailstorage::pgsql2::pgStorage> mailStorage =
      plugins::mailstorage::pgsql2::GetPlugin();
  std::shared_ptr<plugins::userdb::pgsql::pgsqlUserDB> userDB = plugins::userdb::pgsql::GetPlugin();
  pgpool::Config usersDb;
  plugins::smtpqueue::pgsql::testing::Fresh q;
};

}  // namespace orvo::engines::mail::extensions::notify::testing
