#pragma once

// The build-time settings, fixed when the executable is linked. Their values
// come from CMake (settings/CMakeLists.txt), never from the environment.
namespace build_settings {

extern const char* const kVersion;
extern const char* const kBackendURL;
extern const char* const kAPIKey;  // Never printed or logged.
extern const char* const kPollMinutes;
extern const char* const kUpdatePublicKey;
extern const char* const kSpeedtestURL;

}  // namespace build_settings
