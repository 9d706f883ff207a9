#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/internal/speedtest/result.h"
#include "platform/context.h"
#include "platform/error.h"

namespace client {

// The program: dispatches on the first argument and returns the exit status.
int Main(int argc, char** argv);

// The agent loop. Foreground mode (`interactive`) keeps its state in the
// user's data directory; service mode in /var/lib/ZelvoSpeedtest. Returns
// after ctx is cancelled; fails only when the state cannot be opened.
platform::Error run(const platform::Context& ctx, bool interactive);

// The poll interval setting as a base-10 integer with an optional sign;
// anything else counts as 0 (which the state store turns into 5).
int64_t ParsePollMinutes(std::string_view text);

// One menu answer from `fd`: a line without its line feed (and a carriage
// return before it). End of input before any line, a read error and a line
// longer than 64 KiB give an empty answer.
std::string ReadMenuAnswer(int fd);

// Writes a measurement result to standard output, one line at a time.
void PrintResult(const speedtest::Result& result);

inline constexpr const char* kServiceStateDir = "/var/lib/ZelvoSpeedtest";

// The backend's API key: ZELVO_API_KEY from the environment where it is set
// and not empty (a fleet build may leave the key out of the binary, which
// is also the public update download), else the build's own.
std::string APIKey();

}  // namespace client
