/*
 * Checks the loss ratio, its percentage and the printed text of PLoss against one table of
 * counters, including no measurement, duplicates and a zero divisor.
 */
#include "speedtest/transport/ploss.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace speedtest::transport {
namespace {

TEST(PLossTest, LossPercentAndText) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    PLoss ploss;
    double loss;
    double percent;
    const char* text;
  };
  const Case kCases[] = {
      {{0, 0, 0}, -1, -1, "Packet Loss: N/A"},
      // Sent alone decides whether anything was measured.
      {{0, 3, 9}, -1, -1, "Packet Loss: N/A"},
      {{10, 0, 9}, 0, 0, "Packet Loss: 0.00% (Sent: 10/Dup: 0/Max: 9)"},
      {{9, 0, 9}, 0.1, 10, "Packet Loss: 10.00% (Sent: 9/Dup: 0/Max: 9)"},
      {{11, 1, 9}, 0, 0, "Packet Loss: 0.00% (Sent: 11/Dup: 1/Max: 9)"},
      {{1, 0, 2}, 2.0 / 3, 200.0 / 3, "Packet Loss: 66.67% (Sent: 1/Dup: 0/Max: 2)"},
      {{5, 0, -1}, -kInf, -kInf, "Packet Loss: -Inf% (Sent: 5/Dup: 0/Max: -1)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // Max of -1 makes the divisor 0, so 1 - 5 / 0 is -Inf. The difference of two equal infinities
    // is NaN, which no tolerance can bound, so such a row is compared exactly.
    if (std::isinf(c.loss)) {
      EXPECT_EQ(c.ploss.Loss(), c.loss);
      EXPECT_EQ(c.ploss.LossPercent(), c.percent);
    } else {
      EXPECT_NEAR(c.ploss.Loss(), c.loss, 1e-12);
      EXPECT_NEAR(c.ploss.LossPercent(), c.percent, 1e-10);
    }
    EXPECT_EQ(c.ploss.String(), c.text);
  }
}

}  // namespace
}  // namespace speedtest::transport
