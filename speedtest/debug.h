#pragma once

#include <fmt/format.h>

#include <string_view>

#include "platform/format_string.h"

namespace speedtest {

// The engine's debug output: lines on standard output that start with
// "[DBG]", the local date and time. Off unless a client's configuration
// switches it on; once on it stays on for the process.
void EnableDebug();
bool DebugEnabled();
void DebugPrint(std::string_view message);

template <typename... Args>
void Debugf(platform::FormatString<Args...> format, Args&&... args) {
  if (DebugEnabled()) DebugPrint(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace speedtest
