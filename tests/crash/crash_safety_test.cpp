// Kills a process with SIGKILL at random moments while it stores
// configurations, keeps, puts back and removes results in the outbox, or
// swaps an executable, hundreds of times, and checks what is left on disk
// each time. The killed process is this test program started again with
// ZELVO_CRASH_WRITER set: it then writes in a loop until killed.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "client/internal/outbox/outbox.h"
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

// A result document of a size that depends on its id.
std::string ResultDocument(const std::string& id) {
  return R"({"id":")" + id + R"(","pad":")" + std::string((id.size() * 977) % 5000, 'p') + "\"}";
}

// A key of its own for the result `i` (the outbox counts failed attempts by
// key).
std::string KeyOf(int i) { return fmt::format("0b8e3f5c-2d1a-4c7e-9f60-{:012x}", i); }

// Keeps results, removes every other one as delivery would, and at every
// fourth puts the oldest due behind the others as a failed delivery does (a
// rename and a count on disk), noting in dir/outbox.log each result kept
// once Add returned ("A <id>") and each removal before it begins ("R <id>").
[[noreturn]] void KeepResultsForever(const std::string& dir) {
  client::outbox::Outbox outbox(dir + "/outbox");
  std::ofstream log(dir + "/outbox.log", std::ios::app);
  const std::string writer = std::to_string(getpid());
  for (int i = 0;; ++i) {
    const std::string id = writer + "-" + std::to_string(i);
    auto entry = outbox.Add(KeyOf(i), ResultDocument(id));
    if (!entry.ok()) std::_Exit(2);
    log << "A " << id << std::endl;
    if (i % 2 == 0) {
      log << "R " << id << std::endl;
      outbox.Remove(*entry);
    } else if (i % 4 == 3) {
      if (auto oldest = outbox.Oldest()) outbox.Failed(*oldest);
    }
  }
}

[[noreturn]] void WriteForever(const std::string& mode, const std::string& dir) {
  if (mode == "outbox") KeepResultsForever(dir);
  if (mode == "config") {
    auto st = client::state::Load(dir, {"http://127.0.0.1:1", "", 1});
    if (!st.ok()) std::_Exit(2);
    for (int i = 0;; ++i) (void)(*st)->SaveConfig(Document(i));
  }
  platform::selfupdate::Options options{.verify = [](std::string_view) { return platform::Error(); },
                                        .target_path = dir + "/agent"};
  if (mode.starts_with("swap-at-")) {
    // One swap, killed as the named step begins.
    const std::string at = mode.substr(8);
    options.on_step = [at](std::string_view step) {
      if (step == at) raise(SIGKILL);
    };
    (void)platform::selfupdate::Apply([] { return platform::Result<std::string>(Build(1)); }, options);
    std::_Exit(3);
  }
  for (int i = 0;; ++i) {
    (void)platform::selfupdate::Apply([i] { return platform::Result<std::string>(Build(i)); }, options);
  }
}

// Starts the writer, lets it run for a random moment once it has begun
// writing (starting a process takes longer than many of its steps), kills
// it.
void KillWriterSoon(const std::string& mode, const std::string& dir, std::mt19937& rng) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    setenv("ZELVO_CRASH_WRITER", (mode + ":" + dir).c_str(), 1);
    setenv("ZELVO_CRASH_READY", std::to_string(ready[1]).c_str(), 1);
    execl("/proc/self/exe", "crash_safety_test", "--gtest_filter=-*", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  close(ready[1]);
  char byte = 0;
  // One byte as the writer begins; none when it ended before that.
  (void)read(ready[0], &byte, 1);
  close(ready[0]);
  std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng)));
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
    if (const char* ready = std::getenv("ZELVO_CRASH_READY")) {
      const int fd = std::atoi(ready);
      (void)!write(fd, "r", 1);
      close(fd);
    }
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

