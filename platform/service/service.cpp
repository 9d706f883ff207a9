#include "platform/service/service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <regex>

#include <fmt/format.h>

#include "platform/fd.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/signal_context.h"

namespace platform::service {
namespace {

// ---- Paths under the injected root.

std::string Rooted(const Environment& env, const std::string& path) {
  return fs::JoinPath({env.root, path});
}

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// ---- Running commands.

inline const Error ErrNotFound = Error::New("executable file not found in $PATH");

// The file that runs for `name`: a name with a slash is used as it is, any
// other is looked up on the search path like a shell would.
Result<std::string> LookPath(const Environment& env, const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (access(name.c_str(), X_OK) != 0) return Error::FromErrno(errno, "stat " + name);
    return name;
  }
  std::string search = env.path;
  if (search.empty()) {
    const char* path = getenv("PATH");
    search = path ? path : "";
  }
  size_t start = 0;
  while (start <= search.size()) {
    size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    std::string dir = search.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return ErrNotFound;
}

bool OnPath(const Environment& env, const std::string& name) { return LookPath(env, name).ok(); }

// Runs `name` with `args` directly, waits for it and reports how it ended.
// Standard input and error are /dev/null; standard output too unless
// `output` asks for it.
Error RunCommand(const Environment& env, const std::string& name, const std::vector<std::string>& args,
                 std::string* output = nullptr) {
  Result<std::string> file = LookPath(env, name);
  if (!file.ok()) return Wrap(file.err(), Quote(name) + " failed");
  // How the program ended speaks for itself; a failure to run it names it.
  Error err = process::Run({.file = *file, .args = args, .output = output});
  if (Is(err, process::ErrNotRun)) return Wrap(err, Quote(name) + " failed");
  return err;
}

// Starts `name` with `args` in a session of its own and does not wait for
// it: it outlives this process, which the command may be about to stop.
Error RunDetached(const Environment& env, const std::string& name, const std::vector<std::string>& args) {
  Result<std::string> file = LookPath(env, name);
  if (!file.ok()) return Wrap(file.err(), Quote(name) + " failed");
  if (Error err = process::StartDetached({.file = *file, .args = args})) return Wrap(err, Quote(name) + " failed");
  return {};
}

// ---- Executable path.

Result<std::string> AbsoluteExecutable(const Config& config) {
  std::string exe = config.Executable;
  if (exe.empty()) {
    Result<std::string> running = fs::RunningExecutable();
    if (!running.ok()) return running.err();
    exe = *running;
  }
  if (exe.front() != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return Error::FromErrno(errno, "getwd");
    exe = fs::JoinPath({cwd, exe});
  }
  return fs::CleanPath(exe);
}

// ---- The services.

class ServiceBase : public Service {
 public:
  ServiceBase(std::shared_ptr<Program> program, Config config, Environment env)
      : program_(std::move(program)), config_(std::move(config)), env_(std::move(env)) {}

  Error StartOutside(const std::string&, const std::vector<std::string>& command) override {
    if (command.empty()) return Error::New("no command to start");
    return RunDetached(env_, command[0], {command.begin() + 1, command.end()});
  }

  bool Installed() const override { return false; }
  std::optional<bool> Active() const override { return std::nullopt; }

  Error Run() override {
    if (!program_) return Error::New("no program to run");
    // Before program_->Start: threads it starts must inherit the blocked
    // stop signals, or they could take them away from the watcher.
    SignalContext signals(Context::Background());
    if (Error err = program_->Start()) return err;
    signals.context().Wait();
    return program_->Stop();
  }

 protected:
  // The executable a new unit or script at `path` starts; an error when
  // one is there already.
  Result<std::string> ExecutableForNewInit(const std::string& path) const {
    if (Exists(Rooted(env_, path))) return Error::New("Init already exists: " + path);
    return AbsoluteExecutable(config_);
  }

  std::shared_ptr<Program> program_;
  Config config_;
  Environment env_;
};

class SystemdService : public ServiceBase {
 public:
  using ServiceBase::ServiceBase;

