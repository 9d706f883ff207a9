#pragma once

// Helpers of the whole-program tests.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "build_settings.h"
#include "platform/url/url.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/world.h"

namespace e2e {

// The port of a build-time URL on 127.0.0.1, or 0 for any other host.
inline int LoopbackPort(const char* url) {
  auto u = platform::url::URL::Parse(url);
  if (!u.ok() || u->host.rfind("127.0.0.1:", 0) != 0) return 0;
  return std::stoi(u->host.substr(10));
}

// The local world on the addresses the agent was built with, with
// `servers` test servers in its lists; null when the agent was built for
// services elsewhere than 127.0.0.1 (the test then has nothing to run).
inline std::unique_ptr<testsupport::World> BuiltInWorld(int servers) {
  int backend = LoopbackPort(build_settings::kBackendURL);
  int service = LoopbackPort(build_settings::kSpeedtestURL);
  if (backend == 0 || service == 0) return nullptr;
  return std::make_unique<testsupport::World>(
      testsupport::WorldOptions{.backend_port = backend, .service_port = service, .servers = servers});
}

// How often `what` occurs in `text`.
inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Waits until `text()` holds `what` at least `times` times; false on time-out.
inline bool WaitForCount(const std::function<std::string()>& text, const std::string& what, size_t times,
                         std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Count(text(), what) < times) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A line per thread of process `pid` (name, state, kernel wait channel), to
// show where a process that does not end is stuck.
inline std::string DescribeThreads(pid_t pid) {
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    std::string text;
    std::getline(in, text);
    return text;
  };
  std::string out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    out += task.path().filename().string() + " " + read(task.path() / "comm") + " [" + read(task.path() / "wchan") +
           "] " + read(task.path() / "stat").substr(0, 120) + "\n";
  }
  return out;
}

// A foreground agent started from its menu, its state under `home`.
inline std::unique_ptr<testsupport::Child> StartForegroundAgent(const testsupport::TempDir& home) {
  auto agent = std::make_unique<testsupport::Child>(testsupport::ChildOptions{
      {ZELVOAGENT_PATH}, testsupport::EnvironmentWith({"HOME=" + home.path(), "XDG_DATA_HOME"}), "", true});
  EXPECT_TRUE(agent->WaitForStdout("Choice [1/2]: ", std::chrono::seconds(10)));
  agent->WriteTerminal("1\n");
  return agent;
}

}  // namespace e2e
