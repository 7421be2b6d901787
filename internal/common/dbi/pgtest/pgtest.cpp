#include "internal/common/dbi/pgtest/pgtest.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "internal/common/dbi/dt/expr.h"

namespace orvo::common::dbi::pgtest {

namespace {

std::string ParamsPath() {
  if (const char* p = std::getenv("ORVO_PG_PARAMS"); p && *p) return p;
  return ORVO_PGTEST_PARAMS;
}

std::mutex mu;
std::vector<std::string> made;  // databases to drop at exit
std::atomic<int> counter{0};

// Runs one statement on the server's own database with a plain connection.
orvo::Error Admin(const pgpool::Config& c, const std::string& sql) {
  std::string port = fmt::format("{}", c.Port);
  const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
  const char* vals[] = {c.Host.c_str(), port.c_str(),       c.Database.c_str(),
                        c.User.c_str(), c.Password.c_str(), nullptr};
  PGconn* pg = PQconnectdbParams(keys, vals, 0);
  orvo::Error err;
  if (PQstatus(pg) != CONNECTION_OK) {
    err = orvo::Wrapf("connecting to the test server: {}", PQerrorMessage(pg));
  } else {
    PGresult* r = PQexec(pg, sql.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK)
      err = orvo::Wrapf("{}: {}", sql, PQresultErrorMessage(r));
    PQclear(r);
  }
  PQfinish(pg);
  return err;
}

// Drops the databases once all tests of the process have run (inside the
// test run, while the client library is fully alive).
class DropDatabases : public ::testing::Environment {
 public:
  void TearDown() override { DropMade(); }
  static void DropMade();
};
[[maybe_unused]] ::testing::Environment* const dropEnv =
    ::testing::AddGlobalTestEnvironment(new DropDatabases);

void DropDatabases::DropMade() {
  auto server = ServerConfig();
  if (!server) return;
  std::lock_guard lk(mu);
  // Best effort at exit: the test run's server is thrown away with its files.
  for (const auto& db : made)
    std::ignore = Admin(*server, fmt::format("DROP DATABASE IF EXISTS \"{}\" WITH (FORCE)", db));
  made.clear();
}

std::string ProgramName() {
  std::string exe;
  char buf[512];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) exe.assign(buf, n);
  exe = exe.substr(exe.find_last_of('/') + 1);
  std::string out;
  for (char c : exe)
    out += std::isalnum(static_cast<unsigned char>(c)) ? char(std::tolower(c)) : '_';
  return out.substr(0, 30);
}

}  // namespace

orvo::Result<pgpool::Config> ServerConfig() {
  std::string path = ParamsPath();
  std::ifstream in(path);
  if (!in)
    return Fail(orvo::Wrapf(
        "the test PostgreSQL server is not running (no {}): run the tests with ctest, whose "
        "fixture pg starts it, or set ORVO_PG_PARAMS",
        path));
  pgpool::Config c;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "host") c.Host = v;
    if (k == "port") c.Port = std::atoi(v.c_str());
    if (k == "user") c.User = v;
    if (k == "password") c.Password = v;
    if (k == "dbname") c.Database = v;
  }
  return c;
}

orvo::Result<pgpool::Config> NewDatabase() {
  auto server = ServerConfig();
  if (!server) return server;
  std::string name = fmt::format("t_{}_{}_{}", ProgramName(), getpid(), counter++);
  if (auto e = dt::CheckIdentifier(name)) return Fail(e);
  {
    std::lock_guard lk(mu);
    made.push_back(name);
  }
  if (auto e = Admin(*server, fmt::format("CREATE DATABASE \"{}\"", name))) return Fail(e);
  auto c = *server;
  c.Database = name;
  return c;
}

orvo::Result<pgpool::Config> DatabaseConfig() {
  static std::once_flag once;
  static orvo::Result<pgpool::Config> cfg = Fail(orvo::NewError("not made"));
  std::call_once(once, [] { cfg = NewDatabase(); });
  return cfg;
}

orvo::Result<std::shared_ptr<pgpool::Pool>> NewPool(int maxConns) {
  auto c = DatabaseConfig();
  if (!c) return Fail(c.error());
  c->MaxConns = maxConns;
  return pgpool::Pool::New(*c);
}

void PgTest::SetUp() {
  auto c = DatabaseConfig();
  ASSERT_TRUE(c) << c.error().Text();
  cfg = *c;
  auto p = pgpool::Pool::New(cfg);
  ASSERT_TRUE(p) << p.error().Text();
  pool = *p;
}

void PgTest::TearDown() {
  if (pool) pool->Close();
}

}  // namespace orvo::common::dbi::pgtest
