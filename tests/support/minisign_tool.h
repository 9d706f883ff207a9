#pragma once

#include <string>

#include "tests/support/temp_dir.h"

namespace testsupport {

// A minisign key pair made by the real `minisign` command (no password), and
// signatures made with it. Failures fail the test.
class MinisignKey {
 public:
  // Generates a new key pair in a directory of its own.
  MinisignKey();
  // Uses the key pair in the files `public_key` and `secret_key`.
  MinisignKey(std::string public_key, std::string secret_key);
  MinisignKey(const MinisignKey&) = delete;
  MinisignKey& operator=(const MinisignKey&) = delete;

  // The Base64 line of the public-key file.
  std::string PublicKeyLine() const;
  // The key ID as the public-key file's comment gives it (hex, no leading zeros).
  std::string KeyIDText() const;

  // The ".minisig" file for `data`: pre-hashed ("ED") unless `legacy`
  // ("Ed"). An empty comment keeps minisign's default trusted comment.
  std::string Sign(const std::string& data, bool legacy = false, const std::string& trusted_comment = "") const;

 private:
  TempDir dir_;
  std::string public_key_;
  std::string secret_key_;
};

// The full path of `name` found on $PATH, or "" when it is not there.
std::string FindProgram(const std::string& name);

}  // namespace testsupport
