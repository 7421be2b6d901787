/*
 * Evaluates a list of rules over an SMTP envelope. Two tables map condition names to makers of
 * predicates and action names to functions; ProcessRules builds each rule's predicate, tests it on
 * a Subject and runs the actions on an actionResult. Both refer to the same recipient vector, so a
 * later rule tests recipients as already rewritten, while the sender it tests stays the received
 * one. The caller's envelope is written after the last rule, which is what leaves it untouched on
 * an error.
 */
#include "internal/engines/mail/extensions/rules/address_rules/address_rules.h"

#include "internal/common/trace/trace.h"
#include "internal/engines/mail/extensions/rules/rules.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::mail::extensions::rules::address_rules {

namespace {

struct Subject {
  const std::string& sender;              // as received
  const std::vector<std::string>& rcpts;  // as earlier rules rewrote them
};

// The outer function checks and parses the arguments once and gives back the predicate that runs
// on the envelope. The value is lowered here, ahead of the comparison.
ruleCondProcessFunc<Subject> addressCond(bool recipients) {
  return [recipients](const Context&, const Args& a) -> orvo::Result<ruleCondFunc<Subject>> {
    if (a.size() < 2) return orvo::Fail(orvo::common::trace::Trace(ErrNoArguments));
    auto op = ParseCompareOp(a[0]);
    if (!op) return orvo::Fail(op.error());
    std::string value = Lower(a[1]);
    return ruleCondFunc<Subject>(
        [recipients, op = *op, value](const Context&, const Subject& s) -> orvo::Result<bool> {
          return recipients ? CompareAddressList(op, value, s.rcpts)
                            : CompareAddress(op, value, s.sender);
        });
  };
}

ruleCondProcessFunc<Subject> groupCond(bool recipients) {
  return [recipients](const Context&, const Args& a) -> orvo::Result<ruleCondFunc<Subject>> {
    if (a.size() < 2) return orvo::Fail(orvo::common::trace::Trace(ErrNoArguments));
    auto member = ParseGroupOp(a[0]);
    if (!member) return orvo::Fail(member.error());
    std::string group = a[1];
    return ruleCondFunc<Subject>([recipients, in = *member, group](
                                     const Context& ctx, const Subject& s) -> orvo::Result<bool> {
      if (!recipients) return InGroup(ctx, s.sender, group) == in;
      // One recipient is enough. With one inside the group and one outside, both "==" and "!="
      // match; with no recipients neither does.
      for (const auto& r : s.rcpts)
        if (InGroup(ctx, r, group) == in) return true;
      return false;
    });
  };
}

const CondTable<Subject>& condProc() {
  static const CondTable<Subject> t = {
      {"to", addressCond(true)},
      {"from", addressCond(false)},
      {"from_group", groupCond(false)},
      {"to_group", groupCond(true)},
      {"all",
       [](const Context&, const Args&) -> orvo::Result<ruleCondFunc<Subject>> {
         return ruleCondFunc<Subject>(
             [](const Context&, const Subject&) -> orvo::Result<bool> { return true; });
       }},
  };
  return t;
}

const ActTable<actionResult>& actProc() {
  static const ActTable<actionResult> t = {
      {"transform_from_address",
       [](const Context&, actionResult& st, const Args& a) -> orvo::Error {
         if (a.empty()) return orvo::common::trace::Trace(ErrNoArguments);
         // Starts from the sender as rewritten so far, so rewrites of several rules add up
         // although conditions don't see them.
         auto r = RewriteAddress(a[0], st.modifiedSender);
         if (!r) return r.error();
         st.modifiedSender = std::move(*r);
         return {};
       }},
      {"transform_to_address",
       [](const Context&, actionResult& st, const Args& a) -> orvo::Error {
         if (a.empty()) return orvo::common::trace::Trace(ErrNoArguments);
         for (auto& rcpt : st.modifiedRecepients) {
           auto r = RewriteAddress(a[0], rcpt);
           // Recipients before the failing one are already changed in the working list; the error
           // ends ProcessRules before that list reaches the caller.
           if (!r) return r.error();
           rcpt = std::move(*r);
         }
         return {};
       }},
  };
  return t;
}

}  // namespace

orvo::Error CompileRule(const Context& ctx, const types::RuleStruct& rule) {
  static const ActCheckTable checks = {
      {"transform_from_address", CheckRewrite},
      {"transform_to_address", CheckRewrite},
  };
  return rulesCompileRule(ctx, rule, condProc(), actProc(), checks);
}

orvo::Error ProcessRules(const Context& ctx, const std::vector<types::RuleStruct>& rules,
                         std::string& sender, common::helpers::sets::Set<std::string>& rcpts) {
  std::vector<std::string> list = rcpts.Get();
  actionResult st{sender, list};
  Subject subject{sender, list};
  for (const auto& rule : rules) {
    // Must come before the two dereferences below: a rule may have a null Condition or Action.
    if (!RuleUsable(rule)) continue;
    auto pred = rulesProcessConditions(ctx, *rule.Condition, condProc());
    if (!pred) return orvo::common::trace::Trace(pred.error());
    auto matched = (*pred)(ctx, subject);
    if (!matched) return orvo::common::trace::Trace(matched.error());
    if (!*matched) continue;
    if (auto e = rulesProcessActions(ctx, st, *rule.Action, actProc()))
      return orvo::common::trace::Trace(e);
  }
  // Rebuilt rather than extended, so that replaced addresses disappear. Addresses that became
  // equal merge: b@y and c@y, both rewritten to same@z, leave one recipient.
  rcpts = common::helpers::sets::Set<std::string>();
  rcpts.Extend(list);
  sender = st.modifiedSender;
  return {};
}

orvo::Error GlobalRulesProcess(const Context& ctx, std::string& sender,
                               common::helpers::sets::Set<std::string>& rcpts) {
  auto rules = settings_v2::GetParsedAddressGlobalRules();
  if (!rules) return orvo::common::trace::Trace(rules.error());
  return ProcessRules(ctx, *rules, sender, rcpts);
}

}  // namespace orvo::engines::mail::extensions::rules::address_rules
