/*
 * Checks the storage plugin in two stages. The StorageDefaults tests need no database: they look
 * at the entry that settings::EmptyParams makes and at what a partly filled stored entry reads as.
 * The StoragePlugin tests each get a new PostgreSQL database from pgtest, an entry for example.org
 * that points at it, and a plugin started with Init. They call the plugin or the sql functions and
 * then count rows directly, so that a wrong answer and a wrong table both show. The fixture's
 * entry is the very object the settings hold, so a test that changes it changes what the plugin
 * sees.
 */
#include "internal/plugins/mailstorage/pgsql2/plugin.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/dbi/pgtest/pgtest.h"
#include "internal/common/helpers/helpers.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/sql/sql.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"
#include "internal/settings_v2/settings.h"

#include "internal/plugins/mailstorage/pgsql2/settings/settings.h"
#include "internal/plugins/pool/pool.h"
#include "internal/settings_v2/base/plugin_lists.h"

namespace orvo::plugins::mailstorage::pgsql2 {
namespace {

namespace jc = common::jsoncodec;

// The access key is random for each entry, so the test can check its length and letters but not
// its value.
TEST(StorageDefaults, EmptyParams) {
  auto a = settings::EmptyParams("pgStorage");
  auto b = settings::EmptyParams("pgStorage");
  for (const auto& p : {a, b}) {
    ASSERT_EQ(p->AccessKey.size(), 8u);
    // The cast is needed because std::isalpha has undefined behaviour for a negative char.
    for (char c : p->AccessKey) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(c))) << c;
  }
  // Two draws could be equal by chance, but even with 26 letters there are 26^8, about 209
  // billion, keys of this length.
  EXPECT_NE(a->AccessKey, b->AccessKey);
  const auto doc = a->ToJson();
  // Without extra storages the key is an empty array, while an unset smart host is null.
  EXPECT_EQ(doc.at("MultiStorageConnects"), jc::json::array());
  EXPECT_TRUE(doc.at("SmartHost").is_null());

  // The names the pool and the settings look the plugin up by.
  auto ctx = common::Context::Background();
  auto plugin = GetPlugin();
  EXPECT_EQ(*plugin->GetName(ctx), "pgStorage");
  EXPECT_EQ(*plugin->GetDesc(ctx), "PostgreSQL mail storage v2");
  EXPECT_EQ(*plugin->GetPType(ctx), 2);
}

