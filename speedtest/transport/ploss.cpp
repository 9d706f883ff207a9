#include "speedtest/transport/ploss.h"

#include <fmt/format.h>

#include <cmath>

namespace speedtest::transport {
namespace {

// "%.2f", with non-finite values written "NaN", "+Inf", "-Inf": a Max of -1
// divides by zero.
std::string FormatFixed2(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.2f}", v);
}

// The counters come from a server list: wrap rather than overflow.
int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t WrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

}  // namespace

double PLoss::Loss() const {
  if (Sent == 0) return -1;
  return 1 - static_cast<double>(WrapSub(Sent, Dup)) / static_cast<double>(WrapAdd(Max, 1));
}

double PLoss::LossPercent() const {
  if (Sent == 0) return -1;
  return Loss() * 100;
}

std::string PLoss::String() const {
  if (Sent == 0) return "Packet Loss: N/A";
  return fmt::format("Packet Loss: {}% (Sent: {}/Dup: {}/Max: {})", FormatFixed2(LossPercent()), Sent, Dup, Max);
}

}  // namespace speedtest::transport
