/*
 * Carries a request from its query or body to a stored rule list and back. A route function picks
 * an Instance, the operation reads and checks its input before opening anything, and edit then
 * hands the opened Store a closure that changes the list in memory. The Store wraps that closure
 * in its own locked read and write, so the change functions know nothing of storage. The list that
 * comes back passes through the instance's shown hook, when there is one, and becomes the reply.
 */
#include "internal/engines/ui/handlers/admin/rules/rules.h"

#include <boost/json.hpp>

#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/engines/mail/extensions/rules/address_rules/address_rules.h"
#include "internal/engines/mail/extensions/rules/outgoing_rules/outgoing_rules.h"
#include "internal/engines/mail/extensions/rules/rules/rules.h"
#include "internal/engines/router/binder.h"
#include "internal/engines/ui/checks/checks.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::ui::handlers::admin::rules {

namespace trace = common::trace;
namespace jc = common::jsoncodec;
namespace ms = plugins::mailstorage;
namespace engine = mail::extensions::rules;

const orvo::Error ErrWrongDirection = orvo::NewError("wrong direction");
const orvo::Error ErrNoRuleWithIndex = orvo::NewError("no rule with this index");

namespace {

// The size is cast to signed so that both comparisons stay signed. In an empty list no index
// passes, not even 0.
bool inList(const Rules& rules, std::int64_t idx) {
  return idx >= 0 && idx < static_cast<std::int64_t>(rules.size());
}

// idx and enabled as the query gives them: the integer and boolean readers'
// errors for anything else, an empty or missing value included.
orvo::Result<std::int64_t> queryIdx(Ctx& c) {
  std::int64_t v = 0;
  if (auto err = router::detail::SetText(v, {c.QueryParam("idx")})) return orvo::Fail(err);
  return v;
}

orvo::Result<bool> queryEnabled(Ctx& c) {
  bool v = false;
  if (auto err = router::detail::SetText(v, {c.QueryParam("enabled")})) return orvo::Fail(err);
  return v;
}

// The list is taken by value because the shown hook rewrites it in place.
orvo::Error serveRules(Ctx& c, const Instance& in, Rules rules) {
  if (in.shown) in.shown(rules);
  return tools::ServeData(c, boost::json::value(jc::ToValue(rules)));
}

// Reaches the list and runs one change on it.
orvo::Error edit(Ctx& c, const Instance& in, const ms::RulesChange& change) {
  // The closures passed in as change capture locals of the calling operation by reference, so they
  // are valid only until Edit returns.
  auto store = in.open(c);
  if (!store) return tools::ServeError(c, store.error());
  auto list = (*store)->Edit(c.Context(), change);
  if (!list) return tools::ServeError(c, list.error());
  return serveRules(c, in, std::move(*list));
}

// Idx is left out because it is a position, not part of the stored rule. Condition and Action are
// shared pointers, so the result points at the same records as the posted rule.
types::RuleStruct ruleOf(const NewRule& r) {
  return types::RuleStruct{r.Name, r.Disabled, r.Condition, r.Action};
}

// ---- stores

class domainStore : public Store {
 public:
  domainStore(std::string domain, bool outgoing)
      : domain_(std::move(domain)), outgoing_(outgoing) {}

  orvo::Result<Rules> Load(const common::Context& ctx) override {
    auto p = ms::GetPlugin<ms::Rules>(domain_);
    if (!p) return trace::Failure(p);
    auto list = outgoing_ ? (*p)->GetParsedOutgoingGlobalRules(ctx, domain_)
                          : (*p)->GetParsedGlobalRules(ctx, domain_);
    if (!list) return trace::Failure(list);
    return list;
  }

  orvo::Result<Rules> Edit(const common::Context& ctx, const ms::RulesChange& change) override {
    // Editing asks the plugin for another interface than Load does, so the two lookups can fail
    // independently.
    auto p = ms::GetPlugin<ms::RulesEdit>(domain_);
    if (!p) return trace::Failure(p);
    auto list = (*p)->EditGlobalRules(ctx, domain_, outgoing_, change);
    if (!list) return trace::Failure(list);
    return list;
  }

 private:
  std::string domain_;
  bool outgoing_;
};

// The address rules are one setting: the edit reads and writes it in one
// transaction of the settings tree, under its write lock.
class addressStore : public Store {
 public:
  orvo::Result<Rules> Load(const common::Context&) override {
    auto list = settings_v2::GetParsedAddressGlobalRules();
    if (!list) return trace::Failure(list);
    return list;
  }

