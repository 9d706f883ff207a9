#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/internal/state/backend_config.h"
#include "platform/error.h"

namespace client::state {

// The build-time settings as the run routine hands them to Load.
struct StartupConfig {
  std::string BackendURL;
  std::string APIKey;
  int64_t PollMinutes = 0;  // At least 1 after Load.
};

// The device's identity and memory across restarts, kept in a state
// directory as two files: "device-id" and "config.json".
//
// Threads: Load runs once before anything else uses the state. DeviceID and
// Startup never change afterwards and may be read from any thread. SaveConfig
// is called, and Last read, only on the configuration poller's thread (and by
// the run routine before the poller starts).
class State {
 public:
  std::string DeviceID;  // Exactly as stored in device-id.
  StartupConfig Startup;
  std::shared_ptr<BackendConfig> Last;  // Last document stored; may be null.

  // Stores cfg as config.json and makes it Last. The file is replaced whole:
  // a crash leaves either the previous document or this one. On failure the
  // error comes back unwrapped and Last is unchanged.
  platform::Error SaveConfig(std::shared_ptr<BackendConfig> cfg);

  const std::string& dir() const { return dir_; }

 private:
  friend platform::Result<std::shared_ptr<State>> Load(const std::string& dir, StartupConfig startup);
  std::string dir_;
};

// The per-user state directory of a foreground agent:
// $XDG_DATA_HOME/ZelvoSpeedtest, or else $HOME/.local/share/ZelvoSpeedtest.
platform::Result<std::string> UserDir();

// Opens the state in `dir`, creating the directory (0700) and, on the first
// start, a new device identifier (device-id, 0600). A PollMinutes of 0 or
// less becomes 5. A missing or unreadable config.json leaves Last null.
platform::Result<std::shared_ptr<State>> Load(const std::string& dir, StartupConfig startup);

}  // namespace client::state
