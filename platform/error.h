#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace platform {

// An error value: empty (no error) or a message with an optional cause.
// Wrapping keeps the cause, so callers can ask Is(err, sentinel) anywhere
// along the chain. Copies share the same node, which is what makes a
// sentinel recognisable after it has been passed around.
class Error {
 public:
  Error() = default;

  // A new error with its own identity; use for sentinels and leaf errors.
  static Error New(std::string message);
  // An error whose full text is `message` and which wraps `cause`.
  static Error WithCause(std::string message, Error cause);
  // Like WithCause, and Is(result, mark) holds too: tags an error with a
  // sentinel that callers test for, without putting its text in the message.
  static Error Marked(std::string message, Error cause, Error mark);
  // An operating-system failure: "<what>: <strerror in lower case>".
  static Error FromErrno(int errnum, const std::string& what);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text, outermost prefix first; empty for no error.
  const std::string& Message() const;
  // The wrapped error, or an empty error.
  Error Cause() const;
  // The errno of the innermost operating-system failure in the chain, or 0.
  int Errno() const;

  // Whether this very error (not its causes) is `other` or is marked as it.
  bool Matches(const Error& other) const;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    int errnum = 0;
    std::shared_ptr<const Node> mark;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// "prefix: <cause's message>", keeping the cause in the chain.
Error Wrap(Error cause, const std::string& prefix);

// Whether `err` or any error it wraps is `target`.
bool Is(const Error& err, const Error& target);

// Only a programming error calls this: writes `message` and a newline to
// standard error and aborts.
[[noreturn]] void AbortWithMessage(std::string_view message);

// A value or an error, never both.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {}  // NOLINT: implicit by design

  bool ok() const { return std::holds_alternative<T>(v_); }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  // The error; empty when the result holds a value.
  Error err() const { return ok() ? Error() : std::get<Error>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace platform
