/*
 * Runs the plugin against real PostgreSQL servers: the schema that Open builds, the order of the
 * parameter checks, pool sizes, the connection check with its back-off, the settings document and
 * the cluster status. Most tests take a plugin and a second pool of their own on the same new
 * database, act through the plugin and look at the tables through that pool. The test of a lost
 * server starts a server of its own, since stopping the shared one would break the other tests.
 */
#include "internal/plugins/settingsdb/pgsql/plugin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/dbi/pgtest/pgtest.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/settingsdb/pgsql/sql/sql.h"
#include "internal/plugins/settingsdb/pgsql/test_plugin.h"

namespace orvo::plugins::settingsdb::pgsql {
namespace {

namespace gq = common::dbi::gq;
namespace pgpool = common::dbi::pgpool;
namespace pgtest = common::dbi::pgtest;
namespace trace = common::trace;
using namespace std::chrono_literals;
using Params = std::map<std::string, std::string>;

// The plugin with its connection state in reach of the tests.
class Probe : public pgsqlSettingsDb {
 public:
  using pgsqlSettingsDb::badConnection;
  using pgsqlSettingsDb::pool;
  using pgsqlSettingsDb::reconnectAfter;
};

using testing::ParamsOf;

// A plugin opened on a new, empty database, with a pool of the test's own
// on the same database.
auto OpenFresh(const common::Context& ctx) { return testing::OpenFresh<Probe>(ctx); }

// Gives the one text column of every row. A failed query is recorded as a test failure and answers
// an empty list, because a fatal ASSERT cannot be used in a function that returns a value.
std::vector<std::string> Lines(const common::Context& ctx, pgpool::Pool& db, const std::string& q) {
  auto rows = pgpool::Slice<std::string>(db).Query(ctx, gq::Raw(q));
  EXPECT_TRUE(rows) << rows.error().Text();
  return rows ? *rows : std::vector<std::string>{};
}

// Reads a single text value, so q has to select one row with one text column. After a failure,
// which is recorded with the query, the answer is empty text.
std::string Text(const common::Context& ctx, pgpool::Pool& db, const std::string& q) {
  std::string out;
  auto err = pgpool::Query(db).QueryRow(ctx, gq::Raw(q), out);
  EXPECT_FALSE(err) << q << ": " << err.Text();
  return out;
}

// Columns, indexes and functions of the schema, one line each.
std::vector<std::string> Catalog(const common::Context& ctx, pgpool::Pool& db) {
  // Joining text with null yields null in SQL, so a column without a default needs the coalesce,
  // or its whole line would be lost. The fixed sort order lets the result be compared with kSchema
  // element by element.
  auto out = Lines(ctx, db,
                   "select table_name || '.' || column_name || ' ' || udt_name || ' ' || "
                   "case when is_nullable = 'YES' then 'null' else 'not null' end || "
                   "coalesce(' default ' || column_default, '') from information_schema.columns "
                   "where table_schema = 'public' order by table_name, ordinal_position");
  for (auto& l : Lines(ctx, db,
                       "select indexdef from pg_indexes where schemaname = 'public' "
                       "order by tablename, indexname"))
    out.push_back(l);
  // Only functions whose names end in ulid are listed, so others in the public schema do not
  // disturb the comparison. The single letter is the volatility: v for volatile, i for immutable.
  for (auto& l :
       Lines(ctx, db,
             "select p.proname || ' ' || l.lanname || ' ' || p.provolatile::text || ' ' || "
             "pg_get_function_result(p.oid) from pg_proc p join pg_language l "
             "on l.oid = p.prolang join pg_namespace n on n.oid = p.pronamespace "
             "where n.nspname = 'public' and p.proname like '%ulid' order by 1"))
    out.push_back(l);
  return out;
}

// What Catalog must return, in its order: columns by table and position, then indexes by table and
// name, then the functions. A type with a leading underscore is an array, so _text is text[]. A
// migration that changes the schema needs this list changed, and the expected version in the test
// below as well.
const std::vector<std::string> kSchema = {
    "auth_sessions.id int8 not null default nextval('auth_sessions_id_seq'::regclass)",
    "auth_sessions.email text not null",
    "auth_sessions.refresh_token uuid not null",
    "auth_sessions.fingerprint text not null",
    "auth_sessions.expires_in timestamptz not null",
    "auth_sessions.created_at timestamptz not null default now()",
    "auth_sessions.password_crypted text not null",
    "auth_sessions.is_admin bool not null default false",
    "auth_sessions.ip text not null",
    "banned.ip text not null",
    "banned.banned_at timestamptz not null default now()",
    "cidr_access.domain text not null",
    "cidr_access.enabled bool not null default false",
    "cidr_access.updated_at timestamptz not null default now()",
    "cluster_status.data jsonb not null default '{}'::jsonb",
    "dkim.domain text not null",
    "dkim.key text not null",
    "dkim.selector text not null",
    "dkim.created_at timestamptz not null default now()",
    "failed_auth.ip text not null",
    "failed_auth.attempts int8 not null default 1",
    "failed_auth.last_attempt_at timestamptz not null default now()",
    "lists.list text not null",
    "lists.item text not null",
    "lists.listed_at timestamptz not null default now()",
    "migration_mode.domain text not null",
    "migration_mode.enabled bool not null default false",
    "migration_mode.virtual_domain text not null",
    "migration_mode.other_servers _text not null default '{}'::text[]",
    "migration_mode.created_at timestamptz not null default now()",
    "migration_mode_emails.domain text not null",
    "migration_mode_emails.email text not null",
    "migration_mode_emails.created_at timestamptz not null default now()",
    "schema_migrations.version int8 not null",
    "schema_migrations.dirty bool not null",
    "settings.name text not null",
    "settings.int_value _int8 null",
    "settings.float_value _float8 null",
    "settings.str_value _text null",
    "settings.bool_value bool null",
    "settings_v2.data jsonb not null default '{}'::jsonb",
    "settings_v2.updated_at timestamptz not null default now()",
    "settings_v2.empty_mark text not null default ''::text",
    "states.id uuid not null default generate_ulid()",
    "states.name text not null",
    "states.data text null",
    "states.ts timestamptz not null default now()",
    "tasks.id uuid not null default generate_ulid()",
    "tasks.method text not null",
    "tasks.module_id text not null",
    "tasks.data bytea null",
    "tasks.created_at timestamptz not null default now()",
    "tasks.last_error text not null default ''::text",
    "tasks.updated_at timestamptz null",
    "CREATE UNIQUE INDEX auth_sessions_pkey ON public.auth_sessions USING btree (id)",
    "CREATE INDEX idx_auth_sessions_email_fp ON public.auth_sessions USING btree (email, "
    "fingerprint)",
    "CREATE INDEX idx_auth_sessions_refresh_token_fp ON public.auth_sessions USING btree "
    "(refresh_token, fingerprint)",
    "CREATE UNIQUE INDEX banned_pkey ON public.banned USING btree (ip)",
    "CREATE INDEX idx_banned__banned_at ON public.banned USING brin (banned_at)",
    "CREATE UNIQUE INDEX cidr_access_pkey ON public.cidr_access USING btree (domain)",
    "CREATE UNIQUE INDEX dkim_pkey ON public.dkim USING btree (domain)",
    "CREATE UNIQUE INDEX failed_auth_pkey ON public.failed_auth USING btree (ip)",
    "CREATE INDEX idx_failed__last_attempt_at ON public.failed_auth USING brin "
    "(last_attempt_at)",
    "CREATE UNIQUE INDEX lists_pkey ON public.lists USING btree (list, item)",
    "CREATE INDEX idx_migration_mode__virtual_domain ON public.migration_mode USING btree "
    "(virtual_domain)",
    "CREATE UNIQUE INDEX migration_mode_pkey ON public.migration_mode USING btree (domain)",
    "CREATE UNIQUE INDEX migration_mode_emails_pkey ON public.migration_mode_emails USING btree "
    "(domain, email)",
    "CREATE UNIQUE INDEX schema_migrations_pkey ON public.schema_migrations USING btree (version)",
    "CREATE UNIQUE INDEX settings_pkey ON public.settings USING btree (name)",
    "CREATE UNIQUE INDEX settings_v2_pkey ON public.settings_v2 USING btree (empty_mark)",
    "CREATE INDEX idx_states__ts ON public.states USING brin (ts)",
    "CREATE UNIQUE INDEX states_name_key ON public.states USING btree (name)",
    "CREATE UNIQUE INDEX states_pkey ON public.states USING btree (id)",
    "CREATE INDEX idx_tasks__method__module_id ON public.tasks USING btree (method, module_id)",
    "CREATE UNIQUE INDEX tasks_pkey ON public.tasks USING btree (id)",
    "generate_ulid plpgsql v uuid",
    "parse_ulid plpgsql i bytea",
};

// Opens the same database twice, first empty and then already migrated, and compares the catalog,
// the migration version and the settings row after each.
TEST(SettingsDbSchema, FreshDatabaseMigratesToTheCurrentVersionAndASecondOpenChangesNothing) {
  auto ctx = common::Context::Background();
  auto o = OpenFresh(ctx);
  ASSERT_TRUE(o.db);
  EXPECT_EQ(Catalog(ctx, *o.db), kSchema);
  EXPECT_EQ(Text(ctx, *o.db, "select version || ' ' || dirty from schema_migrations"), "14 false");
  // Exactly one row holding an empty document: min is there only because the count makes this an
  // aggregate query, and with one row it gives that row's text.
  EXPECT_EQ(Text(ctx, *o.db, "select count(*)::text || ' ' || min(data::text) from cluster_status"),
            "1 {}");
  EXPECT_EQ(Text(ctx, *o.db, "select count(*)::text || ' ' || min(data::text) from settings_v2"),
            "1 {}");
  EXPECT_EQ(Text(ctx, *o.db, "select count(*)::text from tasks"), "0");
  // Kept to prove later that the second Open did not write the settings row again.
  std::string stamp = Text(ctx, *o.db, "select updated_at::text from settings_v2");

  auto again = std::make_shared<Probe>();
  again->Init(ctx);
  // The test's own pool knows the address of the new database, so its configuration leads the
  // second plugin to the same one.
  auto cfg = o.db->config();
  auto err = again->Open(ctx, ParamsOf(cfg));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Catalog(ctx, *o.db), kSchema);
  EXPECT_EQ(Text(ctx, *o.db, "select version || ' ' || dirty from schema_migrations"), "14 false");
  EXPECT_EQ(Text(ctx, *o.db, "select updated_at::text from settings_v2"), stamp);
}

// Tests rules that the database itself enforces, so it sends its statements through the test's
// pool and not through the plugin.
TEST(SettingsDbSchema, KeysCascadesAndTheULIDFunctions) {
  auto ctx = common::Context::Background();
  auto o = OpenFresh(ctx);
  ASSERT_TRUE(o.db);
  auto ex = pgpool::Exec(*o.db);

  // One row only in settings_v2.
  EXPECT_TRUE(ex.Exec(ctx, gq::Raw("insert into settings_v2 (data) values ('{}')")));

  // Deleting a migration-mode domain takes its mailboxes with it.
  ASSERT_FALSE(ex.Exec(ctx, gq::Raw("insert into migration_mode (domain, virtual_domain) "
                                    "values ('a.ru', 'v.a.ru')")));
  ASSERT_FALSE(ex.Exec(ctx, gq::Raw("insert into migration_mode_emails (domain, email) "
                                    "values ('a.ru', 'x@a.ru'), ('a.ru', 'y@a.ru')")));
  ASSERT_FALSE(ex.Exec(ctx, gq::Raw("delete from migration_mode where domain = 'a.ru'")));
  EXPECT_EQ(Text(ctx, *o.db, "select count(*)::text from migration_mode_emails"), "0");

  // Texts for parse_ulid with the bytes expected from each. 26 characters of 5 bits make 130 bits
  // while the result has 128, so the first character may not exceed 7. Lower case reads like upper
  // case, and the letters I, L, O and U do not belong to the alphabet.
  struct Case {
    std::string ulid;
    std::string bytes;  // empty: refused
  } cases[] = {
      {"01ARZ3NDEKTSV4RRFFQ69G5FAV", "\\x01563e3ab5d3d6764c61efb99302bd5b"},
      {"01arz3ndektsv4rrffq69g5fav", "\\x01563e3ab5d3d6764c61efb99302bd5b"},
      {"7ZZZZZZZZZZZZZZZZZZZZZZZZZ", "\\xffffffffffffffffffffffffffffffff"},
      {"00000000000000000000000000", "\\x00000000000000000000000000000000"},
      {"01ARZ3NDEKTSV4RRFFQ69G5FA", ""},    // 25 characters
      {"01ARZ3NDEKTSV4RRFFQ69G5FAVV", ""},  // 27 characters
      {"81ARZ3NDEKTSV4RRFFQ69G5FAV", ""},   // first character above 7
      {"01ARZ3NDEKTSV4RRFFQ69G5FAI", ""},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAL", ""},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAO", ""},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAu", ""},
  };
  for (const auto& c : cases) {
    std::string got;
    // The text travels as a parameter, not as part of the SQL. The bytea result is cast to text,
    // which PostgreSQL writes as \x followed by hex digits, the form used in the table above.
    auto err =
        pgpool::Query(*o.db).QueryRow(ctx, gq::Raw("select parse_ulid($1)::text", c.ulid), got);
    if (c.bytes.empty()) {
      ASSERT_TRUE(err) << c.ulid;
      // The message must name the refused text, so that an unrelated database error does not pass
      // for a refusal.
      EXPECT_NE(err.Text().find("Invalid ULID: " + c.ulid), std::string::npos) << err.Text();
    } else {
      EXPECT_FALSE(err) << c.ulid << ": " << err.Text();
      EXPECT_EQ(got, c.bytes) << c.ulid;
    }
  }

