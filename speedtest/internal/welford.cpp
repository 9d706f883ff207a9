#include "speedtest/internal/welford.h"

#include <fmt/format.h>

#include <cmath>

namespace speedtest::internal {

namespace {

// A full window whose coefficient of variation is below this is stable.
constexpr double kStabilityBound = 0.03;

}  // namespace

Welford NewWelford(std::chrono::nanoseconds cycle, std::chrono::nanoseconds frequency) {
  const int64_t window_size = cycle / frequency;
  Welford w;
  w.cap = window_size;
  w.vector.assign(static_cast<size_t>(window_size), 0);
  w.movingVector.assign(static_cast<size_t>(window_size), 0);
  w.consecutiveStableIterationsThreshold = window_size / 3;
  w.minSteps = 2 * window_size;
  w.beta = 2.0 / static_cast<double>(window_size + 1);
  w.scale = static_cast<double>(std::chrono::nanoseconds(std::chrono::seconds(1)) / frequency);
  return w;
}

bool Welford::Update(double globalAvg, double value) {
  value *= scale;
  if (n == cap) {
    // Retire the oldest average from the running statistics before its slot
    // is reused, so mean and sum always describe exactly the window.
    const auto i = static_cast<size_t>(eraseIndex);
    const double x = vector[i];
    if (n == 1) {
      // A one-sample window empties: the formula below would divide by 0.
      mean = 0;
      sum = 0;
    } else {
      const double d = x - mean;
      mean -= d / static_cast<double>(n - 1);
      sum -= (x - mean) * d;
      // Rounding can leave a tiny negative residue; a variance never is.
      if (sum < 0) sum = 0;
    }
    vector[i] = globalAvg;
    movingAvg -= movingVector[i];
    movingVector[i] = value;
    movingAvg += value;
    eraseIndex = (eraseIndex + 1) % cap;
  } else {
    vector[static_cast<size_t>(n)] = globalAvg;
    movingVector[static_cast<size_t>(n)] = value;
    movingAvg += value;
    ++n;
  }

  const double d = globalAvg - mean;
  mean += d / static_cast<double>(n);
  sum += (globalAvg - mean) * d;

  currentStdDev = n >= 2 ? std::sqrt(sum / static_cast<double>(n - 1)) : 0;
  // With a zero mean cv would be undefined; it keeps its last value.
  if (mean != 0) cv = currentStdDev / mean;
  ewmaMean = (1 - beta) * ewmaMean + beta * value;

  if (n == cap && cv < kStabilityBound) {
    ++consecutiveStableIterations;
  } else if (consecutiveStableIterations > 0) {
    --consecutiveStableIterations;
  }
  ++steps;
  return consecutiveStableIterations >= consecutiveStableIterationsThreshold && steps > minSteps;
}

double Welford::Variance() const { return n > 1 ? sum / static_cast<double>(n - 1) : 0; }

double Welford::EWMA() const {
  // Only a direction stopped before its first sample gets here with n == 0;
  // nothing was measured, so the rate is 0 rather than 0/0.
  if (n == 0) return 0;
  return 0.5 * ewmaMean + 0.5 * (movingAvg / static_cast<double>(n));
}

std::string Welford::String() const {
  return fmt::format("Mean: {:.2f}, Standard Deviation: {:.2f}, C.V: {:.2f}, EWMA: {:.2f}", Mean(),
                     StandardDeviation(), CV(), EWMA());
}

}  // namespace speedtest::internal
