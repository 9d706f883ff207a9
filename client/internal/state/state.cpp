#include "client/internal/state/state.h"

#include <stdlib.h>

#include <cerrno>

#include "platform/fs.h"
#include "platform/uuid.h"

namespace client::state {

using platform::Error;
using platform::Result;
namespace fs = platform::fs;

namespace {

constexpr const char* kDirName = "ZelvoSpeedtest";
constexpr const char* kDeviceIDFile = "device-id";
constexpr const char* kConfigFile = "config.json";
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
// A temporary file this old belongs to no write still going on.
constexpr std::chrono::seconds kStaleTemporaryAge{60};

std::string Env(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

// The device identifier in `path`, created on the first start. Two agents
// starting at once agree on one identifier: only one creation can succeed,
// and the other reads what the winner wrote.
Result<std::string> LoadOrCreateDeviceID(const std::string& path) {
  auto existing = fs::ReadFile(path);
  if (existing.ok()) return existing;
  if (existing.err().Errno() != ENOENT) return Wrap(existing.err(), "read device-id");
  auto id = platform::NewUUID();
  if (!id.ok()) return Wrap(id.err(), "generate device-id");
  Error err = fs::CreateFileExclusive(path, *id, kFileMode);
  if (!err) return id;
  if (err.Errno() != EEXIST) return Wrap(err, "write device-id");
  existing = fs::ReadFile(path);
  if (!existing.ok()) return Wrap(existing.err(), "read device-id");
  return existing;
}

}  // namespace

Result<std::string> UserDir() {
  std::string base = Env("XDG_DATA_HOME");
  if (base.empty()) {
    std::string home = Env("HOME");
    if (home.empty()) return Error::New("$HOME is not defined");
    base = fs::JoinPath({home, ".local", "share"});
  }
  return fs::JoinPath({base, kDirName});
}

Result<std::shared_ptr<State>> Load(const std::string& dir, StartupConfig startup) {
  if (startup.PollMinutes <= 0) startup.PollMinutes = 5;
  if (Error err = fs::MkdirAll(dir, kDirMode)) return Wrap(err, "create state dir");
  auto st = std::make_shared<State>();
  st->dir_ = dir;
  st->Startup = std::move(startup);
  // Writes cut short by a crash or a kill leave their temporary files.
  for (const char* name : {kDeviceIDFile, kConfigFile}) {
    fs::SweepTemporaryFiles(fs::JoinPath({dir, name}), kStaleTemporaryAge);
  }

  auto id = LoadOrCreateDeviceID(fs::JoinPath({dir, kDeviceIDFile}));
  if (!id.ok()) return id.err();
  st->DeviceID = std::move(*id);

  // A missing or damaged config.json only means there is no stored document.
  auto data = fs::ReadFile(fs::JoinPath({dir, kConfigFile}));
  if (data.ok()) {
    auto cfg = DecodeBackendConfig(*data);
    if (cfg.ok()) st->Last = std::make_shared<BackendConfig>(std::move(*cfg));
  }
  return st;
}

Error State::SaveConfig(std::shared_ptr<BackendConfig> cfg) {
  auto data = EncodeBackendConfig(*cfg);
  if (!data.ok()) return data.err();
  if (Error err = fs::WriteFileAtomic(fs::JoinPath({dir_, kConfigFile}), *data, kFileMode)) return err;
  Last = std::move(cfg);
  return {};
}

}  // namespace client::state
