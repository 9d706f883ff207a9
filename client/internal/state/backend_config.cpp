/*
 * Turns the configuration document from JSON text into a BackendConfig and back. Decoding parses
 * the text, requires an object or null at the root and fills one config section by section; the
 * first error ends it, so a caller gets a whole config or none. Encoding writes the members in a
 * fixed order whatever order they were read in.
 */
#include "client/internal/state/backend_config.h"

#include "platform/json/decode.h"
#include "platform/json/writer.h"

namespace client::state {

using platform::Error;
namespace json = platform::json;

namespace {

// Reads the object member `key` into `out` with `read`; null or missing
// leaves `out` as it is.
template <typename Reader>
Error ReadObject(const nlohmann::json& parent, std::string_view key, std::string_view path, Reader read) {
  const nlohmann::json* member = json::Member(parent, key);
  if (member == nullptr) return {};
  bool is_null = false;
  if (Error err = json::ExpectObject(*member, path, &is_null)) return err;
  // A null section counts like an absent one: read is not called, and the section's fields stay
  // empty.
  return is_null ? Error() : read(*member);
}

}  // namespace

platform::Result<BackendConfig> DecodeBackendConfig(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc.ok()) return doc.err();
  bool is_null = false;
  if (Error err = json::ExpectObject(*doc, "", &is_null)) return err;
  BackendConfig cfg;
  if (is_null) return cfg;
  // Each step runs only while err is unset, so the error returned belongs to the first bad member
  // in this order: {"name":6,"version":5} reports version.
  Error err = json::ReadString(*doc, "version", "version", cfg.Version);
  if (!err) err = json::ReadString(*doc, "name", "name", cfg.Name);
  if (!err) {
    err = ReadObject(*doc, "speedtest", "speedtest", [&](const nlohmann::json& obj) {
      Error e = json::ReadString(obj, "schedule", "speedtest.schedule", cfg.Speedtest.Schedule);
      return e ? e : json::ReadString(obj, "splay", "speedtest.splay", cfg.Speedtest.Splay);
    });
  }
  if (!err) {
    err = ReadObject(*doc, "system", "system", [&](const nlohmann::json& obj) {
      Error e = json::ReadString(obj, "update_token", "system.update_token", cfg.System.UpdateToken);
      return e ? e : json::ReadString(obj, "update_url", "system.update_url", cfg.System.UpdateURL);
    });
  }
  if (err) return err;
  return cfg;
}

platform::Result<std::string> EncodeBackendConfig(const BackendConfig& cfg) {
  json::Writer w(2);
  w.BeginObject();
  w.Key("version");
  w.String(cfg.Version);
  if (!cfg.Name.empty()) {
    w.Key("name");
    w.String(cfg.Name);
  }
  // The section is opened even when both of its texts are empty, which gives "speedtest": {};
  // system below is treated alike.
  w.Key("speedtest");
  w.BeginObject();
  if (!cfg.Speedtest.Schedule.empty()) {
    w.Key("schedule");
    w.String(cfg.Speedtest.Schedule);
  }
  if (!cfg.Speedtest.Splay.empty()) {
    w.Key("splay");
    w.String(cfg.Speedtest.Splay);
  }
  w.EndObject();
  w.Key("system");
  w.BeginObject();
  if (!cfg.System.UpdateToken.empty()) {
    w.Key("update_token");
    w.String(cfg.System.UpdateToken);
  }
  if (!cfg.System.UpdateURL.empty()) {
    w.Key("update_url");
    w.String(cfg.System.UpdateURL);
  }
  w.EndObject();
  w.EndObject();
  return std::move(w).Finish();
}

}  // namespace client::state
