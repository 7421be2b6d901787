// The rule list editor: one editor for the four stored rule lists (the
// incoming and outgoing rules of a mail domain, the server-wide address
// rules, a user's own incoming rules) with the same five operations: list,
// move, enable or disable, delete, save one rule. Each instance says how its
// list is reached and which engine's tables a saved rule must compile with.
// Every change is one read-change-write of the whole list under the list's
// lock, and the reply is the whole list after it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/describe.hpp>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/engines/router/router.h"
#include "internal/plugins/mailstorage/rules_edit.h"
#include "internal/types/mail.h"

namespace orvo::engines::ui::handlers::admin::rules {

using router::Ctx;
using Rules = std::vector<types::RuleStruct>;

// "wrong direction"
extern const orvo::Error ErrWrongDirection;
// "no rule with this index"
extern const orvo::Error ErrNoRuleWithIndex;

// The body of a save: a rule and the index it replaces, -1 to append it.
struct NewRule {
  std::string Name;
  bool Disabled = false;
  std::shared_ptr<types::RuleConditionStruct> Condition;
  std::shared_ptr<types::RuleActionStruct> Action;
  std::int64_t Idx = 0;
};
BOOST_DESCRIBE_STRUCT(NewRule, (), (Name, Disabled, Condition, Action, Idx))

// A reached rule list.
class Store {
 public:
  virtual ~Store() = default;
  virtual orvo::Result<Rules> Load(const common::Context& ctx) = 0;
  // One read-change-write under the list's lock; the list as written.
  virtual orvo::Result<Rules> Edit(const common::Context& ctx,
                                   const plugins::mailstorage::RulesChange& change) = 0;
};

// One instance of the editor.
struct Instance {
  // Reaches the list of the request (the path's domain, the logged-in
  // user's mailbox); the store lets go of what it opened when it ends.
  std::function<orvo::Result<std::unique_ptr<Store>>(Ctx& c)> open;
  // The engine's check of one rule: the error an evaluation would fail with.
  std::function<orvo::Error(const common::Context& ctx, const types::RuleStruct& rule)> compile;
  // The rules as replies show them (write-only secrets taken out); none:
  // as stored.
  std::function<void(Rules& rules)> shown;
  // The posted rule completed from the stored one it replaces (a secret
  // left empty keeps the stored one); none: as posted.
  std::function<void(const types::RuleStruct& stored, types::RuleStruct& posted)> keep;
};

// The five operations of an instance.
orvo::Error List(Ctx& c, const Instance& in);
orvo::Error Move(Ctx& c, const Instance& in);
orvo::Error Enable(Ctx& c, const Instance& in);
orvo::Error Delete(Ctx& c, const Instance& in);
orvo::Error Save(Ctx& c, const Instance& in);

// The list changes themselves, on a list in memory.
orvo::Error MoveRule(Rules& rules, std::int64_t idx, std::string_view direction);
orvo::Error EnableRule(Rules& rules, std::int64_t idx, bool enabled);
orvo::Error DeleteRule(Rules& rules, std::int64_t idx);
orvo::Error SaveRule(Rules& rules, const NewRule& rule, const Instance& in);

// The instances of the administrator's pages.
const Instance& DomainIncoming();
const Instance& DomainOutgoing();
const Instance& AddressRules();

// The outgoing rules as shown: each smart host without its password.
void HideSmartHostPasswords(Rules& rules);
// A smart host of the posted rule with an empty password and the user and
// host of one of the stored rule's smart hosts takes its password.
void KeepSmartHostPasswords(const types::RuleStruct& stored, types::RuleStruct& posted);

// The routes of the administrator's pages.
orvo::Error ListDomainIncoming(Ctx& c);
orvo::Error MoveDomainIncoming(Ctx& c);
orvo::Error EnableDomainIncoming(Ctx& c);
orvo::Error DeleteDomainIncoming(Ctx& c);
orvo::Error SaveDomainIncoming(Ctx& c);
orvo::Error ListDomainOutgoing(Ctx& c);
orvo::Error MoveDomainOutgoing(Ctx& c);
orvo::Error EnableDomainOutgoing(Ctx& c);
orvo::Error DeleteDomainOutgoing(Ctx& c);
orvo::Error SaveDomainOutgoing(Ctx& c);
orvo::Error ListAddressRules(Ctx& c);
orvo::Error MoveAddressRules(Ctx& c);
orvo::Error EnableAddressRules(Ctx& c);
orvo::Error DeleteAddressRules(Ctx& c);
orvo::Error SaveAddressRules(Ctx& c);

// GET /domains/:domain/incoming_rules/folders
orvo::Error DomainFolders(Ctx& c);
// GET /domains/:domain/outgoing_rules/groups
orvo::Error DomainGroups(Ctx& c);
// GET /domains/:domain/outgoing_rules/group_emails
orvo::Error DomainGroupEmails(Ctx& c);

// The folder choice of a rule: [display text, stored name] pairs of the
// domain's system folders (mailbox false, arg a domain) or of a mailbox's
// visible folders (mailbox true, arg the user's address).
orvo::Result<std::vector<std::pair<std::string, std::string>>> UserFolders(
    const common::Context& ctx, const std::string& arg, bool mailbox);
// Answers the folder choice of UserFolders.
orvo::Error ServeFolders(Ctx& c, const std::string& arg, bool mailbox);
// The pairs of the raw names, given the shared-folders root (modified
// UTF-7, empty when none), the separator and the INBOX display name.
std::vector<std::pair<std::string, std::string>> FolderChoice(const std::vector<std::string>& names,
                                                              const std::string& root,
                                                              const std::string& sep,
                                                              const std::string& inboxName);

}  // namespace orvo::engines::ui::handlers::admin::rules
