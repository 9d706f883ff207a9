#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/fd.h"
#include "platform/format.h"

// Older C library and kernel headers (Debian 11's) lack these; the number
// is the same on every architecture, and a kernel without the call or the
// flag refuses it, which MarkCloseOnExecUpTo handles.
#ifndef SYS_close_range
#define SYS_close_range 436
#endif
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace platform::process {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxOutput = 64 * 1024;
constexpr short kNewSession = 1;
constexpr short kNewProcessGroup = 2;
constexpr auto kWaitSlice = std::chrono::milliseconds(10);

Error NotRun(const Error& err) { return Error::Marked(err.Message(), err, ErrNotRun); }

std::string SignalName(int sig) {
  const char* text = strsignal(sig);
  std::string name = text ? text : fmt::format("signal {}", sig);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

Error ExitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Error::New(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Error::New("signal: " + SignalName(WTERMSIG(status)));
  return Error::New("unknown wait status");
}

std::vector<char*> Pointers(const std::vector<std::string>& items) {
  std::vector<char*> pointers;
  for (const std::string& item : items) pointers.push_back(const_cast<char*>(item.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// The highest descriptor a fallback of MarkCloseOnExec visits.
int DescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 65536));
}

// Marks every descriptor from 3 up close-on-exec; async-signal-safe, so a
// child of fork may call it. `limit` bounds the loop where the kernel
// (before 5.11) has no close_range with that flag.
void MarkCloseOnExecUpTo(int limit) {
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd < limit; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The child's side of Spawn, between fork and exec: async-signal-safe calls
// only. An exec that fails sends its errno through `report`.
[[noreturn]] void ExecChild(const char* file, char* const argv[], char* const envp[], int stdout_fd, short flags,
                            int report, int fd_limit) {
  auto fail = [report]() -> void {
    int errnum = errno;
    (void)!write(report, &errnum, sizeof errnum);
    _exit(127);
  };
  if ((flags & kNewSession) && setsid() < 0) fail();
  if ((flags & kNewProcessGroup) && setpgid(0, 0) != 0) fail();
  int null_in = open("/dev/null", O_RDONLY);
  int null_out = open("/dev/null", O_WRONLY);
  if (null_in < 0 || null_out < 0) fail();
  if (dup2(null_in, 0) < 0 || dup2(stdout_fd >= 0 ? stdout_fd : null_out, 1) < 0 || dup2(null_out, 2) < 0) fail();
  // Nothing of this process reaches the program: no socket, pipe or file
  // beyond its three standard streams, whatever a library opened.
  MarkCloseOnExecUpTo(fd_limit);
  if (chdir("/") != 0) fail();
  // A signal mask survives exec, and ours may block the stop signals for
  // the thread that watches them.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(file, argv, envp);
  fail();
  _exit(127);
}

// Starts the command in `/` with /dev/null for its standard streams
// (standard output `stdout_fd` when that is set), no descriptor of ours,
// every signal unblocked and at its default action, and `flags` (a new
// session or process group).
Result<pid_t> Spawn(const Command& command, short flags, int stdout_fd) {
  std::vector<std::string> args = command.args;
  args.insert(args.begin(), command.file);
  std::vector<char*> argv = Pointers(args);
  std::vector<char*> envp = command.env ? Pointers(*command.env) : std::vector<char*>{};
  const int fd_limit = DescriptorLimit();

  int report_fds[2];
  if (pipe2(report_fds, O_CLOEXEC) != 0) return NotRun(Error::FromErrno(errno, "fork/exec " + command.file));
  Fd report_read(report_fds[0]);
  Fd report_write(report_fds[1]);
  pid_t pid = fork();
  if (pid < 0) return NotRun(Error::FromErrno(errno, "fork/exec " + command.file));
  if (pid == 0) {
    ExecChild(command.file.c_str(), argv.data(), command.env ? envp.data() : environ, stdout_fd, flags,
              report_write.get(), fd_limit);
  }
  report_write.Close();
  int errnum = 0;
  ssize_t n;
  while ((n = read(report_read.get(), &errnum, sizeof errnum)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof errnum)) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return NotRun(Error::FromErrno(errnum, "fork/exec " + command.file));
  }
  return pid;
}

// Moves what the pipe holds now into `output` (beyond its cap, dropped);
// closes the pipe at its end.
void Drain(Fd& pipe, std::string* output) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(pipe.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // EAGAIN: nothing more for now.
    if (n == 0) {
      pipe.Close();
      return;
    }
    size_t room = kMaxOutput - std::min(kMaxOutput, output->size());
    output->append(buf, std::min(room, static_cast<size_t>(n)));
  }
}

Error WaitBlocking(pid_t pid, int* status) {
  while (waitpid(pid, status, 0) < 0) {
    if (errno != EINTR) return NotRun(Error::FromErrno(errno, "wait"));
  }
  return {};
}

}  // namespace

void MarkCloseOnExec() { MarkCloseOnExecUpTo(DescriptorLimit()); }

Error Run(const Command& command) {
  int pipe_fds[2] = {-1, -1};
  if (command.output && pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return NotRun(Error::FromErrno(errno, "pipe"));
  }
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);
  const bool limited = command.limit.count() > 0;

  auto pid = Spawn(command, limited ? kNewProcessGroup : 0, write_end.get());
  if (!pid.ok()) return pid.err();
  write_end.Close();

  int status = 0;
  if (!limited && !command.output) {
    if (Error err = WaitBlocking(*pid, &status)) return err;
    return ExitError(status);
  }
  const auto deadline = Clock::now() + command.limit;
  for (;;) {
    pid_t done = waitpid(*pid, &status, WNOHANG);
    if (done == *pid) break;
    if (done < 0 && errno != EINTR) return NotRun(Error::FromErrno(errno, "wait"));
    if (limited && Clock::now() >= deadline) {
      kill(-*pid, SIGKILL);
      if (Error err = WaitBlocking(*pid, &status)) return err;
      return Error::New("did not end within " + FormatDuration(command.limit));
    }
    if (read_end.get() >= 0) {
      pollfd p{.fd = read_end.get(), .events = POLLIN, .revents = 0};
      if (poll(&p, 1, static_cast<int>(kWaitSlice.count())) > 0) Drain(read_end, command.output);
    } else {
      usleep(static_cast<useconds_t>(std::chrono::microseconds(kWaitSlice).count()));
    }
  }
  // What it wrote before it ended; a child of its own may still hold the
  // pipe, so nothing here waits for the pipe's end.
  if (read_end.get() >= 0) Drain(read_end, command.output);
  return ExitError(status);
}

Error StartDetached(const Command& command) {
  auto pid = Spawn(command, kNewSession, -1);
  if (!pid.ok()) return pid.err();
  return {};
}

}  // namespace platform::process
