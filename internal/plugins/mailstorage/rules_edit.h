// Edits of a stored rule list as one read-change-write: the list is read,
// changed and written back while the list's lock is held, so that two edits
// at once (from two administrators, or two nodes) run one after the other
// and each sees the list as the other left it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/types/mail.h"

namespace orvo::plugins::mailstorage {

// Changes the list in place; an error leaves the stored list as it was.
using RulesChange = std::function<orvo::Error(std::vector<types::RuleStruct>& rules)>;

// The domain's incoming (outgoing false) or outgoing rules.
class RulesEdit {
 public:
  virtual ~RulesEdit() = default;
  // The list as written.
  virtual orvo::Result<std::vector<types::RuleStruct>> EditGlobalRules(
      const common::Context& ctx, const std::string& domain, bool outgoing,
      const RulesChange& change) = 0;
};

// The personal incoming rules of an open mailbox, asked of its INBOX object.
class MailboxRulesEdit {
 public:
  virtual ~MailboxRulesEdit() = default;
  virtual orvo::Result<std::vector<types::RuleStruct>> EditRules(const common::Context& ctx,
                                                                 const RulesChange& change) = 0;
};

}  // namespace orvo::plugins::mailstorage
