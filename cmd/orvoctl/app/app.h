// The command table of the control utility and its commands.
#pragma once

#include <string>
#include <vector>

#include "cmd/orvoctl/conn/conn.h"
#include "internal/common/context.h"
#include "internal/common/trace/error.h"

namespace orvo::cmd::orvoctl::app {

// Parses the arguments (without the program name) and runs the command they
// name with the client in the root context. Help is printed for no command,
// "help" and "--help". The error is the command's or the parser's.
orvo::Error Run(const orvo::common::Context& root, conn::Client client,
                const std::vector<std::string>& args);

// The commands, run with the root context.
orvo::Error Dump(const orvo::common::Context& ctx);
orvo::Error DomainList(const orvo::common::Context& ctx);
orvo::Error Version(const orvo::common::Context& ctx);

}  // namespace orvo::cmd::orvoctl::app
