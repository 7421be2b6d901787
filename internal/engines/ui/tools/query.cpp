/*
 * Reads whole decimal numbers from text; IntQuery turns whatever Atoi rejects into 0.
 */
#include "internal/engines/ui/tools/query.h"

#include <charconv>
#include <string>

namespace orvo::engines::ui::tools {

std::optional<std::int64_t> Atoi(std::string_view s) {
  // from_chars takes a minus but no plus, so "+03" is cut to "03".
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 10);
  // Trailing text such as "12ab" and values beyond 64 bits are refused.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

std::int64_t IntQuery(const router::Ctx& c, std::string_view name) {
  return Atoi(c.QueryParam(name)).value_or(0);
}

}  // namespace orvo::engines::ui::tools