  // Checks first, then the unit whole; a unit that cannot be enabled is
  // removed again, so a failed install leaves nothing behind.
  Error Install() override {
    std::string path = UnitPath();
    std::string rooted = Rooted(env_, path);
    Result<std::string> exe = ExecutableForNewInit(path);
    if (!exe.ok()) return exe.err();
    // The version only matters for log settings this layer never writes;
    // running it still proves systemctl works before the unit is written.
    if (Error err = Systemctl({"--version"})) return err;
    if (Error err = fs::CreateFileExclusive(rooted, SystemdUnit(config_, *exe), 0644)) return err;
    if (Error err = Systemctl({"enable", UnitName()})) {
      unlink(rooted.c_str());
      return err;
    }
    return Systemctl({"daemon-reload"});
  }

  Error Uninstall() override {
    if (Error err = Systemctl({"disable", UnitName()})) return err;
    std::string rooted = Rooted(env_, UnitPath());
    if (unlink(rooted.c_str()) != 0) return Error::FromErrno(errno, "remove " + rooted);
    return Systemctl({"daemon-reload"});
  }

  bool Installed() const override { return Exists(Rooted(env_, UnitPath())); }
  std::optional<bool> Active() const override {
    if (!OnPath(env_, "systemctl")) return std::nullopt;
    return !Systemctl({"is-active", "--quiet", UnitName()});
  }
  Error Start() override { return Systemctl({"start", UnitName()}); }
  Error Stop() override { return Systemctl({"stop", UnitName()}); }
  // One job queued with systemd, which carries it out whatever becomes of
  // this process (the stop ends every process of the unit).
  Error Restart() override { return Systemctl({"--no-block", "restart", UnitName()}); }
  Error StartOutside(const std::string& name, const std::vector<std::string>& command) override {
    std::vector<std::string> args = {"--unit=" + name, "--collect", "--quiet", "--"};
    args.insert(args.end(), command.begin(), command.end());
    return RunCommand(env_, "systemd-run", args);
  }

 private:
  std::string UnitName() const { return config_.Name + ".service"; }
  std::string UnitPath() const { return "/etc/systemd/system/" + UnitName(); }
  Error Systemctl(const std::vector<std::string>& args) const { return RunCommand(env_, "systemctl", args); }
};

// Single quotes for sh: only the quote itself needs care inside them.
std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

std::string SysVScript(const Config& config, const std::string& exe) {
  std::string command = ShellQuote(exe);
  for (const std::string& arg : config.Arguments) {
    command += ' ';  // Not `" " + ...`: g++ 12 -O3 warns falsely about that (-Wrestrict).
    command += ShellQuote(arg);
  }
  std::string display = config.DisplayName.empty() ? config.Name : config.DisplayName;
  return fmt::format(R"sh(#!/bin/sh
# {description}
### BEGIN INIT INFO
# Provides:          {name}
# Required-Start:    $local_fs $network $remote_fs $syslog
# Required-Stop:     $local_fs $network $remote_fs $syslog
# Default-Start:     2 3 4 5
# Default-Stop:      0 1 6
# Short-Description: {display}
# Description:       {description}
### END INIT INFO

name={name_quoted}
pid_file="/var/run/$name.pid"
log_file="/var/log/$name.log"
# A program that ends on its own starts again after this many seconds.
respawn_delay=120

is_running() {{
    [ -f "$pid_file" ] && kill -0 "$(cat "$pid_file")" 2>/dev/null
}}

# Runs the program, and again after respawn_delay whenever it ends, until
# TERM stops the program and this loop.
supervise() {{
    stopping=
    child=
    trap 'stopping=1; [ -n "$child" ] && kill "$child" 2>/dev/null' TERM
    while [ -z "$stopping" ]; do
        {command} </dev/null >>"$log_file" 2>&1 &
        child=$!
        # A trapped signal ends the wait early: wait for the program itself.
        while kill -0 "$child" 2>/dev/null; do wait "$child"; done
        [ -n "$stopping" ] && break
        echo "$name ended: starting it again in $respawn_delay s" >>"$log_file"
        sleep "$respawn_delay" &
        child=$!
        wait "$child"
    done
}}

case "$1" in
    start)
        if is_running; then
            echo "$name is already running"
            exit 0
        fi
        echo "Starting $name"
        # The program's settings (ZELVO_API_KEY=...), from the file that
        # systemd's unit reads: root's, like this script.
        if [ -r "/etc/sysconfig/$name" ]; then set -a; . "/etc/sysconfig/$name"; set +a; fi
        # Redirected by exec: a redirection of the function call itself
        # would keep copies of the caller's streams open in the loop.
        (exec </dev/null >/dev/null 2>&1; supervise) &
        echo $! >"$pid_file"
        ;;
    stop)
        if ! is_running; then
            echo "$name is not running"
            rm -f "$pid_file"
            exit 0
        fi
        echo "Stopping $name"
        kill "$(cat "$pid_file")"
        i=0
        while is_running && [ "$i" -lt 10 ]; do
            sleep 1
            i=$((i + 1))
        done
        if is_running; then
            echo "$name did not stop"
            exit 1
        fi
        rm -f "$pid_file"
        ;;
    restart)
        "$0" stop || exit 1
        "$0" start
        ;;
    status)
        if is_running; then
            echo "$name is running"
        else
            echo "$name is stopped"
            exit 3
        fi
        ;;
    *)
        echo "Usage: $0 {{start|stop|restart|status}}"
        exit 2
        ;;
