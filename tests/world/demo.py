#!/usr/bin/env python3
"""The demo: the local world on its default ports and a foreground agent that
measures against it.

  demo.py --agent PATH [--once] [--timeout SECONDS]

Starts the world (world.py start) with a schedule that measures every 30
seconds, starts the agent on a pseudo-terminal, answers its menu with "1"
and shows everything the agent prints. Ctrl+C (or SIGTERM) stops the agent
and the world and leaves no process behind. With --once it ends after the
first result the backend receives, with status 0 (1 if none arrives within
--timeout seconds). The agent's state lives in a temporary directory that is
removed at the end.
"""

import argparse
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

WORLD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "world.py")
DEMO_CONFIG = '{"version":"demo-1","speedtest":{"schedule":"@every 30s"}}'
MENU_PROMPT = b"Choice [1/2]: "
POSTED = b"[speedtest] result posted to backend"


def say(text):
    sys.stdout.write("demo: %s\n" % text)
    sys.stdout.flush()


def world(command, d, *extra, stdin=None):
    return subprocess.run([sys.executable, WORLD, command, "--dir", d] + list(extra), input=stdin,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


class Agent:
    """The agent on a pseudo-terminal, its output copied to ours."""

    def __init__(self, path, state_dir):
        self.master, slave = pty.openpty()
        env = dict(os.environ, XDG_DATA_HOME=state_dir)
        self.proc = subprocess.Popen([path], stdin=slave, stdout=slave, stderr=slave, env=env,
                                     start_new_session=True)
        os.close(slave)
        self.seen = b""  # The tail of the output, for the markers.
        self.posted = 0

    def pump(self, timeout):
        """Copies what the agent printed within `timeout` seconds; False at its end."""
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return self.proc.poll() is None
        try:
            data = os.read(self.master, 65536)
        except OSError:  # EIO: the agent closed the terminal.
            data = b""
        if not data:
            return False
        sys.stdout.buffer.write(data)
        sys.stdout.flush()
        self.seen = (self.seen + data)[-65536:]
        if MENU_PROMPT in self.seen:
            self.seen = self.seen.replace(MENU_PROMPT, b"")
            os.write(self.master, b"1\n")
        self.posted += self.seen.count(POSTED)
        self.seen = self.seen.replace(POSTED, b"")
        return True

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            deadline = time.monotonic() + 15
            while self.proc.poll() is None and time.monotonic() < deadline:
                self.pump(0.1)
            if self.proc.poll() is None:
                self.proc.kill()
        self.proc.wait()
        while self.pump(0):
            pass
        os.close(self.master)
        return self.proc.returncode


def main(argv):
    parser = argparse.ArgumentParser(description="Runs the agent against the local world.")
    parser.add_argument("--agent", required=True)
    parser.add_argument("--once", action="store_true", help="end after the first posted result")
    parser.add_argument("--timeout", type=float, default=300)
    args = parser.parse_args(argv)
    agent_path = os.path.abspath(args.agent)
    if not os.access(agent_path, os.X_OK):
        sys.exit("demo: no agent at %s" % agent_path)

    # Ctrl+C and SIGTERM end the demo the same way.
    signal.signal(signal.SIGTERM, lambda *_: signal.default_int_handler(signal.SIGINT, None))
    tmp = tempfile.mkdtemp(prefix="zelvo-demo-")
    world_dir = os.path.join(tmp, "world")
    started = world("start", world_dir)
    if started.returncode != 0:
        sys.stdout.write(started.stdout.decode(errors="replace"))
        shutil.rmtree(tmp, ignore_errors=True)
        sys.exit("demo: the local world did not start (are ports 18080-18083 free?)")
    world("set-config", world_dir, "-", stdin=DEMO_CONFIG.encode())
    say("local world up: backend 127.0.0.1:18080, public service 127.0.0.1:18081, "
        "nginx test server 127.0.0.1:18082")
    say("the backend's schedule measures every 30 seconds; Ctrl+C stops everything")

    agent = None
    status = 0
    try:
        agent = Agent(agent_path, os.path.join(tmp, "state"))
        deadline = time.monotonic() + args.timeout
        while agent.pump(0.2):
            if args.once and agent.posted:
                break
            if args.once and time.monotonic() > deadline:
                say("no result within %.0f seconds" % args.timeout)
                status = 1
                break
        else:
            say("the agent ended on its own")
            status = 1
    except KeyboardInterrupt:
        pass
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # A second Ctrl+C must not cut the clean-up short.
        if agent is not None:
            code = agent.stop()
            if code != 0 and status == 0:
                say("the agent ended with status %d" % code)
                status = 1
        results = world("webhooks", world_dir).stdout.decode(errors="replace").splitlines()
        stopped = world("stop", world_dir)
        if stopped.returncode != 0:
            sys.stdout.write(stopped.stdout.decode(errors="replace"))
            status = 1
        say("stopped; the backend received %d result(s)" % len(results))
        shutil.rmtree(tmp, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
