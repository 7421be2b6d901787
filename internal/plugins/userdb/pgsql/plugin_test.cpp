/*
 * Runs the PostgreSQL user directory against live databases and checks its answers both through
 * its own calls and by reading the rows directly. The fixture makes a new database for each test,
 * puts one plugin object into the process-wide plugin pool and registers the database as source
 * "s1" for a.org, so calls can go straight to the plugin or through the fan-out of the domain. A
 * second pool, db, reads and changes rows without the plugin; the plugin creates the tables at its
 * first use of the source, so SQL on them must follow such a use or an explicit migration. The
 * settings object S and the plugin pool are shared by the whole process, so these tests cannot run
 * side by side in it. The tests at the end start servers of their own, which they can stop, freeze
 * or switch to TLS.
 */
#include "internal/plugins/userdb/pgsql/plugin.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstdio>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/migrate/migrate.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/dbi/pgtest/pgtest.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/unavailable.h"
#include "internal/plugins/pool/pool.h"
#include "internal/plugins/userdb/fanout.h"
#include "internal/plugins/userdb/pgsql/migrate/migrate.h"
#include "internal/plugins/userdb/pgsql/normalize.h"
#include "internal/plugins/userdb/pgsql/tools.h"
#include "internal/plugins/userdb/settings.h"
#include "internal/settings_v2/settings.h"

namespace orvo::plugins::userdb::pgsql {
namespace {

namespace trace = common::trace;
namespace gq = common::dbi::gq;
namespace pgpool = common::dbi::pgpool;
namespace pgtest = common::dbi::pgtest;
using namespace std::chrono_literals;
using settings_v2::S;
using Items = std::vector<std::string>;

// The message without the trace around it, so that tests can compare it for equality. Tests that
// only search for a part of a message use the error's own Text.
std::string Text(const orvo::Error& e) { return trace::UnTrace(e).Text(); }

// The output of a shell command, and whether it succeeded.
std::pair<std::string, bool> Shell(const std::string& cmd) {
  std::string out;
  // Standard error is joined to the output, so that a failed expectation can print the tool's own
  // complaint. The command passes through a shell: arguments with a dollar sign, such as password
  // hashes, need single quotes around them.
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return {"", false};
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  // pclose waits for the command and gives its wait status, which is 0 only when the command ended
  // normally with exit code 0. A tool that is not installed therefore counts as failed.
  return {out, pclose(f) == 0};
}

// A provider of a new database of the test run's server, served by a real
// plugin in the plugin pool, and a pool of the test's own on the database
// for looking at rows behind the plugin's back.
class PgUserDB : public ::testing::Test {
 protected:
  // The order matters: the settings are reset before a provider is added, and the plugin is in the
  // pool and bound to the pass before anything can use the source. Adding the provider makes no
  // connection, since the plugin's pool for it is made at first use.
  void SetUp() override {
    settings_v2::Init();
    auto made = pgtest::NewDatabase();
    ASSERT_TRUE(made) << made.error().Text();
    cfg = *made;
    auto pl = pool::NewPluginPool();
    ASSERT_FALSE(pl->Set(std::string(PluginName), base::TypeUserDB, plugin));
    // The pool that was installed before is kept, so that TearDown can put it back for the tests
    // that follow.
    saved = pool::Pool.exchange(pl);
    plugin->Init(pass);
    AddProvider("s1", "a.org", cfg);
    auto p = pgpool::Pool::New(cfg);
    ASSERT_TRUE(p);
    db = *p;
  }
  // Ending the pass closes the plugin's pools. The null check on db is needed because TearDown
  // also runs after an ASSERT has left SetUp early.
  void TearDown() override {
    cancelPass();
    if (db) db->Close();
    pool::Pool.store(saved);
  }

  // Registers a source under sid with the connection values of c. What is not set here, such as
  // MaxConn, keeps the plugin's default, because the record comes from GetEmptySettings and not
  // from a bare constructor.
  std::shared_ptr<ConnParams> AddProvider(const std::string& sid, const std::string& domain,
                                          const pgpool::Config& c) {
    auto p = std::static_pointer_cast<ConnParams>(plugin->GetEmptySettings());
    p->PluginName = std::string(PluginName);
    p->SourceID = sid;
    p->MailDomain = domain;
    p->Host = c.Host;
    p->Port = c.Port;
    p->Db = c.Database;
    p->User = c.User;
    p->Pass = c.Password;
    S->System.UserDBProviders.Append(sid, p);
    return p;
  }

  // Executes one statement on the test's own pool. A failed ASSERT leaves only this helper, so the
  // calling test is marked as failed but goes on.
  void Run(const std::string& sql) {
    auto err = pgpool::Exec(*db).Exec(ctx, gq::Raw(sql));
    ASSERT_FALSE(err) << sql << ": " << err.Text();
  }
  // Reads one value of one row. The result goes into a string, which is why the queries cast
  // counts, ids and booleans to text. A failed query, also one without a row, is reported as a
  // test failure and the string is returned as it is.
  std::string Value(const std::string& sql) {
    std::string v;
    auto err = pgpool::Query(*db).QueryRow(ctx, gq::Raw(sql), v);
    EXPECT_FALSE(err) << sql << ": " << err.Text();
    return v;
  }