// A stored entry read through the settings list keeps every default the
// entry leaves out.
TEST(StorageDefaults, MissingKeysKeepDefaults) {
  // Reading the list looks the plugin up in the process-wide pool, so a pool holding this one
  // plugin is swapped in for the time of the read.
  auto pool = plugins::pool::NewPluginPool();
  ASSERT_FALSE(pool->Set(std::string(PluginName), base::TypeMailStorage, GetPlugin()));
  auto saved = plugins::pool::Pool.exchange(pool);

  settings_v2::base::MailStorageList list;
  auto err = list.FromJson(
      jc::json::parse(R"([{"PluginName":"pgStorage","Domain":"a.org","Host":"db1","Pass":"x",)"
                      R"("MultiStorageConnects":[{"AccessKey":"k2","Host":"db2"}]}])"));
  // Put back before the assertion below, because a failed ASSERT leaves the function at once and
  // would leave the test pool in place for later tests.
  plugins::pool::Pool.store(saved);
  ASSERT_FALSE(err) << err.Text();

  // The list returns the storage under a general type; the cast gives null if the entry was read
  // as some other plugin's record.
  auto p = std::dynamic_pointer_cast<StorageParams>(list.GetStorage("a.org"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Host, "db1");
  EXPECT_EQ(p->MaxConn, 40);
  EXPECT_EQ(p->Port, 5432);
  EXPECT_EQ(p->User, "orvo");
  EXPECT_EQ(p->MboxesDb, "orvo_mailboxes");
  EXPECT_EQ(p->MailboxDistributionPattern, "*");
  EXPECT_EQ(p->DefaultUserQuota, 51200);
  EXPECT_EQ(p->TrashAdditionalQuota, 100);
  EXPECT_EQ(p->QuotaNotifyThreshold, 90);
  EXPECT_TRUE(p->StorageNotReady);
  EXPECT_EQ(p->AccessKey.size(), 8u);
  EXPECT_EQ(p->Trash, "Корзина");
  EXPECT_EQ(p->Recovery, "__RECOVERY__");
  EXPECT_EQ(p->SharedRoot, "Общие папки");
  ASSERT_EQ(p->MultiStorageConnects.size(), 1u);
  EXPECT_EQ(p->MultiStorageConnects[0].Host, "db2");
}

// A settings record of some other plugin.
struct OtherRecord : common::jsoncodec::CodableRecord<OtherRecord> {
  std::string X;
};
// Stands outside the struct and lists its members for the JSON code, which does not see a member
// that is left out.
BOOST_DESCRIBE_STRUCT(OtherRecord, (), (X))

namespace pgpool = common::dbi::pgpool;
namespace pgtest = common::dbi::pgtest;
namespace gq = common::dbi::gq;
namespace trace = common::trace;

class StoragePlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings are global to the process. They are reset here and again in TearDown, so that
    // the example.org entry of one test does not reach the next.
    settings_v2::Init();
    auto c = pgtest::NewDatabase();
    ASSERT_TRUE(c) << c.error().Text();
    cfg = *c;
    entry = settings::EmptyParams(PluginName);
    entry->Domain = "example.org";
    entry->Host = cfg.Host;
    entry->Port = cfg.Port;
    entry->MboxesDb = cfg.Database;
    entry->User = cfg.User;
    entry->Pass = cfg.Password;
    entry->MaxConn = 4;
    // A new entry has this flag set, so it is cleared for a storage that is in use.
    entry->StorageNotReady = false;
    // Appends the pointer, not a copy, and has to come before the tests call the plugin, which
    // finds the database by this entry.
    settings_v2::S->System.MailStorages.Append("example.org", entry);
    ASSERT_TRUE(plugin->Init(root));
  }
  void TearDown() override {
    // The plugin goes first and ends its background work while its context is still live; then the
    // context is cancelled.
    plugin.reset();
    cancel();
    settings_v2::Init();
  }
  std::int64_t Count(const std::shared_ptr<pgpool::Pool>& db, const std::string& sql) {
    // A count is never negative, so a query that failed does not pass for an empty table.
    std::int64_t n = -1;
    auto err = pgpool::Query(*db).QueryRow(ctx, gq::Raw(sql), n);
    EXPECT_FALSE(err) << (err ? err.Text() : "");
    return n;
  }
  // Uses EXPECT and returns null on failure, because ASSERT cannot be used in a function that
  // returns a value.
  std::shared_ptr<pgpool::Pool> MainDb() {
    auto db = plugin->Pools()->Get(ctx, "example.org", "");
    EXPECT_TRUE(db);
    return db ? *db : nullptr;
  }

  common::Context ctx = common::Context::Background();
  // Members are initialised in the order of declaration: ctx has to stand above this pair, and the
  // two references into it below.
  std::pair<common::Context, common::CancelFunc> rootPair = common::WithCancel(ctx);
  common::Context& root = rootPair.first;
  common::CancelFunc& cancel = rootPair.second;
  pgpool::Config cfg;
  std::shared_ptr<StorageParams> entry;
  std::shared_ptr<pgStorage> plugin = GetPlugin();
};

TEST_F(StoragePlugin, FirstOpenMakesTheMailboxAndASecondChangesNothing) {
  const std::string addr = "new.user@example.org", prefix = tools::GetPrefix(addr);
  // Preparing makes the tables only.
  ASSERT_FALSE(plugin->PrepareInbox(ctx, "example.org", " New.User@Example.ORG "));
  auto db = MainDb();
  EXPECT_EQ(Count(db, "select count(*) from mailboxes"), 0);
  EXPECT_EQ(Count(db, "select count(*) from \"" + prefix + "_folder\""), 0);

  // The second round has to succeed and leave the same rows; the counts are taken after both.
  for (int i = 0; i < 2; ++i) {
    auto err = sql::PrepareMailbox(ctx, *plugin->Pools(), "example.org", addr, prefix);
    ASSERT_FALSE(err) << err.Text();
  }
  EXPECT_EQ(Count(db,
                  "select count(*) from mailboxes where email = 'new.user@example.org' and "
                  "domain = 'example.org' and prefix = '" +
                      prefix + "' and multistorage_access_key = '" + entry->AccessKey + "'"),
            1);
  EXPECT_EQ(Count(db, "select count(*) from \"" + prefix + "_flag\""), 6);
  // Six role folders and INBOX; only the recovery folder is hidden.
  EXPECT_EQ(Count(db, "select count(*) from \"" + prefix + "_folder\""), 7);
  EXPECT_EQ(Count(db, "select count(*) from \"" + prefix +
                          "_folder\" where hide and name = '__RECOVERY__'"),
            1);
  // Role folders are stored in modified UTF-7.
  EXPECT_EQ(Count(db, "select count(*) from \"" + prefix + "_folder\" where name = '" +
                          common::helpers::ToImap4Utf7("Корзина") + "'"),
            1);

  // Marked by any spelling of the address.
  auto archived = plugin->IsMailboxArchived(ctx, "example.org", "NEW.USER@example.org");
  ASSERT_TRUE(archived);
  // Registered but not marked yet.
  EXPECT_FALSE(*archived);
  ASSERT_FALSE(plugin->SetMailboxArchived(ctx, "example.org", "New.User@Example.org", true));
  archived = plugin->IsMailboxArchived(ctx, "example.org", "new.user@example.org");
  ASSERT_TRUE(archived);
  EXPECT_TRUE(*archived);
  auto count = plugin->GetMboxCount(ctx, "example.org");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->Active, 0u);
  EXPECT_EQ(count->Archived, 1u);
  // An unknown mailbox is not archived.
  archived = plugin->IsMailboxArchived(ctx, "example.org", "ghost@example.org");
  ASSERT_TRUE(archived);
  EXPECT_FALSE(*archived);
}

