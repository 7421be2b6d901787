/*
 * Tests the look-ups that lead from a mail domain to a storage plugin, and the helper functions
 * built on them. A request goes from domain to settings entry, from the entry's plugin name to the
 * plugin pool, and from the pooled plugin to the requested facet; each step can fail with its own
 * error text. The fixture puts a gmock storage and a plugin without facets into a fresh pool, then
 * fills the global settings with good and bad entries. Settings, pool and settings database
 * pointer are process-wide, so SetUp swaps them and TearDown puts them back.
 */
#include "internal/plugins/mailstorage/iface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/plugins/mailstorage/settings.h"
#include "internal/plugins/pool/pool.h"
#include "internal/plugins/settingsdb/pgsql/plugin.h"
#include "internal/settings_v2/settings.h"

namespace orvo::plugins::mailstorage {
namespace {

using settings_v2::S;
using ::testing::_;
using ::testing::Return;

// Carries the base plugin methods and no facet. Storage inherits them, and a plain instance goes
// into the pool as "bare", a plugin that is found by name but fails when a facet such as Mailboxes
// is requested.
class Identity : public base::Plugin {
 public:
  Result<std::string> GetDesc(const Context&) override { return std::string("test"); }
  std::shared_ptr<common::jsoncodec::Codable> GetEmptySettings() override {
    return std::make_shared<StorageParams>();
  }
  Result<std::string> GetName(const Context&) override { return std::string("test"); }
  Result<int64_t> GetPType(const Context&) override { return base::TypeMailStorage; }
  bool Init(const Context&) override { return true; }
};

// A storage that prepares mailboxes and has books and shared folders.
class Storage : public Identity, public Mailboxes, public Books, public SharedFolders {
 public:
  // Domain comes before address here, and both are strings, so the compiler would accept them
  // swapped. The expectations in AddressFunctions match on both values and would catch it.
  MOCK_METHOD(orvo::Error, PrepareInbox, (const Context&, const std::string&, const std::string&),
              (override));
  MOCK_METHOD(orvo::Result<bool>, IsMailboxArchived,
              (const Context&, const std::string&, const std::string&), (override));
  MOCK_METHOD(orvo::Error, SetMailboxArchived,
              (const Context&, const std::string&, const std::string&, bool), (override));
  MOCK_METHOD(std::string, GetPrefix, (const std::string&), (override));

  MOCK_METHOD(orvo::Error, AddUserBook,
              (const Context&, const std::string&, const std::string&, const std::string&),
              (override));
  MOCK_METHOD(orvo::Result<std::shared_ptr<types::Book>>, GetUserBook,
              (const Context&, const std::string&, const std::string&, std::int64_t), (override));
  MOCK_METHOD(orvo::Result<Page<types::Book>>, GetUserBooks,
              (const Context&, const std::string&, const std::string&, const types::Pagination&),
              (override));
  MOCK_METHOD(orvo::Error, UpdateUserBook,
              (const Context&, const std::string&, const std::string&, const types::Book&),
              (override));
  MOCK_METHOD(orvo::Error, DeleteUserBook,
              (const Context&, const std::string&, const std::string&, std::optional<std::int64_t>,
               const types::Pagination&),
              (override));
  MOCK_METHOD(orvo::Error, UpdateBookCtag, (const Context&, const std::string&, std::int64_t),
              (override));
  MOCK_METHOD(orvo::Error, AddBookAccess,
              (const Context&, const std::string&, std::int64_t, const std::string&,
               const std::string&, bool),
              (override));
  MOCK_METHOD(orvo::Result<Page<types::BookAccess>>, GetBookAccess,
              (const Context&, const std::string&, std::int64_t, bool, const types::Pagination&),
              (override));
  MOCK_METHOD(orvo::Error, UpdateBookAccess,
              (const Context&, const std::string&, std::int64_t, const std::string&, bool,
               const std::string&),
              (override));
  MOCK_METHOD(orvo::Error, DeleteBookAccess,
              (const Context&, const std::string&, std::int64_t, const std::string&, bool),
              (override));
  MOCK_METHOD(orvo::Error, DeleteAllSharedAccessForUserBooks,
              (const Context&, const std::string&, const std::string&), (override));
  MOCK_METHOD(orvo::Result<Page<types::SharedBook>>, GetSharedBooks,
              (const Context&, const std::string&, const std::string&,
               const std::vector<std::string>&, std::int64_t, const types::Pagination&),
              (override));
  MOCK_METHOD(orvo::Error, AddBookObjectData,
              (const Context&, const std::string&, const std::string&, types::BookObjectWithData&),
              (override));
  MOCK_METHOD(orvo::Error, UpdateBookObjectData,
              (const Context&, const std::string&, const std::string&, types::BookObjectWithData&,
               std::optional<Time>),
              (override));
  MOCK_METHOD(orvo::Result<std::vector<types::BookObject>>, GetBookObjects,
              (const Context&, const std::string&, const types::Book&), (override));
  MOCK_METHOD(orvo::Result<std::shared_ptr<types::BookObjectWithData>>, GetBookObjectData,
              (const Context&, const std::string&, std::int64_t, const std::string&), (override));
  MOCK_METHOD(orvo::Error, DeleteBookObject,
              (const Context&, const std::string&, std::int64_t, const std::string&), (override));
  MOCK_METHOD(orvo::Result<std::vector<common::rawmessage::Address>>, SearchBooksObjects,
              (const Context&, const std::string&, const std::vector<std::int64_t>&,
               const std::string&, std::int64_t),
              (override));