  std::shared_ptr<types::User> NewUser(std::string email, std::string password = "pw",
                                       Items alternates = {}) {
    auto u = std::make_shared<types::User>();
    u->Email = std::move(email);
    u->Password = std::move(password);
    u->DisplayName = "Someone";
    u->AlternateEmails = std::move(alternates);
    u->Quota = -1;
    auto err = plugin->AddOrEditUser(ctx, "s1", u);
    EXPECT_FALSE(err) << u->Email << ": " << err.Text();
    u->Uid = Value(fmt::format("select user_id::text from emails where email = '{}'", u->Email));
    return u;
  }
  // Returns the id of the new group, which the membership calls expect in place of the name. The
  // query uses the name as given, so it has to come without outer blanks, which the plugin trims
  // before storing.
  std::string NewGroup(const std::string& name, const std::string& email, Items alternates = {}) {
    auto g = std::make_shared<types::Group>();
    g->Name = name;
    g->Email = email;
    g->AlternateEmails = std::move(alternates);
    auto err = plugin->AddOrEditGroup(ctx, "s1", g);
    EXPECT_FALSE(err) << name << ": " << err.Text();
    return Value(fmt::format("select id::text from groups where name = '{}'", name));
  }
  void NewRedirect(const std::string& email, Items destinations) {
    auto r = std::make_shared<types::Redirect>();
    r->Name = "r";
    r->Email = email;
    r->Destinations = std::move(destinations);
    auto err = plugin->AddOrEditRedirect(ctx, "s1", r);
    EXPECT_FALSE(err) << email << ": " << err.Text();
  }

  common::Context ctx = common::Context::Background();
  // Members are initialised in the order of their declaration: ctx has to stand before the pair
  // made from it, and the pair before the two references into it.
  std::pair<common::Context, common::CancelFunc> passPair = common::WithCancel(ctx);
  common::Context& pass = passPair.first;
  common::CancelFunc& cancelPass = passPair.second;
  std::shared_ptr<pgsqlUserDB> plugin = GetPlugin();
  std::shared_ptr<pool::PluginEngine> saved;
  pgpool::Config cfg;
  std::shared_ptr<pgpool::Pool> db;
};

TEST_F(PgUserDB, SettingsEntryReadFromJsonKeepsThePluginsDefaults) {
  // The entry gives only a host, so the port, database, user and connection limit checked below
  // can come only from the plugin's defaults. The plugin has to be in the pool for this, which
  // SetUp has seen to.
  ASSERT_FALSE(S->System.UserDBProviders.FromJson(boost::json::parse(
      R"([{"PluginName":"pgsqlUserDB","SourceID":"x","MailDomain":"x.org","Host":"db"}])")));
  auto p = std::dynamic_pointer_cast<ConnParams>(S->System.UserDBProviders.GetUserDB("x"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Host, "db");
  EXPECT_EQ(p->Port, 5432);
  EXPECT_EQ(p->Db, "orvo_userdb");
  EXPECT_EQ(p->User, "orvo");
  EXPECT_EQ(p->MaxConn, 5);
  EXPECT_FALSE(p->UseInGal);
  auto uris = plugin->GetConnectionUris(ctx, "x");
  ASSERT_TRUE(uris);
  EXPECT_EQ(*uris, Items{"postgresql://db:5432/orvo_userdb"});
  EXPECT_EQ(Text(plugin->GetConnectionUris(ctx, "nope").error()), "no settings for this source id");
}

TEST_F(PgUserDB, SchemaMigrations) {
  // Nothing has used the source through the plugin yet, so the database is still empty and this
  // call builds the whole schema.
  ASSERT_FALSE(migrate::Migrate(ctx, db));
  EXPECT_EQ(Value("select version::text || ' ' || dirty::text from schema_migrations"), "2 false");
  EXPECT_EQ(Value("select string_agg(tablename, ',' order by tablename) from pg_tables "
                  "where schemaname = 'public'"),
            "emails,group_member_groups,group_member_users,groups,redirects,schema_migrations,"
            "users");
  EXPECT_EQ(Value("select string_agg(indexname, ',' order by indexname) from pg_indexes "
                  "where indexname like 'idx_%'"),
            "idx_group_member_groups__member_group_id,idx_group_member_users__member_user_id");
  EXPECT_EQ(Value("select count(*)::text from pg_extension where extname = 'pgcrypto'"), "1");
  EXPECT_EQ(Value("select string_agg(proname, ',' order by proname) from pg_proc "
                  "where proname like '%_ulid'"),
            "generate_ulid,parse_ulid");
  // A second run changes nothing.
  ASSERT_FALSE(migrate::Migrate(ctx, db));
  EXPECT_EQ(Value("select version::text || ' ' || dirty::text from schema_migrations"), "2 false");

  // The table check: exactly one owner per address.
  auto both = pgpool::Exec(*db).Exec(
      ctx, gq::Raw("insert into emails (email, user_id, group_id) values ('x@a.org', "
                   "(insert into users default values returning id), null)"));
  ASSERT_TRUE(both);
  // One group and one user, and no more: the next statement takes their ids with scalar
  // sub-selects, which fail as soon as a table holds two rows. An address with both owners and an
  // address with none must then be refused.
  Run("insert into groups (name) values ('g')");
  Run("insert into users (password, display_name) values ('', 'u')");
  EXPECT_TRUE(pgpool::Exec(*db).Exec(
      ctx, gq::Raw("insert into emails (email, user_id, group_id) "
                   "select 'x@a.org', (select id from users), (select id from groups)")));
  EXPECT_TRUE(
      pgpool::Exec(*db).Exec(ctx, gq::Raw("insert into emails (email) values ('x@a.org')")));

  // A dirty version stops every later run with the runner's error.
  Run("update schema_migrations set dirty = true");
  auto dirty = migrate::Migrate(ctx, db);
  ASSERT_TRUE(dirty);
  // As finds the runner's error type inside the traced error, so the check does not depend on the
  // wording or on how often the error was wrapped.
  EXPECT_TRUE(trace::As<common::dbi::migrate::DirtyError>(dirty)) << dirty.Text();
}

TEST_F(PgUserDB, AnOwnerWhoIsNoSuperuserCreatesTheExtension) {
  // The owner of the database may create the trusted extension; a user who
  // only may connect gets the server's refusal.
  std::string suffix = std::to_string(getpid());
  // Roles belong to the whole server and not to one database. The process id keeps the names apart
  // from those of another test run on the same server.
  std::string owner = "udb_owner_" + suffix, guest = "udb_guest_" + suffix;
  Run(fmt::format("create role {} login password 'pw 1'", owner));
  Run(fmt::format("create role {} login password 'pw 2'", guest));
  Run(fmt::format("create database {0} owner {0}", owner));
  Run(fmt::format("create database {}_g", guest));
  {
    // The guest may make tables, but not extensions.
    pgpool::Config gc = cfg;
    // Privileges on a schema are granted inside the database that holds it, so this pool connects
    // to the guest's database, still with the rights of the test's own user.
    gc.Database = guest + "_g";
    auto g = pgpool::Pool::New(gc);
    ASSERT_TRUE(g);
    ASSERT_FALSE(pgpool::Exec(**g).Exec(
        ctx, gq::Raw(fmt::format("grant create on schema public to {}", guest))));
    (*g)->Close();
  }
  struct Case {
    std::string user, password, db;
    bool ok;
  } cases[] = {{owner, "pw 1", owner, true}, {guest, "pw 2", guest + "_g", false}};
  for (const auto& c : cases) {
    pgpool::Config oc = cfg;
    oc.User = c.user;
    oc.Password = c.password;
    oc.Database = c.db;
    auto p = pgpool::Pool::New(oc);
    ASSERT_TRUE(p);
    auto err = migrate::Migrate(ctx, *p);
    if (c.ok) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find("permission denied to create extension \"pgcrypto\""),
                std::string::npos)
          << err.Text();
    }
    (*p)->Close();
  }
  // The order is forced by the server: a database cannot be dropped while connections to it are
  // open, and a role cannot be dropped while it owns a database or holds privileges in one. The
  // pools are closed above, the databases go next and the roles last.
  Run(fmt::format("drop database {}_g", guest));
  Run(fmt::format("drop database {}", owner));
  Run(fmt::format("drop role {}", owner));
  Run(fmt::format("drop role {}", guest));
}

// A ULID is 26 characters of 5 bits each, 130 bits in all, for a value of 128. The first character
// may therefore carry only 3 bits, 0 to 7: "7" followed by 25 times "Z" is the largest value,
// sixteen bytes of ff, and a leading "8" or "9" would overflow.
TEST_F(PgUserDB, Ulids) {
  ASSERT_FALSE(migrate::Migrate(ctx, db));
  const std::string ulid = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  const std::string bytes = "01563e3ab5d3d6764c61efb99302bd5b";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {ulid, true},
      {"01arz3ndektsv4rrffq69g5fav", true},  // either case
      {"7ZZZZZZZZZZZZZZZZZZZZZZZZZ", true},  // the largest
      {ulid.substr(1), false},               // 25 characters
      {ulid + "0", false},                   // 27
      {"8" + ulid.substr(1), false},         // beyond 128 bits
      {"9" + ulid.substr(1), false},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAU", false},  // no U in the alphabet
      {"01ARZ3NDEKTSV4RRFFQ69G5FA!", false},
  };
  for (const auto& c : cases) {
    std::string out;
    auto err = pgpool::Query(*db).QueryRow(
        ctx, gq::Raw("select encode(parse_ulid($1), 'hex')", c.text), out);
    if (c.ok) {
      EXPECT_FALSE(err) << c.text << ": " << err.Text();
    } else {
      ASSERT_TRUE(err) << c.text;
      EXPECT_NE(err.Text().find("Invalid ULID: " + c.text), std::string::npos) << err.Text();
    }
  }
  EXPECT_EQ(Value("select encode(parse_ulid('" + ulid + "'), 'hex')"), bytes);
  EXPECT_EQ(Value("select encode(parse_ulid('7ZZZZZZZZZZZZZZZZZZZZZZZZZ'), 'hex')"),
            std::string(32, 'f'));

