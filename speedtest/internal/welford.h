#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace speedtest::internal {

// Sliding-window statistics of one throughput direction's samples.
//
// Each sample brings two numbers: the whole-test average rate so far
// (`globalAvg`, bytes per second) and the bytes moved during that sample.
// Stability is judged on the window of whole-test averages; the reported rate
// (EWMA) comes from the per-sample rates. Every sample costs constant time:
// both windows are rings of `cap` entries updated in place.
//
// Threads: not synchronised; one owner at a time.
struct Welford {
  int64_t n = 0;               // Samples held, up to cap.
  int64_t cap = 0;             // Window size.
  std::vector<double> vector;  // Ring of the last cap global averages.
  double mean = 0;             // Mean of vector's held entries.
  double sum = 0;              // Sum of squared deviations from mean.
  int64_t eraseIndex = 0;      // Oldest entry once the window is full.
  double currentStdDev = 0;
  int64_t consecutiveStableIterations = 0;  // Net count, never below 0.
  int64_t consecutiveStableIterationsThreshold = 0;
  double cv = 0;
  double ewmaMean = 0;
  int64_t steps = 0;
  int64_t minSteps = 0;
  double beta = 0;                   // Weight of the newest per-sample rate in ewmaMean.
  double scale = 0;                  // Samples per second.
  std::vector<double> movingVector;  // Ring of the last cap per-sample rates.
  double movingAvg = 0;              // Sum of movingVector's held entries.

  // Adds one sample: `globalAvg` in bytes per second, `value` the bytes moved
  // during the sample. Returns true once the rate counts as stable and more
  // than minSteps samples were taken: the direction may stop.
  bool Update(double globalAvg, double value);

  double Mean() const { return mean; }
  double CV() const { return cv; }
  // Sample variance of the window; 0 with fewer than two samples.
  double Variance() const;
  double StandardDeviation() const { return currentStdDev; }
  // Half the exponentially weighted rate plus half the window's plain average
  // rate, in bytes per second: the final rate of a test. 0 before the first
  // sample (the window average is then undefined).
  double EWMA() const;
  // "Mean: %.2f, Standard Deviation: %.2f, C.V: %.2f, EWMA: %.2f".
  std::string String() const;
};

// Statistics over a window of cycle / frequency samples (integer division).
// `frequency` must be positive and not longer than `cycle`.
Welford NewWelford(std::chrono::nanoseconds cycle, std::chrono::nanoseconds frequency);

}  // namespace speedtest::internal