TEST_F(StoragePlugin, MailboxFiguresLeaveTheRecoveryFolderApart) {
  const std::string addr = "fig@example.org", prefix = tools::GetPrefix(addr);
  // Asked before the mailbox is registered, which is an error and not a set of zeros.
  EXPECT_TRUE(trace::Is(plugin->GetMboxInfo(ctx, "example.org", addr).error(), pgpool::ErrNoRows));
  ASSERT_FALSE(sql::PrepareMailbox(ctx, *plugin->Pools(), "example.org", addr, prefix));
  auto db = MainDb();
  auto conn = db->Acquire(ctx);
  ASSERT_TRUE(conn);
  const std::string m = "\"" + prefix + "_message\"", f = "\"" + prefix + "_folder\"";
  // The folder ids are generated, so they are looked up by name. The values list gives INBOX three
  // messages whose size also serves as uid and number: 10, 20 and a deleted 400.
  ASSERT_FALSE(conn->ExecScript(
      ctx, "insert into " + m +
               "(folder_id, date, size, uid, num, deleted) select id, 0, s, s, s, d from " + f +
               ", (values (10, false), (20, false), (400, true)) v(s, d) where name = 'INBOX';"
               "insert into " +
               m + "(folder_id, date, size, uid, num) select id, 0, 7, 1, 1 from " + f +
               " where name = '__RECOVERY__';"));
  // Returned by hand, since the pool has at most 4 connections and the calls below need one.
  conn->Release();
  auto info = plugin->GetMboxInfo(ctx, "example.org", "Fig@Example.org");
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Messages, 2);
  // 10 + 20; the deleted 400 and the 7 in recovery are not in it.
  EXPECT_EQ(info->Bytes, 30);
  EXPECT_EQ(info->RecoveryBytes, 7);
  auto usage = sql::GetUsage(ctx, *plugin->Pools(), "example.org", prefix, "INBOX");
  ASSERT_TRUE(usage);
  EXPECT_EQ(*usage, 30);
}

