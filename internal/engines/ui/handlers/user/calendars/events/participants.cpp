/*
 * Turns the raw participant entries of an event into distinct bare addresses. The entries are
 * joined into one comma-separated text and parsed in a single pass, so one entry may itself hold
 * several addresses.
 */
#include "internal/engines/ui/handlers/user/calendars/events/participants.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/common/rawmessage/address.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"

namespace orvo::engines::ui::handlers::user::calendars::events {

orvo::Result<std::vector<std::string>> clearParticipants(const std::vector<std::string>& list) {
  // An empty list succeeds at once and never reaches the parser as an empty text.
  if (list.empty()) return list;
  std::vector<std::string> trimmed;
  for (const auto& p : list) trimmed.emplace_back(common::util::TrimSpace(p));
  auto parsed = common::rawmessage::ParseAddressList(fmt::format("{}", fmt::join(trimmed, ", ")));
  if (!parsed) return Fail(common::trace::Trace(parsed.error()));
  std::vector<std::string> out;
  for (const auto& a : *parsed) {
    if (a.Address.empty()) continue;
    // The comparison is exact, and order of first appearance is kept: a, b, a gives a, b.
    if (std::find(out.begin(), out.end(), a.Address) == out.end()) out.push_back(a.Address);
  }
  return out;
}

}  // namespace orvo::engines::ui::handlers::user::calendars::events
