/*
 * Builds error values as immutable linked nodes, each holding its full text and optionally a
 * cause, an errno and a mark. Adding context puts a new node in front of the old one, which stays
 * shared and unchanged. Lookups walk from the outermost node along the causes, and identity is the
 * node's address, not its text.
 */
#include "platform/error.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, 0, nullptr}));
}

Error Error::WithCause(std::string message, Error cause) {
  return Error(std::make_shared<const Node>(Node{std::move(message), cause.node_, 0, nullptr}));
}

Error Error::Marked(std::string message, Error cause, Error mark) {
  return Error(std::make_shared<const Node>(Node{std::move(message), cause.node_, 0, mark.node_}));
}

Error Error::FromErrno(int errnum, const std::string& what) {
  char buf[256];
  // Uses the returned pointer, since the GNU strerror_r may leave buf untouched.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // System messages follow the lower-case convention of our own errors.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(std::make_shared<const Node>(Node{what + ": " + text, nullptr, errnum, nullptr}));
}

const std::string& Error::Message() const {
  static const std::string kEmpty;
  return node_ ? node_->message : kEmpty;
}

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

int Error::Errno() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->errnum != 0) return n->errnum;
  }
  return 0;
}

bool Error::Matches(const Error& other) const {
  // Without the null checks, an unmarked error would match an empty one, as both pointers are
  // null.
  return node_ == other.node_ || (node_ && other.node_ && node_->mark == other.node_);
}

Error Wrap(Error cause, const std::string& prefix) {
  // Must be built before cause is moved from below.
  std::string message = prefix + ": " + cause.Message();
  return Error::WithCause(std::move(message), std::move(cause));
}

bool Is(const Error& err, const Error& target) {
  // The walk ends at the first empty error, so an empty err matches nothing, not even an empty
  // target.
  for (Error e = err; e; e = e.Cause()) {
    if (e.Matches(target)) return true;
  }
  return false;
}

void AbortWithMessage(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

}  // namespace platform
