#include "platform/log.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/chrono.h>

#include "platform/format.h"
#include "platform/fs.h"

namespace platform::log {
namespace {

std::atomic<int> g_flags{kStdFlags};
std::mutex g_sink_mu;
std::function<void(std::string_view)> g_sink;  // Guarded by g_sink_mu.
std::vector<std::string> g_secrets;            // Guarded by g_sink_mu.

void Redact(std::string& line, const std::string& secret) {
  constexpr std::string_view kMark = "[redacted]";
  for (size_t pos = line.find(secret); pos != std::string::npos; pos = line.find(secret, pos + kMark.size())) {
    line.replace(pos, secret.size(), kMark);
  }
}

std::string Header(int flags) {
  if ((flags & (kDate | kTime)) == 0) return {};
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  std::string header;
  if (flags & kDate) header += fmt::format("{:%Y/%m/%d} ", local);
  if (flags & kTime) header += fmt::format("{:%H:%M:%S} ", local);
  return header;
}

}  // namespace

void WriteAll(int fd, std::string_view data) {
  // Nowhere to report a failing standard error.
  (void)fs::WriteAll(fd, data, "log");
}

std::string FormatLine(int flags, std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  // Messages carry text from peers (server names, error bodies): a line
  // break or a terminal escape in it must not forge a line or drive the
  // terminal that shows the log.
  return Header(flags) + EscapeControl(message) + '\n';
}

void SetFlags(int flags) { g_flags = flags; }

void Print(std::string_view message) {
  std::string line = FormatLine(g_flags, message);
  std::function<void(std::string_view)> sink;
  {
    std::lock_guard lock(g_sink_mu);
    for (const auto& secret : g_secrets) Redact(line, secret);
    sink = g_sink;
  }
  // Outside the lock: a test's sink may take its time, or never return on
  // one thread while the others log on.
  if (sink) {
    sink(line);
    return;
  }
  WriteAll(STDERR_FILENO, line);
}

void AddRedaction(std::string secret) {
  if (secret.size() < 8) return;  // A short text would blank out ordinary words.
  std::lock_guard lock(g_sink_mu);
  g_secrets.push_back(std::move(secret));
}

std::string Redacted(std::string text) {
  std::lock_guard lock(g_sink_mu);
  for (const auto& secret : g_secrets) Redact(text, secret);
  return text;
}

std::string PeerExcerpt(std::string_view text, size_t limit) {
  return Abbreviate(Redacted(std::string(TrimSpace(text))), limit);
}

void SetSinkForTesting(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(g_sink_mu);
  g_sink = std::move(sink);
}

}  // namespace platform::log
