#pragma once

#include <string>

#include "platform/error.h"

namespace platform {

// A random version-4 UUID in its 36-character lower-case text form, from
// libsodium's random source; an error only when that cannot be set up.
Result<std::string> NewUUID();

}  // namespace platform
