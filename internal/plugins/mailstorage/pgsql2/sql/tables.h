// The quoted names of one mailbox's tables, for the statements of the
// message store, which name a mailbox's tables by its prefix.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/common/trace/error.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

class mboxTables {
 public:
  // "<prefix>_<name>" in double quotes.
  std::string operator()(std::string_view name) const {
    return fmt::format("\"{}_{}\"", prefix_, name);
  }
  const std::string& prefix() const { return prefix_; }

 private:
  friend orvo::Result<mboxTables> MboxTables(const std::string& prefix);
  explicit mboxTables(std::string prefix) : prefix_(std::move(prefix)) {}
  std::string prefix_;
};

// The names for a prefix that GetPrefix makes or the shared folders'
// prefix; anything else fails with "invalid table prefix", so no other
// text reaches a statement.
orvo::Result<mboxTables> MboxTables(const std::string& prefix);

}  // namespace orvo::plugins::mailstorage::pgsql2::sql

#include <cstdint>

#include "internal/common/context.h"
#include "internal/common/dbi/pgpool/pool.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

// The id of the flag of that name in any case, made with the name as given
// when there is none. Two transactions making the same new flag at once do
// not fail: the later one finds the other's row.
orvo::Result<std::int64_t> FlagID(const common::Context& ctx, common::dbi::pgpool::Tx& tx,
                                  const mboxTables& t, const std::string& name);

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
