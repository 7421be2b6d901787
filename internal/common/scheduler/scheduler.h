// The job scheduler of the server's periodic housekeeping: jobs that run
// every day at given times of the server's local time zone, and jobs that run
// at a fixed interval. Each job has a task of its own. A run of a job never
// overlaps the job's previous run: a run that falls due while the previous
// one still runs is skipped, and the job waits for its following due time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/task.h"
#include "internal/common/trace/error.h"

namespace orvo::common::scheduler {

using Time = std::chrono::system_clock::time_point;

// Where the scheduler reads the time and how it waits for a due time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  // Blocks until t has come or ctx has ended; true when ctx ended first.
  virtual bool SleepUntil(const Context& ctx, Time t) = 0;
};

// The system's wall clock.
std::shared_ptr<Clock> SystemClock();

// A time of day in the server's local time zone.
struct TimeOfDay {
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
};

using Job = std::function<void()>;

class Scheduler {
 public:
  explicit Scheduler(std::shared_ptr<Clock> clock = SystemClock());
  // Shuts the scheduler down.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // A job that runs every day at each of the given local times. Jobs are
  // added before Start.
  orvo::Error Daily(std::vector<TimeOfDay> at, Job job);
  // A job that runs every interval, the first time one interval after Start.
  orvo::Error Every(std::chrono::milliseconds interval, Job job);

  // Starts one task per job.
  void Start();
  // No run starts any more; returns once the runs under way have ended.
  void Shutdown();

  // The first due time of the daily times after t (exclusive).
  static Time NextDaily(const std::vector<TimeOfDay>& at, Time t);

 private:
  struct Entry {
    std::vector<TimeOfDay> daily;
    std::chrono::milliseconds interval{};
    Job job;
  };
  void Run(const Entry& e, Time started);

  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  std::vector<Entry> entries_;
  bool started_ = false;
  // Ends the waits of the jobs.
  std::pair<Context, CancelFunc> stop_;
  TaskGroup tasks_;
};

}  // namespace orvo::common::scheduler
