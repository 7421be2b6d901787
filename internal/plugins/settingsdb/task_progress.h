// Tasks with progress: a long operation that runs in a task of its own on
// one node and publishes its progress, end and failure in a named shared
// state of the settings database, so that any node can show it. A finished
// or failed task is reported once; a running one that has not reported for
// 30 minutes counts as lost.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/describe.hpp>
#include <boost/json.hpp>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/settingsdb/plugin.h"

namespace orvo::plugins::settingsdb {

struct TaskWithProgressInfo {
  bool Active = false;
  double Percent = 0;  // exactly 100: finished
  std::string Error;   // not empty: ended with this failure
  std::chrono::system_clock::time_point LastUpdate{};
  boost::json::value Data;  // the starter's data, stored with every report
};
BOOST_DESCRIBE_STRUCT(TaskWithProgressInfo, (), (Active, Percent, Error, LastUpdate, Data))

// A running record older than this is taken as lost.
inline constexpr auto kTaskWithProgressLost = std::chrono::minutes(30);

// Reports 0 percent under ctx, then runs task in a task of its own and
// returns; the task's end is reported as 100 percent or as 0 percent with
// the text of its error. A failing first report keeps the task from starting.
orvo::Error StartTaskWithProgress(const common::Context& ctx, std::function<orvo::Error()> task,
                                  SetProgressFunc setProgress);

// A report function for key: each report writes a new record with the
// percentage, the error text and data, active unless the text is not empty
// or the percentage is 100.
SetProgressFunc PrepareTaskWithProgress(std::string key, boost::json::value data);

// The record of key as it is to be shown: the all-zero record when there is
// none or the task is lost; a finished or failed record is cleared once read.
orvo::Result<TaskWithProgressInfo> GetTaskWithProgressInfo(const common::Context& ctx,
                                                           const std::string& key);

// Writes the record (its LastUpdate becomes now), or clears it when none is
// given.
orvo::Error setTaskWithProgressInfo(const common::Context& ctx, const std::string& key,
                                    std::optional<TaskWithProgressInfo> info);
// The stored record; the all-zero record when there is none.
orvo::Result<TaskWithProgressInfo> getTaskWithProgressInfo(const common::Context& ctx,
                                                           const std::string& key);

}  // namespace orvo::plugins::settingsdb
