/*
 * Keeps one process-wide atomic flag and builds each line whole before writing it; DebugPrint does
 * not test the flag, Debugf does.
 */
#include "speedtest/debug.h"

#include <unistd.h>

#include <atomic>

#include "platform/log.h"

namespace speedtest {
namespace {

std::atomic<bool> g_debug{false};

}  // namespace

void EnableDebug() { g_debug = true; }

bool DebugEnabled() { return g_debug; }

void DebugPrint(std::string_view message) {
  std::string line = "[DBG]" + platform::log::FormatLine(platform::log::kStdFlags, message);
  platform::log::WriteAll(STDOUT_FILENO, line);
}

}  // namespace speedtest
