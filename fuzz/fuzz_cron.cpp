// Cron expressions from the backend: parsing, then a few next-time searches
// from a time the input also chooses.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/cron/cron.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t seconds = 1'800'000'000;  // 2027
  if (size >= 4) {
    uint32_t offset;
    std::memcpy(&offset, data, 4);
    seconds += static_cast<int64_t>(offset) - (int64_t{1} << 31);
    data += 4;
    size -= 4;
  }
  auto schedule = platform::cron::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!schedule.ok()) return 0;
  auto t = platform::cron::TimePoint(std::chrono::seconds(seconds));
  for (int i = 0; i < 3; ++i) {
    auto next = (*schedule)->Next(t);
    if (!next) break;
    if (*next <= t) __builtin_trap();  // Next must move forward.
    t = *next;
  }
  return 0;
}
