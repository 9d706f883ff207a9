#pragma once

namespace speedtest {

// A rate in bytes per second. 0: nothing was measured; -1: the test failed.
struct ByteRate {
  double value = 0;

  // Megabits per second (decimal).
  double Mbps() const { return value / 125'000; }
  // Gigabits per second (decimal).
  double Gbps() const { return value / 125'000'000; }
};

}  // namespace speedtest
