#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace client::state {

// Measurement settings of the backend's configuration document.
struct SpeedtestConfig {
  std::string Schedule;  // "schedule": cron expression; empty means none.
  // "splay": how far runs spread after their due times, a duration as
  // "@every" takes it; empty means none.
  std::string Splay;
};

// Update trigger of the backend's configuration document.
struct SystemConfig {
  std::string UpdateToken;  // "update_token": a new value asks for an update.
  std::string UpdateURL;    // "update_url": where the new build comes from.
};

// The configuration document the backend hands out and config.json stores.
struct BackendConfig {
  std::string Version;  // "version": the backend's label of this document.
  std::string Name;     // "name": a name the backend gives the device.
  SpeedtestConfig Speedtest;
  SystemConfig System;
};

// Decodes a document: keys match exactly or else ignoring letter case,
// unknown keys are ignored, null leaves a field empty, and a value of the
// wrong JSON type makes the whole document invalid. "null" is an empty
// document.
platform::Result<BackendConfig> DecodeBackendConfig(std::string_view json);

// The document as config.json holds it: two-space indented, members in the
// order version, name, speedtest (schedule, splay), system, empty texts
// other than version left out.
platform::Result<std::string> EncodeBackendConfig(const BackendConfig& cfg);

}  // namespace client::state
