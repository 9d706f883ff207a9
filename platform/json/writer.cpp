/*
 * Builds a JSON document by appending to one string while a stack of open containers decides what
 * goes between the pieces. A value passes through BeforeValue first, which aborts on a misplaced
 * call or writes the comma and line break an array element needs; for object members Key does that
 * work. A number without a JSON form parks its error until Finish, which hands out either the text
 * or that error.
 */
#include "platform/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/format.h"

namespace platform::json {

namespace {

// Never returns, so the code behind each check can rely on the condition it tested.
[[noreturn]] void Misuse(const char* what) {
  std::fprintf(stderr, "json writer misuse: %s\n", what);
  std::abort();
}

void AppendQuoted(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = Utf8SequenceLength(text, i);
    if (len == 0) {
      // Each stray byte on its own, so the valid text after it survives.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // The two characters are E2 80 A8 and E2 80 A9; clearing the lowest bit of the last byte
    // matches both. Testing len first keeps the reads at i + 1 and i + 2 inside a complete
    // sequence.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      // U+2028 and U+2029 end lines in JavaScript.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 3;
      continue;
    }
    if (len > 1) {
      out.append(text.substr(i, len));
      i += len;
      continue;
    }
    ++i;
    // Here continue goes on with the while loop, so just the bytes without a case of their own
    // reach the test below.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      // Escaped so that a document can sit inside HTML unchanged.
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

std::string QuoteString(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

Result<std::string> FormatNumber(double value) {
  if (std::isnan(value)) return Error::New("json: unsupported value: NaN");
  if (std::isinf(value)) {
    return Error::New(value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  }
  double abs = std::fabs(value);
  // Zero is kept out of the lower bound, or it would come out in exponent form.
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    std::string out = ShortestScientific(value);
    // to_chars pads the exponent to two digits; peers write "1e-7". Small
    // numbers are the only ones here with a single-digit exponent.
    size_t n = out.size();
    // For "1e-07" n is 5, so 'e', '-' and '0' sit at 1, 2 and 3, and erasing index 3 leaves
    // "1e-7". In "1e-10" index 3 holds '1' and nothing changes.
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
    return out;
  }
  return ShortestFixed(value);
}

void Writer::Newline(size_t depth) {
  if (indent_ <= 0) return;
  out_ += '\n';
  out_.append(depth * static_cast<size_t>(indent_), ' ');
}

void Writer::BeforeValue() {
  if (stack_.empty()) {
    if (!out_.empty()) Misuse("second top-level value");
    return;
  }
  Level& top = stack_.back();
  if (top.is_object) {
    if (!top.key_pending) Misuse("value in an object without a key");
    // Key has already written the comma and counted the member.
    top.key_pending = false;
    return;
  }
  if (top.count > 0) out_ += ',';
  ++top.count;
  Newline(stack_.size());
}

void Writer::Open(char bracket) {
  // Must come before the push: the new container is itself a value of its parent.
  BeforeValue();
  out_ += bracket;
  stack_.push_back(Level{.is_object = bracket == '{'});
}

void Writer::Close(char bracket) {
  bool is_object = bracket == '}';
  if (stack_.empty() || stack_.back().is_object != is_object) Misuse("end without a matching begin");
  if (stack_.back().key_pending) Misuse("end of object after a key without a value");
  // Read before the pop destroys the level. The line break comes after the pop, so the bracket
  // lines up with the parent's depth.
  size_t count = stack_.back().count;
  stack_.pop_back();
  if (count > 0) Newline(stack_.size());
  out_ += bracket;
}

void Writer::BeginObject() { Open('{'); }
void Writer::EndObject() { Close('}'); }
void Writer::BeginArray() { Open('['); }
void Writer::EndArray() { Close(']'); }

void Writer::Key(std::string_view key) {
  if (stack_.empty() || !stack_.back().is_object) Misuse("key outside an object");
  Level& top = stack_.back();
  if (top.key_pending) Misuse("two keys in a row");
  if (top.count > 0) out_ += ',';
  ++top.count;
  top.key_pending = true;
  Newline(stack_.size());
  AppendQuoted(out_, key);
  out_ += indent_ > 0 ? ": " : ":";
}

void Writer::String(std::string_view value) {
  BeforeValue();
  AppendQuoted(out_, value);
}

void Writer::Int(int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
}

void Writer::Double(double value) {
  BeforeValue();
  Result<std::string> text = FormatNumber(value);
  if (text.ok()) {
    out_ += *text;
    return;
  }
  if (!err_) err_ = text.err();
  // Keeps the document well formed; Finish reports the error instead.
  out_ += "null";
}

void Writer::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

Result<std::string> Writer::Finish() && {
  // Misuse is checked before the parked error, so an unclosed document aborts even if a number in
  // it had failed.
  if (!stack_.empty()) Misuse("document finished inside an object or array");
  if (out_.empty()) Misuse("document finished without a value");
  if (err_) return err_;
  return std::move(out_);
}

}  // namespace platform::json
