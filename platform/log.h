#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/format_string.h"

namespace platform::log {

// Header flags of a line: the local date ("2026/12/15") and time ("03:04:05").
inline constexpr int kDate = 1;
inline constexpr int kTime = 2;
inline constexpr int kStdFlags = kDate | kTime;

void SetFlags(int flags);

// Writes one line to standard error: the header, the message, and a line
// feed unless the message ends with one. Control characters inside the
// message are escaped (EscapeControl), so one message is always one line. Each line is one write, so lines of
// concurrent threads never mix. Safe from any thread.
void Print(std::string_view message);

template <typename... Args>
void Printf(platform::FormatString<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

// A line as Print writes it: the header of `flags`, the message with its
// control characters escaped, and one line feed.
std::string FormatLine(int flags, std::string_view message);
// Writes all of `data` to `fd` in as few writes as it takes.
void WriteAll(int fd, std::string_view data);

// Never writes `secret` (at least 8 bytes; shorter ones are ignored): every
// occurrence in a line is replaced by "[redacted]". For the backend's key,
// which a peer could echo back into an error that ends up logged.
void AddRedaction(std::string secret);

// `text` with every secret given to AddRedaction replaced, as a line would
// be written. For a peer's text that is cut before it is logged: cut first,
// a secret split by the cut would no longer be found.
std::string Redacted(std::string text);

// A peer's text (an answer's body, a label) as it may be logged: trimmed,
// redacted, then cut to `limit` bytes.
std::string PeerExcerpt(std::string_view text, size_t limit);

// Sends whole lines (header included) to `sink` instead of standard error;
// an empty function restores standard error. For tests.
void SetSinkForTesting(std::function<void(std::string_view line)> sink);

}  // namespace platform::log
