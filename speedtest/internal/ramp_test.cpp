#include "speedtest/internal/ramp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace speedtest::internal {
namespace {

using namespace std::chrono_literals;
using Clock = Ramp::Clock;

// A link in the sampler's eyes: bytes per second moved by `workers` workers
// `t` into the direction.
using Link = std::function<double(int64_t workers, std::chrono::duration<double> t)>;

struct Fed {
  std::vector<int64_t> workers_at_second;  // Workers at the tick of every whole second.
  Ramp ramp;
};

// Feeds `seconds` of 50 ms ticks of `link` into a ramp, for a server
// `round_trip` away; every `request_bytes` moved complete a request.
Fed Feed(const Link& link, int64_t workers, int64_t max_workers, std::chrono::milliseconds seconds,
         std::chrono::microseconds round_trip = 0us, double request_bytes = 100e3) {
  const Clock::time_point start{};
  Fed run{{}, Ramp(start, workers, max_workers, round_trip)};
  double total = 0;
  for (auto t = 50ms; t <= seconds; t += 50ms) {
    total += link(run.ramp.Workers(), t) * 0.05;
    run.ramp.Tick(start + t, static_cast<int64_t>(total), static_cast<int64_t>(total / request_bytes));
    if (t % 1000ms == 0ms) run.workers_at_second.push_back(run.ramp.Workers());
  }
  return run;
}

// Each worker carries at most `per_worker`, the link at most `ceiling`; the
// connections take `opening` to open.
Link Capped(double per_worker, double ceiling, std::chrono::milliseconds opening = 200ms) {
  return [=](int64_t workers, std::chrono::duration<double> t) {
    if (t < opening) return 0.0;
    return std::min(ceiling, per_worker * static_cast<double>(workers));
  };
}

TEST(RampTest, GrowsWorkersWhileTheRateGrowsOrWaitsCost) {
  struct Case {
    std::string name;
    Link link;
    int64_t workers, max_workers;
    std::vector<int64_t> want_workers;  // At 1 s, 2 s, ...
    std::chrono::milliseconds want_span_start;
    std::chrono::microseconds round_trip = 0us;
    double request_bytes = 100e3;
  };
  const Case kCases[] = {
      // Full from the start: no growth; two flat intervals end the warm-up.
      {"full link", Capped(1e6, 1e6, 0ms), 2, 16, {2, 2, 2, 2, 2, 2}, 1500ms},
      // Ten requests a second, each waiting 100 ms for its answer: two
      // workers could leave a quarter of the link idle, four 6 %, eight
      // 1.6 %, sixteen 0.4 %. Full anyway here, but a rate that does not
      // rise is no proof.
      {"full link, long waits", Capped(1e6, 1e6, 0ms), 2, 16, {4, 8, 16, 16, 16, 16}, 4500ms, 100ms},
      // A thousand requests a second over 0.9 ms: the model says a fifth
      // idle, but that short a wait is the hosts' own work: the rate decides.
      {"full link, short waits", Capped(1e6, 1e6, 0ms), 2, 16, {2, 2, 2, 2, 2, 2}, 1500ms, 900us, 1e3},
      // The opening of the connections alone looks like growth: one doubling.
      {"full link, slow opening", Capped(1e6, 1e6), 2, 16, {4, 4, 4, 4, 4, 4}, 2500ms},
      // Two workers carry half the link: doubling pays until four, which
      // only the doubling to eight shows.
      {"long round trip", Capped(1e6, 4e6), 2, 16, {4, 8, 8, 8, 8, 8}, 3500ms},
      // Every doubling pays: stops at the bound.
      {"bounded", Capped(1e6, 100e6), 2, 4, {4, 4, 4, 4, 4, 4}, 3000ms},
      // Beyond eight the rate alone doubles no more, however it grows.
      {"rate alone stops at eight", Capped(1e6, 100e6), 2, 32, {4, 8, 8, 8, 8, 8}, 4000ms},
      // A hundred requests a second over 100 ms: sixteen workers could still
      // leave 4 % idle, so the waits double them to the bound.
      {"long waits beyond sixteen", Capped(1e6, 1e6, 0ms), 2, 32, {4, 8, 16, 32, 32, 32}, 5000ms, 100ms, 10e3},
      // A fixed worker count never grows; the span still skips the warm-up.
      {"fixed", Capped(1e6, 6e6), 2, 2, {2, 2, 2, 2, 2, 2}, 2000ms},
      // The first byte after 1.8 s (a satellite's round trip, TLS): the
      // time before it is no interval without growth, and the warm-up is
      // judged from there.
      {"first byte late", Capped(1e6, 1e6, 1800ms), 2, 16, {2, 2, 4, 4, 4, 4}, 4000ms},
      // Still growing after the longest warm-up: the span begins there.
      {"slow start",
       [](int64_t, std::chrono::duration<double> t) { return 1e6 * t.count() * t.count(); },
       16, 16, {16, 16, 16, 16, 16, 16}, 5000ms},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Fed run = Feed(c.link, c.workers, c.max_workers, 6s, c.round_trip, c.request_bytes);
    EXPECT_EQ(run.workers_at_second, c.want_workers);
    EXPECT_TRUE(run.ramp.WarmedUp());
    const auto span = run.ramp.Measured();
    ASSERT_TRUE(span.has_value());
    EXPECT_EQ(span->start - Clock::time_point{}, c.want_span_start);
    EXPECT_EQ(span->end - Clock::time_point{}, 6s);
  }
}

// The figure is what moved over the span, whatever the ticks' timing: the
// ramp-up before it does not pull it down, and late ticks do not inflate it.
TEST(RampTest, RateIsBytesOverTheSpansRealDuration) {
  const Clock::time_point start{};
  Ramp ramp(start, 4, 4);
  // 1 MB/s after a slow first half second; ticks late and irregular.
  int64_t total = 0;
  auto at = start;
  for (int i = 0; at < start + 8s; ++i) {
    const auto step = i % 3 == 0 ? 130ms : 50ms;
    total += (at < start + 500ms ? 100'000 : 1'000'000) * step.count() / 1000;
    at += step;
    ramp.Tick(at, total);
  }
  const auto span = ramp.Measured();
  ASSERT_TRUE(span.has_value());
  EXPECT_GE(span->start, start + 1s);
  EXPECT_DOUBLE_EQ(span->Rate(), 1e6);
}

// Requests that fail at once (a server refusing everything) are no round
// trips waited on a link: they grow nothing.
TEST(RampTest, FailingRequestsGrowNoWorkers) {
  const Clock::time_point start{};
  Ramp ramp(start, 2, 16, 100ms);
  for (auto t = 50ms; t <= 4s; t += 50ms) ramp.Tick(start + t, 0, t.count());
  EXPECT_EQ(ramp.Workers(), 2);
}

// After a refusal no more workers are wanted, however the rate grows.
TEST(RampTest, NoGrowthAfterARefusal) {
  const Clock::time_point start{};
  Ramp ramp(start, 2, 32);
  double total = 0;
  // A rate that keeps rising: it doubles the workers at 1 s, and would go
  // on at 2 s.
  for (auto t = 50ms; t <= 4s; t += 50ms) {
    if (t == 1500ms) ramp.StopGrowth();
    total += 1e6 * std::chrono::duration<double>(t).count() * 0.05;
    ramp.Tick(start + t, static_cast<int64_t>(total));
  }
  EXPECT_EQ(ramp.Workers(), 4);
}

// A link that stalled after its first bytes: the span after the warm-up
// moved nothing, so the whole direction is the figure, not zero.
TEST(RampTest, StalledAfterTheWarmUpIsMeasuredWhole) {
  const Clock::time_point start{};
  Ramp ramp(start, 2, 16);
  for (auto t = 50ms; t <= 4s; t += 50ms) ramp.Tick(start + t, 128'000);
  ASSERT_TRUE(ramp.WarmedUp());
  const auto span = ramp.Measured();
  ASSERT_TRUE(span.has_value());
  EXPECT_EQ(span->start, start);
  EXPECT_DOUBLE_EQ(span->Rate(), 32'000);
}

TEST(RampTest, DirectionEndedDuringTheWarmUpIsMeasuredWhole) {
  const Clock::time_point start{};
  Ramp ramp(start, 2, 16);
  EXPECT_FALSE(ramp.Measured().has_value());
  ramp.Tick(start + 50ms, 0);
  ramp.Tick(start + 300ms, 600'000);
  ASSERT_FALSE(ramp.WarmedUp());
  const auto span = ramp.Measured();
  ASSERT_TRUE(span.has_value());
  EXPECT_EQ(span->start, start);
  EXPECT_EQ(span->bytes, 600'000);
  EXPECT_DOUBLE_EQ(span->Rate(), 2e6);
}

}  // namespace
}  // namespace speedtest::internal
