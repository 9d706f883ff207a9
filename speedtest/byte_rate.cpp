/*
 * Turns a rate in bytes per second into display text. Byte answers the two special values first,
 * then picks a step from the byte rate and divides by it; String does the same with the shared
 * unit.
 */
#include "speedtest/byte_rate.h"

#include <fmt/format.h>

namespace speedtest {

std::atomic<int> globalByteRateUnit{UnitTypeDecimalBits};

std::string ByteRate::Byte(int formatType) const {
  // Both special values ignore formatType.
  if (value == 0) return "0.00 Mbps";
  if (value == -1) return "N/A";

  // The bit forms scale the same divisor as the byte forms, so a rate of
  // 125,000 B/s reads "1000.00 Kbps", not "1.00 Mbps".
  const bool bits = formatType % 2 == 0;
  const double shown_value = bits ? value * 8 : value;
  switch (formatType) {
    case UnitTypeDecimalBits:
    case UnitTypeDecimalBytes: {
      static constexpr const char* kBitNames[] = {"bps", "Kbps", "Mbps", "Gbps"};
      static constexpr const char* kByteNames[] = {"B/s", "KB/s", "MB/s", "GB/s"};
      // 2,500,000 B/s picks step 2; in bits, 20,000,000 / 1e6 gives "20.00 Mbps".
      int step = value >= 1e9 ? 3 : value >= 1e6 ? 2 : value >= 1e3 ? 1 : 0;
      static constexpr double kDivisors[] = {1, 1e3, 1e6, 1e9};
      return fmt::format("{:.2f} {}", shown_value / kDivisors[step], bits ? kBitNames[step] : kByteNames[step]);
    }
    case UnitTypeBinaryBits:
    case UnitTypeBinaryBytes: {
      static constexpr const char* kBitNames[] = {"Kibps", "KiMbps", "KiGbps"};
      static constexpr const char* kByteNames[] = {"KiB/s", "MiB/s", "GiB/s"};
      static constexpr double kDivisors[] = {1 << 10, 1 << 20, 1 << 30};
      // Kibi is the lowest step, so 512 B/s reads "0.50 KiB/s".
      int step = value >= kDivisors[2] ? 2 : value >= kDivisors[1] ? 1 : 0;
      return fmt::format("{:.2f} {}", shown_value / kDivisors[step], bits ? kBitNames[step] : kByteNames[step]);
    }
    default:
      return fmt::format("{:.2f} Mbps", Mbps());
  }
}

// Relaxed is enough: the unit is a lone value that publishes no other data.
std::string ByteRate::String() const { return Byte(globalByteRateUnit.load(std::memory_order_relaxed)); }

}  // namespace speedtest
