#include "internal/engines/ui/handlers/admin/domains/dkim/dkim.h"

#include <algorithm>
#include <cctype>

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/mail/extensions/dkim/dkim.h"
#include "internal/engines/router/binder.h"
#include "internal/engines/ui/tools/tools.h"

namespace orvo::engines::ui::handlers::admin::domains::dkim {

namespace trace = common::trace;
namespace keys = engines::mail::extensions::dkim;

namespace {

// Labels of letters, digits, "-" and "_" joined by single dots: what may
// stand before "._domainkey." in a DNS name.
bool SelectorName(const std::string& s) {
  if (s.empty() || s.size() > 63 || s.front() == '.' || s.back() == '.') return false;
  char last = 0;
  for (char ch : s) {
    auto u = static_cast<unsigned char>(ch);
    if (ch == '.' && last == '.') return false;
    if (!std::isalnum(u) && ch != '-' && ch != '_' && ch != '.') return false;
    last = ch;
  }
  return true;
}

}  // namespace

orvo::Error CheckKeyRequest(const newKey& in) {
  // A larger size would hold the request and a processor for a long time
  // while the key is made; smaller ones are not safe.
  constexpr std::int64_t kSizes[] = {1024, 2048, 3072, 4096};
  if (std::find(std::begin(kSizes), std::end(kSizes), in.Bits) == std::end(kSizes))
    return trace::Error("Bits must be 1024, 2048, 3072 or 4096");
  if (!SelectorName(in.Selector))
    return trace::Error("Selector must be letters, digits, \"-\", \"_\" and single dots");
  return {};
}

orvo::Error Get(Ctx& c) {
  auto line = keys::GetDnsTxt(c.Context(), c.Param("domain"));
  if (!line) {
    common::journal::Debug(line.error());
    return tools::ServeData(c, std::string());
  }
  return tools::ServeData(c, *line);
}

orvo::Error Delete(Ctx& c) {
  if (auto err = keys::RemoveDomainKey(c.Context(), c.Param("domain")))
    return tools::ServeError(c, err);
  return tools::ServeData(c, std::string());
}

orvo::Error Add(Ctx& c) {
  newKey in;
  if (auto err = router::Bind(c, in)) return tools::ServeError(c, err);
  if (auto err = CheckKeyRequest(in)) return tools::ServeError(c, err);
  const std::string domain = c.Param("domain");
  if (auto err = keys::GenereateNewDkimKeyForDomain(c.Context(), domain, in.Selector, in.Bits))
    return tools::ServeError(c, err);
  auto line = keys::GetDnsTxt(c.Context(), domain);
  if (!line) return tools::ServeError(c, line.error());
  return tools::ServeData(c, *line);
}

}  // namespace orvo::engines::ui::handlers::admin::domains::dkim
