/*
 * Turns text, durations and numbers into strings, and parses numbers back. Quote and EscapeControl
 * walk their input by asking Utf8SequenceLength at each position: above 1 a whole character is
 * copied, 0 marks a bad byte that is hex-escaped alone. Floating-point output starts from
 * ShortestScientific, whose result SplitScientific takes apart so that ShortestFixed can lay the
 * digits out without an exponent; FormatFloat chooses between the two forms. The wrappers call the
 * portable functions only where the library does not define __cpp_lib_to_chars.
 */
#include "platform/format.h"

#include <charconv>
#include <cerrno>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace platform {

size_t Utf8SequenceLength(std::string_view s, size_t pos) {
  // Past the end this gives 0x100, which lies outside every range tested below, so a truncated
  // sequence fails without bounds checks of its own.
  auto byte = [&](size_t i) -> unsigned { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0x100u; };
  auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    unsigned b = byte(i);
    return b >= lo && b <= hi;
  };
  unsigned b0 = byte(pos);
  if (b0 < 0x80) return 1;
  // 0xC0 and 0xC1 are left out: they could only spell values below 0x80, which one byte holds.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(pos + 1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;  // No overlong forms.
    unsigned hi = b0 == 0xED ? 0x9F : 0xBF;  // No surrogates.
    return cont(pos + 1, lo, hi) && cont(pos + 2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // After 0xF0 a second byte below 0x90 would spell a value under U+10000, which fits in three
    // bytes.
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;  // Nothing above U+10FFFF.
    return cont(pos + 1, lo, hi) && cont(pos + 2) && cont(pos + 3) ? 4 : 0;
  }
  // Stray continuation bytes, 0xC0, 0xC1, 0xF5 and above, and a position at or past the end arrive
  // here.
  return 0;
}