  // GetSharedFolderRoot the free function consults this first and asks for the root when the
  // answer is true; see the SharedFolderRoot test.
  MOCK_METHOD(bool, HaveSharedFolders, (), (override));
  MOCK_METHOD(orvo::Result<std::string>, GetSharedFolderRoot, (const Context&, const std::string&),
              (override));
  MOCK_METHOD(orvo::Error, CreateSharedFolder,
              (const Context&, const std::string&, const std::string&, const std::string&),
              (override));
  MOCK_METHOD(orvo::Error, DeleteSharedFolder,
              (const Context&, const std::string&, const std::string&), (override));
  MOCK_METHOD(bool, SharedFolderExists, (const Context&, const std::string&, const std::string&),
              (override));
  MOCK_METHOD(orvo::Result<std::string>, GetSharedFolderOwner,
              (const Context&, const std::string&, const std::string&), (override));
  MOCK_METHOD(orvo::Error, AddSharedFolderAccess,
              (const Context&, const std::string&, const std::string&, const std::string&,
               const std::string&, const std::string&),
              (override));
  MOCK_METHOD(orvo::Error, DeleteSharedFolderAccess,
              (const Context&, const std::string&, const std::string&, const std::string&,
               const std::string&),
              (override));
  MOCK_METHOD(orvo::Error, DeleteSharedFolderAllAccesses,
              (const Context&, const std::string&, const std::string&), (override));
  MOCK_METHOD(orvo::Result<FolderPage>, GetSharedFolder,
              (const Context&, const std::string&, const std::string&, const std::string&, bool,
               bool, const types::Pagination&),
              (override));
  MOCK_METHOD(orvo::Result<Page<types::SharedFolderMeta>>, GetSharedFolderNamesAndOwners,
              (const Context&, const std::string&, const std::string&, bool,
               const types::Pagination&),
              (override));
};

// The domain is stored exactly as given, capitals included, which the Upper.ORG cases depend on.
// In these tests host is just a mark that tells two entries of the same domain apart.
std::shared_ptr<StorageParams> Entry(const std::string& plugin, const std::string& domain,
                                     const std::string& host = "") {
  auto e = std::make_shared<StorageParams>();
  e->PluginName = plugin;
  e->Domain = domain;
  e->Host = host;
  return e;
}

class MailStorageLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The domain listing is compared with an exact list, so the entries appended below must be the
    // only ones in the settings.
    settings_v2::Init();
    storage = std::make_shared<::testing::NiceMock<Storage>>();
    auto pool = pool::NewPluginPool();
    // Set returns an error that tests true on failure, so ASSERT_FALSE means the plugin was
    // registered.
    ASSERT_FALSE(pool->Set("testStorage", base::TypeMailStorage, storage));
    ASSERT_FALSE(pool->Set("bare", base::TypeMailStorage, std::make_shared<Identity>()));
    // The pool is filled before it becomes the global one, and exchange hands back the previous
    // pointer for TearDown to restore.
    savedPool = pool::Pool.exchange(pool);
    // Single look-ups fail with "no settings db" while this pointer is null, so a database plugin
    // has to be in place even though the entries come from the settings.
    savedDb = settingsdb::Settings.exchange(settingsdb::pgsql::GetPlugin());
    S->System.MailStorages.Append("example.org", Entry("testStorage", "example.org", "first"));
    // A second entry of one domain is never seen.
    S->System.MailStorages.Append("x", Entry("testStorage", "example.org", "second"));
    // Look-ups lower-case the requested domain but compare it with the stored spelling, so
    // "upper.org" does not equal "Upper.ORG" and this entry cannot be reached.
    S->System.MailStorages.Append("Upper.ORG", Entry("testStorage", "Upper.ORG"));
    // Passes the domain and pool steps, then fails at the facet step.
    S->System.MailStorages.Append("bare.org", Entry("bare", "bare.org"));
    // Passes the domain step, then fails because the pool holds no plugin of that name.
    S->System.MailStorages.Append("ghost.org", Entry("noSuchPlugin", "ghost.org"));
  }
  // Without this, later tests in the same process would see this fixture's pool, database pointer
  // and entries.
  void TearDown() override {
    pool::Pool.store(savedPool);
    settingsdb::Settings.store(savedDb);
    settings_v2::Init();
  }
  // The same object the pool holds, so expectations set here apply to calls made through the
  // look-ups. gmock checks them when the mock is destroyed, which needs the global pool to let go
  // of it first.
  std::shared_ptr<::testing::NiceMock<Storage>> storage;
  std::shared_ptr<pool::PluginEngine> savedPool;
  settingsdb::PluginPtr savedDb;
  Context ctx = Context::Background();
};

