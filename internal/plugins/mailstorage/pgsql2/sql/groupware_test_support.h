// Test support for the groupware statements: the main database of the test
// domain, row counts, and the check that no connection stays borrowed.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/plugins/mailstorage/pgsql2/sql/test_support.h"

namespace orvo::plugins::mailstorage::pgsql2::sql::testing {

// A page, a search text, both or neither.
inline types::Pagination P(std::string search, std::int64_t page = 0, std::int64_t size = 0) {
  types::Pagination p;
  p.Search = std::move(search);
  p.PageNum = page;
  p.PageSize = size;
  return p;
}

class GroupwareTest : public StoreTest {
 protected:
  // A number from the main database.
  std::int64_t Count(const std::string& sql) { return One(Prefix(), sql); }
  std::string Text(const std::string& sql) { return One<std::string>(Prefix(), sql); }
  void Run(const std::string& sql) { Exec(Prefix(), sql); }
  // Connections of the main database that are borrowed right now.
  int Busy() { return Db(Prefix())->Stat().Acquired; }
  // A registered mailbox in the main database.
  void Register(const std::string& address) {
    Run("insert into mailboxes(email, domain, prefix) values ('" + address + "', '" + kDomain +
        "', 'p') on conflict do nothing");
  }
  static std::string Prefix() { return ""; }
};

}  // namespace orvo::plugins::mailstorage::pgsql2::sql::testing
