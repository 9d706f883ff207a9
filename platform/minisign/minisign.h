#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

// Verification of minisign signatures (Ed25519; BLAKE2b-512 for pre-hashed
// ones), enough to check a detached ".minisig" file against a publisher's key.
namespace platform::minisign {

using KeyID = std::array<uint8_t, 8>;

struct PublicKey {
  KeyID key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": signs BLAKE2b-512 of the data; "Ed": the data itself.
  KeyID key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // The text after "trusted comment: ".
  std::array<uint8_t, 64> global_signature{};
};

// Reads a public key given as the Base64 line of a minisign public-key file
// (surrounding white space ignored): "Ed", an 8-byte key ID and the 32-byte
// Ed25519 key. An empty text is an error like any other malformed key.
Result<PublicKey> ParsePublicKey(std::string_view base64);

// Reads a signature file: an untrusted comment, the Base64 signature, the
// trusted comment and the Base64 global signature, one per line (LF or CRLF;
// the last line end is optional).
Result<Signature> ParseSignature(std::string_view file);

// Checks `sig` over `data` under `key`: the key IDs match, the signature holds
// over the data (or its BLAKE2b-512 hash), and the global signature holds over
// the signature bytes followed by the trusted comment. Empty on success.
Error Verify(const PublicKey& key, const Signature& sig, std::string_view data);

// Largest signature file ParseSignature accepts; real ones are under 400 bytes
// unless their comments are long.
inline constexpr size_t kMaxSignatureFile = 64 * 1024;

}  // namespace platform::minisign
