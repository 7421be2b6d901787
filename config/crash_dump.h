// Crash dumps: every start opens a new dump file in the data directory's
// crash_reports, and the report of a fatal error (a fatal signal, an
// exception nobody caught) goes there as well as to standard error. A clean
// run leaves its file empty; the next start removes empty files and the
// oldest reports beyond CrashReportsCount. The report of a fatal signal
// holds the raw frames and the memory map (a signal handler can do no more
// safely); the next start adds the frames as text.
#pragma once

#include <string>
#include <vector>

#include "internal/common/trace/error.h"

namespace orvo::config {

// Prepares the directory, prunes it and makes a new dump file the process's
// crash output. Calling it again switches to another new file.
orvo::Error SetCrushDumpCfg();

// Removes the entries of dir in order; the first failure stops it and is
// returned, the rest stay.
orvo::Error deleteCrashDumps(const std::string& dir, const std::vector<std::string>& entries);

// The path of the current dump file; empty before SetCrushDumpCfg.
std::string CrashDumpPath();

}  // namespace orvo::config
