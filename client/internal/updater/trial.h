#pragma once

#include <string>

#include "platform/error.h"

// A build swapped in by an update is on trial until it reaches its first
// configuration poll attempt. Meanwhile the state directory holds the build
// it replaced ("previous-build") and the trial's record ("update-trial": how
// often the new build started, and the executable's path). A build that
// starts once more after its third start without getting there gives way to
// the kept one.
namespace client::updater {

inline constexpr int kTrialStarts = 3;

// Before the swap: keeps a copy of `executable` in `state_dir` and opens a
// trial with no start counted.
platform::Error BeginTrial(const std::string& state_dir, const std::string& executable);

// Removes the trial's files: the swap did not happen, or the new build got
// going.
void EndTrial(const std::string& state_dir);

// At each start of the agent loop, before anything that can fail: counts a
// start of the build on trial at `executable`. Returns true when that build
// had its three starts already: the kept build is then back at `executable`
// (one log line) and the caller runs it in place of this one. Problems are
// logged; they never stop the agent.
bool NoteStart(const std::string& state_dir, const std::string& executable);

}  // namespace client::updater
