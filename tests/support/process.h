#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct ChildOptions {
  std::vector<std::string> args;  // args[0] is the program path.
  // The whole environment of the child ("NAME=value").
  std::vector<std::string> env;
  // Standard input: "" for /dev/null, or the text to feed through a pipe
  // (closed afterwards). Ignored with `pty`.
  std::string stdin_text;
  // Standard input and output on a pseudo-terminal (use WriteTerminal),
  // the controlling terminal of the child's own session; standard error
  // stays a pipe.
  bool pty = false;
};

// A child process whose standard output and error are collected as they
// arrive. The destructor kills a child that is still running.
class Child {
 public:
  explicit Child(const ChildOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  void WriteTerminal(const std::string& text);

  // Waits until the collected output contains `text`; false on time-out.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout);
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout);

  // Waits for the child to end and for its output to be drained (for at
  // most two seconds more: a process it started may hold the streams). The
  // exit status, 128 + signal for a child ended by a signal, or none on
  // time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  std::string Stdout();
  std::string Stderr();

 private:
  bool WaitFor(const std::string& (Child::*stream)() const, const std::string& text,
               std::chrono::milliseconds timeout);
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  void Drain(int fd, std::string* into);

  pid_t pid_ = -1;
  int terminal_fd_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;  // Guarded by mu_.
  std::string err_;  // Guarded by mu_.
  int open_streams_ = 0;  // Guarded by mu_.
  std::vector<std::thread> readers_;
};

// The environment of this process with `overrides` ("NAME=value" sets,
// "NAME" alone removes).
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides);

// Makes every later thread (and process) creation of this process fail with
// EAGAIN: it becomes the user nobody, whose process limit is then 0 (root is
// exempt from that limit). False when it cannot. There is no way back: for
// the child of a death test only.
bool ForbidNewThreads();

}  // namespace testsupport
