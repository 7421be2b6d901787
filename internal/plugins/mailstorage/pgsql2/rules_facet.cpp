/*
 * Exposes the rule lists of a domain as storage plugin methods. Each one first asks Ready() for
 * the pool and returns its error if there is none, then passes the call to the rules functions,
 * naming the incoming or the outgoing list. Locking, transactions and the JSON form are handled
 * there; this layer only picks the list and traces errors.
 */
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/plugin.h"
#include "internal/plugins/mailstorage/pgsql2/rules.h"

namespace orvo::plugins::mailstorage::pgsql2 {

namespace trace = common::trace;

orvo::Result<std::vector<types::RuleStruct>> pgStorage::GetParsedGlobalRules(
    const Context& ctx, const std::string& domain) {
  auto p = Ready();
  if (!p) return trace::Failure(p);
  auto list = rules::Get(ctx, **p, rules::List::Incoming, domain);
  if (!list) return trace::Failure(list);
  return list;
}

orvo::Error pgStorage::SaveGlobalRules(const Context& ctx, const std::string& domain,
                                       const std::vector<types::RuleStruct>& list) {
  auto p = Ready();
  if (!p) return trace::Trace(p.error());
  return trace::Trace(rules::Save(ctx, **p, rules::List::Incoming, domain, list));
}

orvo::Result<std::vector<types::RuleStruct>> pgStorage::GetParsedOutgoingGlobalRules(
    const Context& ctx, const std::string& domain) {
  auto p = Ready();
  if (!p) return trace::Failure(p);
  auto list = rules::Get(ctx, **p, rules::List::Outgoing, domain);
  if (!list) return trace::Failure(list);
  return list;
}

orvo::Error pgStorage::SaveOutgoingGlobalRules(const Context& ctx, const std::string& domain,
                                               const std::vector<types::RuleStruct>& list) {
  auto p = Ready();
  if (!p) return trace::Trace(p.error());
  return trace::Trace(rules::Save(ctx, **p, rules::List::Outgoing, domain, list));
}

// The change runs inside the transaction while the list's lock is held, so a slow one holds up
// other writers of that list, and saving the same list from within it would wait for a lock its
// own caller holds. An error it returns becomes the error of the edit.
orvo::Result<std::vector<types::RuleStruct>> pgStorage::EditGlobalRules(const Context& ctx,
                                                                        const std::string& domain,
                                                                        bool outgoing,
                                                                        const RulesChange& change) {
  auto p = Ready();
  if (!p) return trace::Failure(p);
  auto list = rules::Edit(ctx, **p, outgoing ? rules::List::Outgoing : rules::List::Incoming,
                          domain, change);
  if (!list) return trace::Failure(list);
  return list;
}

}  // namespace orvo::plugins::mailstorage::pgsql2
