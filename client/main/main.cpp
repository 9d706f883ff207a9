#include <cstdio>
#include <cstdlib>

#include "client/main/agent.h"

// A measurement may still be running in a thread of its own when the agent
// stops; it is not waited for. The process ends here without running static
// destructors or library exit handlers under that thread, which would free
// what it still uses.
int main(int argc, char** argv) {
  int status = client::Main(argc, argv);
  std::fflush(nullptr);
  std::_Exit(status);
}