  orvo::Result<Rules> Edit(const common::Context&, const ms::RulesChange& change) override {
    // The transaction callback returns nothing, so its error and the changed list leave through
    // these two captured variables.
    orvo::Error err;
    Rules rules;
    auto tree = settings_v2::S.get();
    settings_v2::WithTx([&] {
      const std::string& text = tree->AddressRules.Rules.TxGet();
      // An empty setting counts as an empty list, which lets the first rule be appended to it.
      if (!text.empty())
        if ((err = jc::Unmarshal(text, rules))) return;
      // Each early return comes before TxSet, so a refused change or a failed encoding leaves the
      // stored text as it was.
      if ((err = change(rules))) return;
      auto out = jc::Marshal(rules);
      if (!out) {
        err = out.error();
        return;
      }
      tree->AddressRules.Rules.TxSet(std::move(*out));
    });
    if (err) return orvo::Fail(trace::Trace(err));
    return rules;
  }
};

std::unique_ptr<Store> domainList(Ctx& c, bool outgoing) {
  return std::make_unique<domainStore>(c.Param("domain"), outgoing);
}

}  // namespace

// ---- the changes

orvo::Error MoveRule(Rules& rules, std::int64_t idx, std::string_view direction) {
  // With a signed count, n - 1 is -1 for an empty list instead of wrapping to a huge value, so
  // "down" is refused there.
  auto n = static_cast<std::int64_t>(rules.size());
  // The rule needs a neighbour on the side it moves to: of three rules, 1 and 2 can go up, 0 and 1
  // can go down. A bad index and an unknown direction fall through to the same error. The
  // direction is matched case-sensitively.
  if (direction == "up" && idx >= 1 && idx < n) {
    std::swap(rules[idx - 1], rules[idx]);
    return {};
  }
  if (direction == "down" && idx >= 0 && idx < n - 1) {
    std::swap(rules[idx], rules[idx + 1]);
    return {};
  }
  return trace::Trace(ErrWrongDirection);
}

orvo::Error EnableRule(Rules& rules, std::int64_t idx, bool enabled) {
  if (!inList(rules, idx)) return trace::Trace(ErrNoRuleWithIndex);
  // The query speaks of enabled while the record stores the opposite. Nothing is compiled here,
  // which is why Save has disabled rules compiled too.
  rules[idx].Disabled = !enabled;
  return {};
}

orvo::Error DeleteRule(Rules& rules, std::int64_t idx) {
  if (!inList(rules, idx)) return trace::Trace(ErrNoRuleWithIndex);
  // Later rules move down by one, so indexes a client held before the delete no longer fit; the
  // reply gives it the new list.
  rules.erase(rules.begin() + idx);
  return {};
}

orvo::Error SaveRule(Rules& rules, const NewRule& rule, const Instance& in) {
  types::RuleStruct r = ruleOf(rule);
  // Only -1 appends. Other negative values go on to the range check and fail there.
  if (rule.Idx == -1) {
    rules.push_back(std::move(r));
    return {};
  }
  if (!inList(rules, rule.Idx)) return trace::Trace(ErrNoRuleWithIndex);
  // keep has to run before the assignment below, because it reads the stored rule that is about to
  // be overwritten.
  if (in.keep) in.keep(rules[rule.Idx], r);
  rules[rule.Idx] = std::move(r);
  return {};
}

// ---- the operations

orvo::Error List(Ctx& c, const Instance& in) {
  auto store = in.open(c);
  if (!store) return tools::ServeError(c, store.error());
  auto list = (*store)->Load(c.Context());
  if (!list) return tools::ServeError(c, list.error());
  return serveRules(c, in, std::move(*list));
}

orvo::Error Move(Ctx& c, const Instance& in) {
  std::string direction = c.QueryParam("direction");
  auto idx = queryIdx(c);
  if (!idx) return tools::ServeError(c, idx.error());
  return edit(c, in, [&](Rules& rules) { return MoveRule(rules, *idx, direction); });
}

orvo::Error Enable(Ctx& c, const Instance& in) {
  // enabled is read first, so its error is the one reported when both values are bad.
  auto enabled = queryEnabled(c);
  if (!enabled) return tools::ServeError(c, enabled.error());
  auto idx = queryIdx(c);
  if (!idx) return tools::ServeError(c, idx.error());
  return edit(c, in, [&](Rules& rules) { return EnableRule(rules, *idx, *enabled); });
}

orvo::Error Delete(Ctx& c, const Instance& in) {
  auto idx = queryIdx(c);
  if (!idx) return tools::ServeError(c, idx.error());
  return edit(c, in, [&](Rules& rules) { return DeleteRule(rules, *idx); });
}

orvo::Error Save(Ctx& c, const Instance& in) {
  NewRule rule;
  if (auto err = router::Bind(c, rule)) return tools::ServeError(c, err);
  // A rule without both parts is passed over by every evaluation: storing
  // one (in place of the rule at Idx, 0 for a body without one) loses a
  // working rule for nothing.
  checks::First f;
  // Condition only has to be present, and its list may be empty, whereas Action must hold at least
  // one entry.
  f(checks::Given("Condition", rule.Condition != nullptr));
  f(checks::Given("Action", rule.Action && !rule.Action->Actions.empty()));
  if (f.err) return tools::ServeError(c, f.err);
  // A rule that cannot run would fail every message it meets (every DATA of
  // the server for an address rule, every delivery to the domain for an
  // incoming one): it is refused with the engine's error, and nothing is
  // stored.
  if (auto err = in.compile(c.Context(), ruleOf(rule))) return tools::ServeError(c, err);
  // The engine has checked the rule as posted, with a blank password still blank. The stored
  // password is filled in only inside the edit, where the rule being replaced is at hand.
  return edit(c, in, [&](Rules& rules) { return SaveRule(rules, rule, in); });
}