  // Identifiers made one after the other grow with their first six bytes,
  // which are the time of the call in milliseconds.
  Run("create table t (n int, id uuid default generate_ulid())");
  // Each row is a statement of its own, and the pause of 2 ms puts the next identifier into a
  // later millisecond. Without it two identifiers could share their time part, and the order below
  // would be undefined.
  for (int i = 0; i < 3; i++) {
    Run(fmt::format("insert into t (n) values ({})", i));
    std::this_thread::sleep_for(2ms);
  }
  // The first 13 characters of a UUID's text are 8 hex digits, a dash and 4 more digits: 12
  // digits, or the six bytes of the time. Ordering by them alone leaves the random rest out of the
  // comparison.
  EXPECT_EQ(Value("select string_agg(n::text, ',' order by substr(id::text, 1, 13)) from t"),
            "0,1,2");
  // The dashes are removed, the first 12 hex digits are read as a 48-bit number and compared with
  // the server's clock in milliseconds. A difference of less than a minute passes, so a slow run
  // does not fail.
  EXPECT_EQ(Value("select count(*)::text from t where abs(('x' || substr(replace(id::text, '-', "
                  "''), 1, 12))::bit(48)::bigint - (extract(epoch from now()) * 1000)::bigint) "
                  "< 60000"),
            "3");
}

