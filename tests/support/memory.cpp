/*
 * Measures the calling process through Linux's /proc: memory and threads from its status file,
 * descriptors by listing a directory.
 */
#include "tests/support/memory.h"

#include <dirent.h>

#include <fstream>
#include <string>

namespace testsupport {

namespace {

// A number field of /proc/self/status ("VmRSS:", "Threads:"), or 0.
long StatusField(const std::string& name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The name must start the line. std::stol skips the blanks and stops at the unit: "VmRSS:
    // 1234 kB" gives 1234.
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
  }
  return 0;
}

}  // namespace

long RssKb() { return StatusField("VmRSS:"); }

int Threads() { return static_cast<int>(StatusField("Threads:")); }

int OpenDescriptors() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++n;
    closedir(dir);
  }
  return n;
}

}  // namespace testsupport
