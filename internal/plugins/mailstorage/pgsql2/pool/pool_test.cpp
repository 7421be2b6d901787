/*
 * Checks which database a mailbox is sent to, how pools survive resets and stopped servers, and
 * how streams share connections. The storage tests run on real PostgreSQL servers: a main database
 * asked for in each SetUp, and a second server started once and used by the whole suite. The
 * fixture puts one settings entry naming both into the global settings and builds a Pool on it.
 * Tests keep a pointer to that entry, so they can edit it in place and call Reset to have the edit
 * read.
 */
#include "internal/plugins/mailstorage/pgsql2/pool/pool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/dbi/pgtest/pgtest.h"
#include "internal/common/trace/trace.h"
#include "internal/common/unavailable.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"
#include "internal/plugins/mailstorage/settings.h"
#include "internal/settings_v2/settings.h"

namespace orvo::plugins::mailstorage::pgsql2::pool {
namespace {

namespace pgpool = common::dbi::pgpool;
namespace pgtest = common::dbi::pgtest;
namespace gq = common::dbi::gq;
namespace trace = common::trace;

// With MaxConns 4 one mailbox may hold 4 / 2 = 2 shares. Shares are counted per pool object and
// prefix, so no statement has to run for this test.
TEST(StreamShares, OneMailboxHoldsHalfThePoolAndTheOthersTheRest) {
  pgpool::Config cfg;
  cfg.MaxConns = 4;
  cfg.MinConns = 0;
  auto made = pgpool::Pool::New(cfg);
  ASSERT_TRUE(made);
  DbPool db = *made;
  // Half is rounded down but never below one: 1 / 2 gives 0 and is raised to 1, 3 / 2 gives 1.
  EXPECT_EQ(StreamShareOf(1), 1);
  EXPECT_EQ(StreamShareOf(3), 1);
  EXPECT_EQ(StreamShareOf(40), 20);
  // The context has no deadline of its own, so these 50 ms alone bound the wait of a stream that
  // finds its share used up.
  auto ctx = pgpool::WithDBTimeout(common::Context::Background(), std::chrono::milliseconds(50));
  std::vector<StreamShare> held;
  for (int i = 0; i < 2; ++i) {
    auto s = TakeStreamShare(ctx, db, "joe");
    ASSERT_TRUE(s);
    // The move empties the source, so the destruction of s at the end of the round gives nothing
    // back. A share counted down here would let the third stream through.
    held.push_back(std::move(*s));
  }
  // Joe's third stream waits for his share and is told to come back.
  auto third = TakeStreamShare(ctx, db, "joe");
  ASSERT_FALSE(third);
  EXPECT_TRUE(trace::Is(third.error(), pgpool::ErrAcquireTimeout)) << third.error().Text();
  EXPECT_TRUE(trace::Is(third.error(), common::ErrUnavailable));
  // Ann's are hers; a share Joe gives back is his again.
  auto ann = TakeStreamShare(ctx, db, "ann");
  EXPECT_TRUE(ann);
  // Joe's count goes from 2 to 1, and the next take brings it back to 2. From then on the last
  // element of held and again are the two holders.
  held.front().Release();
  auto again = TakeStreamShare(ctx, db, "joe");
  EXPECT_TRUE(again);
  // A waiting stream gets the share given back while it waits.
  auto patient = pgpool::WithDBTimeout(common::Context::Background(), std::chrono::minutes(5));
  // Either order of the threads passes: a release that comes first leaves a count of 1 and the
  // take succeeds at once, a later one wakes the waiter. The five minutes are an upper bound, not
  // a delay.
  std::thread giver([&] { held.back().Release(); });
  auto waited = TakeStreamShare(patient, db, "joe");
  giver.join();
  EXPECT_TRUE(waited);
  db->Close();
}

// A star counts only at the ends of a pattern: "a*c" has none there and is compared as plain text,
// so it matches "a*c" but not "abc". For "*" the text between the stars is empty, which is found
// in every address. The empty pattern is refused before its first character is looked at, even
// against an empty address.
TEST(StoragePatterns, PlaceAddressesByPattern) {
  struct Case {
    std::string pattern, address;
    bool match;
  } cases[] = {
      {"*", "anyone@example.org", true},
      {"A*", "alice@example.org", true},
      {"A*", "Ann@example.org", true},
      {"A*", "bob@example.org", false},
      {"*org", "bob@example.org", true},
      {"*org", "bob@example.net", false},
      {"*bc*", "abcd@example.org", true},
      {"*bc*", "acbd@example.org", false},
      {"a*c", "abc", false},
      {"a*c", "a*c", true},
      {"bob@example.org", "Bob@Example.org", true},
      {"bob@example.org", "bob@example.org.ru", false},
      {"", "bob@example.org", false},
      {"", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PatternMatches(c.pattern, c.address), c.match) << c.pattern << " " << c.address;
}

// A second server with other credentials, made for this test binary.
struct OtherServer {
  std::string dir;
  // The fixture script's key=value lines, split at the first '=', so a value may itself contain
  // one.
  std::map<std::string, std::string> params;
  std::string root;

  bool Start() {
    // mkdtemp writes the chosen name over the X's, so it needs a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/orvo-pool-test-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir = tmpl;
    // dir is already set here, so the destructor runs the script's stop step even when this start
    // fails.
    if (std::system(
            ("bash '" ORVO_SOURCE_DIR "/tests/pg/pg_fixture.sh' start '" + dir + "' >/dev/null")
                .c_str()) != 0)
      return false;
    std::ifstream in(dir + "/params");
    for (std::string l; std::getline(in, l);)
      if (auto eq = l.find('='); eq != std::string::npos)
        params[l.substr(0, eq)] = l.substr(eq + 1);
    std::ifstream(dir + "/location") >> root;
    return !params.empty() && !root.empty();
  }
  // Fast mode disconnects the clients; the pool under test still has connections open, and a stop
  // that waited for them would hang. With -w the server is down when the call returns.
  void Stop() { Ctl("stop -m fast -w"); }
  // Starts on the same port as before, so the settings entry still points at the server.
  void Resume() {
    Ctl("start -w -l '" + root + "/server.log' -o '-c listen_addresses=127.0.0.1 -p " +
        params["port"] + " -c unix_socket_directories=" + root + "/socket'");
  }
  // Returns void because ASSERT_EQ needs it. A failed assertion leaves this function only; the
  // calling test records the failure and runs on.
  void Ctl(const std::string& args) {
    std::string cmd = "runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D '" + root +
                      "/data' " + args + " >/dev/null 2>&1";
    // pg_ctl refuses to run as root, so root goes through runuser to the postgres account, while
    // other users call it directly.
    if (geteuid() != 0)
      cmd = "/usr/lib/postgresql/15/bin/pg_ctl -D '" + root + "/data' " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  ~OtherServer() {
    if (!dir.empty())
      std::ignore = std::system(
          ("bash '" ORVO_SOURCE_DIR "/tests/pg/pg_fixture.sh' stop '" + dir + "' >/dev/null 2>&1")
              .c_str());
  }
};

// Holds what the storage tests share: the second server lives as long as the suite, while the
// settings entry, the root context and the Pool are made again for each test.
class StoragePools : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    delete other;
    other = nullptr;
  }
  void SetUp() override {
    // Started by the first test of the process; a server that does not start
    // fails every test rather than skipping it.
    if (!other) {
      other = new OtherServer;
      // The result is kept in a static, so after a failed start the later tests fail at once
      // instead of trying again.
      started = other->Start();
    }
    ASSERT_TRUE(started) << "the second PostgreSQL server did not start";
    settings_v2::Init();
    auto c = pgtest::NewDatabase();
    ASSERT_TRUE(c) << c.error().Text();
    main = *c;
    // The settings get this same object, not a copy: a test that changes a field here changes what
    // the next DomainConnParams call reads.
    entry = std::make_shared<StorageParams>();
    entry->PluginName = "pgStorage";
    entry->Domain = "example.org";
    entry->AccessKey = "main";
    entry->MailboxDistributionPattern = "*";
    entry->Host = main.Host;
    entry->Port = main.Port;
    entry->MboxesDb = main.Database;
    entry->User = main.User;
    entry->Pass = main.Password;
    entry->MaxConn = 4;
    MultiStorageParams second;
    second.AccessKey = "second";
    // Together with the main "*" this never wins for a new mailbox, since the main database is
    // tried first. A test has to narrow the main pattern before "b*" can place anything.
    second.MailboxDistributionPattern = "b*";
    second.Host = other->params["host"];
    second.Port = std::stoll(other->params["port"]);
    second.MboxesDb = "postgres";
    second.User = other->params["user"];
    second.Pass = other->params["password"];
    second.MaxConn = 4;
    entry->MultiStorageConnects = {second};
    settings_v2::S->System.MailStorages.Append("example.org", entry);
    pools = std::make_unique<Pool>(root);
  }
  void TearDown() override {
    // The Pool goes before the cancel: its destructor takes back the callback it registered on
    // root, which would otherwise run on a destroyed object.
    pools.reset();
    cancel();
    settings_v2::Init();
  }
  // Tells the databases apart by port alone, which relies on the two servers listening on
  // different ports.
  std::string KeyOf(const DbPool& p) { return p->config().Port == main.Port ? "main" : "second"; }

  static OtherServer* other;
  static bool started;
  common::Context ctx = common::Context::Background();
  // Members are initialised in the order they are declared, so ctx must stand above this pair, and
  // the pair above the two references into it.
  std::pair<common::Context, common::CancelFunc> rootPair = common::WithCancel(ctx);
  common::Context& root = rootPair.first;
  common::CancelFunc& cancel = rootPair.second;
  pgpool::Config main;
  std::shared_ptr<StorageParams> entry;
  std::unique_ptr<Pool> pools;
};
OtherServer* StoragePools::other = nullptr;
bool StoragePools::started = false;

TEST_F(StoragePools, NewMailboxesArePlacedByPatternAndFoundAgain) {
  const std::string bob = "bob@example.org", prefix = tools::GetPrefix(bob);
  // The main database's "*" comes first.
  auto first = pools->GetOrCreate(ctx, "example.org", prefix, bob);
  ASSERT_TRUE(first) << first.error().Text();
  // Bob has no registry row, so the look-up ends in the no-rows error and the patterns decide: "*"
  // matches before "b*" is tried.
  EXPECT_EQ(first->second, "main");
  EXPECT_EQ(KeyOf(first->first), "main");

  // Patterns are read when the domain's set is built: a settings change
  // takes effect with the reset that follows it.
  entry->MailboxDistributionPattern = "a*";
  pools->Reset("example.org");
  auto placed = pools->GetOrCreate(ctx, "example.org", prefix, bob);
  ASSERT_TRUE(placed) << placed.error().Text();
  // "a*" does not match bob's address, so the search goes on to "b*".
  EXPECT_EQ(placed->second, "second");
  // Within the hour Get finds the same database, with no registry row yet.
  auto again = pools->Get(ctx, "example.org", prefix);
  // Get passes no user and so cannot place a mailbox; this answer comes from the key GetOrCreate
  // left in the cache.
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(Pool::ConnsIsEqual(*again, placed->first));

  // Not registered and not in the cache: the registry's no-rows error.
  const std::string carl = tools::GetPrefix("carl@example.org");
  auto missing = pools->Get(ctx, "example.org", carl);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(trace::Is(missing.error(), pgpool::ErrNoRows));
  // A registry row names the database.
  auto mainDb = pools->Get(ctx, "example.org", "");
  ASSERT_TRUE(mainDb);
  // The failed look-up above stored nothing, so the next Get reads this row.
  ASSERT_FALSE(pgpool::Exec(**mainDb).Exec(
      ctx, gq::Raw("insert into mailboxes(email, domain, prefix, multistorage_access_key) "
                   "values ($1, $2, $3, $4)",
                   std::string("carl@example.org"), std::string("example.org"), carl,
                   std::string("second"))));
  auto carlDb = pools->Get(ctx, "example.org", carl);
  ASSERT_TRUE(carlDb) << carlDb.error().Text();
  EXPECT_EQ(KeyOf(*carlDb), "second");

  // Both prefixes skip the registry look-up, which leaves the wanted key empty and falls through
  // to the main database.
  for (const std::string p : {"", "sh_fol"}) {
    auto m = pools->Get(ctx, "example.org", p);
    ASSERT_TRUE(m);
    EXPECT_EQ(KeyOf(*m), "main") << p;
  }
  auto byKey = pools->GetByAccessKey(ctx, "example.org", "no-such-key");
  ASSERT_TRUE(byKey);
  EXPECT_EQ(KeyOf(*byKey), "main");
  auto all = pools->GetAll(ctx, "example.org");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_FALSE(Pool::ConnsIsEqual((*all)[0], (*all)[1]));

  // Both databases carry the general tables.
  for (const auto& db : *all) {
    std::int64_t n = 0;
    // The second database has its tables from the migration run on first connect. An Error
    // converts to true when it is set, hence the ASSERT_FALSE around statements that should
    // succeed.
    ASSERT_FALSE(
        pgpool::Query(*db).QueryRow(ctx, gq::Raw("select version from schema_migrations"), n));
    EXPECT_EQ(n, 96);
  }

  auto unknown = pools->Get(ctx, "nowhere.org", "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(trace::UnTrace(unknown.error()).Text(), "unknown domain");
}

// A look-up that read the registry before the cache was forgotten (a
// mailbox move forgets it once the registry names the new database) keeps
// nothing: its answer may name the database the mailbox has just left.
TEST_F(StoragePools, ALookUpInFlightAtAResetKeepsNothing) {
  const std::string ann = "ann@example.org", prefix = tools::GetPrefix(ann);
  auto mainDb = pools->Get(ctx, "example.org", "");
  ASSERT_TRUE(mainDb) << mainDb.error().Text();
  ASSERT_FALSE(pgpool::Exec(**mainDb).Exec(
      ctx, gq::Raw("insert into mailboxes(email, domain, prefix, multistorage_access_key) "
                   "values ($1, $2, $3, $4)",
                   ann, std::string("example.org"), prefix, std::string("main"))));

  // The registry is held, so the look-up waits between its start and its
  // answer.
  auto lock = (*mainDb)->Begin(ctx);
  ASSERT_TRUE(lock) << lock.error().Text();
  // Access exclusive is the one lock mode that blocks a plain select. The transaction keeps one of
  // the pool's four connections; the look-up and the polling use others.
  ASSERT_FALSE(
      pgpool::TxExec(*lock).Exec(ctx, gq::Raw("lock table mailboxes in access exclusive mode")));
  orvo::Result<DbPool> first = trace::Failure(pgpool::ErrNoRows);
  std::thread lookUp([&] { first = pools->Get(ctx, "example.org", prefix); });
  // This query contains the text it searches for and would find itself, but it is not waiting on a
  // lock, so the wait_event_type condition leaves it out.
  auto waiting = [&] {
    std::int64_t n = 0;
    auto err = pgpool::Query(**mainDb).QueryRow(
        ctx,
        gq::Raw("select count(*) from pg_stat_activity where wait_event_type = 'Lock' and "
                "query like '%multistorage_access_key from mailboxes%'"),
        n);
    return !err && n > 0;
  };
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !waiting() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Must come while the look-up is blocked: it noted a reset count of 0 before its query and finds
  // 1 afterwards, so it returns its answer without storing it.
  pools->ResetCache("example.org");
  ASSERT_FALSE(lock->Rollback(ctx));
  lookUp.join();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(KeyOf(*first), "main");

  ASSERT_FALSE(pgpool::Exec(**mainDb).Exec(
      ctx, gq::Raw("update mailboxes set multistorage_access_key = 'second' where prefix = $1",
                   prefix)));
  // Had the first look-up stored "main", the cache would still answer with it here.
  auto now = pools->Get(ctx, "example.org", prefix);
  ASSERT_TRUE(now) << now.error().Text();
  EXPECT_EQ(KeyOf(*now), "second");
}

TEST_F(StoragePools, OnlyTheSameParametersMakeTheSamePool) {
  auto a = pools->Get(ctx, "example.org", "");
  ASSERT_TRUE(a);
  pgpool::Config same = (*a)->config();
  auto twin = pgpool::Pool::New(same);
  ASSERT_TRUE(twin);
  EXPECT_TRUE(Pool::ConnsIsEqual(*a, *twin));
  // One differing field is enough: the comparison goes by connection parameters, not by the
  // identity of the pools.
  pgpool::Config otherPass = same;
  otherPass.Password += "x";
  auto differ = pgpool::Pool::New(otherPass);
  ASSERT_TRUE(differ);
  EXPECT_FALSE(Pool::ConnsIsEqual(*a, *differ));
  (*twin)->Close();
  (*differ)->Close();
}

TEST_F(StoragePools, AStoppedServerBacksOffAndIsReachedAgainWithoutARestart) {
  auto second = pools->GetByAccessKey(ctx, "example.org", "second");
  ASSERT_TRUE(second) << second.error().Text();
  other->Stop();
  // The ping fails, the reconnect fails too, and that failure starts the back-off. The call after
  // it has to come within five seconds to meet the waiting error.
  auto down = pools->GetByAccessKey(ctx, "example.org", "second");
  ASSERT_FALSE(down);
  auto waiting = pools->GetByAccessKey(ctx, "example.org", "second");
  ASSERT_FALSE(waiting);
  EXPECT_EQ(trace::UnTrace(waiting.error()).Text(),
            "previous reconnect attempt failed. waiting reconnect timeout");
  // The main database is not held up by the other one.
  EXPECT_TRUE(pools->Get(ctx, "example.org", ""));
  other->Resume();
  // The back-off lasts five seconds; after it the next use reconnects.
  std::this_thread::sleep_for(std::chrono::milliseconds(5200));
  // Either the pool kept from the failed attempt answers the ping by now, or the back-off has run
  // out and a new pool is opened.
  auto back = pools->GetByAccessKey(ctx, "example.org", "second");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(KeyOf(*back), "second");
}

TEST_F(StoragePools, ThePassEndingClosesItsPools) {
  auto a = pools->Get(ctx, "example.org", "");
  auto b = pools->GetByAccessKey(ctx, "example.org", "second");
  ASSERT_TRUE(a && b);
  EXPECT_FALSE((*a)->IsClosed());
  // The callback closes the pools even though a and b still hold them, unlike Reset, and it has to
  // finish before cancel returns for the next checks to pass.
  cancel();
  EXPECT_TRUE((*a)->IsClosed());
  EXPECT_TRUE((*b)->IsClosed());
}

TEST_F(StoragePools, AResetForgetsTheDomainAndReadsTheSettingsAgain) {
  ASSERT_TRUE(pools->Get(ctx, "example.org", ""));
  entry->Port = 1;  // nothing listens there
  // Until the reset the open pool serves.
  EXPECT_TRUE(pools->Get(ctx, "example.org", ""));
  pools->Reset("example.org");
  EXPECT_FALSE(pools->Get(ctx, "example.org", ""));
  entry->Port = main.Port;
  // Drops the set left from the failed attempt, so the next Get starts from the restored port.
  pools->Reset("example.org");
  EXPECT_TRUE(pools->Get(ctx, "example.org", ""));
}

TEST_F(StoragePools, APoolInUseAtAResetServesItsUserAndClosesWhenLetGo) {
  auto held = pools->Get(ctx, "example.org", "");
  ASSERT_TRUE(held) << held.error().Text();
  // A weak pointer sees when the pool is destroyed without keeping it alive itself.
  std::weak_ptr<pgpool::Pool> watch = *held;
  pools->Reset("example.org");
  // A command that took the pool before the reset ends on it.
  EXPECT_FALSE((*held)->IsClosed());
  std::int64_t one = 0;
  EXPECT_FALSE(pgpool::Query(**held).QueryRow(ctx, gq::Raw("select 1"), one));
  EXPECT_EQ(one, 1);
  // The next one gets a pool of its own.
  auto fresh = pools->Get(ctx, "example.org", "");
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_NE(fresh->get(), held->get());
  // Lets go of the last reference to the old pool, as the registry dropped its own at the reset.
  held = fresh;
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::pool

namespace orvo::plugins::mailstorage::pgsql2::pool {
namespace {

TEST(StoragePoolTLS, TheConnectionTakesTLSWhenTheServerOffersIt) {
  auto ctx = common::Context::Background();
  settings_v2::Init();
  pgtest::OwnServer server;
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(server.EnableTLS());
  const auto& c = server.Config();
  auto entry = std::make_shared<StorageParams>();
  entry->PluginName = "pgStorage";
  entry->Domain = "tls.example";
  entry->AccessKey = "main";
  entry->MailboxDistributionPattern = "*";
  entry->Host = c.Host;
  entry->Port = c.Port;
  entry->MboxesDb = c.Database;
  entry->User = c.User;
  entry->Pass = c.Password;
  entry->MaxConn = 2;
  settings_v2::S->System.MailStorages.Append("tls.example", entry);
  auto [root, cancel] = common::WithCancel(ctx);
  {
    // The inner block destroys the Pool before root is cancelled and the settings are replaced.
    Pool pools(root);
    auto db = pools.Get(ctx, "tls.example", "");
    ASSERT_TRUE(db) << db.error().Text();
    // The password went inside TLS, not in the clear before it.
    std::string ssl;
    // Looks up the row of the very connection that runs the query. The cast to text spells a
    // boolean as "true", not "t".
    ASSERT_FALSE(pgpool::Query(**db).QueryRow(
        ctx, gq::Raw("select ssl::text from pg_stat_ssl where pid = pg_backend_pid()"), ssl));
    EXPECT_EQ(ssl, "true");
  }
  cancel();
  settings_v2::Init();
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::pool
