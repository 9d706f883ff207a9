// Cost of one Schedule::Next call, from a fixed instant.
#include <benchmark/benchmark.h>

#include "platform/cron/cron.h"

namespace {

void BM_Next(benchmark::State& state, const char* expr) {
  // Parsed before the timed loop, so parsing is not measured.
  auto schedule = platform::cron::Parse(expr);
  if (!schedule.ok()) {
    state.SkipWithError(schedule.err().Message().c_str());
    return;
  }
  // 2026-01-15T12:34:56Z
  const platform::cron::TimePoint from{std::chrono::seconds(1'768'480'496)};
  for (auto _ : state) {
    auto next = (*schedule)->Next(from);
    benchmark::DoNotOptimize(next);
  }
}

BENCHMARK_CAPTURE(BM_Next, every_minute, "* * * * *");
// From January 2026 the next match is 2028-02-29, two years on.
BENCHMARK_CAPTURE(BM_Next, leap_day, "0 0 29 2 *");
// February has no 30th, so no date matches.
BENCHMARK_CAPTURE(BM_Next, never, "0 0 30 2 *");
// The start is 07:34:56 in New York, past 02:30, so the next day matches.
BENCHMARK_CAPTURE(BM_Next, new_york_0230, "TZ=America/New_York 30 2 * * *");

}  // namespace
