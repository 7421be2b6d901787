/*
 * Holds what rule conditions and actions share: reading operators, comparing addresses and header
 * values, looking up groups and rewriting addresses. An operator is parsed once, while the rule is
 * compiled, and the comparisons then take the parsed form. Comparison goes byte by byte, so
 * ignoring case depends on both sides being lower-cased first, partly here and partly by the
 * caller. A bad operator or pattern is an error, but a failed group look-up just means no groups.
 */
#include "internal/engines/mail/extensions/rules/rules.h"

#include <re2/re2.h>

#include <algorithm>

#include <fmt/format.h>

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/plugins/userdb/fanout.h"

namespace orvo::engines::mail::extensions::rules {

namespace util = orvo::common::util;

const orvo::Error ErrUnknownCompareOperator = orvo::NewError("unknown compare operator");
const orvo::Error ErrUnknownCondition = orvo::NewError("unknown condition");
const orvo::Error ErrNoArguments = orvo::NewError("no arguments");

std::string Lower(std::string_view s) { return util::ToLower(s); }

orvo::Error UnknownKind(std::string_view what, std::string_view name) {
  return orvo::NewError(fmt::format("unknown rule {} {}", what, util::GoQuote(name)));
}

bool RuleUsable(const types::RuleStruct& r) {
  if (r.Disabled) return false;
  if (!r.Condition || !r.Action) {
    orvo::common::journal::Debug(fmt::format("Rule {} has no {}: skipped", util::GoQuote(r.Name),
                                             r.Condition ? "action" : "condition"));
    return false;
  }
  return true;
}

orvo::Error NeedArg(const Args& a) {
  return a.empty() ? orvo::common::trace::Trace(ErrNoArguments) : orvo::Error();
}

orvo::Error CheckRewrite(const Args& a) {
  // Comes first because a[0] does not exist in an empty list. An argument without "=>" passes the
  // check, as RewriteAddress returns before compiling anything.
  if (auto e = NeedArg(a)) return e;
  // The rewrite of the empty address compiles the pattern as every rewrite does.
  auto r = RewriteAddress(a[0], "");
  return r ? orvo::Error() : r.error();
}

orvo::Result<CompareOp> ParseCompareOp(std::string_view op) {
  if (op == "=") return CompareOp::Contains;
  if (op == "!") return CompareOp::NotContains;
  if (op == "^") return CompareOp::StartsWith;
  if (op == "$") return CompareOp::EndsWith;
  if (op == "==") return CompareOp::Equal;
  if (op == "!=") return CompareOp::NotEqual;
  return orvo::Fail(orvo::common::trace::Trace(ErrUnknownCompareOperator));
}

orvo::Result<bool> ParseGroupOp(std::string_view op) {
  if (op == "==") return true;
  if (op == "!=") return false;
  return orvo::Fail(orvo::common::trace::Trace(ErrUnknownCompareOperator));
}

orvo::Result<bool> ParseBodyOp(std::string_view op) {
  if (op == "=") return true;
  if (op == "!") return false;
  return orvo::Fail(orvo::common::trace::Trace(ErrUnknownCompareOperator));
}

namespace {

bool compareOne(CompareOp op, std::string_view value, std::string_view s) {
  switch (op) {
    case CompareOp::Contains:
      // An empty value is found in every text: "=", "^" and "$" then hold, and "!" does not.
      return s.find(value) != std::string_view::npos;
    case CompareOp::NotContains:
      return s.find(value) == std::string_view::npos;
    case CompareOp::StartsWith:
      return s.starts_with(value);
    case CompareOp::EndsWith:
      return s.ends_with(value);
    case CompareOp::Equal:
      return s == value;
    case CompareOp::NotEqual:
      return s != value;
  }
  return false;
}

}  // namespace

std::string HeaderFieldName(std::string_view key) {
  std::string k = util::ToUpper(key);
  if (k == "TO") return "To";
  if (k == "FROM") return "From";
  if (k == "SUBJECT") return "Subject";
  if (k == "CC") return "Cc";
  // The empty text is a refusal: headerCond turns it into ErrUnknownCondition.
  return {};
}

bool CompareAddress(CompareOp op, std::string_view value, std::string_view address) {
  return compareOne(op, value, Lower(address));
}

bool CompareAddressList(CompareOp op, std::string_view value,
                        const std::vector<std::string>& addresses) {
  return std::any_of(addresses.begin(), addresses.end(),
                     [&](const std::string& a) { return CompareAddress(op, value, a); });
}

bool CompareHeader(CompareOp op, std::string_view value, const std::vector<std::string>& decoded) {
  std::string v = Lower(value);
  // The negative operators negate the positive test over all fields, so without any field "!" and
  // "!=" hold and the other operators do not.
  auto any = [&](CompareOp positive) {
    return std::any_of(decoded.begin(), decoded.end(),
                       [&](const std::string& f) { return compareOne(positive, v, Lower(f)); });
  };
  switch (op) {
    case CompareOp::NotContains:
      return !any(CompareOp::Contains);
    case CompareOp::NotEqual:
      return !any(CompareOp::Equal);
    default:
      return any(op);
  }
}

std::vector<std::string> GroupsOf(const Context& ctx, const std::string& address) {
  auto g = orvo::plugins::userdb::GetUserGroups(ctx, Lower(address));
  if (!g) {
    orvo::common::journal::Debug(
        fmt::format("Rule group look-up of {} failed: {}", address, g.error().Text()));
    return {};
  }
  return *g;
}

bool InGroup(const Context& ctx, const std::string& address, const std::string& group) {
  auto g = GroupsOf(ctx, address);
  return std::find(g.begin(), g.end(), group) != g.end();
}

orvo::Result<std::string> RewriteAddress(std::string_view arg, const std::string& address) {
  size_t at = arg.find("=>");
  if (at == std::string_view::npos || arg.find("=>", at + 2) != std::string_view::npos)
    return address;
  std::string pattern(util::TrimSpace(arg.substr(0, at)));
  std::string repl(util::TrimSpace(arg.substr(at + 2)));
  std::string re;
  // "." stands for itself and "*" for any run of characters. The rest reaches RE2 unchanged, so
  // parentheses form groups: "(*)@old.org" becomes "(.*)@old[.]org". Matching respects letter
  // case, which is RE2's default.
  for (char c : pattern) {
    if (c == '.')
      re += "[.]";
    else if (c == '*')
      re += ".*";
    else
      re += c;
  }
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 rx(re, opts);
  if (!rx.ok()) return orvo::Fail(orvo::common::trace::Trace(orvo::NewError(rx.error())));
  int groups = rx.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> m(static_cast<size_t>(std::max(groups, 0)) + 1);
  if (!rx.Match(address, 0, address.size(), RE2::UNANCHORED, m.data(), static_cast<int>(m.size())))
    return address;
  std::string target;
  if (groups >= 1 && m[0].size() == address.size() && m[1].data() != nullptr)
    target = std::string(m[1].data(), m[1].size());
  else
    target = std::string(m[0].data(), m[0].size());
  std::string out;
  if (target.empty()) {
    // An empty text occurs before every character and at the end.
    out += repl;
    // Steps by whole characters, so the replacement does not split a multi-byte one. "ab" with "x"
    // gives "xaxbx"; an empty address gives "x".
    for (std::string_view rest = address; !rest.empty();) {
      auto r = util::DecodeRune(rest);
      out.append(rest.substr(0, static_cast<size_t>(r.width)));
      out += repl;
      rest.remove_prefix(static_cast<size_t>(r.width));
    }
    return out;
  }
  size_t pos = 0;
  // Replaces every occurrence of the target, not just the one matched. The search goes on behind
  // it in the old address, so inserted text is not searched again. An empty target would leave pos
  // in place forever, hence the branch above.
  for (size_t f; (f = address.find(target, pos)) != std::string::npos; pos = f + target.size()) {
    out.append(address, pos, f - pos);
    out += repl;
  }
  out.append(address, pos, std::string::npos);
  return out;
}

}  // namespace orvo::engines::mail::extensions::rules