TEST_F(PgUserDB, PasswordsAreSaltedAndVerifyOutsideTheProject) {
  auto first = NewUser("one@a.org", "same secret");
  auto second = NewUser("two@a.org", "same secret");
  std::string h1 = Value(
      "select password from users u join emails e on e.user_id = u.id "
      "where e.email = 'one@a.org'");
  std::string h2 = Value(
      "select password from users u join emails e on e.user_id = u.id "
      "where e.email = 'two@a.org'");
  // The two users have the same password, so different stored texts show that each got a salt of
  // its own. "$y$" is the crypt prefix of yescrypt.
  EXPECT_NE(h1, h2);
  EXPECT_EQ(h1.substr(0, 3), "$y$");
  EXPECT_EQ(first->Password, h1);  // the record now holds the stored form

  // The system's crypt gets the stored text as its setting, takes method and salt from it and must
  // give the same text again. The hash stands in single quotes, or the shell would expand its
  // dollar signs.
  auto py = Shell(
      "python3 -W ignore -c 'import crypt,sys; "
      "sys.exit(0 if crypt.crypt(\"same secret\", sys.argv[1]) == sys.argv[1] "
      "else 1)' '" +
      h1 + "'");
  EXPECT_TRUE(py.second) << py.first;
  auto dove = Shell("doveadm pw -t '{CRYPT}" + h2 + "' -p 'same secret'");
  EXPECT_TRUE(dove.second) << dove.first;
  EXPECT_NE(dove.first.find("verified"), std::string::npos) << dove.first;
  // The wrong password shows that the tool really compares, and that the success above was not its
  // answer to everything.
  auto wrong = Shell("doveadm pw -t '{CRYPT}" + h2 + "' -p 'other'");
  EXPECT_FALSE(wrong.second) << wrong.first;

  // The older unsalted form still logs in; other texts match nothing.
  unsigned char d[SHA512_DIGEST_LENGTH];
  // Builds the older form by hand, the SHA-512 digest of the password in lower-case hex, 128
  // characters without a salt, and writes it over the stored hash of the first user.
  std::string pw = "old pass";
  SHA512(reinterpret_cast<const unsigned char*>(pw.data()), pw.size(), d);
  std::string hex;
  for (unsigned char c : d) hex += fmt::format("{:02x}", c);
  Run("update users set password = '" + hex + "' where id = '" + first->Uid + "'");
  struct Case {
    std::string email, password;
    bool ok;
  } cases[] = {{"one@a.org", "old pass", true},
               {"one@a.org", "same secret", false},
               {"two@a.org", "same secret", true},
               {"two@a.org", "other", false},
               {"none@a.org", "same secret", false}};
  for (const auto& c : cases) {
    // A wrong password and an unknown address are both answers, not failures: the result holds a
    // value with Ok false. An error is left for cases in which the directory could not answer.
    auto r = plugin->Auth(ctx, "s1", c.email, c.password, false);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Ok, c.ok) << c.email << " " << c.password;
  }
  // The text has the 128 characters of the older form but is not the digest, so the length alone
  // must not decide. Below it, an empty stored password does not match an empty input, and a
  // stored plain text is not compared as it stands.
  EXPECT_FALSE(tools::VerifyPassword("old pass", "OLD" + hex.substr(3)));
  EXPECT_FALSE(tools::VerifyPassword("", ""));
  EXPECT_FALSE(tools::VerifyPassword("x", "plain x"));

  // A user made without a password never logs in with an empty one.
  NewUser("nopass@a.org", "");
  auto empty = plugin->Auth(ctx, "s1", "nopass@a.org", "", false);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Ok);
}

// The name that settings entries give in "PluginName", the description the
// administration shows, and the type the pool files the plugin under.
TEST(PgUserDBNames, NameDescriptionAndType) {
  auto ctx = Context::Background();
  auto plugin = GetPlugin();
  EXPECT_EQ(*plugin->GetName(ctx), "pgsqlUserDB");
  EXPECT_EQ(*plugin->GetDesc(ctx), "PostgreSQL User DB");
  EXPECT_EQ(*plugin->GetPType(ctx), 1);
}

TEST(PgUserDBNormalize, UsersGroupsAndRedirects) {
  struct Case {
    std::string what, email, name;  // name: display name or name
    Items list;
    std::string err, wantEmail, wantName;
    Items wantList;
  };
  std::vector<Case> cases = {
      {"user",
       "  Boss@A.ORG ",
       " Big Boss ",
       {"B Two@a.org", "", "btwo@A.org", "a@a.org"},
       "",
       "boss@a.org",
       " Big Boss ",
       {"a@a.org", "btwo@a.org"}},
      {"user", "x@a.org", "   ", {}, "Empty display name", "", "", {}},
      {"user", "  ", "X", {}, "Empty email", "", "", {}},
      {"group",
       " Team@A.org ",
       " team ",
       {"Z@a.org", "b @a.org", "b@a.org", " "},
       "",
       "team@a.org",
       "team",
       {"b@a.org", "z@a.org"}},
      {"group", "", "  ", {}, "Empty name", "", "", {}},
      {"group", " ", "g", {}, "Empty email", "", "", {}},
      {"redirect",
       " Red@A.org",
       " r ",
       {"Z Z@a.org", "zz@a.org", "", "b@far.net"},
       "",
       "red@a.org",
       "r",
       {"zz@a.org", "b@far.net"}},
      {"redirect", "", " ", {"a@a.org"}, "Empty name", "", "", {}},
      {"redirect", " ", "r", {"a@a.org"}, "Empty email", "", "", {}},
      {"redirect", "r@a.org", "r", {" ", ""}, "Empty destinations", "", "", {}},
  };
  for (const auto& c : cases) {
    orvo::Error err;
    std::string email, name;
    Items list;
    if (c.what == "user") {
      // The records are filled by position, and their orders differ: a user has the address before
      // the name, a group the name before the address, and a redirect its destinations before the
      // name. Most fields are strings, so a changed order of members would still compile and fill
      // the wrong ones.
      types::User u{"", c.email, "", c.name, c.list, 0};
      err = NormalizeUser(u);
      email = u.Email, name = u.DisplayName, list = u.AlternateEmails;
    } else if (c.what == "group") {
      types::Group g{"", c.name, c.email, c.list};
      err = NormalizeGroup(g);
      email = g.Email, name = g.Name, list = g.AlternateEmails;
    } else {
      types::Redirect r{"", c.email, c.list, c.name};
      err = NormalizeRedirect(r);
      email = r.Email, name = r.Name, list = r.Destinations;
    }
    // For a refused record only the message counts; what the normalisation left in the fields is
    // not looked at.
    if (!c.err.empty()) {
      EXPECT_EQ(Text(err), c.err) << c.what << " " << c.email;
      continue;
    }
    ASSERT_FALSE(err) << c.what << ": " << err.Text();
    EXPECT_EQ(email, c.wantEmail) << c.what;
    EXPECT_EQ(name, c.wantName) << c.what;
    EXPECT_EQ(list, c.wantList) << c.what;
  }
}

