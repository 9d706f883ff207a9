// Update keys and signature files: the first line is the public key, the
// rest the signature file; whatever parses is verified over a fixed text.
#include <cstdint>
#include <string_view>

#include "platform/minisign/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nl = input.find('\n');
  std::string_view key_text = input.substr(0, nl);
  std::string_view sig_text = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  auto key = platform::minisign::ParsePublicKey(key_text);
  auto sig = platform::minisign::ParseSignature(sig_text);
  if (key.ok() && sig.ok()) (void)platform::minisign::Verify(*key, *sig, "the new build");
  return 0;
}
