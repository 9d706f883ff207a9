/*
 * Parses minisign public keys and signature files and checks a signature over data with libsodium.
 * The parsers decode Base64 into fixed-size buffers and split them by offset, returning an error
 * for malformed input instead of a partial result. Verify then takes both parsed values and makes
 * three checks in turn: key ID, data signature, and the global signature that covers the trusted
 * comment. The three public functions set up libsodium themselves, so callers need no call before
 * them.
 */
#include "platform/minisign/minisign.h"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/format.h"

namespace platform::minisign {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

void InitSodium() {
  static std::once_flag once;
  // Runs once per process; threads that arrive meanwhile wait until it is done.
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // No usable random source: nothing can be trusted.
  });
}

// Decodes standard Base64 with padding into exactly `want` bytes.
bool DecodeExact(std::string_view text, uint8_t* out, size_t want) {
  size_t len = 0;
  // No end pointer: the whole text must be valid Base64.
  if (sodium_base642bin(out, want, text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  // A text too long for the buffer fails above, but a shorter one decodes without error and would
  // leave the end of the buffer unwritten.
  return len == want;
}

// The key ID as minisign prints it: a little-endian 64-bit number in hex.
std::string KeyIDText(const KeyID& id) {
  uint64_t value = 0;
  // Goes from the last byte to the first, so the first ends up lowest: bytes 01 02 followed by six
  // zeros give 0x201, printed as "201" without leading zeros.
  for (size_t i = id.size(); i-- > 0;) value = value << 8 | id[i];
  return fmt::format("{:X}", value);
}

// The file's lines without their LF or CRLF ends; a final line end is optional.
std::vector<std::string_view> Lines(std::string_view file) {
  std::vector<std::string_view> lines;
  while (!file.empty()) {
    size_t nl = file.find('\n');
    std::string_view line = file.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Without a line feed, substr has already taken the rest of the file. A file that ends in one
    // leaves the loop by its condition, so "a\nb\n" gives two lines, not three.
    if (nl == std::string_view::npos) break;
    file.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

Result<PublicKey> ParsePublicKey(std::string_view base64) {
  InitSodium();
  base64 = TrimSpace(base64);
  if (base64.empty()) return Error::New("public key is empty");
  // Two bytes of algorithm, the key ID from offset 2 and the key from offset 10.
  uint8_t raw[2 + 8 + 32];
  if (!DecodeExact(base64, raw, sizeof raw)) return Error::New("public key is not valid Base64 of 42 bytes");
  if (raw[0] != 'E' || raw[1] != 'd') return Error::New("public key has an unsupported algorithm");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw + 2, 8);
  std::memcpy(key.key.data(), raw + 10, 32);
  return key;
}

Result<Signature> ParseSignature(std::string_view file) {
  InitSodium();
  if (file.size() > kMaxSignatureFile) return Error::New("signature file is too large");
  std::vector<std::string_view> lines = Lines(file);
  if (lines.size() != 4) return Error::New(fmt::format("signature file has {} lines, want 4", lines.size()));
  if (!lines[0].starts_with(kUntrustedPrefix)) return Error::New("signature file lacks its untrusted comment");

  uint8_t raw[2 + 8 + 64];
  if (!DecodeExact(lines[1], raw, sizeof raw)) return Error::New("signature is not valid Base64 of 74 bytes");
  Signature sig;
  // The case of the second letter alone tells the two kinds apart, and Verify picks its input by
  // it.
  if (raw[0] == 'E' && raw[1] == 'd') {
    sig.prehashed = false;
  } else if (raw[0] == 'E' && raw[1] == 'D') {
    sig.prehashed = true;
  } else {
    return Error::New("signature has an unsupported algorithm");
  }
  std::memcpy(sig.key_id.data(), raw + 2, 8);
  std::memcpy(sig.signature.data(), raw + 10, 64);

  if (!lines[2].starts_with(kTrustedPrefix)) return Error::New("signature file lacks its trusted comment");
  // Kept exactly, spaces included, because the global signature covers these bytes. The copy lets
  // the result outlive the file's text.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  if (!DecodeExact(lines[3], sig.global_signature.data(), sig.global_signature.size())) {
    return Error::New("global signature is not valid Base64 of 64 bytes");
  }
  return sig;
}

Error Verify(const PublicKey& key, const Signature& sig, std::string_view data) {
  InitSodium();
  // Compared first, so that a file signed with another key is reported with both IDs instead of as
  // a failed verification.
  if (sig.key_id != key.key_id) {
    return Error::New(fmt::format("signed with key {}, want key {}", KeyIDText(sig.key_id), KeyIDText(key.key_id)));
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  unsigned long long size = data.size();
  unsigned char hash[crypto_generichash_BYTES_MAX];
  static_assert(sizeof hash == 64);
  if (sig.prehashed) {
    // From here on the 64 hash bytes stand in for the data as the signed message.
    crypto_generichash(hash, sizeof hash, bytes, size, nullptr, 0);
    bytes = hash;
    size = sizeof hash;
  }
  if (crypto_sign_verify_detached(sig.signature.data(), bytes, size, key.key.data()) != 0) {
    return Error::New("signature verification failed");
  }
  // Built from a byte range, so zero bytes in the signature do not cut it short. Having the
  // signature in front ties the comment to it: a comment moved over from another signature fails.
  std::string global(sig.signature.begin(), sig.signature.end());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0) {
    return Error::New("trusted comment verification failed");
  }
  return {};
}

}  // namespace platform::minisign
