// Loading the state directory with whatever config.json holds: the agent
// starts, with the document or without one, and never crashes.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "client/internal/state/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/zelvo-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    return std::string(tmpl);
  }();
  {
    std::ofstream out(dir + "/config.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto st = client::state::Load(dir, {"http://127.0.0.1:1", "", 1});
  if (!st.ok()) std::abort();  // A damaged config.json is no reason to refuse to start.
  return 0;
}
