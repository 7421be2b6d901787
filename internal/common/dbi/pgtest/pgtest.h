// Test support for code that needs PostgreSQL: the throw-away server that the
// CTest fixture "pg" starts for a test run, and a fresh database on it for
// each test process. Without the server these fail (they never skip): run the
// tests through ctest, or point ORVO_PG_PARAMS at a parameters file.
//
//   class StoreTest : public pgtest::PgTest {};
//   TEST_F(StoreTest, Works) { ... pgpool::Exec(*pool).Exec(ctx, ...) ... }
#pragma once

#include <gtest/gtest.h>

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

}  // namespace orvo::common::dbi::pgtest
