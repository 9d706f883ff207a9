#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/fd.h"
#include "platform/format.h"

extern char** environ;

namespace platform::process {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxOutput = 64 * 1024;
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

// Starts the command with /dev/null for its standard streams (standard
// output `stdout_fd` when that is set), every signal unblocked and at its
// default action, and `flags` (a new session or process group).
Result<pid_t> Spawn(const Command& command, short flags, int stdout_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  // A signal mask survives exec, and ours may block the stop signals for
  // the thread that watches them.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | flags));
  if (flags & POSIX_SPAWN_SETPGROUP) posix_spawnattr_setpgroup(&attr, 0);

  std::vector<std::string> args = command.args;
  args.insert(args.begin(), command.file);
  std::vector<char*> argv = Pointers(args);
  std::vector<char*> envp = command.env ? Pointers(*command.env) : std::vector<char*>{};

  pid_t pid = -1;
  int rc = posix_spawn(&pid, command.file.c_str(), &actions, &attr, argv.data(), command.env ? envp.data() : environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return NotRun(Error::FromErrno(rc, "fork/exec " + command.file));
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

Error Run(const Command& command) {
  int pipe_fds[2] = {-1, -1};
  if (command.output && pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return NotRun(Error::FromErrno(errno, "pipe"));
  }
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);
  const bool limited = command.limit.count() > 0;

  auto pid = Spawn(command, limited ? POSIX_SPAWN_SETPGROUP : 0, write_end.get());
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
  auto pid = Spawn(command, POSIX_SPAWN_SETSID, -1);
  if (!pid.ok()) return pid.err();
  return {};
}

}  // namespace platform::process
