/*
 * Keeps one progress record per key in a shared state of the settings database.
 * PrepareTaskWithProgress builds the report function, and StartTaskWithProgress calls it before
 * the task begins and again with its outcome; the task may call it in between. Each report goes
 * through setTaskWithProgressInfo, which replaces the whole record. GetTaskWithProgressInfo is the
 * reading side and also writes: it clears records that have ended or gone stale, so reading has a
 * side effect.
 */
#include "internal/plugins/settingsdb/task_progress.h"

#include "internal/common/journal/journal.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/task.h"
#include "internal/common/trace/trace.h"

namespace orvo::plugins::settingsdb {

namespace trace = common::trace;
namespace journal = common::journal;
namespace jsoncodec = common::jsoncodec;
using std::chrono::system_clock;

namespace {

orvo::Result<PluginPtr> Open() {
  auto s = Settings.load();
  if (!s) return Fail(trace::Error("settings is nil"));
  return s;
}

// The tasks started with progress; they belong to the process, which waits
// for them when it ends.
common::TaskGroup& ProgressTasks() {
  static common::TaskGroup tasks;
  return tasks;
}

}  // namespace

orvo::Error setTaskWithProgressInfo(const common::Context& ctx, const std::string& key,
                                    std::optional<TaskWithProgressInfo> info) {
  auto s = Open();
  if (!s) return s.error();
  boost::json::value data;  // the JSON null: the record cleared
  if (info) {
    info->LastUpdate = system_clock::now();
    data = jsoncodec::ToValue(*info);
  }
  // The predicate accepts whatever state is there, so the latest report replaces the earlier one.
  auto st = (*s)->GetOrSetState(ctx, key, data, [](const auto&) { return true; });
  if (!st) return trace::Trace(st.error());
  return {};
}

orvo::Result<TaskWithProgressInfo> getTaskWithProgressInfo(const common::Context& ctx,
                                                           const std::string& key) {
  auto s = Open();
  if (!s) return Fail(s.error());
  // With no data and no predicate this only reads, so the record stays for the next reader.
  auto st = (*s)->GetOrSetState(ctx, key, std::nullopt, nullptr);
  if (!st) return trace::Failure(st);
  TaskWithProgressInfo info;
  if (!*st || !(*st)->Data || (*st)->Data->empty()) return info;
  if (auto err = jsoncodec::Unmarshal(*(*st)->Data, info)) return trace::Failure(err);
  return info;
}

orvo::Result<TaskWithProgressInfo> GetTaskWithProgressInfo(const common::Context& ctx,
                                                           const std::string& key) {
  auto info = getTaskWithProgressInfo(ctx, key);
  if (!info) return trace::Failure(info);
  if (info->Active && info->LastUpdate < system_clock::now() - kTaskWithProgressLost) {
    if (auto err = setTaskWithProgressInfo(ctx, key, std::nullopt)) return trace::Failure(err);
    return TaskWithProgressInfo{};
  }
  // The copy in info is still returned after the row is cleared. If clearing fails the caller gets
  // the error instead of the record. An already cleared record has 0 percent and no error, so it
  // causes no further write.
  if (info->Percent == 100 || !info->Error.empty()) {
    if (auto err = setTaskWithProgressInfo(ctx, key, std::nullopt)) return trace::Failure(err);
  }
  return info;
}

SetProgressFunc PrepareTaskWithProgress(std::string key, boost::json::value data) {
  return [key = std::move(key), data = std::move(data)](const common::Context& ctx, double percent,
                                                        const std::string& errText) {
    TaskWithProgressInfo info;
    info.Active = errText.empty() && percent != 100;
    info.Percent = percent;
    info.Error = errText;
    info.Data = data;
    return setTaskWithProgressInfo(ctx, key, std::move(info));
  };
}

orvo::Error StartTaskWithProgress(const common::Context& ctx, std::function<orvo::Error()> task,
                                  SetProgressFunc setProgress) {
  if (auto err = setProgress(ctx, 0, "")) return trace::Trace(err);
  // The closure owns copies of ctx, task and setProgress because it outlives this call.
  ProgressTasks().Go([ctx, task = std::move(task), setProgress = std::move(setProgress)] {
    orvo::Error err = task();
    orvo::Error reported;
    if (err) {
      journal::Debug(trace::Trace(err));
      reported = setProgress(ctx, 0, trace::UnTrace(err).Text());
    } else {
      reported = setProgress(ctx, 100, "");
    }
    // No caller is left to receive this error. The record then keeps its last stored state, and if
    // that is active, readers drop it after 30 minutes.
    if (reported) journal::Debug(trace::Trace(reported));
  });
  return {};
}

}  // namespace orvo::plugins::settingsdb
