// The server program from its entry to its exit: the configuration files,
// the crash output, then the main loop, a sequence of passes. Each pass
// builds the plugins, the settings and the engines anew, runs them until a
// stop signal or a cluster-wide restart request, and stops them in order.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/engines/engine.h"

namespace orvo {

// Reads the INI file into Ini (and sets the log switches from it), then the
// system configuration into Cfg, whose Version becomes version in memory.
orvo::Error LoadGlobalConfigs(const std::string& version);

// Raises the soft limit of open files to the hard limit and logs the limit
// the process runs with.
void RaiseOpenFileLimit();

// Makes a new plugin pool with one new object of each built-in plugin and
// initialises it; fails when a kind of plugin ends up with none.
orvo::Error LoadPlugins(const common::Context& ctx);

// Reads the settings document into the tree; true when the document holds
// no settings at all.
Result<bool> loadSettingsStruct(const common::Context& ctx);

// Builds the pass's settings tree. True when the pass must start again at
// once (the node has just adopted the cluster's settings-database record).
Result<bool> loadSettings(const common::Context& ctx);

// The engines of one pass, each a new object, in load order.
std::vector<engines::EnginePtr> PassEngines();

using EngineList = std::function<std::vector<engines::EnginePtr>()>;

// Runs passes until SIGINT or SIGTERM (no error), or until a pass cannot
// load its plugins or settings (that error). Nothing of a pass outlives it.
orvo::Error Start(const common::Context& rootCtx);
orvo::Error Start(const common::Context& rootCtx, const EngineList& engines);

// The program: returns its exit status. An empty version reads "dev".
int Main(std::string version);
// The same with another list of engines per pass (a test build's).
int Main(std::string version, const EngineList& engines);

}  // namespace orvo