TEST_F(PgUserDB, Administration) {
  auto u = NewUser(" Boss@A.org ", "pw", {"B1@a.org", "b2@a.org"});
  NewGroup("team", "team@a.org", {"crew@a.org"});
  NewRedirect("red@a.org", {"x@far.net"});

  // Wrong types, taken addresses.
  EXPECT_EQ(Text(plugin->AddOrEditUser(ctx, "s1", std::make_shared<types::Group>())),
            "wrong type: *types.Group");
  // Only the start is compared, because the rest names the type that was passed in.
  EXPECT_EQ(Text(plugin->AddOrEditGroup(ctx, "s1", std::string("x"))).substr(0, 12),
            "wrong type: ");
  struct Taken {
    std::string email;
    Items alternates;
    std::string err;
  } taken[] = {{"team@a.org", {}, "Email already exists"},
               {"new@a.org", {"red@a.org"}, "Email already exists: red@a.org"},
               {"new@a.org", {"b1@a.org"}, "Email already exists: b1@a.org"}};
  for (const auto& t : taken) {
    auto n = std::make_shared<types::User>();
    n->Email = t.email;
    n->DisplayName = "N";
    n->AlternateEmails = t.alternates;
    EXPECT_EQ(Text(plugin->AddOrEditUser(ctx, "s1", n)), t.err) << t.email;
  }
  // The refused additions left no user behind: only the first one is there.
  EXPECT_EQ(Value("select count(*)::text from users"), "1");

  // An edit: one alternate removed, one added, the other row kept; an empty
  // password keeps the stored one.
  std::string keptAt = Value("select created_at::text from emails where email = 'b2@a.org'");
  std::string hash = Value("select password from users");
  // The copy carries the user's id, which makes the call an edit and not an addition. It also
  // carries the stored hash from the creation, so the password is cleared to ask for no change.
  auto edit = std::make_shared<types::User>(*u);
  edit->Password = "";
  edit->AlternateEmails = {"b2@a.org", "b3@a.org"};
  ASSERT_FALSE(plugin->AddOrEditUser(ctx, "s1", edit));
  EXPECT_EQ(Value("select string_agg(email, ',' order by email) from emails where not main and "
                  "user_id is not null"),
            "b2@a.org,b3@a.org");
  EXPECT_EQ(Value("select created_at::text from emails where email = 'b2@a.org'"), keptAt);
  EXPECT_EQ(Value("select password from users"), hash);
  // The address is new and the alternates are gone, so no check for taken addresses can answer
  // first; what remains is an id that names no user.
  auto missing = std::make_shared<types::User>(*edit);
  missing->Uid = "00000000-0000-0000-0000-000000000000";
  missing->Email = "fresh@a.org";
  missing->AlternateEmails = {};
  EXPECT_EQ(Text(plugin->AddOrEditUser(ctx, "s1", missing)), "no rows in result set");

  auto users = plugin->GetUsersList(ctx, "s1");
  ASSERT_TRUE(users);
  // any_cast wants exactly the stored type and throws on any other, so this line also checks the
  // element type that the plugin promises.
  auto list = std::any_cast<std::vector<std::shared_ptr<types::User>>>(users->Items);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->Email, "boss@a.org");
  EXPECT_EQ(list[0]->Password, "");
  // Compared as sets, since the order of the alternates in the list is not part of the check.
  EXPECT_EQ(std::set<std::string>(list[0]->AlternateEmails.begin(), list[0]->AlternateEmails.end()),
            (std::set<std::string>{"b2@a.org", "b3@a.org"}));

  // Redirect edits: order only writes nothing; the address alone moves.
  auto reds = std::any_cast<std::vector<std::shared_ptr<types::Redirect>>>(
      plugin->GetRedirectsList(ctx, "s1")->Items);
  ASSERT_EQ(reds.size(), 1u);
  std::string at = Value("select updated_at::text from redirects");
  reds[0]->Email = "red2@a.org";
  ASSERT_FALSE(plugin->AddOrEditRedirect(ctx, "s1", reds[0]));
  EXPECT_EQ(Value("select updated_at::text from redirects"), at);
  EXPECT_EQ(Value("select email from emails where redirect_id is not null"), "red2@a.org");

  auto groups = std::any_cast<std::vector<std::shared_ptr<types::GroupWithMembers>>>(
      plugin->GetGroupsList(ctx, "s1")->Items);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]->Group.AlternateEmails, Items{"crew@a.org"});
  EXPECT_TRUE(groups[0]->MemberUsers.empty());
  ASSERT_FALSE(plugin->DeleteUser(ctx, "s1", u->Uid));
  EXPECT_EQ(Value("select count(*)::text from emails where user_id is not null"), "0");
  EXPECT_FALSE(plugin->DeleteUser(ctx, "s1", u->Uid));  // nothing to delete is no error
  // An id that is not a UUID is refused, whereas a well-formed one that names nothing, as just
  // before, is not an error.
  EXPECT_TRUE(plugin->DeleteGroup(ctx, "s1", "not a uuid"));
}

