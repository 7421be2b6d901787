/*
 * Gives PostgreSQL tests their databases and, where needed, a server of their own. The shared
 * server's parameters come from a key=value file; a new database is created on it over a
 * short-lived admin connection, and its name is kept in a list guarded by a mutex. A Google Test
 * environment drops the listed databases after the last test. The fixture and pool helpers all use
 * one database per process, so tables left by one test are visible to the next. A private server
 * is run through a shell script and pg_ctl, and frozen or thawed by signalling its processes.
 */
#include "internal/common/dbi/pgtest/pgtest.h"

#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/common/dbi/dt/expr.h"

namespace orvo::common::dbi::pgtest {

namespace {

std::string ParamsPath() {
  // An empty variable counts as unset, so the path built into the program is used then too.
  if (const char* p = std::getenv("ORVO_PG_PARAMS"); p && *p) return p;
  return ORVO_PGTEST_PARAMS;
}

std::mutex mu;
std::vector<std::string> made;  // databases to drop at exit
// Shared by database names and private server directories; the pid placed beside it keeps
// concurrent test processes apart.
std::atomic<int> counter{0};

// Runs one statement on the server's own database with a plain connection.
orvo::Error Admin(const pgpool::Config& c, const std::string& sql) {
  std::string port = fmt::format("{}", c.Port);
  const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
  const char* vals[] = {c.Host.c_str(), port.c_str(),       c.Database.c_str(),
                        c.User.c_str(), c.Password.c_str(), nullptr};
  // libpq hands back a connection object even when connecting fails, and the error text lives in
  // it, so PQfinish runs on both paths and only after the message has been copied.
  PGconn* pg = PQconnectdbParams(keys, vals, 0);
  orvo::Error err;
  if (PQstatus(pg) != CONNECTION_OK) {
    err = orvo::Wrapf("connecting to the test server: {}", PQerrorMessage(pg));
  } else {
    PGresult* r = PQexec(pg, sql.c_str());
    // Only commands without a result set count as success: CREATE DATABASE passes, while a SELECT
    // would be reported as an error.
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
// Registered during static initialisation, hence before the tests run. Google Test takes ownership
// of the object and deletes it, so nothing here may.
[[maybe_unused]] ::testing::Environment* const dropEnv =
    ::testing::AddGlobalTestEnvironment(new DropDatabases);

// Reads the parameters again instead of keeping them; if the file has gone, nothing is dropped.
// FORCE ends sessions that are still open, which would otherwise make the server refuse the drop.
// IF EXISTS covers names listed before a CREATE DATABASE that then failed.
void DropDatabases::DropMade() {
  auto server = ServerConfig();
  if (!server) return;
  std::lock_guard lk(mu);
  // Best effort at exit: the test run's server is thrown away with its files.
  for (const auto& db : made)
    std::ignore = Admin(*server, fmt::format("DROP DATABASE IF EXISTS \"{}\" WITH (FORCE)", db));
  made.clear();
}

// Turns the executable's file name into a piece of a database name: /build/Store-Test gives
// store_test. The cut at 30 characters leaves room for the prefix, pid and counter within
// PostgreSQL's 63-byte limit on names.
std::string ProgramName() {
  std::string exe;
  char buf[512];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink writes no terminating zero, so the length must come from its return value.
  if (n > 0) exe.assign(buf, n);
  // Without a slash find_last_of gives npos, and adding 1 wraps to 0, which keeps the whole
  // string.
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
    // Splits at the first equals sign only, so a password may contain more of them. Lines without
    // one are skipped and unknown keys ignored.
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
  // The name is pasted into the SQL text as a quoted identifier, where no bound parameter can
  // stand, so it is checked first.
  if (auto e = dt::CheckIdentifier(name)) return Fail(e);
  {
    std::lock_guard lk(mu);
    // Listed before it is created, so that a database whose creation went through but was reported
    // as failed is still dropped. The lock is released before the slow server call.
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
  // Concurrent first callers wait here for the one creation. A failure is kept as well: later
  // calls return the same error and do not try again.
  std::call_once(once, [] { cfg = NewDatabase(); });
  return cfg;
}

orvo::Result<std::shared_ptr<pgpool::Pool>> NewPool(int maxConns) {
  auto c = DatabaseConfig();
  if (!c) return Fail(c.error());
  // Changes this caller's copy only; the shared configuration keeps its own limit.
  c->MaxConns = maxConns;
  return pgpool::Pool::New(*c);
}

void PgTest::SetUp() {
  auto c = DatabaseConfig();
  // A failed assertion leaves SetUp at once with the pool still null. TearDown runs even then,
  // which is why it tests the pointer.
  ASSERT_TRUE(c) << c.error().Text();
  cfg = *c;
  auto p = pgpool::Pool::New(cfg);
  ASSERT_TRUE(p) << p.error().Text();
  pool = *p;
}

void PgTest::TearDown() {
  if (pool) pool->Close();
}

namespace {

bool Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// PostgreSQL refuses to run as root: then its tools run as "postgres".
std::string AsPg(const std::string& tool) {
  std::string bin = "/usr/lib/postgresql/15/bin/" + tool;
  return getuid() == 0 ? "runuser -u postgres -- " + bin : bin;
}

// The pids of the server: the postmaster and every process it started.
std::vector<pid_t> ServerProcesses(const std::string& root) {
  std::ifstream pidFile(root + "/data/postmaster.pid");
  pid_t master = 0;
  // The first line of postmaster.pid is the postmaster's pid. A missing or unreadable file gives
  // an empty list, which Signal reports as false.
  if (!(pidFile >> master) || master <= 0) return {};
  std::vector<pid_t> out{master};
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    // A process may end between the directory listing and this read; it is then passed over.
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...; comm may hold blanks and brackets.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // For "42 (a) b) S 7 ..." the text after the last bracket is " S 7 ...", giving state S and
    // parent 7.
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == master) out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace

// Each early return leaves ok_ false, so a test must check ok() before using the server. dir_ is
// handed to the script and holds its params and location files; root_, read from location, is
// where the data directory lies.
OwnServer::OwnServer() {
  dir_ = fmt::format("{}/own-pg-{}-{}", ORVO_PGTEST_OWN_DIR, getpid(), counter++);
  if (!Shell(fmt::format("bash {} start {}", ORVO_PG_FIXTURE, dir_))) return;
  std::ifstream params(dir_ + "/params");
  std::map<std::string, std::string> kv;
  for (std::string line; std::getline(params, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  std::ifstream loc(dir_ + "/location");
  std::getline(loc, root_);
  if (root_.empty() || !kv.count("port")) return;
  cfg_.Host = kv["host"];
  cfg_.Port = std::stoi(kv["port"]);
  cfg_.User = kv["user"];
  cfg_.Password = kv["password"];
  cfg_.Database = kv["dbname"];
  ok_ = true;
}

OwnServer::~OwnServer() {
  // Processes halted by SIGSTOP cannot act on a shutdown request, so they must be resumed before
  // the stop script runs.
  Thaw();
  Shell(fmt::format("bash {} stop {}", ORVO_PG_FIXTURE, dir_));
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

// Fast mode disconnects open sessions instead of waiting for them to leave; -w returns only when
// the server is down or 60 seconds have passed.
bool OwnServer::Stop() { return Shell(AsPg("pg_ctl -D " + root_ + "/data -m fast -w -t 60 stop")); }

// Reuses the port from the first start, so Config() stays valid across a Stop and Start.
bool OwnServer::Start() {
  return Shell(
      AsPg(fmt::format("pg_ctl -D {0}/data -l {0}/server.log -w -t 60 -o '-c "
                       "listen_addresses=127.0.0.1 -p {1} -c "
                       "unix_socket_directories={0}/socket' start",
                       root_, cfg_.Port)));
}

bool OwnServer::EnableTLS() {
  const std::string tls = root_ + "/tls";
  // PostgreSQL rejects a private key that others can access or that has an unsuitable owner, hence
  // the chmod and, under root, the change of owner.
  if (!Shell(fmt::format("mkdir -p {0} && openssl req -x509 -newkey rsa:2048 -nodes -days 2 "
                         "-subj /CN=localhost -keyout {0}/server.key -out {0}/server.crt && "
                         "chmod 600 {0}/server.key{1}",
                         tls, getuid() == 0 ? " && chown -R postgres " + tls : "")))
    return false;
  auto p = pgpool::Pool::New(cfg_);
  if (!p) return false;
  auto ctx = common::Context::Background();
  orvo::Error err;
  for (const auto& sql :
       {fmt::format("alter system set ssl_cert_file = '{}/server.crt'", tls),
        fmt::format("alter system set ssl_key_file = '{}/server.key'", tls),
        std::string("alter system set ssl = on"), std::string("select pg_reload_conf()")}) {
    // Statements go one at a time because ALTER SYSTEM cannot run inside a transaction block,
    // which a combined script would form. The reload comes last, once all three settings are
    // written.
    auto c = (*p)->Acquire(ctx);
    err = c ? c->ExecScript(ctx, sql) : c.error();
    if (err) break;
  }
  (*p)->Close();
  if (err) return false;
  // The reload reaches the server a moment later: until a new session sees
  // it, connections would still go plain.
  for (int i = 0; i < 1000; i++) {
    auto probe = pgpool::Pool::New(cfg_);
    if (!probe) return false;
    std::string on;
    auto r = (*probe)->Acquire(ctx);
    if (r) {
      auto rows = r->Query(ctx, gq::SQL{"show ssl", {}});
      if (rows && rows->Count() == 1) std::ignore = rows->ScanRow(0, on);
    }
    // Lets go of the acquired connection before its pool is closed.
    r = {};
    (*probe)->Close();
    if (on == "on") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool OwnServer::Signal(int sig) {
  auto pids = ServerProcesses(root_);
  // The postmaster is first in the list, so a freeze halts it before its children. The result
  // tells only whether processes were found, not whether each signal arrived.
  for (pid_t p : pids) kill(p, sig);
  return !pids.empty();
}

}  // namespace orvo::common::dbi::pgtest
