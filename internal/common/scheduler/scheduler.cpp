#include "internal/common/scheduler/scheduler.h"

#include <ctime>
#include <utility>

#include "internal/common/trace/trace.h"

namespace orvo::common::scheduler {

namespace trace = common::trace;
using std::chrono::system_clock;

namespace {

class systemClock : public Clock {
 public:
  Time Now() override { return system_clock::now(); }
  bool SleepUntil(const Context& ctx, Time t) override {
    // Waits in short slices, so that a change of the wall clock is noticed
    // within a second.
    for (;;) {
      auto left = t - system_clock::now();
      if (left <= system_clock::duration::zero()) return ctx.Done();
      if (ctx.WaitFor(std::min<system_clock::duration>(left, std::chrono::seconds(1)))) return true;
    }
  }
};

bool ValidTime(const TimeOfDay& t) {
  return t.Hour >= 0 && t.Hour < 24 && t.Minute >= 0 && t.Minute < 60 && t.Second >= 0 &&
         t.Second < 60;
}

// The moment of the time of day on the local calendar day of t, days later.
Time LocalOn(Time t, const TimeOfDay& at, int days) {
  std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  tm.tm_mday += days;
  tm.tm_hour = at.Hour;
  tm.tm_min = at.Minute;
  tm.tm_sec = at.Second;
  tm.tm_isdst = -1;  // the offset in force on that day
  return system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace

std::shared_ptr<Clock> SystemClock() { return std::make_shared<systemClock>(); }

Scheduler::Scheduler(std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)), stop_(WithCancel(Context::Background())) {}

Scheduler::~Scheduler() { Shutdown(); }

orvo::Error Scheduler::Daily(std::vector<TimeOfDay> at, Job job) {
  if (at.empty()) return trace::Error("no time of day given");
  for (const auto& t : at)
    if (!ValidTime(t))
      return trace::Errorf("invalid time of day {:02}:{:02}:{:02}", t.Hour, t.Minute, t.Second);
  std::lock_guard lk(mu_);
  if (started_) return trace::Error("scheduler already started");
  entries_.push_back(Entry{std::move(at), {}, std::move(job)});
  return {};
}

orvo::Error Scheduler::Every(std::chrono::milliseconds interval, Job job) {
  if (interval <= std::chrono::milliseconds::zero())
    return trace::Errorf("invalid interval {}ms", interval.count());
  std::lock_guard lk(mu_);
  if (started_) return trace::Error("scheduler already started");
  entries_.push_back(Entry{{}, interval, std::move(job)});
  return {};
}

void Scheduler::Start() {
  std::lock_guard lk(mu_);
  if (started_) return;
  started_ = true;
  Time now = clock_->Now();
  for (const auto& e : entries_) tasks_.Go([this, &e, now] { Run(e, now); });
}

void Scheduler::Shutdown() {
  stop_.second();
  tasks_.Wait();
}

Time Scheduler::NextDaily(const std::vector<TimeOfDay>& at, Time t) {
  Time best = Time::max();
  for (const auto& a : at) {
    // Tomorrow's occurrence always lies after t; a day of a clock change may
    // still need the one after.
    for (int days = 0; days < 3; ++days) {
      Time due = LocalOn(t, a, days);
      if (due > t) {
        best = std::min(best, due);
        break;
      }
    }
  }
  return best;
}

void Scheduler::Run(const Entry& e, Time started) {
  auto next = [&](Time now) {
    if (!e.daily.empty()) return NextDaily(e.daily, now);
    // The interval grid from the start: the first point after now.
    auto k = (now - started) / e.interval + 1;
    return started + k * e.interval;
  };
  Time due = next(started);
  while (!clock_->SleepUntil(stop_.first, due)) {
    try {
      e.job();
    } catch (...) {
      // A job reports its own failures; a fault must not end its schedule.
    }
    // Due times that passed while the job ran are skipped.
    due = next(clock_->Now());
  }
}

}  // namespace orvo::common::scheduler
