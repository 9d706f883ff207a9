// A foreground agent whose public service answers a list of 100,000
// servers: two real ones first, then test servers that accept no
// connection. The run ends in time with a result, the agent stays small
// (memory, descriptors) throughout, and its next poll works.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "build_settings.h"
#include "tests/e2e/e2e.h"
#include "tests/support/loopback.h"
#include "tests/support/memory.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/world.h"

namespace {

using namespace std::chrono_literals;

// Gives a foreground agent a list of 100,000 servers and measures the process from outside while
// it works. Entry builds one JSON object of that list, pasting its arguments in unescaped. A
// watcher thread samples memory and descriptors through /proc every 20 ms and keeps the largest
// values in atomics, which are compared with the limits once the agent has ended. The backend's
// version changes from `first` to `after` only after the wait for a posted result, so seeing
// `after` in the log proves a later poll.
std::string Entry(const std::string& url, const std::string& host, int id) {
  return R"({"url":")" + url + R"(","lat":"48.2","lon":"16.4","name":"n","country":"c","sponsor":"s","id":")" +
         std::to_string(id) + R"(","host":")" + host + R"(","distance":)" + std::to_string(id) + "}";
}

// The agent's peak resident memory in kB (VmHWM), 0 once it is gone.
long PeakRssKb(pid_t pid) {
  // For `VmHWM:  5120 kB`, substr(6) leaves `  5120 kB` and stol skips the blanks and stops after
  // 5120. The kernel keeps this high-water mark itself, so a peak between two samples is not lost.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

int Descriptors(pid_t pid) {
  std::error_code ec;
  int n = 0;
  // Entries can vanish during the walk. With the error_code overloads that ends the count early
  // instead of throwing in the watcher thread, which would end the test program.
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

TEST(HostileListE2ETest, AHundredThousandServersNeitherExhaustNorStallTheAgent) {
  auto built_in = e2e::BuiltInWorld(2);
  if (!built_in) GTEST_SKIP() << "built for services that are not on 127.0.0.1";
  testsupport::World& world = *built_in;

  // Accepts nothing: once its backlog is full, connections to it hang.
  int port = 0;
  const int silent = testsupport::ListenOnLoopback(port);
  ASSERT_GE(silent, 0);
  const std::string silent_host = "127.0.0.1:" + std::to_string(port);
  std::string list = "[" + Entry(world.UploadURL(), "127.0.0.1:" + std::to_string(world.ping_port()), 1) + "," +
                     Entry(world.UploadURL(), "127.0.0.1:" + std::to_string(world.ping_port()), 2);
  // Ids 3 to 100,000 add 99,998 entries to the two real ones. Distance equals id, so the real
  // servers are also the nearest.
  for (int i = 3; i <= 100'000; ++i) list += "," + Entry("http://" + silent_host + "/upload.php", silent_host, i);
  list += "]";
  world.WriteFile("servers.json", list);
  world.SetBackendConfig(R"({"version":"first","speedtest":{"schedule":"@every 20s"}})");

  testsupport::TempDir home;
  testsupport::Child agent({{ZELVOAGENT_PATH}, testsupport::EnvironmentWith({"HOME=" + home.path(), "XDG_DATA_HOME"}),
                            "", true});
  std::atomic<bool> watching{true};
  std::atomic<long> peak_kb{0};
  std::atomic<int> most_fds{0};
  std::thread watcher([&] {
    while (watching) {
      peak_kb = std::max(peak_kb.load(), PeakRssKb(agent.pid()));
      most_fds = std::max(most_fds.load(), Descriptors(agent.pid()));
      std::this_thread::sleep_for(20ms);
    }
  });
  ASSERT_TRUE(agent.WaitForStdout("Choice [1/2]: ", 10s));
  agent.WriteTerminal("1\n");
  EXPECT_TRUE(agent.WaitForStderr("[speedtest] result posted to backend", 120s)) << agent.Stderr();
  world.SetBackendConfig(R"({"version":"after","speedtest":{"schedule":"@every 20s"}})");
  EXPECT_TRUE(agent.WaitForStderr("[poll] config ok (version: after)", 90s)) << agent.Stderr();
  // The watcher stops before the agent is signalled and waited for, so it never samples a pid that
  // has already been given up.
  watching = false;
  watcher.join();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0) << agent.Stderr();
  // Closed only after the agent has ended; closing it earlier would turn hanging connections into
  // refused ones.
  close(silent);

  EXPECT_LT(most_fds.load(), 128);
  if (testsupport::kRssIsMeaningful) {
    EXPECT_LT(peak_kb.load(), 64 * 1024);
  }
  std::cout << "peak RSS " << peak_kb.load() / 1024 << " MB, most descriptors " << most_fds.load() << "\n";
}

}  // namespace