// The error's own text, without its trail.
std::string Msg(const orvo::Error& err) { return err ? common::trace::UnTrace(err).Text() : ""; }

TEST_F(MailStorageLookup, DomainsAndPlugins) {
  // Domains come in the order they were appended, with their stored capitals. The entry under key
  // "x" adds nothing, because its domain is already listed.
  EXPECT_EQ(GetLocalDomains(),
            (std::vector<std::string>{"example.org", "Upper.ORG", "bare.org", "ghost.org"}));
  EXPECT_TRUE(DomainIsLocal("EXAMPLE.org"));
  EXPECT_FALSE(DomainIsLocal("upper.org"));

  auto meta = GetPluginMeta("Example.ORG");
  ASSERT_TRUE(meta) << meta.error().Text();
  // The host "first" shows that the earlier of the two example.org entries is the one returned.
  EXPECT_EQ(std::dynamic_pointer_cast<StorageParams>(*meta)->Host, "first");

  struct Case {
    std::string domain;
    std::string error;  // empty: found
  };
  // The failures follow the order of the steps. Upper.ORG is lowered to upper.org and matches no
  // entry, so the message quotes the lowered name beside the stored spellings. ghost.org has an
  // entry but no pooled plugin. bare.org has both, but the plugin is not a Mailboxes.
  const std::vector<Case> cases = {
      {"Example.ORG", ""},
      {"upper.org",
       "no mailstorage for this domain `upper.org`. Existing domains: example.org, Upper.ORG, "
       "bare.org, ghost.org"},
      {"Upper.ORG",
       "no mailstorage for this domain `upper.org`. Existing domains: example.org, Upper.ORG, "
       "bare.org, ghost.org"},
      {"ghost.org", "plugin not found"},
      {"bare.org", "unsupported plugin interface"},
  };
  for (const auto& c : cases) {
    auto p = GetPlugin<Mailboxes>(c.domain);
    EXPECT_EQ(p ? "" : Msg(p.error()), c.error) << c.domain;
  }
  // The full interface is more than the stand-in offers.
  EXPECT_EQ(Msg(GetPlugin(std::string("example.org")).error()), "unsupported plugin interface");
  // A facet the stand-in lacks.
  EXPECT_EQ(Msg(GetPlugin<Counters>("example.org").error()), "unsupported plugin interface");

  // An entry with capitals is found by no look-up, so the listing fails.
  EXPECT_EQ(Msg(GetPlugins() ? orvo::Error() : GetPlugins().error()),
            "no mailstorage for this domain `upper.org`. Existing domains: example.org, "
            "Upper.ORG, bare.org, ghost.org");
  // One failing domain fails the whole listing. With this entry gone, the error of ghost.org,
  // further down the list, comes to light.
  S->System.MailStorages.DeleteStorage("Upper.ORG");
  // ghost.org names a plugin the pool does not have.
  EXPECT_EQ(Msg(GetPlugins() ? orvo::Error() : GetPlugins().error()), "plugin not found");
  S->System.MailStorages.DeleteStorage("ghost.org");
  auto all = GetPlugins();
  ASSERT_TRUE(all) << all.error().Text();
  // Three entries remain, but two share example.org, leaving example.org and bare.org. The bare
  // plugin does not make the listing fail, although it offers no facet.
  EXPECT_EQ(all->size(), 2u);
}