TEST_F(PgUserDB, NestedAndCyclicGroups) {
  auto boss = NewUser("boss@a.org");
  auto u = NewUser("u@a.org", "pw", {"alt@a.org"});
  auto v = NewUser("v@a.org");
  // masters holds admins, admins holds u; g1 and g2 hold each other, g2
  // holds v; g3 holds itself and boss.
  std::string masters = NewGroup("masters", "masters@a.org");
  std::string admins = NewGroup("admins", "admins@a.org");
  std::string g1 = NewGroup("g1", "g1@a.org"), g2 = NewGroup("g2", "g2@a.org");
  std::string g3 = NewGroup("g3", "g3@a.org");
  // An id that names no group is dropped; a pair already stored is skipped.
  ASSERT_FALSE(plugin->AddGroupToGroup(ctx, "s1", masters,
                                       {admins, "01234567-89ab-cdef-0123-456789abcdef"}));
  ASSERT_FALSE(plugin->AddGroupToGroup(ctx, "s1", masters, {admins}));
  EXPECT_TRUE(plugin->AddGroupToGroup(ctx, "s1", masters, {"not a uuid"}));
  ASSERT_FALSE(plugin->AddUserToGroup(ctx, "s1", admins, {u->Uid}));
  ASSERT_FALSE(plugin->AddGroupToGroup(ctx, "s1", g1, {g2}));
  ASSERT_FALSE(plugin->AddGroupToGroup(ctx, "s1", g2, {g1}));
  ASSERT_FALSE(plugin->AddUserToGroup(ctx, "s1", g2, {v->Uid}));
  ASSERT_FALSE(plugin->AddGroupToGroup(ctx, "s1", g3, {g3}));
  ASSERT_FALSE(plugin->AddUserToGroup(ctx, "s1", g3, {boss->Uid}));
  // The four pairs are masters-admins, g1-g2, g2-g1 and g3-g3. Neither the repeated pair nor the
  // unknown id has added a row.
  EXPECT_EQ(Value("select count(*)::text from group_member_groups"), "4");

  struct Member {
    std::string email, group;
    bool want;
  } members[] = {{"u@a.org", "masters", true},    {"u@a.org", "admins", true},
                 {"alt@a.org", "masters", false}, {"v@a.org", "g1", true},
                 {"u@a.org", "g1", false},        {"boss@a.org", "g3", true},
                 {"u@a.org", "g3", false}};
  for (const auto& m : members) {
    auto r = plugin->UserIsMemberOfGroup(ctx, "s1", m.email, m.group);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, m.want) << m.email << " in " << m.group;
  }
  // An unknown group is an error and not the answer false, so a mistyped name does not pass for a
  // missing membership.
  EXPECT_EQ(Text(plugin->UserIsMemberOfGroup(ctx, "s1", "u@a.org", "none").error()),
            "no rows in result set");

  EXPECT_EQ(*plugin->GetUserGroups(ctx, "s1", "u@a.org"), (Items{"admins", "masters"}));
  EXPECT_EQ(*plugin->GetUserGroups(ctx, "s1", "v@a.org"), (Items{"g1", "g2"}));
  EXPECT_EQ(*plugin->GetUserGroups(ctx, "s1", "boss@a.org"), Items{"g3"});
  EXPECT_EQ(*plugin->GetUserGroups(ctx, "s1", "alt@a.org"), Items{});

  // Master users: members of the group the settings name, also through
  // member groups.
  auto s = tools::GetSettings("s1");
  ASSERT_TRUE(s);
  // A login is a master login only when the caller asks for it, the settings name a group and the
  // user belongs to it directly or through member groups. In all five rows the password is right,
  // so the login itself succeeds whatever the master flag says.
  struct Login {
    std::string masterGroup, email;
    bool checkMaster, master;
  } logins[] = {{"masters", "u@a.org", true, true},
                {"masters", "u@a.org", false, false},
                {"", "u@a.org", true, false},
                {"masters", "v@a.org", true, false},
                {"g1", "v@a.org", true, true}};
  for (const auto& l : logins) {
    (*s)->MasterUsersGroup = l.masterGroup;
    auto r = plugin->Auth(ctx, "s1", l.email, "pw", l.checkMaster);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(r->Ok);
    EXPECT_EQ(r->IsMaster, l.master) << l.masterGroup << " " << l.email;
  }
  (*s)->MasterUsersGroup = "missing";
  // A configured group that does not exist makes the login fail with an error when the master
  // check is asked for. Without the check the group is not looked up, and the same login succeeds.
  EXPECT_EQ(Text(plugin->Auth(ctx, "s1", "u@a.org", "pw", true).error()), "no rows in result set");
  EXPECT_TRUE(plugin->Auth(ctx, "s1", "u@a.org", "pw", false)->Ok);

  // Expansion through the same groups ends and gives each member once.
  NewRedirect("red@a.org", {"g1@a.org", "Remote@Far.net"});
  // An alternate address expands to its user's main address. A main address has nothing to expand
  // and gives an empty list, as does an unknown one, so the caller cannot tell these two apart by
  // the result.
  struct Expand {
    std::string alias;
    Items want;
  } expands[] = {{"red@a.org", {"remote@far.net", "v@a.org"}},
                 {"masters@a.org", {"u@a.org"}},
                 {"g3@a.org", {"boss@a.org"}},
                 {" ALT@a.org", {"u@a.org"}},
                 {"u@a.org", {}},
                 {"nobody@a.org", {}}};
  for (const auto& e : expands) {
    auto r = plugin->ExpandAlias(ctx, "s1", e.alias);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, e.want) << e.alias;
  }
  EXPECT_EQ(*plugin->GetGroupMembers(ctx, "s1", "g2"), Items{"v@a.org"});
  EXPECT_TRUE(plugin->GetGroupMembers(ctx, "s1", "none").error());

  // v is not a member of admins, and removing it all the same is no error. u loses masters
  // together with admins, since that was its only way there.
  ASSERT_FALSE(plugin->RemoveUserFromGroup(ctx, "s1", admins, {u->Uid, v->Uid}));
  EXPECT_FALSE(*plugin->UserIsMemberOfGroup(ctx, "s1", "u@a.org", "masters"));
  // Only the pair in this direction goes. g2 still holds g1, but that does not bring the members
  // of g2 into g1.
  ASSERT_FALSE(plugin->RemoveGroupFromGroup(ctx, "s1", g1, {g2}));
  EXPECT_FALSE(*plugin->UserIsMemberOfGroup(ctx, "s1", "v@a.org", "g1"));
  EXPECT_EQ(*plugin->GetGroupNameList(ctx, "s1"), (Items{"admins", "g1", "g2", "g3", "masters"}));
}