// Every result whose Add returned is there, whole and once, until removed,
// also after a failed delivery put it behind the others; no file is ever
// half a result.
TEST(CrashSafetyTest, KeptResultsAreWholeAndNoneIsLost) {
  testsupport::TempDir dir;
  std::mt19937 rng(2468);
  auto start = std::chrono::steady_clock::now();
  int rounds = 0;
  size_t checked = 0;
  for (; rounds < kRounds && std::chrono::steady_clock::now() - start < kBudget; ++rounds) {
    ASSERT_NO_FATAL_FAILURE(KillWriterSoon("outbox", dir.path(), rng));
    // What the killed writer saw returned: kept, minus removed.
    std::set<std::string> expected;
    // Killed before its first step, the writer left no log.
    auto log_text = platform::fs::ReadFile(dir.Join("outbox.log"));
    std::istringstream log(log_text.ok() ? *log_text : "");
    for (std::string line; std::getline(log, line);) {
      std::istringstream fields(line);
      std::string op, id;
      fields >> op >> id;
      if (op == "A" && !id.empty()) expected.insert(id);
      if (op == "R") expected.erase(id);
    }
    // Everything in the outbox, each result once and whole, taken out so
    // that the next writer starts afresh.
    client::outbox::Outbox outbox(dir.Join("outbox"));
    std::set<std::string> found;
    while (auto entry = outbox.Oldest()) {
      const std::string& document = entry->document;
      size_t end = document.find("\",\"pad\"");
      ASSERT_NE(end, std::string::npos) << document;
      const std::string id = document.substr(7, end - 7);
      ASSERT_EQ(document, ResultDocument(id)) << "round " << rounds;
      ASSERT_EQ(entry->key, KeyOf(std::stoi(id.substr(id.find('-') + 1)))) << "round " << rounds;
      ASSERT_TRUE(found.insert(id).second) << "round " << rounds << ": " << id << " kept twice";
      outbox.Remove(*entry);
    }
    ASSERT_FALSE(stdfs::exists(dir.Join("outbox/damaged"))) << "round " << rounds;
    for (const std::string& id : expected) {
      ASSERT_EQ(found.count(id), 1u) << "round " << rounds << ": lost " << id;
      ++checked;
    }
    stdfs::remove(dir.Join("outbox.log"));
  }
  EXPECT_GE(rounds, 50);
  std::cout << rounds << " kills survived, " << checked << " kept results checked\n";
}

// The executable's path always holds a whole build, executable: the old
// one or the new one, never nothing.
void ExpectWholeBuildAt(const std::string& target, int round) {
  ASSERT_TRUE(stdfs::exists(target)) << "round " << round << ": no executable";
  const std::string data = testsupport::ReadFileOrDie(target);
  ASSERT_TRUE(data == Build(0) || data == Build(1)) << "round " << round << ": " << data.size() << " bytes";
  ASSERT_EQ(access(target.c_str(), X_OK), 0) << "round " << round;
}

TEST(CrashSafetyTest, SwapLeavesARunnableBuild) {
  testsupport::TempDir dir;
  const std::string target = dir.Join("agent");
  testsupport::WriteFileOrDie(target, Build(0));
  chmod(target.c_str(), 0755);
  std::mt19937 rng(6789);
  auto start = std::chrono::steady_clock::now();
  int rounds = 0;
  for (; rounds < kRounds && std::chrono::steady_clock::now() - start < kBudget; ++rounds) {
    ASSERT_NO_FATAL_FAILURE(KillWriterSoon("swap", dir.path(), rng));
    ASSERT_NO_FATAL_FAILURE(ExpectWholeBuildAt(target, rounds));
  }
  EXPECT_GE(rounds, 50);
  std::cout << rounds << " kills survived\n";
}

// Killed as each step of one swap begins: before it the old build is there,
// after the rename the new one.
TEST(CrashSafetyTest, SwapKilledAtEveryStep) {
  struct Case {
    const char* step;
    int want_build;
  };
  const Case kCases[] = {{"write", 0}, {"check", 0}, {"rename", 0}, {"sync", 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.step);
    testsupport::TempDir dir;
    const std::string target = dir.Join("agent");
    testsupport::WriteFileOrDie(target, Build(0));
    chmod(target.c_str(), 0755);
    pid_t pid = fork();
    if (pid == 0) {
      setenv("ZELVO_CRASH_WRITER", ("swap-at-" + std::string(c.step) + ":" + dir.path()).c_str(), 1);
      execl("/proc/self/exe", "crash_safety_test", "--gtest_filter=-*", static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_NO_FATAL_FAILURE(ExpectWholeBuildAt(target, 0));
    EXPECT_EQ(testsupport::ReadFileOrDie(target), Build(c.want_build));
  }
}

}  // namespace