  // Keys made a few milliseconds apart sort in the order they were made.
  std::vector<std::string> ids;
  for (int i = 0; i < 5; i++) {
    ids.push_back(Text(ctx, *o.db, "select generate_ulid()::text"));
    // A ULID begins with its time in milliseconds. The pause gives each key a later time; within
    // one millisecond the random part would decide the order and the check could fail by chance.
    std::this_thread::sleep_for(3ms);
  }
  // The uuid text has a fixed length and lower-case hex digits, so comparing the strings gives the
  // same order as comparing the bytes.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

// Several cases break two parameters at once and expect the error of the one checked first. The
// order is host, port, database name, user, password, then the connection limit.
TEST(SettingsDbOpen, ParameterChecksAnswerInTheirOrder) {
  auto ctx = common::Context::Background();
  Params valid = ParamsOf(pgtest::DatabaseConfig().value());
  // A copy of the valid parameters with some changed: a text replaces the value and a null pointer
  // removes the key. So {"Port", ""} tests an empty port and {"Port", nullptr} a missing one, and
  // both must give the same error.
  auto with = [&](std::initializer_list<std::pair<const char*, const char*>> changes) {
    Params p = valid;
    for (auto [k, v] : changes) {
      if (v)
        p[k] = v;
      else
        p.erase(k);
    }
    return p;
  };
  struct Case {
    Params params;
    std::string want;
  } cases[] = {
      {{}, "empty pgsql host"},
      {with({{"Host", ""}}), "empty pgsql host"},
      {with({{"Host", nullptr}, {"Pass", ""}}), "empty pgsql host"},
      {with({{"Port", "0"}}), "invalid pgsql port"},
      {with({{"Port", ""}}), "invalid pgsql port"},
      {with({{"Port", nullptr}}), "invalid pgsql port"},
      {with({{"Port", "5432x"}}), "invalid pgsql port"},
      {with({{"Port", "0"}, {"Db", ""}}), "invalid pgsql port"},
      {with({{"Db", ""}}), "empty pgsql db name"},
      {with({{"Db", ""}, {"User", ""}}), "empty pgsql db name"},
      {with({{"User", nullptr}}), "empty pgsql user name"},
      {with({{"Pass", ""}}), "empty pgsql password"},
      {with({{"Pass", ""}, {"MaxConn", "x"}}), "empty pgsql password"},
      {with({{"MaxConn", "0"}}), "invalid pgsql max conn number"},
      {with({{"MaxConn", "x"}}), "invalid pgsql max conn number"},
      {with({{"MaxConn", ""}}), "invalid pgsql max conn number"},
      // A task cycle holds one connection while its handler needs another.
      {with({{"MaxConn", "1"}}),
       "pgsql max conn number 1 is too small: the settings database needs at least 2 connections"},
  };
  // A new plugin for each case, so that the null pool checked at the end cannot be the result of
  // an earlier case.
  for (const auto& c : cases) {
    Probe p;
    p.Init(ctx);
    auto err = p.Open(ctx, c.params);
    ASSERT_TRUE(err) << c.want;
    EXPECT_TRUE(trace::IsTracedError(err));
    // The returned error carries its trace; UnTrace takes that off so that the bare message can be
    // compared exactly.
    EXPECT_EQ(trace::UnTrace(err).Text(), c.want);
    EXPECT_EQ(p.pool.load(), nullptr) << "no connection before the checks pass";
  }
}

// The expected minimum is a tenth of the maximum, rounded down but at least 1: 40 gives 4, 15
// gives 1, and 5 would give 0 and is raised to 1. The value 2 is the smallest limit that Open
// accepts.
TEST(SettingsDbOpen, PoolSizesFollowMaxConn) {
  auto ctx = common::Context::Background();
  auto cfg = pgtest::DatabaseConfig().value();
  struct Case {
    const char* maxConn;
    int max, min;
  } cases[] = {{"40", 40, 4}, {"15", 15, 1}, {"5", 5, 1}, {"2", 2, 1}};
  for (const auto& c : cases) {
    Probe p;
    p.Init(ctx);
    auto err = p.Open(ctx, ParamsOf(cfg, c.maxConn));
    ASSERT_FALSE(err) << err.Text();
    // The loaded pointer is a temporary, but the plugin keeps the same pool, so pc stays valid
    // while the checks below use it.
    const auto& pc = p.pool.load()->config();
    EXPECT_EQ(pc.MaxConns, c.max) << c.maxConn;
    EXPECT_EQ(pc.MinConns, c.min) << c.maxConn;
    EXPECT_EQ(pc.SSLMode, "prefer");
    EXPECT_EQ(pc.MaxConnIdleTime, 10s);
    EXPECT_EQ(pc.HealthCheckPeriod, 5s);
    // The test server's password holds blanks, at signs, colons, slashes
    // and quotes: it reached the server unchanged.
    EXPECT_EQ(pc.Password, cfg.Password);
    auto settings = p.GetSettings("");
    ASSERT_TRUE(settings && *settings);
    EXPECT_EQ((*settings)->MaxConn, std::stoi(c.maxConn));
    EXPECT_EQ((*settings)->Host, cfg.Host);
    EXPECT_FALSE(p.Close(ctx));
  }
  Probe unopened;
  // Before Open the call succeeds with a null pointer instead of failing, so a caller has to test
  // the pointer as well as the result.
  EXPECT_EQ(unopened.GetSettings("").value(), nullptr);
}

// Runs Check with good parameters, with a table in its way and with a wrong password, and makes
// sure that the plugin's own pool is not touched by any of them.
TEST(SettingsDbCheck, TestsParametersOnAPoolOfItsOwn) {
  auto ctx = common::Context::Background();
  auto o = OpenFresh(ctx);
  ASSERT_TRUE(o.db);
  auto cfg = o.db->config();
  // Holding this pointer keeps the old pool alive, so a replacement could not appear at the same
  // address and slip through the comparison at the end.
  auto before = o.plugin->pool.load();

  auto err = o.plugin->Check(ctx, cfg.Host, cfg.Database, cfg.User, cfg.Password, cfg.Port);
  EXPECT_FALSE(err) << err.Text();
  // Check creates a table of this name for its test; after success nothing of it may remain.
  EXPECT_EQ(Text(ctx, *o.db, "select count(*)::text from pg_tables where tablename = 'foo_bar'"),
            "0");

  // Puts a table in the way of the one Check creates. The error about the existing name shows that
  // Check really tries to create a table and does not stop at connecting.
  ASSERT_FALSE(pgpool::Exec(*o.db).Exec(ctx, gq::Raw("create table foo_bar (x int)")));
  err = o.plugin->Check(ctx, cfg.Host, cfg.Database, cfg.User, cfg.Password, cfg.Port);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("\"foo_bar\" already exists"), std::string::npos) << err.Text();