esac
exit 0
)sh",
                     fmt::arg("description", OneLine(config.Description)), fmt::arg("name", config.Name),
                     fmt::arg("display", OneLine(display)), fmt::arg("name_quoted", ShellQuote(config.Name)),
                     fmt::arg("command", command));
}

struct RcLink {
  int level;
  char kind;  // 'S' start, 'K' kill.
  int order;
};
constexpr RcLink kRcLinks[] = {{2, 'S', 50}, {3, 'S', 50}, {4, 'S', 50}, {5, 'S', 50},
                               {0, 'K', 2},  {1, 'K', 2},  {6, 'K', 2}};

// System V init: a script in /etc/init.d with run-level links.
class SysVService : public ServiceBase {
 public:
  using ServiceBase::ServiceBase;

  Error Install() override {
    std::string path = ScriptPath();
    std::string rooted = Rooted(env_, path);
    Result<std::string> exe = ExecutableForNewInit(path);
    if (!exe.ok()) return exe.err();
    if (Error err = fs::MkdirAll(Rooted(env_, "/etc/init.d"), 0755)) return err;
    if (Error err = fs::CreateFileExclusive(rooted, SysVScript(config_, *exe), 0755)) return err;
    // CreateFileExclusive leaves the umask in play; the script must run.
    if (chmod(rooted.c_str(), 0755) != 0) return Error::FromErrno(errno, "chmod " + rooted);

    if (Error err = AddLinks()) {
      // Nothing half-installed: a later install starts afresh.
      (void)Uninstall();
      return err;
    }
    return {};
  }

  Error Uninstall() override {
    for (const RcLink& link : kRcLinks) {
      std::string link_path = LinkPath(link);
      if (unlink(link_path.c_str()) != 0 && errno != ENOENT) return Error::FromErrno(errno, "remove " + link_path);
    }
    std::string rooted = Rooted(env_, ScriptPath());
    if (unlink(rooted.c_str()) != 0) return Error::FromErrno(errno, "remove " + rooted);
    return {};
  }

  bool Installed() const override { return Exists(Rooted(env_, ScriptPath())); }
  Error Start() override { return RunCommand(env_, Rooted(env_, ScriptPath()), {"start"}); }
  Error Stop() override { return RunCommand(env_, Rooted(env_, ScriptPath()), {"stop"}); }
  // The script's stop ends this process: a helper of its own session runs
  // stop, then start.
  Error Restart() override {
    return RunDetached(env_, "/bin/sh", {"-c", "\"$0\" stop; \"$0\" start", Rooted(env_, ScriptPath())});
  }

 private:
  Error AddLinks() const {
    std::string target = "../init.d/" + config_.Name;
    for (const RcLink& link : kRcLinks) {
      std::string dir = Rooted(env_, fmt::format("/etc/rc{}.d", link.level));
      if (Error err = fs::MkdirAll(dir, 0755)) return err;
      std::string link_path = LinkPath(link);
      if (unlink(link_path.c_str()) != 0 && errno != ENOENT) return Error::FromErrno(errno, "remove " + link_path);
      if (symlink(target.c_str(), link_path.c_str()) != 0) return Error::FromErrno(errno, "symlink " + link_path);
    }
    return {};
  }
  std::string ScriptPath() const { return "/etc/init.d/" + config_.Name; }
  std::string LinkPath(const RcLink& link) const {
    return Rooted(env_, fmt::format("/etc/rc{}.d/{}{:02}{}", link.level, link.kind, link.order, config_.Name));
  }
};

