#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

// Running other programs: the service manager's tools, a new build's check.
namespace platform::process {

struct Command {
  // The program file (a path; no search) and the arguments after its name.
  std::string file;
  std::vector<std::string> args{};
  // The environment ("NAME=value" entries); none: this process's own.
  std::optional<std::vector<std::string>> env{};
  // Receives standard output when set, at most its first 64 KiB; otherwise
  // standard output goes to /dev/null like standard input and error.
  std::string* output = nullptr;
  // How long it may run; zero: no limit. A program still running at the
  // limit is killed with its whole process group (it gets one of its own).
  std::chrono::milliseconds limit{0};
};

// Marks the errors of a program that could not be started or waited for,
// as against one that ran and failed.
inline const Error ErrNotRun = Error::New("program did not run");

// Programs start in "/" with no descriptor of this process beyond their
// standard streams.

// Marks every descriptor of this process from 3 up close-on-exec, so that a
// program this process execs in place of itself gets none of them.
void MarkCloseOnExec();

// Runs the command with no signal blocked and waits for it. Errors read
// "exit status 3", "signal: segmentation fault", "did not end within 10s",
// or "fork/exec <file>: <reason>" (marked ErrNotRun).
Error Run(const Command& command);

// Starts the command in a session of its own, with /dev/null for its
// standard streams, and does not wait for it: it outlives this process.
// `output` and `limit` do not apply.
Error StartDetached(const Command& command);

}  // namespace platform::process
