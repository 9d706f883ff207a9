// An agent build whose update trials are short: a new build it swaps in has
// 5 s of answered polls to settle and is restored 8 s after the swap.

#include "client/internal/updater/trial.h"
#include "client/main/agent.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  client::updater::SetTrialTimesForTesting(client::updater::TrialTimes{.settle = 5s, .deadline = 8s});
  return client::Main(argc, argv);
}