std::string Quote(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = Utf8SequenceLength(text, i);
    if (len > 1) {
      out.append(text.substr(i, len));
      i += len;
      continue;
    }
    // Here len is 0 or 1, so exactly one byte is consumed. The step comes before the switch
    // because its cases continue the loop directly; after a bad byte the scan resumes at the very
    // next one.
    ++i;
    switch (c) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    // The len test keeps invalid bytes from 0x80 up out of the plain branch: 0xFF has len 0 and
    // becomes \xff.
    if (len == 1 && c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  out += '"';
  return out;
}

std::string EscapeControl(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t len = Utf8SequenceLength(text, i);
    // A length of 2 proves that text[i + 1] exists. The lead byte 0xC2 contributes 0x80, so the
    // second byte equals the code point: C2 9B is U+009B and its hex digits can be written as they
    // are.
    if (len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // U+0080..U+009F: C1 controls, which some terminals obey (CSI).
      auto second = static_cast<unsigned char>(text[i + 1]);
      out += "\\u00";
      out += kHex[second >> 4];
      out += kHex[second & 0xF];
      i += 2;
      continue;
    }
    if (len > 1 || (len == 1 && c >= 0x20 && c != 0x7F)) {
      out.append(text.substr(i, len));
      i += len;
      continue;
    }
    ++i;
    switch (c) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::string Abbreviate(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The text is longer than limit, so text[limit], the first byte to be dropped, exists. If it is
  // a continuation byte, the cut would split a character.
  size_t cut = limit;
  // Back to the start of a character: continuation bytes are 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

namespace {

// Writes v / 10^prec with trailing fractional zeros (and a bare point) dropped.
std::string FixedFraction(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac != 0) {
    char digits[32];
    // Padding to prec digits keeps the zeros after the point: v = 1001000000 with prec 9 splits
    // into 1 and 1000000, printed as 001000000 and trimmed to 1.001. As frac is not zero, the
    // trimming stops at a digit.
    std::snprintf(digits, sizeof digits, "%0*" PRIu64, prec, frac);
    std::string f = digits;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool negative = ns < 0;
  // Magnitude as unsigned so that the most negative value is representable.
  uint64_t u = negative ? ~static_cast<uint64_t>(ns) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = FixedFraction(u, 3) + "µs";
    } else {
      out = FixedFraction(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1'000'000'000ULL;
    // Seconds and their fraction come from one integer, the nanoseconds within the minute, so
    // nothing is rounded: 61001ms leaves 1001000000 here, giving "1.001s" after "1m".
    std::string seconds = FixedFraction(u % 60'000'000'000ULL, 9) + "s";
    uint64_t minutes = secs / 60;
    if (minutes == 0) {
      out = seconds;
    } else {
      uint64_t hours = minutes / 60;
      out = std::to_string(minutes % 60) + "m" + seconds;
      // Minutes are written even when zero once there are hours, as in "26h0m0s".
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

std::string ShortestScientific(double value) {
#if defined(__cpp_lib_to_chars)
  char buf[32];
  // The longest result, such as -1.7976931348623157e+308, has 24 characters. to_chars writes no
  // terminating zero, hence the string built from two pointers.
  auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  return std::string(buf, end);
#else
  return portable::ShortestScientific(value);
#endif
}

std::from_chars_result FromChars(const char* first, const char* last, double& value) {
#if defined(__cpp_lib_to_chars)
  return std::from_chars(first, last, value);
#else
  return portable::FromChars(first, last, value);
#endif
}

namespace portable {

// The fewest significant digits that read back as `value`: printf rounds
// correctly, so the first precision that round-trips gives to_chars'
// digits.
std::string ShortestScientific(double value) {
  // NaN equals nothing, itself included, so the read-back test below could not recognise it.
  if (!std::isfinite(value)) return std::isnan(value) ? "nan" : (value < 0 ? "-inf" : "inf");
  char buf[40];
  // The precision counts digits after the point, so 0 tries a single digit. Precision 16, or 17
  // significant digits, is enough for any finite double.
  for (int precision = 0; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*e", precision, value);
    if (std::strtod(buf, nullptr) == value) break;
  }
  return buf;
}

// strtod reads more than from_chars: leading space, a "+", and hexadecimal
// after "0x" (from_chars reads the "0" alone). Those are refused or cut
// first; the agent never changes the C locale, so the decimal point is
// ".". strtod reports a subnormal result as a range error too; from_chars
// only one that is zero or infinite.
std::from_chars_result FromChars(const char* first, const char* last, double& value) {
  // strtod needs a terminating zero, which the caller's range need not have.
  std::string text(first, last);
  const size_t sign = text.starts_with('-') ? 1 : 0;
  const std::string_view sign_free = std::string_view(text).substr(sign);
  if (sign_free.empty() || std::isspace(static_cast<unsigned char>(sign_free.front())) || sign_free.front() == '+' ||
      sign_free.front() == '-') {
    return {first, std::errc::invalid_argument};
  }
  if (sign_free.size() > 1 && sign_free[0] == '0' && (sign_free[1] == 'x' || sign_free[1] == 'X')) {
    // Only the sign and the "0" stay: "-0X1p3" becomes "-0", so the returned pointer stops before
    // the "X".
    text.resize(sign + 1);
  }
  // strtod leaves errno alone on success, so a stale ERANGE would otherwise be taken for its own.
  errno = 0;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  const auto read = end - text.c_str();
  if (read == 0) return {first, std::errc::invalid_argument};
  if (errno == ERANGE && (parsed == 0 || std::isinf(parsed))) return {first + read, std::errc::result_out_of_range};
  value = parsed;
  return {first + read, std::errc()};
}

}  // namespace portable

namespace {

// Splits "-d.ddde±XX" into sign, digits and decimal exponent.
void SplitScientific(const std::string& sci, bool& negative, std::string& digits, int& exponent) {
  std::string_view rest = sci;
  negative = rest.starts_with('-');
  if (negative) rest.remove_prefix(1);
  size_t e = rest.find('e');
  // The "e" must be present, so only the form of a finite value belongs here; FormatFloat answers
  // NaN and infinities before it calls. atoi accepts the sign and padding: "-07" gives -7.
  exponent = std::atoi(std::string(rest.substr(e + 1)).c_str());
  digits.clear();
  for (char c : rest.substr(0, e)) {
    if (c != '.') digits += c;
  }
}

}  // namespace

std::string ShortestFixed(double value) {
  // to_chars' own fixed form prints the exact binary value above 2^53
  // (123456789012345683968) where the shortest digits padded with zeros are
  // wanted (123456789012345680000); so lay out the shortest digits here.
  bool negative;
  std::string digits;
  int exponent;
  SplitScientific(ShortestScientific(value), negative, digits, exponent);
  std::string out = negative ? "-" : "";
  int point = exponent + 1;  // Digits before the decimal point.
  int count = static_cast<int>(digits.size());
  // For 1e-07 the digits are "1" and point is -6: "0.", six zeros, then "1".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    // 1e+20 has one digit and point 21, so 20 zeros follow. Zero has digit "0" and point 1 and
    // needs none.
    out += digits;
    out.append(static_cast<size_t>(point - count), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

std::string FormatFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  std::string sci = ShortestScientific(value);
  bool negative;
  std::string digits;
  int exponent;
  SplitScientific(sci, negative, digits, exponent);
  // Both bounds of the fixed form are inclusive: exponents -4 and 20 still go to ShortestFixed.
  if (value != 0 && (exponent < -4 || exponent >= 21)) return sci;
  return ShortestFixed(value);
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Equal sizes are also what keeps b[i] in range below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The result is a view into `text`, so those characters must outlive it.
std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

Result<int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return ErrSyntax;
  // The magnitude of the most negative value is one more than the largest.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return ErrSyntax;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so value cannot wrap. With limit 9223372036854775807 and digit 8
    // the bound is 922337203685477579, so 922337203685477580 is refused; a minus sign raises the
    // limit by one and the same digits pass.
    if (value > (limit - digit) / 10) return ErrRange;
    value = value * 10 + digit;
  }
  // Negated while unsigned: for the most negative value the magnitude is 2^63, which int64_t
  // cannot hold as a positive number.
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

}  // namespace platform
