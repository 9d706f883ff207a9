// Kills a process with SIGKILL at random moments while it stores
// configurations or swaps an executable, hundreds of times, and checks what
// is left on disk each time. The killed process is this test program started
// again with ZELVO_CRASH_WRITER set: it then writes in a loop until killed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "client/internal/state/state.h"
#include "platform/fs.h"
#include "platform/selfupdate/selfupdate.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using client::state::BackendConfig;

constexpr auto kBudget = 20s;  // Per test; fewer rounds on a slow machine.
constexpr int kRounds = 300;

// Two documents of different sizes, so a torn write could not pass as either.
std::shared_ptr<BackendConfig> Document(int i) {
  auto cfg = std::make_shared<BackendConfig>();
  cfg->Version = "v" + std::to_string(i);
  cfg->Speedtest.Schedule = i % 2 ? "*/5 * * * *" : "@every 1h";
  cfg->System.UpdateURL = "http://127.0.0.1/" + std::string(static_cast<size_t>(100 + (i % 7) * 900), 'u');
  return cfg;
}

// Two builds of the "executable", a few hundred kilobytes each.
std::string Build(int i) { return std::string(static_cast<size_t>(300000 + (i % 2) * 77777), char('A' + i % 2)); }

[[noreturn]] void WriteForever(const std::string& mode, const std::string& dir) {
  if (mode == "config") {
    auto st = client::state::Load(dir, {"http://127.0.0.1:1", "", 1});
    if (!st.ok()) std::_Exit(2);
    for (int i = 0;; ++i) (void)(*st)->SaveConfig(Document(i));
  }
  platform::selfupdate::Options options{.verify = [](std::string_view) { return platform::Error(); },
                                        .target_path = dir + "/agent"};
  for (int i = 0;; ++i) {
    (void)platform::selfupdate::Apply([i] { return platform::Result<std::string>(Build(i)); }, options);
  }
}

// Starts the writer, lets it run for a random moment, kills it.
void KillWriterSoon(const std::string& mode, const std::string& dir, std::mt19937& rng) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("ZELVO_CRASH_WRITER", (mode + ":" + dir).c_str(), 1);
    execl("/proc/self/exe", "crash_safety_test", "--gtest_filter=-*", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng)));
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own: " << status;
}

// The writer mode runs before any test.
[[maybe_unused]] const bool kWriter = [] {
  if (const char* job = std::getenv("ZELVO_CRASH_WRITER")) {
    std::string mode_and_dir = job;
    size_t colon = mode_and_dir.find(':');
    WriteForever(mode_and_dir.substr(0, colon), mode_and_dir.substr(colon + 1));
  }
  return false;
}();

TEST(CrashSafetyTest, ConfigIsAlwaysAWholeDocumentAndTheDeviceIDStays) {
  testsupport::TempDir dir;
  auto st = client::state::Load(dir.path(), {"http://127.0.0.1:1", "", 1});
  ASSERT_TRUE(st.ok());
  const std::string device_id = (*st)->DeviceID;
  std::mt19937 rng(12345);
  auto start = std::chrono::steady_clock::now();
  int rounds = 0;
  for (; rounds < kRounds && std::chrono::steady_clock::now() - start < kBudget; ++rounds) {
    ASSERT_NO_FATAL_FAILURE(KillWriterSoon("config", dir.path(), rng));
    auto data = platform::fs::ReadFile(dir.Join("config.json"));
    if (!data.ok()) {
      ASSERT_EQ(data.err().Errno(), ENOENT);  // Killed before the first store.
    } else {
      auto cfg = client::state::DecodeBackendConfig(*data);
      ASSERT_TRUE(cfg.ok()) << "round " << rounds << ": " << *data;
      int i = std::stoi(cfg->Version.substr(1));
      ASSERT_EQ(*data, *client::state::EncodeBackendConfig(*Document(i))) << "round " << rounds;
    }
    ASSERT_EQ(*platform::fs::ReadFile(dir.Join("device-id")), device_id) << "round " << rounds;
  }
  EXPECT_GE(rounds, 50);
  std::cout << rounds << " kills survived\n";
}

TEST(CrashSafetyTest, SwapLeavesARunnableBuild) {
  testsupport::TempDir dir;
  const std::string target = dir.Join("agent"), old = dir.Join(".agent.old");
  testsupport::WriteFileOrDie(target, Build(0));
  std::mt19937 rng(6789);
  auto whole = [](const std::string& data) { return data == Build(0) || data == Build(1); };
  auto start = std::chrono::steady_clock::now();
  int rounds = 0, between = 0;
  for (; rounds < kRounds && std::chrono::steady_clock::now() - start < kBudget; ++rounds) {
    ASSERT_NO_FATAL_FAILURE(KillWriterSoon("swap", dir.path(), rng));
    if (stdfs::exists(target)) {
      ASSERT_TRUE(whole(testsupport::ReadFileOrDie(target))) << "round " << rounds;
    } else {
      // Killed between the two renames: the previous build is the old file.
      ASSERT_TRUE(whole(testsupport::ReadFileOrDie(old))) << "round " << rounds;
      ++between;
      stdfs::rename(old, target);  // What an operator would do.
    }
  }
  EXPECT_GE(rounds, 50);
  std::cout << rounds << " kills survived, " << between << " between the renames\n";
}

}  // namespace
