// The public service's server lists, JSON and XML (the first byte picks),
// and its user document.
#include <cstdint>
#include <string_view>

#include "speedtest/server_list.h"
#include "speedtest/user.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      (void)speedtest::DecodeJSONList(body);
      break;
    case 1:
      (void)speedtest::DecodeXMLList(body);
      break;
    default:
      (void)speedtest::DecodeUsers(body);
      break;
  }
  return 0;
}
