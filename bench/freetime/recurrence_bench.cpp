// One event of FREQ=SECONDLY that began a year ago, expanded for a page of
// six months: every occurrence from the event's start kept as a range (the
// plain reading of the rule) against the calculation's expansion, which
// starts at the first day of the page and stops at its cap. Reports time
// and the bytes of the ranges kept.
//
//   cmake -DORVO_BENCH=ON ... && ninja bench_recurrence && ./bench/freetime/bench_recurrence
#include <benchmark/benchmark.h>
#include <libical/ical.h>

#include <vector>

#include "internal/engines/web/dav/caldav/freetime.h"

namespace caldav = orvo::engines::web::dav::caldav;
using Time = caldav::Time;
using namespace std::chrono_literals;

namespace {

const Time kNow = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
const Time kStart = kNow - 365 * 24h;
const Time kUntil = caldav::AddMonths(kNow, 6, {});

// Every occurrence from the start up to the end of the page, each kept.
std::vector<caldav::rawRange> Plain(const char* rule) {
  std::vector<caldav::rawRange> out;
  icaltimezone* utc = icaltimezone_get_utc_timezone();
  auto it = icalrecur_iterator_new(
      icalrecurrencetype_from_string(rule),
      icaltime_from_timet_with_zone(std::chrono::system_clock::to_time_t(kStart), 0, utc));
  for (;;) {
    auto next = icalrecur_iterator_next(it);
    if (icaltime_is_null_time(next)) break;
    Time t = std::chrono::system_clock::from_time_t(icaltime_as_timet_with_zone(next, utc));
    if (t > kUntil) break;
    out.push_back({t, t + 1s, false});
  }
  icalrecur_iterator_free(it);
  return out;
}

void BM_PlainExpansion(benchmark::State& state) {
  std::size_t n = 0;
  for (auto _ : state) {
    auto r = Plain("FREQ=SECONDLY");
    n = r.size();
    benchmark::DoNotOptimize(r.data());
  }
  state.counters["ranges"] = double(n);
  state.counters["MiB"] = double(n * sizeof(caldav::rawRange)) / (1 << 20);
}

void BM_PageExpansion(benchmark::State& state) {
  std::size_t n = 0;
  for (auto _ : state) {
    auto r = caldav::computeScheduledObject(kStart, kStart + 1s, "FREQ=SECONDLY", {},
                                            caldav::bod(kNow, {}), kUntil);
    n = r.size();
    benchmark::DoNotOptimize(r.data());
  }
  state.counters["ranges"] = double(n);
  state.counters["MiB"] = double(n * sizeof(caldav::rawRange)) / (1 << 20);
}

}  // namespace

BENCHMARK(BM_PlainExpansion)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_PageExpansion)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK_MAIN();
