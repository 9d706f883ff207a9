/*
 * Multiplies every pair from a list of small and extreme values, divides each product and rebuilds
 * it from quotient and remainder. The rebuild needs no native 128-bit type, so it also checks
 * targets without one.
 */
#include "platform/wide.h"

#include <gtest/gtest.h>

#include <limits>

namespace platform {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Checked against the compiler's own 128-bit arithmetic where it has one.
TEST(WideTest, ProductsSumsAndDivisionsAreExact) {
  const uint64_t values[] = {0, 1, 3, 1'000'000'007, 3'600'000'000'000, uint64_t{1} << 32, (uint64_t{1} << 63) + 5,
                             kMax - 1, kMax};
  for (uint64_t a : values) {
    for (uint64_t b : values) {
      Wide p = Wide::Product(a, b);
      // kMax drives DivMod's remainder past 63 bits, which exercises its carry branch.
      for (uint64_t divisor : {uint64_t{1}, uint64_t{7}, uint64_t{1'000'000'000}, kMax}) {
        const Wide::Division d = p.DivMod(divisor);
#ifdef __SIZEOF_INT128__
        const auto wide = static_cast<unsigned __int128>(a) * b;
        EXPECT_EQ(p, (Wide{static_cast<uint64_t>(wide >> 64), static_cast<uint64_t>(wide)})) << a << " " << b;
        const auto q = wide / divisor;
        EXPECT_EQ(d.quotient, (Wide{static_cast<uint64_t>(q >> 64), static_cast<uint64_t>(q)}));
        EXPECT_EQ(d.remainder, static_cast<uint64_t>(wide % divisor));
#endif
        // quotient * divisor + remainder gives the product back.
        Wide back = Wide::Product(d.quotient.lo, divisor);
        // This cannot overflow: quotient * divisor is at most p, so its high part fits in 64 bits.
        back.hi += d.quotient.hi * divisor;
        back += Wide::Of(d.remainder);
        EXPECT_EQ(back, p) << a << " " << b << " " << divisor;
      }
    }
  }
  // The low half wraps to 0, below its old value, and so carries into hi.
  Wide sum = Wide::Of(kMax);
  sum += Wide::Of(1);
  EXPECT_EQ(sum, (Wide{1, 0}));
  EXPECT_FALSE(sum.FitsIn64());
}

}  // namespace
}  // namespace platform