  err = o.plugin->Check(ctx, cfg.Host, cfg.Database, cfg.User, cfg.Password + "wrong", cfg.Port);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("password authentication failed"), std::string::npos) << err.Text();

  EXPECT_EQ(o.plugin->pool.load(), before);
  EXPECT_TRUE(o.plugin->GetClusterStatus(ctx));
}

// A ping that fails because the caller gave up says nothing about the server. It must neither
// rebuild the pool nor start the back-off, or one cancelled request would hold up all the others.
TEST(SettingsDbConnectionCheck, CancelledCallLeavesPoolAndMarkAlone) {
  auto ctx = common::Context::Background();
  auto o = OpenFresh(ctx);
  ASSERT_TRUE(o.db);
  auto before = o.plugin->pool.load();
  auto [cctx, cancel] = common::WithCancel(ctx);
  // Cancelled before the call, so the outcome does not depend on timing and the server stays
  // healthy throughout.
  cancel();
  auto st = o.plugin->GetClusterStatus(cctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(trace::Is(st.error(), common::ErrCanceled)) << st.error().Text();
  EXPECT_EQ(o.plugin->pool.load(), before);
  EXPECT_FALSE(o.plugin->badConnection);
  // The same plugin answers at once under a live context, which it could not do during a back-off.
  EXPECT_TRUE(o.plugin->GetClusterStatus(ctx));
}

// A PostgreSQL server of this test alone, started and stopped at will.
class OwnServer {
 public:
  // Starts the server through the fixture script and reads back the two files it leaves: params
  // with lines of key=value, and location with the server's root directory on its first line. A
  // failure is not reported here but through ok(), which has to be asked before the other methods
  // are used.
  OwnServer() {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directories.
    dir_ =
        std::filesystem::path(ORVO_BINARY_DIR) / ("settingsdb-own-pg-" + std::to_string(getpid()));
    ok_ = Run("bash " + Script() + " start " + dir_.string());
    std::ifstream params(dir_ / "params");
    for (std::string line; std::getline(params, line);) {
      auto eq = line.find('=');
      // Splits at the first equals sign only, so a value such as a password may contain further
      // ones. Lines without the sign are skipped.
      if (eq != std::string::npos) kv_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    std::ifstream loc(dir_ / "location");
    std::getline(loc, root_);
  }
  ~OwnServer() {
    Run("bash " + Script() + " stop " + dir_.string());
    // The error_code form does not throw on a failed removal, which would end the program when it
    // happens inside a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return ok_ && !root_.empty() && kv_.count("port"); }

  // The parameter map for Open under the names the plugin expects. at() throws for a key that the
  // params file did not supply. MaxConn is 4, above the minimum of 2.
  Params PluginParams() const {
    return {{"Host", kv_.at("host")}, {"Port", kv_.at("port")},     {"Db", kv_.at("dbname")},
            {"User", kv_.at("user")}, {"Pass", kv_.at("password")}, {"MaxConn", "4"}};
  }
  // Fast mode disconnects the clients instead of waiting for them to leave, which matters because
  // the plugin's pool is still connected. With -w the call returns only once the server is down,
  // or fails after 60 seconds.
  bool Stop() { return Run(AsPg("pg_ctl -D " + root_ + "/data -m fast -w -t 60 stop")); }
  // Starts the same data directory on the same port, so the parameters given to the plugin earlier
  // lead to the restarted server. The inner single quotes pass all server options to pg_ctl as one
  // argument of -o.
  bool Start() {
    return Run(AsPg("pg_ctl -D " + root_ + "/data -l " + root_ + "/server.log -w -t 60 -o '" +
                    "-c listen_addresses=127.0.0.1 -p " + kv_.at("port") +
                    " -c unix_socket_directories=" + root_ + "/socket' start"));
  }

 private:
  static std::string Script() { return std::string(ORVO_SOURCE_DIR) + "/tests/pg/pg_fixture.sh"; }
  // Hides the standard output but leaves error messages visible. Only exit status 0 counts as
  // success.
  static bool Run(const std::string& cmd) {
    return std::system((cmd + " >/dev/null").c_str()) == 0;
  }
  // pg_ctl refuses to run as root, so a root test run switches to the postgres user; any other
  // user runs the command directly.
  static std::string AsPg(const std::string& cmd) {
    std::string bin = "/usr/lib/postgresql/15/bin/" + cmd;
    return getuid() == 0 ? "runuser -u postgres -- " + bin : bin;
  }

  std::filesystem::path dir_;
  std::string root_;
  std::map<std::string, std::string> kv_;
  bool ok_ = false;
};

// Follows one plugin object through the loss of its server: a first failed rebuild, calls turned
// away during the back-off, a new attempt after it, and recovery once the server is up again. Open
// is called only once.
TEST(SettingsDbConnectionCheck, LostServerBacksOffAndRecoversWithoutRestart) {
  auto ctx = common::Context::Background();
  OwnServer server;
  ASSERT_TRUE(server.ok());
  Probe p;
  p.Init(ctx);
  EXPECT_EQ(p.reconnectAfter, 5s);
  auto err = p.Open(ctx, server.PluginParams());
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(p.GetClusterStatus(ctx));

  ASSERT_TRUE(server.Stop());
  // A back-off longer than the test, so that what follows does not hang on
  // how fast the calls come.
  p.reconnectAfter = 1h;
  // This call finds the dead connection and tries the rebuild itself, so it returns the error of
  // that attempt and not ErrReconnectWait. The failed attempt sets badConnection and starts the
  // back-off.
  auto first = p.GetClusterStatus(ctx);
  ASSERT_FALSE(first);
  EXPECT_FALSE(trace::Is(first.error(), ErrReconnectWait)) << first.error().Text();
  EXPECT_TRUE(p.badConnection);
  // With a back-off of an hour, each of these calls is turned away without another attempt.
  for (int i = 0; i < 3; i++) {
    auto again = p.GetClusterStatus(ctx);
    ASSERT_FALSE(again);
    EXPECT_EQ(trace::UnTrace(again.error()).Text(),
              "previous reconnect attempt failed. waiting reconnect timeout");
  }
  // Operations without the check fail with the pool's own error.
  EXPECT_FALSE(p.LoadSettings(ctx));

  // Once the back-off has passed, the next check tries a rebuild again.
  p.reconnectAfter = 200ms;
  // 300 ms is longer than the new back-off of 200 ms, so the next check may try again. The server
  // is still down, so it fails, but with the error of a real attempt.
  std::this_thread::sleep_for(300ms);
  auto retried = p.GetClusterStatus(ctx);
  ASSERT_FALSE(retried);
  EXPECT_FALSE(trace::Is(retried.error(), ErrReconnectWait)) << retried.error().Text();

  ASSERT_TRUE(server.Start());
  p.reconnectAfter = 5s;
  orvo::Error last;
  bool recovered = false;
  // The failed retry above has started a back-off that now lasts 5 seconds, so early calls may
  // still be turned away. 600 rounds with pauses of 100 ms allow at least a minute before the test
  // gives up.
  for (int i = 0; i < 600 && !recovered; i++) {
    auto st = p.GetClusterStatus(ctx);
    recovered = st.has_value();
    if (!recovered) {
      last = st.error();
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(recovered) << last.Text();
  // LoadSettings does not run the connection check itself; it works again because the checked call
  // has replaced the pool that both use.
  auto doc = p.LoadSettings(ctx);
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(*doc, "{}");
}

// Follows the single settings row from its creation by Open through stores, a refused store and
// the loss of the row, watching its text and its time stamp.
TEST(SettingsDbDocument, StoreLoadAndTheTimeOfTheLastStore) {
  auto ctx = common::Context::Background();
  // Taken before the database is opened, because Open creates the row and the row's time must lie
  // between the two readings. The margin of one second below allows for a small difference between
  // the clocks.
  auto before = std::chrono::system_clock::now();
  auto o = OpenFresh(ctx);
  ASSERT_TRUE(o.db);
  auto after = std::chrono::system_clock::now();

  EXPECT_EQ(o.plugin->LoadSettings(ctx).value(), "{}");
  auto ts0 = o.plugin->GetSettingsTS(ctx).value();
  EXPECT_GE(ts0, before - 1s);
  EXPECT_LE(ts0, after + 1s);

  // Making sure the row exists leaves an existing row as it is.
  ASSERT_FALSE(o.plugin->StoreSettings(ctx, R"({"Srv": {"ServerName": "mx"}})"));
  auto ts1 = o.plugin->GetSettingsTS(ctx).value();
  EXPECT_GE(ts1, ts0);
  // Repeats the step that creates the row. The count stays 1 and the time stays ts1, so a later
  // Open can neither reset the document nor make it look newly stored.
  ASSERT_FALSE(sql::InitSettingsV2(ctx, *o.db));
  EXPECT_EQ(Text(ctx, *o.db, "select count(*)::text from settings_v2"), "1");
  EXPECT_EQ(o.plugin->GetSettingsTS(ctx).value(), ts1);
  EXPECT_EQ(o.plugin->LoadSettings(ctx).value(), R"({"Srv": {"ServerName": "mx"}})");

  // The database keeps the last of duplicate keys.
  ASSERT_FALSE(o.plugin->StoreSettings(ctx, R"({"a": 1, "b": [], "a": 2})"));
  // The column is jsonb, so the text that comes back is the database's own rendering of the value
  // and not the bytes that were stored.
  EXPECT_EQ(o.plugin->LoadSettings(ctx).value(), R"({"a": 2, "b": []})");
  EXPECT_GE(o.plugin->GetSettingsTS(ctx).value(), ts1);

  auto bad = o.plugin->StoreSettings(ctx, "{not json");
  ASSERT_TRUE(bad);
  EXPECT_NE(bad.Text().find("invalid input syntax for type json"), std::string::npos) << bad.Text();
  // The refused text left the last valid document in place.
  EXPECT_EQ(o.plugin->LoadSettings(ctx).value(), R"({"a": 2, "b": []})");

  // Without its row nothing is stored, and that is an error.
  ASSERT_FALSE(pgpool::Exec(*o.db).Exec(ctx, common::dbi::gq::Raw("delete from settings_v2")));
  auto lost = o.plugin->StoreSettings(ctx, R"({"Srv": {"ServerName": "mx"}})");
  ASSERT_TRUE(lost);
  EXPECT_EQ(trace::UnTrace(lost).Text(),
            "the settings document was not stored: the database has no row for it");
}

// All writers share the one JSON document of cluster_status, so each must change its own key only.
// The test calls them one after another, checks the raw JSON in the database, and then reads
// everything back through GetClusterStatus.
TEST(SettingsDbClusterStatus, WritersReplaceTheirKeyAndKeepTheOthers) {
  auto ctx = common::Context::Background();
  auto o = OpenFresh(ctx);
  ASSERT_TRUE(o.db);
  auto& p = *o.plugin;
  // Plants a key that none of the writers knows. It must still be there, unchanged, after all of
  // them have run.
  ASSERT_FALSE(pgpool::Exec(*o.db).Exec(
      ctx, gq::Raw(R"(update cluster_status set data = '{"other": {"x": 1}}')")));
  // The top-level keys of the document, sorted and joined by commas.
  auto keys = [&] {
    return Text(ctx, *o.db,
                "select string_agg(k, ',' order by k) from cluster_status, "
                "jsonb_object_keys(data) k");
  };

  ASSERT_FALSE(p.SetLastRestartTS(ctx));
  EXPECT_EQ(keys(), "last_restart_ts,other");
  std::string ts = Text(ctx, *o.db, "select data->>'last_restart_ts' from cluster_status");
  // The stored time has whole seconds and ends in Z or a numeric offset; a fraction of a second
  // would not match.
  EXPECT_TRUE(
      std::regex_match(ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << ts;

  ASSERT_FALSE(p.SetMultiStorageResetTime(ctx, "a.ru"));
  // The second domain must join the first inside the nested object. Replacing that whole object
  // would leave only b.ru.
  ASSERT_FALSE(p.SetMultiStorageResetTime(ctx, "b.ru"));
  EXPECT_EQ(Text(ctx, *o.db,
                 "select string_agg(k, ',' order by k) from cluster_status, "
                 "jsonb_object_keys(data->'domain_multistorage_reset_time') k"),
            "a.ru,b.ru");

  ASSERT_FALSE(p.SetJWTSigningKey(ctx, "key of 32 letters"));
  RenamingProcesses rp;
  // A process without an error is stored as an empty object, while the failed one below carries an
  // error key.
  rp.Users["u@a.ru"] = {};
  rp.Domains["b.ru"] = RenameDomainProcess{"failed"};
  ASSERT_FALSE(p.SetRenamingProcesses(ctx, rp));
  // jsonb orders object keys by length before it compares their letters, so users comes before
  // domains in the expected text.
  EXPECT_EQ(Text(ctx, *o.db, "select (data->'renaming_processes')::text from cluster_status"),
            R"({"users": {"u@a.ru": {}}, "domains": {"b.ru": {"error": "failed"}}})");

  config::SettingsDB params;
  params.PluginName = "pgsqlSettingsDB";
  // Uses a time with nanoseconds, finer than the microseconds of a PostgreSQL timestamp, to show
  // that the JSON document keeps every digit.
  params.Timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(1766300000) +
                                                           std::chrono::nanoseconds(123456789));
  params.Params = {{"Host", "db.local"}, {"Pass", "p@ss word"}, {"MaxConn", "40"}};
  ASSERT_FALSE(p.SetSettingsDBParams(ctx, params));
  EXPECT_EQ(keys(),
            "domain_multistorage_reset_time,jwt_signing_key,last_restart_ts,other,"
            "renaming_processes,settingsdb_params");
  EXPECT_EQ(Text(ctx, *o.db, "select (data->'other')::text from cluster_status"), R"({"x": 1})");

  auto st = p.GetClusterStatus(ctx);
  ASSERT_TRUE(st) << st.error().Text();
  // Formatting the parsed time gives back the exact text in the database, so reading and writing
  // use the same form.
  EXPECT_EQ(ClusterTimeText(st->LastRestartTS), ts);
  EXPECT_EQ(st->DomainMultiStorageResetTime.size(), 2u);
  EXPECT_EQ(st->JWTSigningKey, "key of 32 letters");
  EXPECT_TRUE(st->RenamingProcesses.Users.contains("u@a.ru"));
  EXPECT_EQ(st->RenamingProcesses.Domains.at("b.ru").Error, "failed");
  ASSERT_TRUE(st->SettingsDBParams);
  EXPECT_EQ(st->SettingsDBParams->Timestamp, params.Timestamp);  // to the nanosecond
  EXPECT_EQ(st->SettingsDBParams->Params, params.Params);
  EXPECT_EQ(st->SettingsDBParams->PluginName, params.PluginName);
}

}  // namespace
}  // namespace orvo::plugins::settingsdb::pgsql
