/*
 * Reads the commands' shared values from the context and writes their output.
 */
#include "cmd/orvoctl/common/common.h"

#include <cerrno>
#include <cstring>

namespace orvo::cmd::orvoctl::common {

namespace trace = orvo::common::trace;

std::shared_ptr<Global> GetGlobal(const orvo::common::Context& ctx) {
  return ctx.ValueAs<std::shared_ptr<Global>>(kGlobalKey).value_or(nullptr);
}

bool YamlOutput(const orvo::common::Context& ctx) {
  auto flag = ctx.ValueAs<const bool*>(kYamlKey);
  // Checks that the value exists and its pointer is not null before reading the flag, so a missing
  // value means no YAML.
  return flag && *flag && **flag;
}

orvo::Error StdOut(const std::string& text) {
  // The flush matters: fwrite may only fill the buffer, and a full disk or closed pipe would then
  // go unnoticed.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return trace::Errorf("write /dev/stdout: {}", std::strerror(errno));
  return {};
}

}  // namespace orvo::cmd::orvoctl::common
