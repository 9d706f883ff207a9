#pragma once

// Helpers of the whole-program tests.

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/url/url.h"

namespace e2e {

// The port of a build-time URL on 127.0.0.1, or 0 for any other host.
inline int LoopbackPort(const char* url) {
  auto u = platform::url::URL::Parse(url);
  if (!u.ok() || u->host.rfind("127.0.0.1:", 0) != 0) return 0;
  return std::stoi(u->host.substr(10));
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

}  // namespace e2e
