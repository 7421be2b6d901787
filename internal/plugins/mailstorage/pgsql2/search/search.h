// The criteria of an IMAP SEARCH as a tree of criterion nodes, and the SQL
// that tree stands for: each node gives a condition over the message row m
// of the search statement, and most also a named CTE of the ids of the
// messages they match together with a left join of it onto m. Every value
// that comes from the client is bound as a parameter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/dbi/types/value.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/mailstorage/pgsql2/ifaces/mbox.h"

namespace orvo::plugins::mailstorage::pgsql2::search {

using common::Context;

// "invalid search query", wrapped as "invalid search query: <query>": a
// missing argument or operand, an unclosed quote or group.
extern const orvo::Error ErrInvalidQuery;
// "unknown kw": an unknown key, a stray ")" or an empty query.
extern const orvo::Error ErrUnknownKW;

// The values bound by one search statement, shared by all of its criteria.
// The search statement binds the folder name first.
class Params {
 public:
  // The value's placeholder number ($n). An equal value bound before keeps
  // its number, so that criteria testing the same thing write the same CTE
  // text and the statement holds that CTE once.
  std::size_t Bind(common::dbi::types::Value v);
  const std::vector<common::dbi::types::Value>& values() const { return values_; }
  std::vector<common::dbi::types::Value>& values() { return values_; }

 private:
  std::vector<common::dbi::types::Value> values_;
};

// What a node gives to the statement.
struct Condition {
  std::vector<std::string> CTEs;       // each one named CTE: "name" as (...)
  std::vector<std::string> LeftJoins;  // each a left join of a CTE onto m
  std::string Condition;               // a boolean expression over m and the joins
};

// A node of the criteria tree.
class KW {
 public:
  virtual ~KW() = default;
  // The node's part of the statement, binding its values in params; none
  // when it contributes nothing (an empty group).
  virtual std::optional<search::Condition> Condition(Params& params) = 0;
  // How many argument tokens follow the key; -1 for operators and sets.
  virtual int GetArgNum() = 0;
  // Takes the arguments, once, right after they are read.
  virtual orvo::Error Init(const Context& ctx, const std::vector<std::string>& args) = 0;
};

// Parses the criteria text (after CHARSET, in UTF-8) against the folder
// view, which must outlive the tree. The root is an AND node.
orvo::Result<std::shared_ptr<KW>> CondChainConstruct(const Context& ctx, std::string_view query,
                                                     ifaces::MBox& mbox);

// The AND and OR of the children's conditions (op "and" or "or"): the
// children that contribute, their CTEs and joins each once in first-seen
// order, their distinct conditions joined with op.
std::optional<Condition> AndOrCondition(const std::vector<std::shared_ptr<KW>>& kws, Params& params,
                                        std::string_view op);

// A token made only of decimal digits and ":", ",", "*".
bool isMsgSet(std::string_view token);

// The condition of a message set that selects no message: it matches no
// message wherever it stands.
inline constexpr std::string_view kNoMessage = "(false)";

}  // namespace orvo::plugins::mailstorage::pgsql2::search
