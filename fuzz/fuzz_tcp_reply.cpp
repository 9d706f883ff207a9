// Replies of a test server's TCP latency protocol.
#include <cstdint>
#include <string_view>

#include "speedtest/transport/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)speedtest::transport::ParseReply(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
