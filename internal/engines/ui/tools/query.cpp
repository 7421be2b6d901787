#include "internal/engines/ui/tools/query.h"

#include <charconv>
#include <string>

namespace orvo::engines::ui::tools {

std::int64_t IntQuery(const router::Ctx& c, std::string_view name) {
  std::string v = c.QueryParam(name);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n, 10);
  if (ec != std::errc() || end != v.data() + v.size()) return 0;
  return n;
}

}  // namespace orvo::engines::ui::tools
