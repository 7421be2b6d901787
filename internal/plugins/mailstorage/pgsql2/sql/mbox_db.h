// A mailbox's database pool together with the quoted names of its tables.
#pragma once

#include <string>

#include "internal/plugins/mailstorage/pgsql2/sql/sql.h"
#include "internal/plugins/mailstorage/pgsql2/sql/tables.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

struct MboxDb {
  DbPool db;
  mboxTables t;
};

// The pool holding the table set of the prefix (the main database for the
// shared folders' prefix); an unknown prefix form is refused.
orvo::Result<MboxDb> OpenMbox(const Context& ctx, Pool& p, const std::string& domain,
                              const std::string& prefix);

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
