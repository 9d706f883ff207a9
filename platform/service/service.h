#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace platform::service {

// What the service manager needs to know about a service.
struct Config {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::string Executable;  // Empty: the running executable.
  std::vector<std::string> Arguments;
};

// The program a service runs: Start must return at once (the work goes on
// elsewhere); Stop asks the work to end and returns at once.
class Program {
 public:
  virtual ~Program() = default;
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
};

// Where the service manager looks: tests point these at a temporary tree
// and a search path holding a fake systemctl.
struct Environment {
  std::string root = "/";  // File-system root for every path the manager reads or writes.
  std::string path;        // Executable search path; empty: $PATH.
};

// The init systems, in the order they are detected.
enum class InitSystem { kSystemd, kUpstart, kOpenRC, kRcS, kProcd, kSysV };
const char* InitSystemName(InitSystem init);

// The first init system whose test passes (systemd first, System V init
// always matches).
InitSystem Detect(const Environment& env);

// A service of the detected init system.
class Service {
 public:
  virtual ~Service() = default;
  // Writes and enables the definition; "Init already exists: <path>" when
  // there is one.
  virtual Error Install() = 0;
  // Disables and deletes the definition.
  virtual Error Uninstall() = 0;
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
  // Has the service stopped and started again by something that outlives
  // this process, so that a service can restart itself: one job queued with
  // systemd, or a detached helper in a session of its own. Returns once the
  // restart is handed over, not when it is done.
  virtual Error Restart() = 0;
  // Starts `command` (the program's path, then its arguments) where the
  // service's stop or restart cannot end it: a transient unit named `name`
  // under systemd (every process a unit starts dies with its stop), a
  // process in a session of its own elsewhere. Does not wait for it.
  virtual Error StartOutside(const std::string& name, const std::vector<std::string>& command) = 0;
  // Whether the definition is there, and whether the service manager says
  // the service runs (none when it cannot tell).
  virtual bool Installed() const = 0;
  virtual std::optional<bool> Active() const = 0;
  // Calls program.Start (its error is returned at once), waits for SIGINT or
  // SIGTERM, calls program.Stop and returns its error.
  virtual Error Run() = 0;
};

// A service handle for `config` on the detected init system; `program` may
// be null when the handle is not used to run. Fails when the name is empty.
Result<std::unique_ptr<Service>> New(std::shared_ptr<Program> program, const Config& config,
                                     const Environment& env = {});

// The systemd unit text for `config` with the absolute executable path
// `executable` (spaces written as \x20).
std::string SystemdUnit(const Config& config, const std::string& executable);

}  // namespace platform::service
