#!/usr/bin/env python3
"""Idle footprint of a foreground agent between polls.

Starts a local backend on the agent's built-in backend port, starts the agent
through its menu on a pseudo-terminal, and watches it for a while. Prints the
time from start to the first poll, peak RSS, CPU seconds per idle minute and
the thread count. RSS includes the pages of the shared libraries the agent
maps (libcurl and its dependency chain), which other processes share; the
anonymous size (heap, stacks, written library data) is the agent's own. Targets: under 10 MB peak RSS, under 0.1 s CPU per idle
minute.

    bench/idle_footprint.py [--agent build-release/client/main/zelvoagent] [--seconds 120]
"""
import argparse
import http.server
import os
import pty
import signal
import sys
import tempfile
import threading
import time

polls = []


class Backend(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        polls.append(time.monotonic())
        body = b'{"version":"bench"}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def drain(fd):
    """Reads the agent's terminal output so it never blocks on a full pty."""
    try:
        while os.read(fd, 4096):
            pass
    except OSError:
        pass


def proc_stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def smaps_rollup(pid):
    """Rss, Pss and private (unshared) memory in kB."""
    values = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                values[parts[0].rstrip(":")] = int(parts[1])
    return values


def measure(agent, seconds, port=18080):
    """Runs an idle foreground agent; its start-up, memory, CPU and threads."""
    polls.clear()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Backend)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    home = tempfile.mkdtemp(prefix="zelvo-bench-")
    env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    try:
        start = time.monotonic()
        pid, fd = pty.fork()
        if pid == 0:
            os.execve(agent, [agent], env)
        os.write(fd, b"1\n")
        threading.Thread(target=drain, args=(fd,), daemon=True).start()
        while not polls and time.monotonic() - start < 30:
            time.sleep(0.005)
        if not polls:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            raise RuntimeError("the agent never polled the backend")
        first_poll_ms = (polls[0] - start) * 1000

        time.sleep(1)  # Let start-up settle before the idle window.
        cpu0, t0 = proc_stat(pid), time.monotonic()
        threads = 0
        while time.monotonic() - t0 < seconds:
            time.sleep(1)
            threads = max(threads, proc_status(pid, "Threads"))
        cpu1, t1 = proc_stat(pid), time.monotonic()
        result = {
            "first_poll_ms": first_poll_ms,
            "idle_seconds": t1 - t0,
            "polls": len(polls),
            "peak_rss_mb": proc_status(pid, "VmHWM") / 1024,
            "rss_mb": proc_status(pid, "VmRSS") / 1024,
            "cpu_per_idle_minute": (cpu1 - cpu0) / ((t1 - t0) / 60),
            "threads": threads,
        }
        rollup = smaps_rollup(pid)
        result["pss_mb"] = rollup.get("Pss", 0) / 1024
        result["anonymous_mb"] = rollup.get("Anonymous", 0) / 1024
        os.kill(pid, signal.SIGTERM)
        _, status = os.waitpid(pid, 0)
        result["exit_status"] = os.waitstatus_to_exitcode(status)
        return result
    finally:
        server.shutdown()
        server.server_close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", default="build-release/client/main/zelvoagent")
    ap.add_argument("--seconds", type=float, default=120)
    ap.add_argument("--port", type=int, default=18080, help="the agent's built-in backend port")
    args = ap.parse_args()
    r = measure(args.agent, args.seconds, args.port)
    print(f"start to first poll     {r['first_poll_ms']:8.1f} ms")
    print(f"idle window             {r['idle_seconds']:8.1f} s, polls {r['polls']}")
    print(f"peak RSS (VmHWM)        {r['peak_rss_mb']:8.2f} MB   (target < 10 MB)")
    print(f"RSS at end              {r['rss_mb']:8.2f} MB")
    print(f"PSS at end              {r['pss_mb']:8.2f} MB")
    print(f"anonymous at end        {r['anonymous_mb']:8.2f} MB   (heap, stacks, library data)")
    print(f"CPU per idle minute     {r['cpu_per_idle_minute']:8.3f} s    (target < 0.1 s)")
    print(f"threads (max)           {r['threads']:8d}")
    print(f"exit status             {r['exit_status']:8d}")


if __name__ == "__main__":
    main()