TEST_F(PgUserDB, LookUps) {
  auto u = NewUser("u@a.org", "pw", {"alt@a.org"});
  NewGroup("team", "team@a.org");
  // Runs while u is the only user, so u gets the quota 0 and q, made afterwards, keeps -1. The two
  // values let the cases below tell a stored 0 from no quota.
  Run("update users set quota = 0");
  NewUser("q@a.org");
  struct Case {
    std::string email, user, err;
    std::int64_t quota;
  } cases[] = {
      {"  U@A.org ", "u@a.org", "", -1},  // the quota is looked up as given
      {"u@a.org", "u@a.org", "", 0},
      {"q@a.org", "q@a.org", "", -1},
      {"alt@a.org", "", "no user with this email", -1},
      {"team@a.org", "team@a.org", "", -1},  // a group's main address
      {"nobody@a.org", "", "no user with this email", -1},
  };
  for (const auto& c : cases) {
    auto r = plugin->UserByEmail(ctx, "s1", c.email);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.email << ": " << r.error().Text();
      EXPECT_EQ(*r, c.user);
      // For an unknown address NormalEmail gives an empty string where UserByEmail gives an error.
      // UserQuotaMB gives -1 there, also without an error.
      EXPECT_EQ(*plugin->NormalEmail(ctx, "s1", c.email), c.user);
    } else {
      ASSERT_FALSE(r) << c.email;
      EXPECT_EQ(Text(r.error()), c.err);
      EXPECT_EQ(*plugin->NormalEmail(ctx, "s1", c.email), "");
    }
    EXPECT_EQ(*plugin->UserQuotaMB(ctx, "s1", c.email), c.quota) << c.email;
    // The fan-out's one look-up answers as the two calls do.
    auto both = plugin->KnownUserQuotaMB(ctx, "s1", c.email);
    if (c.err.empty()) {
      ASSERT_TRUE(both) << c.email << ": " << both.error().Text();
      EXPECT_EQ(both->User, c.user) << c.email;
      EXPECT_EQ(both->QuotaMB, c.quota) << c.email;
      EXPECT_EQ(*userdb::UserQuotaMB(ctx, "a.org", c.email, true), c.quota) << c.email;
    } else {
      ASSERT_FALSE(both) << c.email;
      EXPECT_EQ(Text(both.error()), c.err);
      auto fanned = userdb::UserQuotaMB(ctx, "a.org", c.email, true);
      ASSERT_FALSE(fanned) << c.email;
      EXPECT_EQ(Text(fanned.error()), c.err);
    }
  }
  // Only the main address logs in.
  EXPECT_FALSE(plugin->Auth(ctx, "s1", "alt@a.org", "pw", false)->Ok);
  // The look-ups run with a plan the server keeps once it finds one as good.
  auto db = plugin->GetPool()->Get(ctx, "s1");
  ASSERT_TRUE(db) << db.error().Text();
  std::string mode;
  ASSERT_FALSE(pgpool::Query(**db).QueryRow(ctx, gq::Raw("show plan_cache_mode"), mode));
  EXPECT_EQ(mode, "auto");

  // Through the fan-out of the domain.
  EXPECT_EQ(*userdb::UserByEmail(ctx, "U@a.org"), "u@a.org");
  EXPECT_TRUE(userdb::Auth(ctx, "u@a.org", "pw", false)->Ok);
  EXPECT_EQ(*userdb::GetDomainGroupsEmails(ctx, "a.org"), Items{"team@a.org"});
}

// Underscore and percent sign are wildcards of LIKE: taken as a pattern, a_b.org would also match
// axb.org, and a%b.org would match a_b.org as well. The domain has to match literally and in full
// after the @, so that sub.a_b.org stays too. The old name is given with blanks and capitals and
// is still found.
TEST_F(PgUserDB, RenameDomainTouchesOnlyThatDomain) {
  NewUser("u@a_b.org");
  NewUser("v@axb.org");
  NewUser("w@a%b.org");
  NewUser("x@sub.a_b.org");
  NewRedirect("r@a_b.org", {"u@a_b.org"});
  ASSERT_FALSE(plugin->RenameDomain(ctx, "s1", " A_B.org ", "c.org"));
  EXPECT_EQ(Value("select string_agg(email, ',' order by email) from emails"),
            "r@c.org,u@c.org,v@axb.org,w@a%b.org,x@sub.a_b.org");
  // Destinations stay as they were.
  EXPECT_EQ(Value("select destinations::text from redirects"), "{u@a_b.org}");
  ASSERT_FALSE(plugin->RenameDomain(ctx, "s1", "a%b.org", "d.org"));
  EXPECT_EQ(Value("select string_agg(email, ',' order by email) from emails"),
            "r@c.org,u@c.org,v@axb.org,w@d.org,x@sub.a_b.org");
  EXPECT_EQ(Text(plugin->RenameDomain(ctx, "s1", "axb.org", "c.org")), "new domain already exists");
  EXPECT_EQ(Value("select count(*)::text from emails where email like '%axb.org'"), "1");
}

TEST_F(PgUserDB, CheckConnectsProvesRightsAndForgetsThePool) {
  // The first check makes a table foo and drops it again, or the statement after it, which creates
  // the same table by hand, would fail. With that table in the way the second check must report
  // the failed creation.
  ASSERT_FALSE(plugin->Check(ctx, "s1", "test@a.org"));
  Run("create table foo (i int)");
  auto err = plugin->Check(ctx, "s1", "");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("\"foo\" already exists"), std::string::npos) << err.Text();
  EXPECT_EQ(Text(plugin->Check(ctx, "nope", "")), "no settings for this source id");
}

