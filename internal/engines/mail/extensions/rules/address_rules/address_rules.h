// The server-wide address rules: rewrite the envelope sender and recipients
// of every message the SMTP receiver takes, before its body is read.
#pragma once

#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/helpers/sets/sets.h"
#include "internal/common/trace/error.h"
#include "internal/types/mail.h"

namespace orvo::engines::mail::extensions::rules::address_rules {

// The working state of one call.
struct actionResult {
  std::string modifiedSender;
  std::vector<std::string>& modifiedRecepients;
};

// Runs the rules of the setting AddressRules.Rules over the envelope; both
// are changed in place, and left as they were when the call fails.
orvo::Error GlobalRulesProcess(const common::Context& ctx, std::string& sender,
                               common::helpers::sets::Set<std::string>& rcpts);

// The same over a given rule list (the setting decoded).
orvo::Error ProcessRules(const common::Context& ctx, const std::vector<types::RuleStruct>& rules,
                         std::string& sender, common::helpers::sets::Set<std::string>& rcpts);

// Compiles one rule with the tables of these rules: the error an evaluation
// would fail with, none for a rule that can run.
orvo::Error CompileRule(const common::Context& ctx, const types::RuleStruct& rule);

}  // namespace orvo::engines::mail::extensions::rules::address_rules
