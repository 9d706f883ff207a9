#include "client/internal/svc/svc.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/signal_context.h"

extern char** environ;

namespace client::svc {

using platform::Error;
namespace log = platform::log;
namespace service = platform::service;
using namespace std::chrono_literals;

namespace {

// How long a stopped service gives the agent loop to finish its closing
// steps before the process ends regardless.
constexpr auto kShutdownGrace = 5s;

// This process's arguments after the program name.
std::vector<std::string> Arguments() {
  auto cmdline = platform::fs::ReadFile("/proc/self/cmdline");
  std::vector<std::string> args;
  if (!cmdline.ok()) return args;
  size_t start = 0;
  for (size_t i = 0; i < cmdline->size(); ++i) {
    if ((*cmdline)[i] != '\0') continue;
    args.push_back(cmdline->substr(start, i - start));
    start = i + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// The agent loop under the service manager. RunService either joins its
// thread (WaitDone) or ends the process: the thread never outlives it.
class Program : public service::Program {
 public:
  Program(std::function<Error()> run, std::function<void()> stop) : run_(std::move(run)), stop_(std::move(stop)) {}

  Error Start() override {
    thread_ = std::thread([this] {
      if (Error err = run_()) {
        // Nothing in this process will run the agent again: the service
        // manager restarts it.
        log::Printf("[svc] run error: {}", err.Message());
        std::fflush(stdout);
        std::_Exit(1);
      }
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_all();
    });
    return {};
  }

  Error Stop() override {
    stop_();
    return {};
  }

  // Whether the agent loop ended within `grace`; joins it when it did.
  bool WaitDone(std::chrono::milliseconds grace) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, grace, [&] { return done_; })) return false;
    lock.unlock();
    thread_.join();
    return true;
  }

 private:
  std::function<Error()> run_;
  std::function<void()> stop_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // Guarded by mu_.
};

}  // namespace

service::Config config() {
  service::Config c;
  c.Name = "ZelvoSpeedtest";
  c.DisplayName = "Zelvo Speedtest";
  c.Description = "Speedtest agent managed by Zelvo backend";
  auto exe = platform::fs::RunningExecutable();
  if (exe.ok()) c.Executable = *exe;
  c.Arguments = {"run"};
  return c;
}

ServiceState State(const service::Environment& env) {
  ServiceState state;
  state.init = service::InitSystemName(service::Detect(env));
  auto s = service::New(nullptr, config(), env);
  if (!s.ok()) return state;
  state.installed = (*s)->Installed();
  state.active = (*s)->Active();
  return state;
}

Error CheckOnlyOwnerCanReplace(const std::string& executable) {
  const uid_t owner = geteuid();
  std::string path = platform::fs::CleanPath(executable);
  for (;;) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return Error::FromErrno(errno, "stat " + path);
    const bool sticky_dir = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
    if (st.st_uid != 0 && st.st_uid != owner) {
      return Error::New(fmt::format("{} is owned by uid {}: that user could replace the service's executable {}", path,
                                    st.st_uid, executable));
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !sticky_dir && !S_ISLNK(st.st_mode)) {
      return Error::New(fmt::format("{} is writable by {}: they could replace the service's executable {}", path,
                                    (st.st_mode & S_IWOTH) ? "every user" : "its group", executable));
    }
    if (path == "/" || path == ".") return {};
    path = platform::fs::DirName(path);
  }
}

Error Install(const service::Environment& env) {
  // The service runs as root: a file its owner alone can replace.
  service::Config c = config();
  if (Error err = CheckOnlyOwnerCanReplace(c.Executable)) return Wrap(err, "unsafe executable");
  auto s = service::New(nullptr, c, env);
  if (!s.ok()) return Wrap(s.err(), "create service");
  if (Error err = (*s)->Install()) return Wrap(err, "install service");
  log::Print("[svc] service installed");
  if (Error err = (*s)->Start()) return Wrap(err, "start service");
  log::Print("[svc] service started");
  return {};
}

Error Uninstall(const service::Environment& env) {
  auto s = service::New(nullptr, config(), env);
  if (!s.ok()) return Wrap(s.err(), "create service");
  (void)(*s)->Stop();  // It may not be running.
  if (Error err = (*s)->Uninstall()) return Wrap(err, "uninstall service");
  log::Print("[svc] service removed");
  return {};
}

Error RunService(std::function<Error()> runFn, std::function<void()> stopFn, const service::Environment& env) {
  auto program = std::make_shared<Program>(std::move(runFn), std::move(stopFn));
  auto s = service::New(program, config(), env);
  if (!s.ok()) return Wrap(s.err(), "create service");
  // The stop signals stay blocked once the runner's watcher is gone: a
  // second SIGTERM or SIGINT during the grace period below must not end the
  // process before the agent loop has closed.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  Error err = (*s)->Run();
  if (!program->WaitDone(kShutdownGrace)) {
    // The loop is still busy: end without unwinding under its feet.
    std::fflush(stdout);
    std::_Exit(err ? 1 : 0);
  }
  return err;
}

Error Restart(const service::Environment& env) {
  auto s = service::New(nullptr, config(), env);
  if (!s.ok()) return Wrap(s.err(), "create service");
  // Stop and start from in here would end with the stop: the service
  // manager's stop ends this process, and a client of ours with it.
  if (Error err = (*s)->Restart()) return Wrap(err, "restart service");
  return {};
}

Error RestartNow(const service::Environment& env) {
  auto s = service::New(nullptr, config(), env);
  if (!s.ok()) return Wrap(s.err(), "create service");
  if (Error err = (*s)->Stop()) log::Printf("[svc] stop: {} (continuing)", err.Message());
  if (Error err = (*s)->Start()) return Wrap(err, "start service");
  return {};
}

Error StartOutside(const std::string& name, const std::vector<std::string>& command,
                   const service::Environment& env) {
  auto s = service::New(nullptr, config(), env);
  if (!s.ok()) return Wrap(s.err(), "create service");
  return (*s)->StartOutside(name, command);
}

Error Reexec(const std::vector<std::string>& extra_env) {
  auto exe = platform::fs::RunningExecutable();
  if (!exe.ok()) return Wrap(exe.err(), "resolve executable");
  std::vector<std::string> args = Arguments();
  args.insert(args.begin(), *exe);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The new build replaces this process image in place: same process, same
  // process group and terminal, so an interactive shell keeps waiting for it
  // and its menu reads the terminal. The stop signals are blocked here for
  // their watcher thread; a mask survives exec, so it is cleared first.
  log::Printf("[svc] reexec started (pid {}) — exiting current process", getpid());
  std::fflush(stdout);
  std::fflush(stderr);
  sigset_t none, previous;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, &previous);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  std::vector<std::string> extra = extra_env;
  for (auto& e : extra) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The new image gets no socket or file of this one: they are the old
  // build's, and nothing in the new one would ever close them.
  platform::process::MarkCloseOnExec();
  execve(exe->c_str(), argv.data(), envp.data());
  const int exec_errno = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return Wrap(Error::FromErrno(exec_errno, "start " + *exe), "reexec");
}

}  // namespace client::svc
