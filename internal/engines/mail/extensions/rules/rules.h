// The rule engine skeleton shared by the three rule engines. Each engine
// gives its own tables of condition kinds and actions over its own subject
// (what conditions look at) and working state (what actions change); the
// tables are built once and only read, and every evaluation compiles its own
// predicates.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/types/mail.h"

namespace orvo::engines::mail::extensions::rules {

using common::Context;
using Args = std::vector<std::string>;

extern const orvo::Error ErrUnknownCompareOperator;  // "unknown compare operator"
extern const orvo::Error ErrUnknownCondition;        // "unknown condition"
extern const orvo::Error ErrNoArguments;             // "no arguments"

template <class Subject>
using ruleCondFunc = std::function<orvo::Result<bool>(const Context&, const Subject&)>;
template <class Subject>
using ruleCondProcessFunc =
    std::function<orvo::Result<ruleCondFunc<Subject>>(const Context&, const Args&)>;
template <class State>
using ruleActProcessFunc = std::function<orvo::Error(const Context&, State&, const Args&)>;

template <class Subject>
using CondTable = std::map<std::string, ruleCondProcessFunc<Subject>, std::less<>>;
template <class State>
using ActTable = std::map<std::string, ruleActProcessFunc<State>, std::less<>>;

std::string Lower(std::string_view s);
orvo::Error UnknownKind(std::string_view what, std::string_view name);

// Compiles a condition list into one predicate: each non-empty entry through
// the engine's table, then "and" or "or" over them.
template <class Subject>
orvo::Result<ruleCondFunc<Subject>> rulesProcessConditions(const Context& ctx,
                                                           const types::RuleConditionStruct& c,
                                                           const CondTable<Subject>& condProc) {
  std::vector<ruleCondFunc<Subject>> preds;
  for (const auto& entry : c.Conditions) {
    if (entry.empty()) continue;
    auto it = condProc.find(Lower(entry[0]));
    if (it == condProc.end()) return orvo::Fail(UnknownKind("condition", entry[0]));
    auto p = it->second(ctx, Args(entry.begin() + 1, entry.end()));
    if (!p) return orvo::Fail(p.error());
    preds.push_back(std::move(*p));
  }
  std::string op = Lower(c.Op);
  if (op != "and" && op != "or") return orvo::Fail(UnknownKind("condition operation", c.Op));
  bool isAnd = op == "and";
  return ruleCondFunc<Subject>([preds = std::move(preds), isAnd](
                                   const Context& ctx, const Subject& s) -> orvo::Result<bool> {
    for (const auto& p : preds) {
      auto r = p(ctx, s);
      if (!r) return r;
      if (isAnd && !*r) return false;
      if (!isAnd && *r) return true;
    }
    return isAnd;
  });
}

// Runs an action list against the working state; the first error ends it.
template <class State>
orvo::Error rulesProcessActions(const Context& ctx, State& st, const types::RuleActionStruct& a,
                                const ActTable<State>& actProc) {
  for (const auto& entry : a.Actions) {
    if (entry.empty()) continue;
    auto it = actProc.find(Lower(entry[0]));
    if (it == actProc.end()) return UnknownKind("action", entry[0]);
    if (auto e = it->second(ctx, st, Args(entry.begin() + 1, entry.end()))) return e;
  }
  return {};
}

// What an action's arguments must be for the action to run, checked when a
// rule is saved; an action of the engine's table without an entry here
// takes any arguments.
using ActArgCheck = std::function<orvo::Error(const Args&)>;
using ActCheckTable = std::map<std::string, ActArgCheck, std::less<>>;

// "no arguments" unless there is a first argument.
orvo::Error NeedArg(const Args& a);
// A first argument whose rewrite pattern compiles.
orvo::Error CheckRewrite(const Args& a);

// Compiles a rule as an evaluation would (the condition through the engine's
// table, whether the rule is disabled or not, since enabling it later checks
// nothing) and checks each action's name and arguments, so that a rule that
// would fail every evaluation is refused before it is stored. A rule without
// condition or action is passed over by the evaluations and passes here.
template <class Subject, class State>
orvo::Error rulesCompileRule(const Context& ctx, const types::RuleStruct& r,
                             const CondTable<Subject>& condProc, const ActTable<State>& actProc,
                             const ActCheckTable& checks) {
  if (r.Condition) {
    auto pred = rulesProcessConditions(ctx, *r.Condition, condProc);
    if (!pred) return pred.error();
  }
  if (!r.Action) return {};
  for (const auto& entry : r.Action->Actions) {
    if (entry.empty()) continue;
    std::string name = Lower(entry[0]);
    if (actProc.find(name) == actProc.end()) return UnknownKind("action", entry[0]);
    if (auto it = checks.find(name); it != checks.end())
      if (auto e = it->second(Args(entry.begin() + 1, entry.end()))) return e;
  }
  return {};
}

// Whether a rule takes part: not disabled and with both its parts. A rule
// stored with a null condition or action is passed over with a debug line.
bool RuleUsable(const types::RuleStruct& r);

// The comparison operators of the address and header conditions.
enum class CompareOp { Contains, NotContains, StartsWith, EndsWith, Equal, NotEqual };
orvo::Result<CompareOp> ParseCompareOp(std::string_view op);
// "==" / "!=" of the group conditions: true for "==".
orvo::Result<bool> ParseGroupOp(std::string_view op);
// "=" / "!" of the body condition: true for "=".
orvo::Result<bool> ParseBodyOp(std::string_view op);

// The field a header condition's key reads ("To", "From", "Subject", "Cc",
// the key in any case); an empty text for other keys.
std::string HeaderFieldName(std::string_view key);

// One address against the lower-cased value, without regard to case.
bool CompareAddress(CompareOp op, std::string_view value, std::string_view address);
// Holds when it holds for at least one address; false for an empty list.
bool CompareAddressList(CompareOp op, std::string_view value,
                        const std::vector<std::string>& addresses);
// The decoded values of every field of one name against the lower-cased
// value: "!" and "!=" hold when no field contains (equals) it.
bool CompareHeader(CompareOp op, std::string_view value,
                   const std::vector<std::string>& decodedValues);

// The groups of an address from every directory of its domain; a directory
// failure counts as no groups.
std::vector<std::string> GroupsOf(const Context& ctx, const std::string& address);
bool InGroup(const Context& ctx, const std::string& address, const std::string& group);

// The transform actions' rewrite of one address by "pattern => replacement";
// an argument without exactly one "=>" changes nothing.
orvo::Result<std::string> RewriteAddress(std::string_view arg, const std::string& address);

}  // namespace orvo::engines::mail::extensions::rules
