#pragma once

#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// Why a number did not parse: the text is not one, or it does not fit.
inline const Error ErrSyntax = Error::New("invalid syntax");
inline const Error ErrRange = Error::New("value out of range");

// A signed decimal integer: an optional "+" or "-", then at least one digit,
// nothing else. ErrRange as soon as the digits so far exceed the 64-bit
// range, ErrSyntax for any other text.
Result<int64_t> ParseInt(std::string_view text);

// Text in double quotes with backslash escapes, the "%q" form of our
// messages: \a \b \f \n \r \t \v \\ \", \xHH for other control bytes and for
// bytes that are not valid UTF-8; valid multi-byte characters stay.
std::string Quote(std::string_view text);

// Text from a peer made safe for a log line or a terminal: control
// characters become \n, \r, \t or \xHH (C0 and DEL) and \u00HH (C1), bytes
// that are not valid UTF-8 become \xHH; everything else, backslashes and
// quotes included, stays as it is.
std::string EscapeControl(std::string_view text);

// `text` when it has at most `limit` bytes; otherwise its first `limit` bytes
// (cut back to a whole UTF-8 character) and "... (N bytes)" with its size.
std::string Abbreviate(std::string_view text, size_t limit);

// A duration as hours, minutes and seconds, leading zero units left out:
// "1m0s", "5m0s", "1h30m0s", "1.5s"; below a second in the largest fitting
// unit: "500ms", "1.2µs", "3ns"; zero is "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// The shortest decimal digits that read back as the finite `value`, laid out
// without an exponent ("123456789012345680000", "0.0000001", "-0").
std::string ShortestFixed(double value);
// The same digits in exponent form, two exponent digits at least:
// "1.5e-07", "1e+21".
std::string ShortestScientific(double value);
// std::from_chars for a double, also where the C++ library has none for
// floating point (g++ 10, Debian 11): the same text is read, the same
// errors given, and `value` is left alone on an error.
std::from_chars_result FromChars(const char* first, const char* last, double& value);

// The stand-ins used where the C++ library lacks the floating-point forms
// of to_chars and from_chars, built everywhere so that tests hold them
// against the library's own.
namespace portable {
std::string ShortestScientific(double value);
std::from_chars_result FromChars(const char* first, const char* last, double& value);
}  // namespace portable

// A number in its default "%v" form: the shortest digits, in exponent form
// when the decimal exponent is below -4 or 21 and above ("35.6762",
// "1e-05", "1e+21"); "NaN", "+Inf", "-Inf".
std::string FormatFloat(double value);

// Whether `text` is valid UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF). At `pos`, the length of the valid sequence starting there,
// or 0 when the byte there starts no valid sequence.
size_t Utf8SequenceLength(std::string_view text, size_t pos);

// ASCII-only case-insensitive comparison.
bool EqualFold(std::string_view a, std::string_view b);

// Removes leading and trailing white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view text);

}  // namespace platform