// ---- smart-host passwords

namespace {

// The size check guards the callers, which read and write a[1]. The action name matches in any
// letter case.
bool isSmartHost(const std::vector<std::string>& action) {
  return action.size() >= 2 && common::util::ToLower(action[0]) == "send_via_smart-host";
}

}  // namespace

void HideSmartHostPasswords(Rules& rules) {
  for (auto& r : rules) {
    if (!r.Action) continue;
    // The action record may be held by the list the store keeps: the reply
    // changes a copy.
    auto action = std::make_shared<types::RuleActionStruct>(*r.Action);
    for (auto& a : action->Actions)
      if (isSmartHost(a)) a[1] = engine::outgoing_rules::SmartHostWithoutPassword(a[1]);
    // Only this list's pointer moves to the changed copy; other holders of the old record still
    // see the password.
    r.Action = std::move(action);
  }
}

void KeepSmartHostPasswords(const types::RuleStruct& stored, types::RuleStruct& posted) {
  if (!stored.Action || !posted.Action) return;
  // ruleOf shares the action record with the request's NewRule, so the password goes into a copy
  // and not into that shared record.
  auto action = std::make_shared<types::RuleActionStruct>(*posted.Action);
  for (auto& a : action->Actions) {
    if (!isSmartHost(a)) continue;
    for (const auto& s : stored.Action->Actions) {
      if (!isSmartHost(s)) continue;
      std::string kept = engine::outgoing_rules::SmartHostKeepPassword(a[1], s[1]);
      if (kept != a[1]) {
        a[1] = std::move(kept);
        break;
      }
    }
  }
  posted.Action = std::move(action);
}

// ---- the instances

const Instance& DomainIncoming() {
  // A local static is built once, on the first call and safely across threads, so the returned
  // reference stays valid afterwards. Incoming rules use neither hook: they are shown and saved as
  // they are.
  static const Instance in{
      [](Ctx& c) -> orvo::Result<std::unique_ptr<Store>> { return domainList(c, false); },
      engine::rules::CompileRule, nullptr, nullptr};
  return in;
}

const Instance& DomainOutgoing() {
  // The two hooks belong together. Replies carry blank passwords, so without the keep hook, saving
  // a listed rule back unchanged would wipe its password.
  static const Instance in{
      [](Ctx& c) -> orvo::Result<std::unique_ptr<Store>> { return domainList(c, true); },
      engine::outgoing_rules::CompileRule, HideSmartHostPasswords, KeepSmartHostPasswords};
  return in;
}

const Instance& AddressRules() {
  // The request is ignored because this list belongs to the whole server and has no domain in its
  // path.
  static const Instance in{[](Ctx&) -> orvo::Result<std::unique_ptr<Store>> {
                             return std::unique_ptr<Store>(std::make_unique<addressStore>());
                           },
                           engine::address_rules::CompileRule, nullptr, nullptr};
  return in;
}

// A route takes only the request, so each of these fixes one operation to one instance.
orvo::Error ListDomainIncoming(Ctx& c) { return List(c, DomainIncoming()); }
orvo::Error MoveDomainIncoming(Ctx& c) { return Move(c, DomainIncoming()); }
orvo::Error EnableDomainIncoming(Ctx& c) { return Enable(c, DomainIncoming()); }
orvo::Error DeleteDomainIncoming(Ctx& c) { return Delete(c, DomainIncoming()); }
orvo::Error SaveDomainIncoming(Ctx& c) { return Save(c, DomainIncoming()); }
orvo::Error ListDomainOutgoing(Ctx& c) { return List(c, DomainOutgoing()); }
orvo::Error MoveDomainOutgoing(Ctx& c) { return Move(c, DomainOutgoing()); }
orvo::Error EnableDomainOutgoing(Ctx& c) { return Enable(c, DomainOutgoing()); }
orvo::Error DeleteDomainOutgoing(Ctx& c) { return Delete(c, DomainOutgoing()); }
orvo::Error SaveDomainOutgoing(Ctx& c) { return Save(c, DomainOutgoing()); }
orvo::Error ListAddressRules(Ctx& c) { return List(c, AddressRules()); }
orvo::Error MoveAddressRules(Ctx& c) { return Move(c, AddressRules()); }
orvo::Error EnableAddressRules(Ctx& c) { return Enable(c, AddressRules()); }
orvo::Error DeleteAddressRules(Ctx& c) { return Delete(c, AddressRules()); }
orvo::Error SaveAddressRules(Ctx& c) { return Save(c, AddressRules()); }

}  // namespace orvo::engines::ui::handlers::admin::rules
