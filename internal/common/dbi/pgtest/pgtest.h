// Test support for code that needs PostgreSQL: the throw-away server that the
// CTest fixture "pg" starts for a test run, and a fresh database on it for
// each test process. Without the server these fail (they never skip): run the
// tests through ctest, or point ORVO_PG_PARAMS at a parameters file.
//
//   class StoreTest : public pgtest::PgTest {};
//   TEST_F(StoreTest, Works) { ... pgpool::Exec(*pool).Exec(ctx, ...) ... }
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

#include "internal/common/context.h"
#include "internal/common/dbi/pgpool/pool.h"

namespace orvo::common::dbi::pgtest {

// The server's own parameters (its superuser, database "postgres").
orvo::Result<pgpool::Config> ServerConfig();
// This process's database, made on the first call and dropped when the
// process ends.
orvo::Result<pgpool::Config> DatabaseConfig();
// Another new, empty database (also dropped at the end of the process).
orvo::Result<pgpool::Config> NewDatabase();
// A pool on this process's database.
orvo::Result<std::shared_ptr<pgpool::Pool>> NewPool(int maxConns = 4);

// A fixture with a pool on this process's database.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  common::Context ctx = common::Context::Background();
  pgpool::Config cfg;
  std::shared_ptr<pgpool::Pool> pool;
};

// A PostgreSQL server of one test alone, which it may stop, start, freeze
// (every server process stopped with SIGSTOP, so that connections stay
// open and nothing answers) and thaw. Made and removed with the object.
class OwnServer {
 public:
  OwnServer();
  ~OwnServer();
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;

  bool ok() const { return ok_; }
  // Its superuser on its database "postgres".
  const pgpool::Config& Config() const { return cfg_; }
  bool Stop();
  bool Start();
  // Offers TLS from now on (a fresh self-signed certificate); plain
  // connections are still taken.
  bool EnableTLS();
  bool Freeze() { return Signal(SIGSTOP); }
  bool Thaw() { return Signal(SIGCONT); }

 private:
  bool Signal(int sig);

  std::string dir_, root_;
  pgpool::Config cfg_;
  bool ok_ = false;
};

}  // namespace orvo::common::dbi::pgtest