// The service script of OpenRC: its own tools start it at boot.
std::string OpenRCScript(const Config& config, const std::string& exe) {
  std::string args;
  for (const std::string& arg : config.Arguments) {
    if (!args.empty()) args += ' ';
    args += ShellQuote(arg);
  }
  // openrc-run evaluates command and command_args once more: the values
  // hold quoted words.
  return fmt::format(R"sh(#!/sbin/openrc-run
# {description}

description={description_quoted}
command={command}
command_args={args}
# supervise-daemon starts it again after respawn_delay whenever it ends.
supervisor=supervise-daemon
respawn_delay=120
respawn_max=0
output_log="/var/log/${{RC_SVCNAME}}.log"
error_log="/var/log/${{RC_SVCNAME}}.log"

depend() {{
	need net
	after firewall
}}

# The program's settings (ZELVO_API_KEY=...), from the file that systemd's
# unit reads: root's, like this script.
start_pre() {{
	if [ -r "/etc/sysconfig/${{RC_SVCNAME}}" ]; then set -a; . "/etc/sysconfig/${{RC_SVCNAME}}"; set +a; fi
}}
)sh",
                     fmt::arg("description", OneLine(config.Description)),
                     fmt::arg("description_quoted", ShellQuote(OneLine(config.Description))),
                     fmt::arg("command", ShellQuote(ShellQuote(exe))), fmt::arg("args", ShellQuote(args)));
}

// OpenRC: a script in /etc/init.d added to the default run level with
// rc-update, started and stopped with rc-service.
class OpenRCService : public ServiceBase {
 public:
  using ServiceBase::ServiceBase;

  Error Install() override {
    std::string path = ScriptPath();
    std::string rooted = Rooted(env_, path);
    Result<std::string> exe = ExecutableForNewInit(path);
    if (!exe.ok()) return exe.err();
    for (const char* tool : {"rc-update", "rc-service"}) {
      if (Result<std::string> found = LookPath(env_, tool); !found.ok()) {
        return Wrap(found.err(), Quote(tool) + " failed");
      }
    }
    if (Error err = fs::MkdirAll(Rooted(env_, "/etc/init.d"), 0755)) return err;
    if (Error err = fs::CreateFileExclusive(rooted, OpenRCScript(config_, *exe), 0755)) return err;
    Error err;
    if (chmod(rooted.c_str(), 0755) != 0) err = Error::FromErrno(errno, "chmod " + rooted);
    if (!err) err = RunCommand(env_, "rc-update", {"add", config_.Name, "default"});
    if (err) unlink(rooted.c_str());
    return err;
  }

  Error Uninstall() override {
    if (Error err = RunCommand(env_, "rc-update", {"del", config_.Name, "default"})) return err;
    std::string rooted = Rooted(env_, ScriptPath());
    if (unlink(rooted.c_str()) != 0) return Error::FromErrno(errno, "remove " + rooted);
    return {};
  }

  bool Installed() const override { return Exists(Rooted(env_, ScriptPath())); }
  Error Start() override { return RunCommand(env_, "rc-service", {config_.Name, "start"}); }
  Error Stop() override { return RunCommand(env_, "rc-service", {config_.Name, "stop"}); }
  Error Restart() override { return RunDetached(env_, "rc-service", {config_.Name, "restart"}); }

 private:
  std::string ScriptPath() const { return "/etc/init.d/" + config_.Name; }
};

// An init system that would not start a System V script at boot on its own
// (Upstart, rcS, procd): installing there would report a success that a
// reboot takes back. A script a former version installed can still be
// removed, started and stopped.
class UnsupportedService : public SysVService {
 public:
  UnsupportedService(std::shared_ptr<Program> program, Config config, Environment env, InitSystem init)
      : SysVService(std::move(program), std::move(config), std::move(env)), init_(init) {}

  Error Install() override {
    return Error::New(fmt::format("init system {} is not supported: the agent installs itself under systemd, "
                                  "OpenRC or System V init",
                                  InitSystemName(init_)));
  }

 private:
  InitSystem init_;
};

bool InittabMatches(const Environment& env, const char* pattern) {
  Result<std::string> inittab = fs::ReadFile(Rooted(env, "/etc/inittab"));
  return inittab.ok() && std::regex_search(*inittab, std::regex(pattern));
}

