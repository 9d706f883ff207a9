#pragma once

#include <cstdint>

namespace platform {

// An unsigned 128-bit integer with the few operations exact sums and
// products need, on every target: 32-bit ARM has no __int128.
struct Wide {
  uint64_t hi = 0;
  uint64_t lo = 0;

  static constexpr Wide Of(uint64_t v) { return Wide{0, v}; }

  // The full product of two 64-bit values.
  static constexpr Wide Product(uint64_t a, uint64_t b) {
    const uint64_t a_lo = a & 0xffffffffu, a_hi = a >> 32, b_lo = b & 0xffffffffu, b_hi = b >> 32;
    const uint64_t ll = a_lo * b_lo, lh = a_lo * b_hi, hl = a_hi * b_lo, hh = a_hi * b_hi;
    const uint64_t middle = (ll >> 32) + (lh & 0xffffffffu) + (hl & 0xffffffffu);
    return Wide{hh + (lh >> 32) + (hl >> 32) + (middle >> 32), (middle << 32) | (ll & 0xffffffffu)};
  }

  constexpr Wide& operator+=(Wide other) {
    const uint64_t lo_sum = lo + other.lo;
    hi += other.hi + (lo_sum < lo ? 1 : 0);
    lo = lo_sum;
    return *this;
  }

  // Quotient and remainder by a non-zero 64-bit divisor, bit by bit.
  struct Division;
  constexpr Division DivMod(uint64_t divisor) const;

  constexpr bool FitsIn64() const { return hi == 0; }
  friend constexpr bool operator==(Wide, Wide) = default;
};

struct Wide::Division {
  Wide quotient;
  uint64_t remainder = 0;
};

constexpr Wide::Division Wide::DivMod(uint64_t divisor) const {
  Division d;
  for (int bit = 127; bit >= 0; --bit) {
    // remainder < divisor, so doubling it overflows at most into a 65th bit.
    const bool carry = (d.remainder >> 63) != 0;
    d.remainder = (d.remainder << 1) | ((bit >= 64 ? hi >> (bit - 64) : lo >> bit) & 1);
    if (carry || d.remainder >= divisor) {
      d.remainder -= divisor;
      if (bit >= 64) {
        d.quotient.hi |= uint64_t{1} << (bit - 64);
      } else {
        d.quotient.lo |= uint64_t{1} << bit;
      }
    }
  }
  return d;
}

}  // namespace platform