TEST_F(MailStorageLookup, WithoutSettingsDatabase) {
  // The entries stay in the settings, so the errors below come from the missing database and not
  // from an unknown domain. TearDown restores the pointer saved in SetUp.
  settingsdb::Settings.store(nullptr);
  EXPECT_EQ(Msg(GetPlugin<Mailboxes>("example.org").error()), "no settings db");
  EXPECT_EQ(Msg(GetPluginMeta("example.org").error()), "no settings db");
  EXPECT_EQ(Msg(CheckMailboxArchived(ctx, "a@example.org").error()), "no settings db");
  // Unlike the single look-ups, the listings treat a missing database as nothing to list: they
  // succeed and are empty.
  auto metas = GetPluginsMetas();
  ASSERT_TRUE(metas);
  EXPECT_TRUE(metas->empty());
  auto plugins = GetPlugins();
  ASSERT_TRUE(plugins);
  EXPECT_TRUE(plugins->empty());
}

TEST_F(MailStorageLookup, AddressFunctions) {
  // The domain is taken from the address and lowered for the look-up, giving "example.org", while
  // the address itself reaches the storage untouched, with its leading space and capitals.
  EXPECT_CALL(*storage, PrepareInbox(_, "example.org", " Boss@Example.ORG"))
      .WillOnce(Return(orvo::Error()));
  EXPECT_FALSE(PrepareInbox(ctx, " Boss@Example.ORG"));
  // Not local: nothing is asked and nothing fails.
  EXPECT_FALSE(PrepareInbox(ctx, "someone@elsewhere.net"));

  EXPECT_CALL(*storage, IsMailboxArchived(_, "example.org", "a@example.org"))
      .WillOnce(Return(orvo::Result<bool>(true)));
  auto archived = CheckMailboxArchived(ctx, "a@example.org");
  // The Result tests true when the call succeeded, whatever the flag inside says, so the flag
  // needs its own check.
  ASSERT_TRUE(archived);
  EXPECT_TRUE(*archived);

  // The stand-in has no delegation facet.
  EXPECT_EQ(Msg(CheckMailboxSharedAccess(ctx, "a@example.org", {"b@example.org"}).error()),
            "unsupported plugin interface");
  // A failure inside the storage reaches the caller with its text intact, in contrast to a foreign
  // domain, which is passed over quietly.
  EXPECT_CALL(*storage, PrepareInbox(_, "example.org", "a@example.org"))
      .WillOnce(Return(orvo::NewError("db down")));
  EXPECT_EQ(Msg(PrepareInbox(ctx, "a@example.org")), "db down");
}

