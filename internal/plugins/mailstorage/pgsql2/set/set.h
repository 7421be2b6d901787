// An IMAP message set (FETCH, STORE, COPY, the set and UID keys of SEARCH)
// as one SQL condition over a mailbox's message table, which the statement
// calls m, and a list of numbers back as message-set text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/context.h"

namespace orvo::plugins::mailstorage::pgsql2::set {

// The condition of a set that selects no message. Callers compare the
// condition with it before they start a statement.
inline constexpr std::string_view EmptyCondition = "()";

class ConditionGenerator {
 public:
  // The SQL condition: the single numbers as one "in" list, then each range,
  // joined with "or"; EmptyCondition for the empty set.
  std::string Condition() const;

  // Single numbers in the order given, duplicates kept.
  std::vector<std::uint64_t> nums;
  // Ranges as [start, end] with start <= end as written; end is cut at the
  // highest number, so a range wholly above it ends below its start.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  // UIDs (column uid) rather than sequence numbers (column num).
  bool uid = false;
};

// Reads the set with maxNum standing for "*": the message count for
// sequence numbers, the highest UID handed out for UIDs. It never fails:
// pieces that do not read are left out (with a debug line when a number
// does not parse), numbers above maxNum vanish, and an empty folder
// (maxNum 0) gives the empty set.
ConditionGenerator NewConditionGenerator(const common::Context& ctx, std::string_view numset,
                                         std::uint64_t maxNum, bool uid);

// The numbers as message-set text: duplicates dropped, sorted, runs of
// consecutive numbers written as first:last, joined with ",".
std::string IDs2Set(std::vector<std::uint64_t> ids);

}  // namespace orvo::plugins::mailstorage::pgsql2::set
