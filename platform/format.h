#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace platform {

// Text in double quotes with backslash escapes, the "%q" form of our
// messages: \a \b \f \n \r \t \v \\ \", \xHH for other control bytes and for
// bytes that are not valid UTF-8; valid multi-byte characters stay.
std::string Quote(std::string_view text);

// A duration as hours, minutes and seconds, leading zero units left out:
// "1m0s", "5m0s", "1h30m0s", "1.5s"; below a second in the largest fitting
// unit: "500ms", "1.2µs", "3ns"; zero is "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Whether `text` is valid UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF). At `pos`, the length of the valid sequence starting there,
// or 0 when the byte there starts no valid sequence.
size_t Utf8SequenceLength(std::string_view text, size_t pos);

// ASCII-only case-insensitive comparison.
bool EqualFold(std::string_view a, std::string_view b);

// Removes leading and trailing white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view text);

}  // namespace platform
