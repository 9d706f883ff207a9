/*
 * Checks the conversions and the text form of each display unit, then that String follows the
 * shared unit.
 */
#include "speedtest/byte_rate.h"

#include <gtest/gtest.h>

namespace speedtest {
namespace {

TEST(ByteRateTest, Forms) {
  EXPECT_EQ(ByteRate{125'000}.Mbps(), 1);
  EXPECT_EQ(ByteRate{125'000'000}.Gbps(), 1);
  struct Case {
    double rate;
    int unit;
    const char* want;
  };
  // Zero reads "0.00 Mbps" even in a byte unit, as Byte returns before it looks at the unit. 3 <<
  // 20 is 3 MiB/s, and 3 * 8 gives 24.
  const Case kCases[] = {
      {0, UnitTypeBinaryBytes, "0.00 Mbps"},
      {-1, UnitTypeDecimalBits, "N/A"},
      {1, UnitTypeDecimalBits, "8.00 bps"},
      {1'500, UnitTypeDecimalBytes, "1.50 KB/s"},
      // The step is chosen on bytes: 125,000 B/s shows as kilobits.
      {125'000, UnitTypeDecimalBits, "1000.00 Kbps"},
      {2'500'000, UnitTypeDecimalBits, "20.00 Mbps"},
      {3e9, UnitTypeDecimalBytes, "3.00 GB/s"},
      {512, UnitTypeBinaryBytes, "0.50 KiB/s"},
      {3 << 20, UnitTypeBinaryBits, "24.00 KiMbps"},
      {1 << 30, UnitTypeBinaryBytes, "1.00 GiB/s"},
      {125'000, UnitTypeDefaultMbps, "1.00 Mbps"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.rate << " in unit " << c.unit);
    EXPECT_EQ(ByteRate{c.rate}.Byte(c.unit), c.want);
  }

  EXPECT_EQ(ByteRate{-1}.String(), "N/A");
  EXPECT_EQ(ByteRate{0}.String(), "0.00 Mbps");
  EXPECT_EQ(ByteRate{125'000}.String(), "1000.00 Kbps");
  // The unit is global to the process, so it is put back below for whatever runs next; EXPECT
  // carries on after a mismatch, so the reset is still reached.
  globalByteRateUnit = UnitTypeDefaultMbps;
  EXPECT_EQ(ByteRate{125'000}.String(), "1.00 Mbps");
  globalByteRateUnit = UnitTypeDecimalBits;
}

}  // namespace
}  // namespace speedtest