TEST_F(StoragePlugin, RegistryPagesAndLiteralSearch) {
  auto db = MainDb();
  std::vector<std::string> names;
  // Padded to two digits, so that the order of the text is the order of the numbers.
  for (int i = 1; i <= 35; ++i) names.push_back(fmt::format("user{:02}@example.org", i));
  // % and _ are wildcards in an SQL LIKE pattern. If the search did not escape them, "_" would
  // match all of the names and "A_B" all three of these.
  names.push_back("a%b@example.org");
  names.push_back("a_b@example.org");
  names.push_back("axb@example.org");
  for (const auto& n : names)
    ASSERT_FALSE(sql::RegisterMbox(ctx, db, "example.org", n, tools::GetPrefix(n), "main"));
  // Registering again changes nothing.
  ASSERT_FALSE(
      sql::RegisterMbox(ctx, db, "example.org", names[0], tools::GetPrefix(names[0]), "x"));
  // A row of another domain, which must not raise the totals of 38 below.
  ASSERT_FALSE(sql::RegisterMbox(ctx, db, "other.org", "z@other.org", "p", "main"));

  // In address order the three odd names come before user01. Page 3 of size 10 holds rows 21 to
  // 30, which are user18 to user27; page 5 would start at row 41 of 38. The case with key "x"
  // finds nothing, because registering a name again did not replace its key.
  struct Case {
    types::Pagination pagi;
    std::string accessKey;
    std::vector<std::string> emails;  // first and last, or all when short
    std::size_t size;
    std::int64_t total;
  } cases[] = {
      {{"", 0, 0}, "", {"a%b@example.org", "user35@example.org"}, 38, 38},
      {{"", 3, 10}, "", {"user18@example.org", "user27@example.org"}, 10, 38},
      {{"", 5, 10}, "", {}, 0, 0},
      {{"%", 0, 0}, "", {"a%b@example.org"}, 1, 1},
      {{"_", 0, 0}, "", {"a_b@example.org"}, 1, 1},
      {{"A_B", 0, 0}, "", {"a_b@example.org"}, 1, 1},
      {{"USER0", 1, 3}, "", {"user01@example.org", "user03@example.org"}, 3, 9},
      {{"", 0, 0}, "x", {}, 0, 0},
  };
  for (const auto& c : cases) {
    auto page = plugin->GetMailboxes(ctx, "example.org", c.accessKey, c.pagi);
    ASSERT_TRUE(page) << page.error().Text();
    EXPECT_EQ(page->Items.size(), c.size) << c.pagi.Search << " " << c.pagi.PageNum;
    EXPECT_EQ(page->Total, c.total) << c.pagi.Search << " " << c.pagi.PageNum;
    // Guards front and back, which are undefined on an empty vector; the size has been compared
    // already.
    if (!c.emails.empty() && !page->Items.empty()) {
      EXPECT_EQ(page->Items.front().Email, c.emails.front());
      EXPECT_EQ(page->Items.back().Email, c.emails.back());
    }
  }
  ASSERT_FALSE(plugin->ChangeMultiStorageAccessKey(ctx, "example.org", "main", "renamed"));
  auto moved = plugin->GetMailboxes(ctx, "example.org", "renamed", {"", 0, 0});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->Total, 38);
}

TEST_F(StoragePlugin, SettingsAnswersAndCheck) {
  EXPECT_EQ(*plugin->GetDefaultQuota("example.org"), 51200);
  EXPECT_EQ(*plugin->GetTrashAdditionalQuota("example.org"), 100);
  EXPECT_EQ(*plugin->GetHost("example.org"), cfg.Host);
  EXPECT_EQ(*plugin->GetSmartHost("example.org"), nullptr);
  EXPECT_EQ(trace::UnTrace(plugin->GetHost("Example.org").error()).Text(), "unknown domain");
  EXPECT_FALSE(plugin->StorageNotReady(ctx, "example.org"));
  EXPECT_FALSE(plugin->StorageNotReady(ctx, "nowhere.org"));
  // Changed on the shared entry, without another Init, to show that the plugin reads the flag at
  // each call.
  entry->StorageNotReady = true;
  EXPECT_TRUE(plugin->StorageNotReady(ctx, "example.org"));

  EXPECT_FALSE(plugin->CheckSettings(ctx, entry));
  // The same call with a record of a different type has to give an error.
  EXPECT_TRUE(plugin->CheckSettings(ctx, std::make_shared<OtherRecord>()));
}

TEST_F(StoragePlugin, ARoleWithoutCreateRightsFailsTheCheck) {
  auto db = MainDb();
  auto conn = db->Acquire(ctx);
  ASSERT_TRUE(conn);
  // Roles belong to the server and not to one database, so one may be left from an earlier run.
  // The revoke matters too: a role also has the rights granted to public.
  ASSERT_FALSE(conn->ExecScript(
      ctx,
      "drop role if exists orvo_nocreate; create role orvo_nocreate login password 'pw-1'; "
      "revoke create on schema public from public;"));
  conn->Release();
  // A copy, because entry is the live settings object and changing its user would change the
  // storage under test.
  auto weak = settings::EmptyParams(PluginName);
  *weak = *entry;
  weak->User = "orvo_nocreate";
  weak->Pass = "pw-1";
  auto err = plugin->CheckSettings(ctx, weak);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("permission denied for schema public"), std::string::npos)
      << err.Text();
  // The failed trial must not leave its table behind.
  EXPECT_EQ(Count(db, "select count(*) from pg_class where relname = 'foo_bar'"), 0);
  weak->Pass = "wrong";
  EXPECT_TRUE(plugin->CheckSettings(ctx, weak));
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2