TEST_F(PgUserDB, PoolsOfAPassAreClosedWhenItEnds) {
  NewUser("u@a.org");
  cancelPass();
  auto r = plugin->UserByEmail(ctx, "s1", "u@a.org");
  ASSERT_FALSE(r);
  EXPECT_TRUE(trace::Is(r.error(), pgpool::ErrClosedPool)) << r.error().Text();
  // The next pass's plugin object starts afresh.
  auto next = GetPlugin();
  next->Init(ctx);
  EXPECT_EQ(*next->UserByEmail(ctx, "s1", "u@a.org"), "u@a.org");
}

TEST(PgUserDBServer, ALostServerBacksOffThenRecoversAndAFrozenOneTimesOut) {
  auto ctx = common::Context::Background();
  settings_v2::Init();
  // A server of this test's own, since stopping or freezing the common one would break the other
  // tests.
  pgtest::OwnServer server;
  ASSERT_TRUE(server.ok());
  auto plugin = GetPlugin();
  plugin->Init(ctx);
  // The direct calls below do not need the pool, but the login through the fan-out finds the
  // plugin there.
  auto saved = pool::Pool.exchange(pool::NewPluginPool());
  ASSERT_FALSE(pool::Pool.load()->Set(std::string(PluginName), base::TypeUserDB, plugin));
  auto p = std::static_pointer_cast<ConnParams>(plugin->GetEmptySettings());
  p->PluginName = std::string(PluginName);
  p->SourceID = "own";
  p->MailDomain = "own.org";
  const auto& c = server.Config();
  p->Host = c.Host, p->Port = c.Port, p->Db = c.Database, p->User = c.User, p->Pass = c.Password;
  S->System.UserDBProviders.Append("own", p);
  // The first use connects and creates the schema. The address is unknown, which is no error for
  // NormalEmail, so success depends only on the server answering.
  ASSERT_TRUE(plugin->NormalEmail(ctx, "own", "x@own.org"));

  // A back-off longer than the test, so that the uses below fall inside it
  // however slowly they come.
  plugin->GetPool()->ReconnectAfter = std::chrono::hours(1);
  ASSERT_TRUE(server.Stop());
  // The first call after the stop tries the server and reports the real failure. That failure
  // starts the wait, and the three calls after it are answered from the wait alone, with its fixed
  // message.
  auto first = plugin->NormalEmail(ctx, "own", "x@own.org");
  ASSERT_FALSE(first);
  EXPECT_FALSE(trace::Is(first.error(), ErrReconnectWait)) << first.error().Text();
  for (int i = 0; i < 3; i++) {
    auto again = plugin->NormalEmail(ctx, "own", "x@own.org");
    ASSERT_FALSE(again);
    EXPECT_EQ(Text(again.error()), "previous reconnect attempt failed. waiting reconnect timeout");
  }
  ASSERT_TRUE(server.Start());
  // With no wait left, the next use may connect again at once, although the hour set before has
  // not passed.
  plugin->GetPool()->ReconnectAfter = std::chrono::milliseconds(0);
  auto back = plugin->NormalEmail(ctx, "own", "x@own.org");
  EXPECT_TRUE(back) << back.error().Text();

  // A server that takes connections but never answers: the fan-out gives
  // up at its deadline instead of waiting, and no reconnection is tried.
  // The login is then unavailable, not refused.
  plugin->GetPool()->ReconnectAfter = std::chrono::hours(1);
  ASSERT_TRUE(server.Freeze());
  auto frozen =
      std::async(std::launch::async, [&] { return userdb::Auth(ctx, "x@own.org", "pw", false); });
  auto r = frozen.get();
  // The server is released only after the login has returned, so it was silent for the whole of it
  // and the error can come only from the deadline.
  server.Thaw();
  ASSERT_FALSE(r);
  EXPECT_TRUE(trace::Is(r.error(), common::ErrUnavailable)) << r.error().Text();
  // The wait is set to an hour again, so this call succeeds only because the login that timed out
  // did not count as a failed reconnection.
  auto after = plugin->NormalEmail(ctx, "own", "x@own.org");
  EXPECT_TRUE(after) << after.error().Text();
  pool::Pool.store(saved);
}

TEST(PgUserDBServer, TheConnectionTakesTLSWhenTheServerOffersIt) {
  auto ctx = common::Context::Background();
  settings_v2::Init();
  pgtest::OwnServer server;
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(server.EnableTLS());
  auto plugin = GetPlugin();
  plugin->Init(ctx);
  auto p = std::static_pointer_cast<ConnParams>(plugin->GetEmptySettings());
  p->PluginName = std::string(PluginName);
  p->SourceID = "tls";
  p->MailDomain = "tls.org";
  const auto& c = server.Config();
  p->Host = c.Host, p->Port = c.Port, p->Db = c.Database, p->User = c.User, p->Pass = c.Password;
  S->System.UserDBProviders.Append("tls", p);
  // The plugin's pool is asked directly, without the fan-out, so the plugin need not be in the
  // plugin pool.
  auto db = plugin->GetPool()->Get(ctx, "tls");
  ASSERT_TRUE(db) << db.error().Text();
  // The password went inside TLS, not in the clear before it.
  std::string ssl;
  // The view has one row per server process. Asking for the process that runs this very query
  // gives the state of the plugin's own connection and not of another one.
  ASSERT_FALSE(pgpool::Query(**db).QueryRow(
      ctx, gq::Raw("select ssl::text from pg_stat_ssl where pid = pg_backend_pid()"), ssl));
  EXPECT_EQ(ssl, "true");
  // The context never ends, so no end of a pass would close the connections; they are closed here
  // while the server is still running.
  plugin->GetPool()->CloseAll();
  settings_v2::Init();
}

}  // namespace
}  // namespace orvo::plugins::userdb::pgsql
