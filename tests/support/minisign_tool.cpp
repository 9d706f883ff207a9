/*
 * Runs the minisign command found on $PATH to generate keys and sign data, passing everything
 * through files. The constructors settle the two key paths, which the other methods read or hand
 * to the command. Each run is a child process that must exit with 0.
 */
#include "tests/support/minisign_tool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {

namespace {

using namespace std::chrono_literals;

void RunMinisign(std::vector<std::string> args) {
  std::string program = FindProgram("minisign");
  // ASSERT_FALSE leaves only this function, so the caller carries on after a failure.
  ASSERT_FALSE(program.empty()) << "minisign is not installed (scripts/install-deps installs it)";
  args.insert(args.begin(), program);
  Child child(ChildOptions{args, EnvironmentWith({}), "", false});
  // A time-out yields an empty optional, which differs from 0 and so fails too.
  EXPECT_EQ(child.Wait(30s), 0) << child.Stdout() << child.Stderr();
}

}  // namespace

MinisignKey::MinisignKey() : public_key_(dir_.Join("key.pub")), secret_key_(dir_.Join("key.sec")) {
  RunMinisign({"-G", "-W", "-p", public_key_, "-s", secret_key_});
}

MinisignKey::MinisignKey(std::string public_key, std::string secret_key)
    : public_key_(std::move(public_key)), secret_key_(std::move(secret_key)) {}

std::string MinisignKey::PublicKeyLine() const {
  std::string file = ReadFileOrDie(public_key_);
  // The key is the second line: for "c\nK\n", start is 1 and end is 3, giving "K". The last
  // newline may be absent.
  size_t start = file.find('\n');
  if (start == std::string::npos) return "";
  size_t end = file.find('\n', start + 1);
  return file.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

std::string MinisignKey::KeyIDText() const {
  std::string file = ReadFileOrDie(public_key_);
  std::string comment = file.substr(0, file.find('\n'));
  // Takes the last word; without a space, npos + 1 wraps to 0 and the whole line is returned.
  return comment.substr(comment.rfind(' ') + 1);
}

std::string MinisignKey::Sign(const std::string& data, bool legacy, const std::string& trusted_comment) const {
  // Shared by all keys and atomic, so no two calls in this process use the same file name.
  static std::atomic<int> counter{0};
  std::string file = dir_.Join("data-" + std::to_string(counter++));
  WriteFileOrDie(file, data);
  std::vector<std::string> args = {"-S", "-s", secret_key_, "-m", file};
  if (legacy) args.push_back("-l");
  if (!trusted_comment.empty()) args.insert(args.end(), {"-t", trusted_comment});
  RunMinisign(args);
  return ReadFileOrDie(file + ".minisig");
}

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t pos = 0; pos <= dirs.size();) {
    size_t colon = dirs.find(':', pos);
    if (colon == std::string::npos) colon = dirs.size();
    std::string candidate = dirs.substr(pos, colon - pos) + "/" + name;
    // Empty $PATH entries (colon == pos) are skipped.
    if (colon > pos && access(candidate.c_str(), X_OK) == 0) return candidate;
    pos = colon + 1;
  }
  return "";
}

}  // namespace testsupport
