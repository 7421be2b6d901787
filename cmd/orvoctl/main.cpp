// orvoctl: queries a running server on this machine through its control
// service and prints the answers as text or YAML.
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/orvoctl/app/app.h"
#include "cmd/orvoctl/common/common.h"
#include "cmd/orvoctl/conn/conn.h"
#include "config/ini.h"
#include "internal/common/context.h"

namespace common = orvo::cmd::orvoctl::common;

// The steps depend on each other: the INI supplies the control port, Global carries it into the
// root context, and Connect reads it from there. A failure at any step is printed and ends in
// status 1.
int main(int argc, char** argv) {
  auto ini = orvo::config::GetIni();
  if (!ini) {
    fmt::print("failed to load config: {}\n", ini.error().Text());
    return 1;
  }
  auto global = std::make_shared<common::Global>(common::Global{*ini});
  orvo::common::Context root =
      orvo::common::WithValue(orvo::common::Context::Background(), common::kGlobalKey, global);

  auto client = orvo::cmd::orvoctl::conn::Connect(root);
  if (!client) {
    fmt::print("failed to connect to server: {}\n", client.error().Text());
    return 1;
  }

  // Drops the program name; with argc 0 the range is empty instead of starting beyond its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto err = orvo::cmd::orvoctl::app::Run(root, *client, args)) {
    fmt::print("command exited with error: {}\n", err.Text());
    return 1;
  }
  return 0;
}