bool IsSystemd(const Environment& env) {
  if (OnPath(env, "rpm-ostree") || IsDir(Rooted(env, "/run/systemd/system"))) return true;
  if (!OnPath(env, "systemctl")) return false;
  Result<std::string> comm = fs::ReadFile(Rooted(env, "/proc/1/comm"));
  if (!comm.ok()) return false;
  // Only spaces, carriage returns and line feeds count as padding here.
  std::string_view text = *comm;
  size_t first = text.find_first_not_of(" \r\n");
  if (first == std::string_view::npos) return false;
  size_t last = text.find_last_not_of(" \r\n");
  return text.substr(first, last - first + 1) == "systemd";
}

bool IsUpstart(const Environment& env) {
  if (Exists(Rooted(env, "/sbin/upstart-udev-bridge"))) return true;
  std::string initctl = Rooted(env, "/sbin/initctl");
  if (!Exists(initctl)) return false;
  std::string out;
  if (RunCommand(env, initctl, {"--version"}, &out)) return false;
  return out.find("initctl (upstart") != std::string::npos;
}

bool IsOpenRC(const Environment& env) {
  return OnPath(env, "openrc-init") || InittabMatches(env, "::sysinit:.*openrc.*sysinit");
}

bool IsRcS(const Environment& env) {
  return Exists(Rooted(env, "/etc/init.d/rcS")) && !OnPath(env, "service") && InittabMatches(env, "::sysinit:.*rcS");
}

bool IsProcd(const Environment& env) { return OnPath(env, "procd"); }

struct InitTest {
  InitSystem init;
  const char* name;
  bool (*test)(const Environment&);
};

constexpr InitTest kInitSystems[] = {
    {InitSystem::kSystemd, "linux-systemd", IsSystemd},
    {InitSystem::kUpstart, "linux-upstart", IsUpstart},
    {InitSystem::kOpenRC, "linux-openrc", IsOpenRC},
    {InitSystem::kRcS, "linux-rcs", IsRcS},
    {InitSystem::kProcd, "linux-procd", IsProcd},
    {InitSystem::kSysV, "unix-systemv", [](const Environment&) { return true; }},
};

}  // namespace

const char* InitSystemName(InitSystem init) {
  for (const InitTest& entry : kInitSystems) {
    if (entry.init == init) return entry.name;
  }
  return "unknown";
}

InitSystem Detect(const Environment& env) {
  for (const InitTest& entry : kInitSystems) {
    if (entry.test(env)) return entry.init;
  }
  return InitSystem::kSysV;
}

Result<std::unique_ptr<Service>> New(std::shared_ptr<Program> program, const Config& config,
                                     const Environment& env) {
  if (config.Name.empty()) return Error::New("config name field is empty");
  std::unique_ptr<Service> service;
  switch (InitSystem init = Detect(env)) {
    case InitSystem::kSystemd:
      service = std::make_unique<SystemdService>(std::move(program), config, env);
      break;
    case InitSystem::kOpenRC:
      service = std::make_unique<OpenRCService>(std::move(program), config, env);
      break;
    case InitSystem::kSysV:
      service = std::make_unique<SysVService>(std::move(program), config, env);
      break;
    default:
      service = std::make_unique<UnsupportedService>(std::move(program), config, env, init);
      break;
  }
  return service;
}

std::string SystemdUnit(const Config& config, const std::string& executable) {
  std::string path;
  for (char c : executable) {
    if (c == ' ') {
      path += "\\x20";
    } else {
      path += c;
    }
  }
  std::string exec_start = path;
  for (const std::string& arg : config.Arguments) {
    exec_start += " \"";
    for (char c : arg) {
      if (c == '"') exec_start += '\\';
      exec_start += c;
    }
    exec_start += '"';
  }
  // Empty lines hold the places of settings this configuration leaves unset,
  // so the layout stays the same whichever are used.
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "ConditionFileIsExecutable={}\n"
      "\n"
      "\n"
      "[Service]\n"
      "StartLimitInterval=5\n"
      "StartLimitBurst=10\n"
      "ExecStart={}\n"
      "\n\n\n\n\n\n\n"
      "Restart=always\n"
      "\n"
      "RestartSec=120\n"
      "EnvironmentFile=-/etc/sysconfig/{}\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      config.Description, path, exec_start, config.Name);
}

}  // namespace platform::service
