// An agent build that cannot get going: it answers `version` like any build,
// but its agent loop crashes once it has logged the device ID, after the
// start was counted and before any configuration poll.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "client/main/agent.h"
#include "platform/log.h"

int main(int argc, char** argv) {
  platform::log::SetSinkForTesting([](std::string_view line) {
    platform::log::WriteAll(2, line);
    if (line.find("[main] device ID: ") != std::string_view::npos) std::abort();
  });
  int status = client::Main(argc, argv);
  std::fflush(nullptr);
  std::_Exit(status);
}
