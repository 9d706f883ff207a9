#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

struct WorldOptions {
  // 0 picks a free port.
  int backend_port = 0;
  int service_port = 0;
  int nginx_port = 0;
  int ping_port = 0;
  // Servers in the generated lists (all of them the one nginx).
  int servers = 3;
};

// The local test world (tests/world/world.py) in a fresh temporary directory:
// a real nginx as the test server, the public service's emulator, the
// management backend's emulator and a PING responder, all on 127.0.0.1.
// The constructor waits until everything accepts connections and throws
// std::runtime_error if the world does not come up; the destructor stops it.
// Files written into dir() steer the running world (see world.py).
class World {
 public:
  explicit World(WorldOptions options = {});
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  int backend_port() const { return backend_port_; }
  int service_port() const { return service_port_; }
  int nginx_port() const { return nginx_port_; }
  int ping_port() const { return ping_port_; }
  pid_t nginx_pid() const { return nginx_pid_; }
  std::string dir() const { return dir_.path(); }

  // "http://127.0.0.1:<port>"
  std::string ServiceURL() const;
  std::string BackendURL() const;
  // The test server's upload URL, as the server lists give it.
  std::string UploadURL() const;

  // The configuration the backend answers with from now on.
  void SetBackendConfig(const std::string& json);
  // A status for the backend's configuration answers; 0 restores 200.
  void SetBackendStatus(int status);
  // The webhook bodies received so far, oldest first.
  std::vector<std::string> Webhooks() const;
  // The same requests' Idempotency-Key headers ("" for none).
  std::vector<std::string> WebhookKeys() const;
  // A status for the backend's webhook answers; 0 restores 200.
  void SetWebhookStatus(int status);

  // Writes dir()/name whole (atomically, creating parent directories), e.g.
  // "servers.json" or "updates/zelvoagent".
  void WriteFile(const std::string& name, const std::string& content);
  // dir()/name, or "" if it does not exist.
  std::string ReadFile(const std::string& name) const;
  void RemoveFile(const std::string& name);

  // Stops the world (SIGTERM) and returns its exit status; later calls
  // return the same. Everything it started has ended when this returns 0.
  std::optional<int> Stop();

 private:
  TempDir dir_;
  std::unique_ptr<Child> child_;
  std::optional<int> status_;
  int backend_port_ = 0;
  int service_port_ = 0;
  int nginx_port_ = 0;
  int ping_port_ = 0;
  pid_t nginx_pid_ = -1;
};

}  // namespace testsupport
