#pragma once

#include <fmt/format.h>

namespace platform {

// A format string checked when compiled where {fmt} can check it (8 and
// later); Debian 11's {fmt} 7 takes it as a plain string and checks it
// when formatting.
#if FMT_VERSION >= 80000
template <typename... Args>
using FormatString = fmt::format_string<Args...>;
#else
template <typename... Args>
using FormatString = fmt::string_view;
#endif

}  // namespace platform
