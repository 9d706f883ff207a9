/*
 * Starts a program with its streams on pipes or a pseudo-terminal and collects what it prints. One
 * reader thread per stream appends to a buffer under mu_ and signals cv_, on which the text waits
 * sleep. Waiting for the end polls waitpid(), then gives the readers time to reach the end of
 * their streams. The free functions prepare an environment for a child and restrict the calling
 * process.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "platform/fs.h"

extern char** environ;

namespace testsupport {

Child::Child(const ChildOptions& options) {
  // This holds for the whole process: writing to a child that has closed its input then returns an
  // error instead of killing the test.
  signal(SIGPIPE, SIG_IGN);
  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  int master = -1, slave = -1;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
  if (options.pty) {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) ADD_FAILURE() << "openpty";
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
  } else {
    if (pipe2(out_pipe, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
    if (!options.stdin_text.empty() && pipe2(in_pipe, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
  }
  // Both arrays are built before fork(), since allocating is not async-signal-safe. They borrow
  // the strings in options.
  std::vector<char*> argv, envp;
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);

  pid_ = fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on.
    sigset_t none;
    // A signal mask and ignored signals survive execve(), so both are reset for the new program.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (options.pty) {
      // The terminal becomes the controlling terminal of a session of the
      // child's own, as a login's would: Ctrl+C reaches its foreground group.
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
      dup2(slave, 0);
      dup2(slave, 1);
    } else {
      // dup2() leaves close-on-exec off on the copy, so descriptors 0 to 2 stay open in the
      // program while the originals close.
      dup2(in_pipe[0] >= 0 ? in_pipe[0] : devnull, 0);
      dup2(out_pipe[1], 1);
    }
    dup2(err_pipe[1], 2);
    execve(argv[0], argv.data(), envp.data());
    // _exit() skips the exit handlers and stdio buffers copied from the parent.
    _exit(127);
  }
  close(devnull);
  // While the parent holds a write end, the reader would never see the end of the stream.
  close(err_pipe[1]);
  open_streams_ = 2;
  readers_.emplace_back([this, fd = err_pipe[0]] { Drain(fd, &err_); });
  if (options.pty) {
    close(slave);
    terminal_fd_ = master;
    // Drain() closes the descriptor it is given, so the reader gets a duplicate and terminal_fd_
    // stays usable for writing.
    readers_.emplace_back([this, fd = dup(master)] { Drain(fd, &out_); });
  } else {
    close(out_pipe[1]);
    readers_.emplace_back([this, fd = out_pipe[0]] { Drain(fd, &out_); });
    // The output readers already run here, so a child that prints while it reads cannot block on a
    // full output pipe.
    if (in_pipe[1] >= 0) {
      close(in_pipe[0]);
      (void)platform::fs::WriteAll(in_pipe[1], options.stdin_text, "child's standard input");
      close(in_pipe[1]);
    }
  }
}

Child::~Child() {
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  // The readers use mu_, cv_ and the buffers, so they must end before those members are destroyed.
  for (auto& t : readers_) {
    if (t.joinable()) t.join();
  }
  if (terminal_fd_ >= 0) close(terminal_fd_);
}

void Child::Drain(int fd, std::string* into) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EOF, or EIO once the terminal's last user is gone.
    std::lock_guard lock(mu_);
    into->append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  close(fd);
  // The count drops after the last append, so 0 means both buffers are complete.
  std::lock_guard lock(mu_);
  --open_streams_;
  cv_.notify_all();
}

void Child::Signal(int sig) { kill(pid_, sig); }

void Child::WriteTerminal(const std::string& text) {
  ASSERT_GE(terminal_fd_, 0);
  ASSERT_EQ(write(terminal_fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

bool Child::WaitFor(const std::string& (Child::*stream)() const, const std::string& text,
                    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate runs with mu_ held, so it needs the unlocked accessors; Stdout() would lock mu_
  // a second time.
  return cv_.wait_for(lock, timeout, [&] { return (this->*stream)().find(text) != std::string::npos; });
}

bool Child::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor(&Child::out, text, timeout);
}

bool Child::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor(&Child::err, text, timeout);
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      // A child killed by SIGKILL (9) gives 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(2), [this] { return open_streams_ == 0; });
  }
  if (terminal_fd_ >= 0) {
    close(terminal_fd_);
    terminal_fd_ = -1;
  }
  return status_;
}

std::string Child::Stdout() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Child::Stderr() {
  std::lock_guard lock(mu_);
  return err_;
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    // Splits at the first "=", so values may contain more of them.
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& o : overrides) {
    size_t eq = o.find('=');
    if (eq == std::string::npos) {
      env.erase(o);
    } else {
      env[o.substr(0, eq)] = o.substr(eq + 1);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

bool ForbidNewThreads() {
  constexpr uid_t kNobody = 65534;
  // The group goes first: after setuid() the process may no longer change it.
  if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) return false;
  const rlimit none{0, 0};
  return setrlimit(RLIMIT_NPROC, &none) == 0;
}

}  // namespace testsupport
