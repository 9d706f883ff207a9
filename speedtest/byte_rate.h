#pragma once

#include <atomic>
#include <string>

namespace speedtest {

// Display units of ByteRate::Byte. The even ones show bits, the odd ones
// bytes; the step (kilo, mega, giga) is always chosen on the byte rate.
inline constexpr int UnitTypeDecimalBits = 0;   // bps, Kbps, Mbps, Gbps
inline constexpr int UnitTypeDecimalBytes = 1;  // B/s, KB/s, MB/s, GB/s
inline constexpr int UnitTypeBinaryBits = 2;    // Kibps, KiMbps, KiGbps
inline constexpr int UnitTypeBinaryBytes = 3;   // KiB/s, MiB/s, GiB/s
inline constexpr int UnitTypeDefaultMbps = 4;   // Mbps with two decimals

// The unit String() uses. Starts at UnitTypeDecimalBits; nothing in the
// agent changes it.
extern std::atomic<int> globalByteRateUnit;

// A rate in bytes per second. 0: nothing was measured; -1: the test failed.
struct ByteRate {
  double value = 0;

  // Megabits per second (decimal).
  double Mbps() const { return value / 125'000; }
  // Gigabits per second (decimal).
  double Gbps() const { return value / 125'000'000; }

  // "0.00 Mbps" for 0, "N/A" for -1, else the rate with two decimals in
  // `formatType`'s unit ("12.34 MB/s"). A type outside 0 to 3 gives the
  // UnitTypeDefaultMbps form.
  std::string Byte(int formatType) const;
  // Byte(globalByteRateUnit).
  std::string String() const;
};

}  // namespace speedtest
