/*
 * Signs data with two key pairs and checks that good signatures verify and that broken ones are
 * refused with an exact message. Small helpers cut a four-line signature file apart, change one
 * line or one decoded byte and put it back together, so a case differs from a valid file in a
 * known place. Check parses the key, then the signature, then verifies, and turns the first
 * failure into the text that the tests compare. Both key pairs are made once for the suite and
 * shared by its tests.
 */
#include "platform/minisign/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "tests/support/minisign_tool.h"

namespace platform::minisign {
namespace {

using testsupport::MinisignKey;

// Replaces line `index` (0-based) of a signature file.
std::string WithLine(const std::string& file, size_t index, const std::string& line) {
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < file.size();) {
    size_t nl = file.find('\n', pos);
    // On a last line without a newline nl is npos, so the length is huge and substr cuts it at the
    // end of the file.
    lines.push_back(file.substr(pos, nl - pos));
    pos = nl == std::string::npos ? file.size() : nl + 1;
  }
  // at() throws when the file has no such line, so a wrong index cannot pass unnoticed.
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string Decode(const std::string& b64) {
  // Decoded bytes are fewer than Base64 characters, so a buffer as long as the text has room;
  // resize then trims it to len.
  std::string raw(b64.size(), '\0');
  size_t len = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), b64.data(), b64.size(),
                              nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  raw.resize(len);
  return raw;
}

std::string Encode(const std::string& raw) {
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // The terminating NUL.
  return out;
}

// Base64 text `b64` with its decoded byte `index` set to `byte`.
std::string Patched(const std::string& b64, size_t index, char byte) {
  std::string raw = Decode(b64);
  raw.at(index) = byte;
  return Encode(raw);
}

std::string LineOf(const std::string& file, size_t index) {
  // Line `index` must exist: it is found by stepping over that many newlines, and the result
  // leaves out its own.
  size_t pos = 0;
  for (size_t i = 0; i < index; ++i) pos = file.find('\n', pos) + 1;
  return file.substr(pos, file.find('\n', pos) - pos);
}

// Checks `file` over `data` with `key_line`; the error text, "" when valid.
std::string Check(const std::string& key_line, const std::string& file, const std::string& data) {
  auto key = ParsePublicKey(key_line);
  if (!key.ok()) return key.err().Message();
  auto sig = ParseSignature(file);
  if (!sig.ok()) return sig.err().Message();
  return Verify(*key, *sig, data).Message();
}

class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Kept behind pointers so that the keys are made when the suite starts, not during static
    // initialisation.
    key_a = new MinisignKey();
    key_b = new MinisignKey();
  }
  static void TearDownTestSuite() {
    delete key_a;
    delete key_b;
  }
  static MinisignKey* key_a;
  static MinisignKey* key_b;
};
MinisignKey* MinisignTest::key_a = nullptr;
MinisignKey* MinisignTest::key_b = nullptr;

TEST_F(MinisignTest, AcceptsWhatTheMinisignToolSigns) {
  // The literal is split because \x takes as many hex digits as follow, and the E of ELF would be
  // read as one.
  const std::string data = "\x7f" "ELF new build\n" + std::string(100000, 'x');
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "Ed" : "ED");
    std::string file = key_a->Sign(data, legacy, "build 2.0.0 for zelvoagent");
    auto sig = ParseSignature(file);
    ASSERT_TRUE(sig.ok()) << sig.err().Message();
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "build 2.0.0 for zelvoagent");
    EXPECT_EQ(Check(key_a->PublicKeyLine(), file, data), "");
    // Line ends and the unsigned comment do not matter.
    std::string crlf;
    for (char c : file) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(Check(key_a->PublicKeyLine(), crlf, data), "");
    // The key line also gets a leading space and a trailing newline here, which parsing has to
    // tolerate.
    EXPECT_EQ(Check(" " + key_a->PublicKeyLine() + "\n", WithLine(file, 0, "untrusted comment: edited"), data), "");
  }
  // Empty data is still signed and must verify.
  EXPECT_EQ(Check(key_a->PublicKeyLine(), key_a->Sign(""), ""), "");
}

