#include "cmd/orvoctl/app/app.h"

#include <algorithm>
#include <functional>

#include <CLI/CLI.hpp>

#include "cmd/orvoctl/common/common.h"
#include "internal/common/trace/trace.h"

namespace orvo::cmd::orvoctl::app {

namespace {

namespace trace = orvo::common::trace;
using Action = std::function<orvo::Error(const orvo::common::Context&)>;

// The help of the command that the words name (the program's without words).
orvo::Error PrintHelp(CLI::App& root, const std::vector<std::string>& words) {
  const CLI::App* cmd = &root;
  std::string path = root.get_name();
  for (const auto& w : words) {
    const CLI::App* sub = nullptr;
    try {
      sub = cmd->get_subcommand(w);
    } catch (const CLI::OptionNotFound&) {
    }
    if (!sub) return trace::Errorf("No help topic for '{}'", w);
    cmd = sub;
    path += " " + w;
  }
  // Straight from the formatter: App::help would show the help of the
  // command just parsed, which is "help" itself.
  return common::StdOut(cmd->get_formatter()->make_help(cmd, path, CLI::AppFormatMode::Normal));
}

}  // namespace

orvo::Error Run(const orvo::common::Context& root, conn::Client client,
                const std::vector<std::string>& args) {
  CLI::App app("Orvo mail server control utility", "orvoctl");
  bool yaml = false;
  app.add_flag("--yaml", yaml, "output as YAML (for dump always true)");

  orvo::common::Context ctx =
      orvo::common::WithValue(orvo::common::WithValue(root, common::kConnKey, std::move(client)),
                              common::kYamlKey, static_cast<const bool*>(&yaml));

  // The parser only records which command was given; it runs after parsing,
  // so that its error is returned instead of thrown through the parser.
  Action chosen;
  auto command = [&chosen](CLI::App* sub, Action act) {
    sub->callback([&chosen, act] { chosen = act; });
  };

  command(app.add_subcommand("dump", "dump server configuration"), Dump);
  CLI::App* domain = app.add_subcommand("domain", "mail domain control utility");
  command(domain->add_subcommand("list", "list mail domains"), DomainList);
  domain->callback([&chosen, domain]() {
    if (!chosen)
      chosen = [domain](const orvo::common::Context&) { return common::StdOut(domain->help()); };
  });
  command(app.add_subcommand("version", "show server version"), Version);
  app.add_subcommand("help", "Shows a list of commands or help for one command");

  // The words after "help" name a command, which the parser would run as
  // one: help is answered before parsing.
  auto first =
      std::find_if(args.begin(), args.end(), [](const std::string& a) { return a != "--yaml"; });
  if (first != args.end() && *first == "help")
    return PrintHelp(app, std::vector<std::string>(first + 1, args.end()));

  // CLI11 takes the arguments last to first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return common::StdOut(app.help());
  } catch (const CLI::ParseError& e) {
    return trace::Error(e.what());
  }
  if (!chosen) return PrintHelp(app, {});
  return chosen(ctx);
}

}  // namespace orvo::cmd::orvoctl::app
