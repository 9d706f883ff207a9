#include "platform/signal_context.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace platform {

void BlockAllSignals() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

struct SignalContext::Watcher {
  sigset_t watched;
  sigset_t previous_mask;
  int signal_fd = -1;
  int stop_fd = -1;
  std::thread thread;
};

SignalContext::SignalContext(const Context& parent, std::initializer_list<int> signals)
    : scope_(WithCancel(parent)), watcher_(std::make_unique<Watcher>()) {
  Watcher& w = *watcher_;
  sigemptyset(&w.watched);
  for (int sig : signals) sigaddset(&w.watched, sig);
  if (signals.size() == 0) {
    sigaddset(&w.watched, SIGINT);
    sigaddset(&w.watched, SIGTERM);
  }
  pthread_sigmask(SIG_BLOCK, &w.watched, &w.previous_mask);
  w.signal_fd = signalfd(-1, &w.watched, SFD_CLOEXEC);
  w.stop_fd = eventfd(0, EFD_CLOEXEC);
  if (w.signal_fd < 0 || w.stop_fd < 0) {
    std::perror("signal context");
    std::abort();
  }
  w.thread = std::thread([&w, scope = &scope_] {
    pollfd fds[2] = {{w.signal_fd, POLLIN, 0}, {w.stop_fd, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      signalfd_siginfo info;
      if (read(w.signal_fd, &info, sizeof info) == sizeof info) scope->Cancel();
    }
  });
}

SignalContext::~SignalContext() {
  Watcher& w = *watcher_;
  uint64_t one = 1;
  if (write(w.stop_fd, &one, sizeof one) != sizeof one) std::abort();
  w.thread.join();
  close(w.signal_fd);
  close(w.stop_fd);
  pthread_sigmask(SIG_SETMASK, &w.previous_mask, nullptr);
}

}  // namespace platform
