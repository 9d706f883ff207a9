#pragma once

namespace client {

// `zelvoagent status [--json] [--check] [--state-dir DIR]`: what the agent
// on this device is doing, from its status record and state directory.
// Exit status 0 when healthy; 1 when no agent runs, no poll succeeded for
// three poll intervals, the last run failed, or a result has waited over a
// day; 2 when there is no state to read (or the arguments do not read).
int StatusCommand(int argc, char** argv);

}  // namespace client
