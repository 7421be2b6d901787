// The checks the sender policy applies to mail from clients that are
// neither logged in nor fully allowed hosts (SPF, the white and black lists,
// greylisting), and the milter scan of every received message with the
// application of the milter's answer.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/engines/mail/extensions/milter/milter.h"
#include "internal/types/payload.h"

namespace orvo::engines::mail::smtp::checker {

using common::Context;

// The result of one SPF evaluation, as far as the policy needs it.
struct SpfResult {
  std::string Result;        // "pass", "fail", "softfail", "neutral", "none", ...
  bool NoMatch = false;      // neutral because no mechanism matched
};

// The SPF evaluation (check_host) of the sender for the client address and
// HELO name; asciiSender has its domain in ASCII form. An ip that is no IP
// address is given as none.
SpfResult EvaluateSPF(const std::string& ip, const std::string& helo,
                      const std::string& asciiSender);

// What the milter scan decided.
struct ScanResult {
  bool Accepted = true;
  // The milter refused with a temporary failure: the client should retry.
  bool TempFail = false;
  std::set<std::string> Recipients;
};

class checker {
 public:
  std::string sid;
  std::string ip;
  int port = 0;  // the client's port, told to the milter
  std::string helo;
  std::string lp;
  std::string domain;

  // result, when given, receives the SPF result ("pass", "temperror", ...).
  bool SpfPass(const Context& ctx, bool allowNoneOrNeutral, std::string* result = nullptr) const;
  bool InWhitelist(const Context& ctx) const;
  bool InBlacklist(const Context& ctx) const;
  orvo::Result<bool> Greylisted(const Context& ctx) const;
  // Runs the milter (when SpamAV.MilterScan is on) and applies its answer
  // to the recipients, the header and the body of payload.
  orvo::Result<ScanResult> MilterScan(const Context& ctx, const std::string& heloName,
                                      const std::string& sender,
                                      const std::set<std::string>& recipients,
                                      types::Payload& payload) const;

 private:
  std::string sender() const { return lp + "@" + domain; }
};

// Applies the header changes of a milter answer: added fields at the top
// (the last added ends first), changes by name and index from the top.
// An index below 1 is ignored.
void ApplyHeaderChanges(const extensions::milter::lastAction& a, types::Payload& payload,
                        const std::string& scanID, const std::string& sender,
                        const std::vector<std::string>& rcpts);

}  // namespace orvo::engines::mail::smtp::checker
