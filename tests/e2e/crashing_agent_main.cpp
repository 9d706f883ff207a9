// An agent build that cannot get going: it answers `version` like any build,
// but its agent loop crashes (ZELVO_FAULT_CRASH) or hangs for good
// (ZELVO_FAULT_HANG) once it has logged the line that starts with
// ZELVO_FAULT_AT: after the start was counted, and before or after its first
// configuration poll.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "client/main/agent.h"
#include "platform/log.h"

int main(int argc, char** argv) {
  platform::log::SetSinkForTesting([](std::string_view line) {
    platform::log::WriteAll(2, line);
    if (line.find(ZELVO_FAULT_AT) == std::string_view::npos) return;
#ifdef ZELVO_FAULT_HANG
    for (;;) pause();  // This thread only; the others go on.
#else
    std::abort();
#endif
  });
  int status = client::Main(argc, argv);
  std::fflush(nullptr);
  std::_Exit(status);
}