TEST_F(MinisignTest, RefusesWrongSignatures) {
  const std::string data = "the new build";
  const std::string file = key_a->Sign(data);
  const std::string by_b = key_b->Sign(data);
  // Key B's signature relabelled with key A's ID.
  std::string sig_a = LineOf(file, 1), sig_b = LineOf(by_b, 1);
  // Bytes 0-1 of a decoded signature name the algorithm and bytes 2-9 the key ID. With A's ID
  // pasted over B's, the ID comparison passes and only the signature check itself can refuse the
  // file.
  std::string relabelled = WithLine(by_b, 1, Encode(Decode(sig_b).replace(2, 8, Decode(sig_a).substr(2, 8))));

  // Despite its name this is the whole Base64 public key line, not just the ID.
  std::string id_a = key_a->PublicKeyLine();
  // Key IDs read as minisign prints them in the public-key file's comment.
  const std::string a_hex = key_a->KeyIDText(), b_hex = key_b->KeyIDText();
  ASSERT_FALSE(a_hex.empty());
  struct Case {
    std::string name, key, file, data, want;
  };
  // Each case breaks one thing and expects the message of the first check that notices. A 42-byte
  // key takes 56 characters, so cutting it to 52 leaves well-formed Base64 of 39 bytes and tests
  // the size alone. The three-line case starts its search at size - 2 to step over the final
  // newline, finds the one before it and drops the last line. "AAAA" is valid Base64 too, but of 3
  // bytes.
  const Case kCases[] = {
      {"tampered bytes", id_a, file, "the new buile", "signature verification failed"},
      {"tampered trusted comment", id_a, WithLine(file, 2, "trusted comment: build 9.9.9"), data,
       "trusted comment verification failed"},
      {"another key", id_a, by_b, data, "signed with key " + b_hex + ", want key " + a_hex},
      {"wrong key ID", id_a, relabelled, data, "signature verification failed"},
      {"ED relabelled Ed", id_a, WithLine(file, 1, Patched(sig_a, 1, 'd')), data, "signature verification failed"},
      {"empty key", "", file, data, "public key is empty"},
      {"key of the wrong size", id_a.substr(0, 52), file, data, "public key is not valid Base64 of 42 bytes"},
      {"key of another algorithm", Patched(id_a, 1, 'D'), file, data, "public key has an unsupported algorithm"},
      {"empty file", id_a, "", data, "signature file has 0 lines, want 4"},
      {"three lines", id_a, file.substr(0, file.rfind('\n', file.size() - 2) + 1), data,
       "signature file has 3 lines, want 4"},
      {"extra line", id_a, file + "more\n", data, "signature file has 5 lines, want 4"},
      {"no untrusted comment", id_a, WithLine(file, 0, "comment: x"), data,
       "signature file lacks its untrusted comment"},
      {"signature without padding", id_a, WithLine(file, 1, sig_a.substr(0, sig_a.size() - 1)), data,
       "signature is not valid Base64 of 74 bytes"},
      {"signature in URL-safe Base64", id_a, WithLine(file, 1, "-_" + sig_a.substr(2)), data,
       "signature is not valid Base64 of 74 bytes"},
      {"unknown algorithm", id_a, WithLine(file, 1, Patched(sig_a, 0, 'X')), data,
       "signature has an unsupported algorithm"},
      {"no trusted comment", id_a, WithLine(file, 2, "trusted: x"), data, "signature file lacks its trusted comment"},
      {"bad global signature", id_a, WithLine(file, 3, "AAAA"), data,
       "global signature is not valid Base64 of 64 bytes"},
      {"huge file", id_a, file + std::string(kMaxSignatureFile, '#'), data, "signature file is too large"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Check(c.key, c.file, c.data), c.want);
  }
}

}  // namespace
}  // namespace platform::minisign
