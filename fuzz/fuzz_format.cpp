// Durations and floats as the agent prints them: any value formats, and a
// finite float's digits read back as the same number.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  int64_t ns;
  double value;
  std::memcpy(&ns, data, 8);
  std::memcpy(&value, data, 8);
  (void)platform::FormatDuration(std::chrono::nanoseconds(ns));
  std::string text = platform::FormatFloat(value);
  if (std::isfinite(value)) {
    if (std::strtod(text.c_str(), nullptr) != value) std::abort();
    if (std::strtod(platform::ShortestFixed(value).c_str(), nullptr) != value) std::abort();
  }
  return 0;
}
