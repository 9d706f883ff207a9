/*
 * Runs the world script as a child process and steers it through files in a temporary directory.
 * The constructor waits for the "ready" file, then takes the ports and the nginx process ID from
 * world.json. After that the setters write or remove control files and the getters parse the
 * record files. Stopping sends SIGTERM and keeps the exit status; the destructor does the same if
 * nobody has stopped the world before.
 */
#include "tests/support/world.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

std::string Url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace

World::World(WorldOptions options) {
  std::vector<std::string> args = {ZELVO_PYTHON3,
                                   ZELVO_WORLD_SCRIPT,
                                   "run",
                                   "--dir",
                                   dir_.path(),
                                   "--backend-port",
                                   std::to_string(options.backend_port),
                                   "--service-port",
                                   std::to_string(options.service_port),
                                   "--nginx-port",
                                   std::to_string(options.nginx_port),
                                   "--ping-port",
                                   std::to_string(options.ping_port),
                                   "--servers",
                                   std::to_string(options.servers)};
  child_ = std::make_unique<Child>(ChildOptions{args, EnvironmentWith({}), "", false});

  const std::string ready = dir_.Join("ready");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(ready)) {
    // A zero time-out polls once. Any exit ends the wait at once, even with status 0, because the
    // optional then holds a value.
    if (child_->Wait(std::chrono::milliseconds(0)) || std::chrono::steady_clock::now() > deadline) {
      // The destructor does not run when the constructor throws, but the finished members are
      // destroyed: child_ first, which kills a script still running, then dir_ with its files.
      throw std::runtime_error("the test world did not start:\n" + child_->Stderr());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto info = nlohmann::json::parse(ReadFile("world.json"));
  // The ports passed in may be 0, so the real ones come from the script. A missing key makes at()
  // throw.
  backend_port_ = info.at("backend").get<int>();
  service_port_ = info.at("service").get<int>();
  nginx_port_ = info.at("nginx").get<int>();
  ping_port_ = info.at("ping").get<int>();
  nginx_pid_ = info.at("pids").at("nginx").get<pid_t>();
}

World::~World() { Stop(); }

std::optional<int> World::Stop() {
  if (!status_ && child_) {
    child_->Signal(SIGTERM);
    // On a time-out status_ stays empty, so the next call signals and waits again.
    status_ = child_->Wait(std::chrono::seconds(15));
  }
  return status_;
}

std::string World::ServiceURL() const { return Url(service_port_); }
std::string World::BackendURL() const { return Url(backend_port_); }
std::string World::UploadURL() const { return Url(nginx_port_) + "/speedtest/upload.php"; }

void World::SetBackendConfig(const std::string& json) { WriteFile("backend-config.json", json); }

namespace {

void SetStatus(World& world, const std::string& file, int status) {
  // 0 removes the override; 500 writes "500\n".
  if (status == 0) {
    world.RemoveFile(file);
  } else {
    world.WriteFile(file, std::to_string(status) + "\n");
  }
}

}  // namespace

void World::SetBackendStatus(int status) { SetStatus(*this, "backend-status", status); }

void World::SetWebhookStatus(int status) { SetStatus(*this, "webhook-status", status); }

namespace {

// One field of every request in a record file, oldest first.
std::vector<std::string> RecordedField(const std::string& records, const char* field) {
  std::vector<std::string> values;
  std::istringstream lines(records);
  for (std::string line; std::getline(lines, line);) {
    // An absent field still adds "", so Webhooks() and WebhookKeys() match index by index.
    if (!line.empty()) values.push_back(nlohmann::json::parse(line).value(field, std::string()));
  }
  return values;
}

}  // namespace

std::vector<std::string> World::Webhooks() const { return RecordedField(ReadFile("webhooks.jsonl"), "body"); }

std::vector<std::string> World::WebhookKeys() const {
  return RecordedField(ReadFile("webhooks.jsonl"), "idempotency_key");
}

void World::WriteFile(const std::string& name, const std::string& content) {
  // The world re-reads its files on every request: never let it see half.
  std::filesystem::path path = dir_.Join(name);
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::path temp = path;
  // The temporary file sits beside its target, on the same file system, where a rename replaces
  // the old file in one step.
  temp += ".tmp";
  {
    // The inner block closes the stream, and so flushes it, before the rename.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.good()) throw std::runtime_error("cannot write " + temp.string());
  }
  std::filesystem::rename(temp, path);
}

std::string World::ReadFile(const std::string& name) const {
  std::ifstream in(dir_.Join(name), std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened adds nothing to s, so record files not yet written give empty
  // lists.
  s << in.rdbuf();
  return s.str();
}

void World::RemoveFile(const std::string& name) {
  std::error_code ec;
  // The error code absorbs failures, so clearing an override that was never set does no harm.
  std::filesystem::remove(dir_.Join(name), ec);
}

}  // namespace testsupport