// The storage hands over ids 5, 9, 7, 3 and the caller receives 9, 7, 5, 3: the caller's own 9 and
// 7, then the other owner's 5 and 3, with ids falling inside each group.
TEST_F(MailStorageLookup, SharedBooksOwnFirstThenIdDescending) {
  auto book = [](std::int64_t id, std::string owner) {
    types::SharedBook b;
    b.Book.Id = id;
    b.Owner = std::move(owner);
    return b;
  };
  // The total of 42 differs from the four items on purpose of the last check: it must be carried
  // over from the storage and not counted from the page.
  Page<types::SharedBook> page{{book(5, "other@example.org"), book(9, "me@example.org"),
                                book(7, "me@example.org"), book(3, "other@example.org")},
                               42};
  EXPECT_CALL(*storage, GetSharedBooks(_, "example.org", "me@example.org", _, 0, _))
      .WillOnce([&](auto&&, auto&&, auto&&, auto&&, auto&&, const types::Pagination& pagi) {
        // The loose arguments "q", 2 and 4 must arrive packed into one Pagination. EXPECT is used
        // because ASSERT returns without a value, which a lambda returning a Result does not
        // allow.
        EXPECT_EQ(pagi.Search, "q");
        EXPECT_EQ(pagi.PageNum, 2);
        EXPECT_EQ(pagi.PageSize, 4);
        return orvo::Result<Page<types::SharedBook>>(page);
      });
  auto got = GetSharedBooks(ctx, "example.org", "me@example.org", {}, 0, "q", 2, 4);
  ASSERT_TRUE(got) << got.error().Text();
  std::vector<std::int64_t> ids;
  for (const auto& b : got->Items) ids.push_back(b.Book.Id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{9, 7, 5, 3}));
  EXPECT_EQ(got->Total, 42);
}

TEST_F(MailStorageLookup, SharedFolderRoot) {
  // Exactly two calls are allowed, the first answering true and the second false. After the false
  // the root must not be requested, since GetSharedFolderRoot is expected once.
  EXPECT_CALL(*storage, HaveSharedFolders()).WillOnce(Return(true)).WillOnce(Return(false));
  EXPECT_CALL(*storage, GetSharedFolderRoot(_, "example.org"))
      .WillOnce(Return(orvo::Result<std::string>("Общие")));
  EXPECT_EQ(GetSharedFolderRoot(ctx, "example.org"), "Общие");
  EXPECT_EQ(GetSharedFolderRoot(ctx, "example.org"), "");
  // The function returns a plain string, so an unknown domain and a plugin without the shared
  // folder facet both end as an empty root instead of an error.
  EXPECT_EQ(GetSharedFolderRoot(ctx, "nowhere.org"), "");
  EXPECT_EQ(GetSharedFolderRoot(ctx, "bare.org"), "");
}

TEST_F(MailStorageLookup, NormalizeSystemFolderName) {
  struct Case {
    std::string sep, in, want;
  };
  // Quotes go first, then separators at both ends, and then a first segment equal to inbox in any
  // case becomes INBOX. So "\".INBOX.a.b.\"" turns into INBOX.a.b. The whole segment must match,
  // which leaves Inboxes/x alone, and later segments keep their spelling, as in Archive/inbox.
  const std::vector<Case> cases = {
      {"/", "\"inbox/Reports\"", "INBOX/Reports"},
      {"/", "/Inbox/", "INBOX"},
      {"/", "Inboxes/x", "Inboxes/x"},
      {"/", "Archive/inbox", "Archive/inbox"},
      {".", "\".INBOX.a.b.\"", "INBOX.a.b"},
      {".", "Sent", "Sent"},
      {"/", "", ""},
  };
  for (const auto& c : cases) {
    // The separator is read from the settings when a name is normalized, so it must be set before
    // each call.
    S->IMAP.PathSep.Set(c.sep);
    EXPECT_EQ(NormalizeSystemFolderName(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace orvo::plugins::mailstorage
