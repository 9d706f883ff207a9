#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/service/service.h"

namespace client::svc {

// The agent's service definition: "ZelvoSpeedtest", running this executable
// with the single argument "run".
platform::service::Config config();

// Whether nobody but root and this process's user can replace the file at
// `executable` (an absolute path): neither it nor any folder above it is
// owned by another user, or writable by group or others (a folder with the
// sticky bit aside). The error names the path at fault.
platform::Error CheckOnlyOwnerCanReplace(const std::string& executable);

// Registers the service with the init system and starts it, refusing
// ("unsafe executable: ...") an executable that another user could replace,
// before anything is written or run.
platform::Error Install(const platform::service::Environment& env = {});
// Stops the service (ignoring failure), then removes its definition.
platform::Error Uninstall(const platform::service::Environment& env = {});

// The agent's service as the init system sees it.
struct ServiceState {
  std::string init;               // InitSystemName: "systemd", "unix-systemv", ...
  bool installed = false;
  std::optional<bool> active;     // None: the init system cannot tell.
};
ServiceState State(const platform::service::Environment& env = {});

// Runs the agent under the service manager: `runFn` on a thread of its own
// until SIGINT or SIGTERM calls `stopFn`. An error of `runFn` is logged as
// "[svc] run error: %v" and ends the process with status 1, so that the
// service manager starts the agent again. Call it from the main thread
// before any other thread starts.
platform::Error RunService(std::function<platform::Error()> runFn, std::function<void()> stopFn,
                           const platform::service::Environment& env = {});

// Has the service manager restart the installed service, handed over to
// something that outlives this process (see service::Service::Restart):
// called from inside the service, which the restart's stop ends.
platform::Error Restart(const platform::service::Environment& env = {});

// Stops the installed service (a failure is only logged) and starts it
// again, waiting for both: for a process outside the service, such as the
// update's guard.
platform::Error RestartNow(const platform::service::Environment& env = {});

// Starts `command` outside the service, so that the service's own stop or
// restart does not end it (see service::Service::StartOutside).
platform::Error StartOutside(const std::string& name, const std::vector<std::string>& command,
                             const platform::service::Environment& env = {});

// Runs the executable afresh (the path resolved at start-up, which after a
// self-update holds the new build) with the same arguments in place of this
// process image: the same process, process group, terminal, environment and
// standard streams, with no signal blocked, and the "NAME=value" entries of
// `extra_env` added to the environment. Returns only when that fails.
platform::Error Reexec(const std::vector<std::string>& extra_env = {});

}  // namespace client::svc
