// The backend's configuration document: decoding never fails hard, and a
// decoded document survives being stored and read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/internal/state/backend_config.h"
#include "platform/format.h"

namespace {

using client::state::BackendConfig;

bool Same(const BackendConfig& a, const BackendConfig& b) {
  return a.Version == b.Version && a.Name == b.Name && a.Speedtest.Schedule == b.Speedtest.Schedule &&
         a.System.UpdateToken == b.System.UpdateToken && a.System.UpdateURL == b.System.UpdateURL;
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = platform::Utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Texts that are not valid UTF-8 are stored with U+FFFD in their place.
bool ValidUtf8(const BackendConfig& c) {
  return ValidUtf8(c.Version) && ValidUtf8(c.Name) && ValidUtf8(c.Speedtest.Schedule) &&
         ValidUtf8(c.System.UpdateToken) && ValidUtf8(c.System.UpdateURL);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = client::state::DecodeBackendConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!cfg.ok()) return 0;
  auto encoded = client::state::EncodeBackendConfig(*cfg);
  if (!encoded.ok()) std::abort();
  auto again = client::state::DecodeBackendConfig(*encoded);
  if (!again.ok()) std::abort();
  if (ValidUtf8(*cfg) && !Same(*cfg, *again)) std::abort();
  return 0;
}
