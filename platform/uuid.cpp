#include "platform/uuid.h"

#include <sodium.h>

#include <array>
#include <cstddef>

namespace platform {

Result<std::string> NewUUID() {
  // Safe to call from many threads and more than once.
  if (sodium_init() < 0) return Error::New("random source: libsodium could not be initialised");
  std::array<unsigned char, 16> b{};
  randombytes_buf(b.data(), b.size());
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // Version 4.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // The RFC 4122 variant.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[b[i] >> 4];
    id += kHex[b[i] & 0x0F];
  }
  return id;
}

}  // namespace platform
