/*
 * Cleans a record in place and only then checks its required fields, so a field of nothing but
 * blanks counts as empty. A refused record has already been changed when the error comes back.
 */
#include "internal/plugins/userdb/pgsql/normalize.h"

#include <algorithm>

#include "internal/common/helpers/slices/slices.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"

namespace orvo::plugins::userdb::pgsql {

namespace trace = common::trace;
namespace util = common::util;

namespace {

std::string Trimmed(const std::string& s) { return std::string(util::TrimSpace(s)); }

// Every blank removed (also inside), lower-cased; empty entries and repeats
// dropped, the first kept.
std::vector<std::string> AddressList(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& a : in) {
    std::string s = a;
    s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
    s = util::ToLower(s);
    if (!s.empty()) out.push_back(std::move(s));
  }
  return common::helpers::slices::Unique(out);
}

std::vector<std::string> SortedAddressList(const std::vector<std::string>& in) {
  auto out = AddressList(in);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

orvo::Error NormalizeUser(types::User& u) {
  u.Email = Trimmed(util::ToLower(u.Email));
  u.AlternateEmails = SortedAddressList(u.AlternateEmails);
  // The display name is tested trimmed but kept as given. It is checked first, so its message wins
  // when the email is empty too.
  if (util::TrimSpace(u.DisplayName).empty()) return trace::Error("Empty display name");
  if (u.Email.empty()) return trace::Error("Empty email");
  return {};
}

orvo::Error NormalizeGroup(types::Group& g) {
  g.Name = Trimmed(g.Name);
  g.Email = util::ToLower(Trimmed(g.Email));
  g.AlternateEmails = SortedAddressList(g.AlternateEmails);
  if (g.Name.empty()) return trace::Error("Empty name");
  if (g.Email.empty()) return trace::Error("Empty email");
  return {};
}

orvo::Error NormalizeRedirect(types::Redirect& r) {
  r.Name = Trimmed(r.Name);
  r.Email = util::ToLower(Trimmed(r.Email));
  r.Destinations = AddressList(r.Destinations);
  if (r.Name.empty()) return trace::Error("Empty name");
  if (r.Email.empty()) return trace::Error("Empty email");
  if (r.Destinations.empty()) return trace::Error("Empty destinations");
  return {};
}

}  // namespace orvo::plugins::userdb::pgsql
