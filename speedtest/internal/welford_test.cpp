#include "speedtest/internal/welford.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace speedtest::internal {
namespace {

using namespace std::chrono_literals;

TEST(WelfordTest, NewWelfordDerivesWindowFromCycle) {
  struct Case {
    std::chrono::nanoseconds cycle, period;
    int64_t cap, threshold, min_steps;
    double beta, scale;
  };
  const Case kCases[] = {
      {5s, 50ms, 100, 33, 200, 2.0 / 101, 20},
      {200ms, 50ms, 4, 1, 8, 0.4, 20},
      // Both divisions are integer divisions: 5000/300 = 16, 1000/300 = 3.
      {5s, 300ms, 16, 5, 32, 2.0 / 17, 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.cycle.count()) + "/" + std::to_string(c.period.count()));
    Welford w = NewWelford(c.cycle, c.period);
    EXPECT_EQ(w.cap, c.cap);
    EXPECT_EQ(w.vector.size(), static_cast<size_t>(c.cap));
    EXPECT_EQ(w.movingVector.size(), static_cast<size_t>(c.cap));
    EXPECT_EQ(w.consecutiveStableIterationsThreshold, c.threshold);
    EXPECT_EQ(w.minSteps, c.min_steps);
    EXPECT_DOUBLE_EQ(w.beta, c.beta);
    EXPECT_DOUBLE_EQ(w.scale, c.scale);
    EXPECT_EQ(w.n, 0);
    EXPECT_EQ(w.steps, 0);
  }
}

// Window of 4, beta 0.4, scale 20. The expectations are the plain mean and
// sample variance of the last four averages, and the EWMA worked out by hand:
// ewmaMean_k = 0.6 * ewmaMean_{k-1} + 0.4 * 20 * bytes_k, EWMA = ewmaMean / 2 +
// (mean of the last four 20 * bytes) / 2.
TEST(WelfordTest, TracksWindowStatistics) {
  struct Step {
    double global_avg, bytes;
    int64_t n, erase_index;
    double mean, variance, ewma;
  };
  const Step kSteps[] = {
      {100, 1, 1, 0, 100, 0, 0.5 * 8 + 0.5 * 20},
      {200, 2, 2, 0, 150, 5000, 0.5 * 20.8 + 0.5 * 30},
      {300, 3, 3, 0, 200, 10000, 0.5 * 36.48 + 0.5 * 40},
      {400, 4, 4, 0, 250, 50000.0 / 3, 0.5 * 53.888 + 0.5 * 50},
      // Full: 100 and 20 leave the windows.
      {500, 5, 4, 1, 350, 50000.0 / 3, 0.5 * 72.3328 + 0.5 * 70},
      // Window 300, 400, 500, 100: deviations -25, 75, 175, -225.
      {100, 0, 4, 2, 325, 87500.0 / 3, 0.5 * 43.39968 + 0.5 * 60},
  };
  Welford w = NewWelford(200ms, 50ms);
  int64_t step = 0;
  for (const Step& s : kSteps) {
    SCOPED_TRACE("sample " + std::to_string(++step));
    EXPECT_FALSE(w.Update(s.global_avg, s.bytes));
    EXPECT_EQ(w.n, s.n);
    EXPECT_EQ(w.eraseIndex, s.erase_index);
    EXPECT_EQ(w.steps, step);
    EXPECT_NEAR(w.Mean(), s.mean, 1e-9);
    EXPECT_NEAR(w.Variance(), s.variance, 1e-6);
    EXPECT_NEAR(w.StandardDeviation(), std::sqrt(s.variance), 1e-9);
    EXPECT_NEAR(w.CV(), std::sqrt(s.variance) / s.mean, 1e-12);
    EXPECT_NEAR(w.EWMA(), s.ewma, 1e-9);
  }
}

TEST(WelfordTest, OneSampleWindowHoldsTheLatestSample) {
  Welford w = NewWelford(5s, 5s);
  ASSERT_EQ(w.cap, 1);
  w.Update(10, 0);
  w.Update(30, 0);
  EXPECT_EQ(w.Mean(), 30);
  EXPECT_EQ(w.Variance(), 0);
  EXPECT_EQ(w.CV(), 0);
}

// The stable count rises by one per stable full window and falls by one per
// other sample, never below 0. Window of 4, threshold 1.
TEST(WelfordTest, StableCountIsNet) {
  struct Step {
    double global_avg;
    int64_t want_count;
  };
  const Step kSteps[] = {
      {1000, 0}, {1000, 0}, {1000, 0}, {1000, 1},  // window fills
      {1000, 2}, {1000, 3},
      {2000, 2},                                   // cv 500 / 1250
      {1000, 1}, {1000, 0}, {1000, 0},             // 2000 still inside
      {1000, 1},                                   // 2000 gone
  };
  Welford w = NewWelford(200ms, 50ms);
  int64_t step = 0;
  for (const Step& s : kSteps) {
    SCOPED_TRACE("sample " + std::to_string(++step));
    const bool stop = w.Update(s.global_avg, 1);
    EXPECT_EQ(w.consecutiveStableIterations, s.want_count);
    EXPECT_EQ(stop, s.want_count >= 1 && step > 8);
  }
}

TEST(WelfordTest, StopsAtFirstStableSampleBeyondMinSteps) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds cycle;
    std::function<double(int64_t)> global_avg;  // of the k-th sample, from 1
    int64_t want_stop;                          // 0: never within the limit
  };
  const Case kCases[] = {
      {"constant, window 4", 200ms, [](int64_t) { return 1e6; }, 9},
      {"constant, window 100", 5s, [](int64_t) { return 1e6; }, 201},
      // Nothing moved: the mean stays 0, so cv stays 0 and counts as stable.
      {"zero, window 100", 5s, [](int64_t) { return 0.0; }, 201},
      {"alternating, window 100", 5s, [](int64_t k) { return k % 2 ? 1e6 : 2e6; }, 0},
      // Window 96, 0, 0, 0 gives cv 2 (all means exact in binary); once it
      // holds only zeros the mean is 0 and cv keeps that value.
      {"one burst then zero, window 4", 200ms, [](int64_t k) { return k == 1 ? 96.0 : 0.0; }, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Welford w = NewWelford(c.cycle, 50ms);
    int64_t stopped_at = 0;
    for (int64_t k = 1; k <= 2000 && stopped_at == 0; ++k) {
      if (w.Update(c.global_avg(k), 0)) stopped_at = k;
    }
    EXPECT_EQ(stopped_at, c.want_stop);
  }
}

TEST(WelfordTest, StringShowsTwoDecimals) {
  Welford w = NewWelford(200ms, 50ms);
  EXPECT_EQ(w.String(), "Mean: 0.00, Standard Deviation: 0.00, C.V: 0.00, EWMA: 0.00");
  w.Update(100, 1);
  w.Update(200, 2);
  w.Update(300, 3);
  w.Update(400, 4);
  EXPECT_EQ(w.String(), "Mean: 250.00, Standard Deviation: 129.10, C.V: 0.52, EWMA: 51.94");
}

}  // namespace
}  // namespace speedtest::internal
