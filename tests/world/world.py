#!/usr/bin/env python3
"""The local test world: everything the agent talks to, on 127.0.0.1 only.

  world.py run   --dir DIR [--backend-port P] [--service-port P]
                 [--nginx-port P] [--ping-port P] [--servers N]
      Runs in the foreground until SIGTERM/SIGINT. Port 0 picks a free port;
      the defaults are 18080 (backend), 18081 (service), 18082 (nginx) and
      18083 (ping). Once everything accepts connections it writes
      DIR/world.json ({"backend", "service", "nginx", "ping", "pids"}) and
      then creates DIR/ready.
  world.py start ...              same arguments; runs `run` in the
                                  background (log in DIR/world.log), waits
                                  for DIR/ready and prints world.json
  world.py stop --dir DIR         stops a world started with `start`
  world.py set-config --dir DIR FILE|-
                                  the backend's configuration from now on
  world.py webhooks --dir DIR     the webhook bodies received, one per line

What runs:
  nginx (test server)   /speedtest/latency.txt, /speedtest/random<W>x<H>.jpg
                        (about 2 MB of random bytes, one file for every
                        size), /speedtest/upload.php (reads the whole body,
                        then answers "size=<bytes>"). Its files, logs and
                        temporary paths live in DIR/nginx/.
  service emulator      GET /speedtest-config.php, /api/js/servers,
                        /speedtest-servers-static.php. The lists hold
                        --servers servers, nearest first, all pointing at the
                        one nginx and the one ping port.
  backend emulator      GET /api/v1/config/<device> and POST /webhook/<device>
                        (both logged), GET /updates/<name> from DIR/updates/.
  ping responder        "PING <anything>\\n" -> "PONG <13-digit ms>\\n".

Files in DIR steer the world while it runs (read on every request):
  backend-config.json   the configuration served (default DEFAULT_CONFIG)
  backend-status        a status code for config requests instead of 200
  webhook-status        a status code for webhook posts instead of 200
  updates-status        a status code for update downloads instead of 200
  servers.json          served as is by /api/js/servers (empty: a 200 with
                        Content-Length: 0)
  servers-static.xml    served as is by /speedtest-servers-static.php
  service-config.xml    served as is by /speedtest-config.php
and record what the agent did:
  config-requests.jsonl {"path", "query", "authorization", "user_agent"}
  webhooks.jsonl        {"path", "content_type", "authorization",
                        "idempotency_key", "body"}
  nginx/access.log, nginx/error.log
"""

import argparse
import ctypes
import glob
import http.client
import http.server
import json
import math
import os
import shutil
import signal
import socket
import socketserver
import subprocess
import sys
import threading
import time
import urllib.parse
from xml.sax.saxutils import quoteattr

HOST = "127.0.0.1"
DEFAULT_PORTS = {"backend": 18080, "service": 18081, "nginx": 18082, "ping": 18083}
DEFAULT_CONFIG = '{"version":"world-1","speedtest":{"schedule":"* * * * *"}}'
CLIENT = {"ip": HOST, "lat": 52.52, "lon": 13.405, "isp": "Loopback ISP"}
DOWNLOAD_BYTES = 2_000_000
DOWNLOAD_SIZES = (350, 500, 750, 1000, 1500, 2000, 2500, 3000, 3500, 4000)


# --- nginx ------------------------------------------------------------------

NGINX_CONF = """\
load_module {echo_module};
daemon off;
master_process off;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  client_body_temp_path {d}/tmp/body;
  proxy_temp_path {d}/tmp/proxy;
  fastcgi_temp_path {d}/tmp/fastcgi;
  uwsgi_temp_path {d}/tmp/uwsgi;
  scgi_temp_path {d}/tmp/scgi;
  access_log {d}/access.log;
  types {{ image/jpeg jpg; text/plain txt; }}
  default_type application/octet-stream;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 100000;
  keepalive_timeout 60s;
  server {{
    listen {host}:{port};
    root {d}/www;
    location /speedtest/ {{ }}
    location = /speedtest/upload.php {{
      client_max_body_size 0;
      client_body_buffer_size 4m;
      echo_read_request_body;
      echo "size=$content_length";
    }}
  }}
}}
"""


def find_nginx():
    binary = shutil.which("nginx") or "/usr/sbin/nginx"
    modules = glob.glob("/usr/lib/nginx/modules/ngx_http_echo_module.so") + glob.glob(
        "/usr/lib/*/nginx/modules/ngx_http_echo_module.so")
    if not os.path.exists(binary) or not modules:
        sys.exit("world: needs nginx and its echo module (scripts/install-deps)")
    return binary, modules[0]


def prepare_nginx_files(d):
    www = os.path.join(d, "www", "speedtest")
    for sub in (www, os.path.join(d, "tmp")):
        os.makedirs(sub, exist_ok=True)
    with open(os.path.join(www, "latency.txt"), "w") as f:
        f.write("test=test\n")
    image = os.path.join(www, "random1000x1000.jpg")
    if not os.path.exists(image) or os.path.getsize(image) != DOWNLOAD_BYTES:
        with open(image, "wb") as f:
            f.write(os.urandom(DOWNLOAD_BYTES))
    for size in DOWNLOAD_SIZES:
        alias = os.path.join(www, "random%dx%d.jpg" % (size, size))
        if not os.path.lexists(alias):
            os.symlink("random1000x1000.jpg", alias)


def die_with_parent():
    # nginx goes away too if this process is killed outright.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def start_nginx(d, port):
    binary, echo_module = find_nginx()
    auto = port == 0
    for _ in range(5):
        if auto:
            port = free_port()
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF.format(echo_module=echo_module, d=d, host=HOST, port=port))
        log = open(os.path.join(d, "error.log"), "a")
        proc = subprocess.Popen(
            [binary, "-p", d, "-c", os.path.join(d, "nginx.conf"), "-e", os.path.join(d, "error.log")],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log, preexec_fn=die_with_parent)
        log.close()
        if wait_accepting(port, proc):
            return proc, port
        stop_process(proc)
        if not auto:
            break  # A fixed port that is taken stays taken.
    with open(os.path.join(d, "error.log")) as f:
        sys.exit("world: nginx did not start:\n" + f.read()[-2000:])


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def wait_accepting(port, proc, timeout=10.0):
    # Ask for a file: merely connecting could reach some other program that
    # holds the port while nginx is still retrying its bind.
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and proc.poll() is None:
        conn = http.client.HTTPConnection(HOST, port, timeout=1)
        try:
            conn.request("GET", "/speedtest/latency.txt")
            answer = conn.getresponse()
            if answer.status == 200 and answer.getheader("Server", "").startswith("nginx"):
                return True
        except OSError:
            pass
        finally:
            conn.close()
        time.sleep(0.02)
    return False


def stop_process(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


# --- HTTP emulators -----------------------------------------------------------

def haversine_km(lat1, lon1, lat2, lon2):
    p1, p2 = math.radians(lat1), math.radians(lat2)
    a = (math.sin((p2 - p1) / 2) ** 2 +
         math.cos(p1) * math.cos(p2) * math.sin(math.radians(lon2 - lon1) / 2) ** 2)
    return 2 * 6371.0 * math.asin(math.sqrt(a))


def server_list(count, nginx_port, ping_port):
    servers = []
    for i in range(1, count + 1):
        lat, lon = round(CLIENT["lat"] + 0.1 * i, 4), CLIENT["lon"]
        servers.append({
            "url": "http://%s:%d/speedtest/upload.php" % (HOST, nginx_port),
            "lat": str(lat), "lon": str(lon),
            "name": "Loopback %d" % i, "country": "Loopback",
            "sponsor": "World Server %d" % i, "id": str(i),
            "host": "%s:%d" % (HOST, ping_port),
            "distance": round(haversine_km(CLIENT["lat"], CLIENT["lon"], lat, lon)),
        })
    return servers


def static_list_xml(servers):
    keys = ("url", "lat", "lon", "name", "country", "sponsor", "id", "host")
    rows = "".join("<server %s/>\n" % " ".join("%s=%s" % (k, quoteattr(s[k])) for k in keys)
                   for s in servers)
    return '<?xml version="1.0" encoding="UTF-8"?>\n<settings>\n<servers>\n%s</servers>\n</settings>\n' % rows


def config_xml():
    attrs = " ".join("%s=%s" % (k, quoteattr(str(v))) for k, v in CLIENT.items())
    return '<?xml version="1.0" encoding="UTF-8"?>\n<settings>\n<client %s/>\n</settings>\n' % attrs


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive; every answer has a Content-Length
    disable_nagle_algorithm = True
    world = None  # the World; http_server() sets it in a subclass
    server_name_ = "http"

    def log_message(self, fmt, *args):
        sys.stderr.write("world %s: %s\n" % (self.server_name_, fmt % args))

    def reply(self, status, body=b"", content_type="text/plain"):
        if isinstance(body, str):
            body = body.encode()
        head_only = self.command == "HEAD" or status in (204, 304)
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head_only:
            self.wfile.write(body)

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", 0)))

    def route(self):
        self.reply(404, "not found\n")

    do_GET = do_HEAD = do_POST = lambda self: self.route()


class ServiceHandler(Handler):
    server_name_ = "service"

    def route(self):
        w, path = self.world, urllib.parse.urlsplit(self.path).path
        if self.command == "POST":
            self.read_body()
        if path == "/speedtest-config.php":
            self.reply(200, w.read("service-config.xml", config_xml()), "application/xml")
        elif path == "/api/js/servers":
            self.reply(200, w.read("servers.json", json.dumps(w.servers, indent=1)), "application/json")
        elif path == "/speedtest-servers-static.php":
            self.reply(200, w.read("servers-static.xml", static_list_xml(w.servers)), "application/xml")
        else:
            self.reply(404, "not found\n")


class BackendHandler(Handler):
    server_name_ = "backend"

    def route(self):
        w, url = self.world, urllib.parse.urlsplit(self.path)
        body = self.read_body() if self.command == "POST" else b""
        if self.command in ("GET", "HEAD") and url.path.startswith("/api/v1/config/"):
            w.record("config-requests.jsonl", {
                "path": url.path, "query": url.query,
                "authorization": self.headers.get("Authorization", ""),
                "user_agent": self.headers.get("User-Agent", "")})
            status = w.status("backend-status")
            if 200 <= status < 300:
                self.reply(status, w.read("backend-config.json", DEFAULT_CONFIG), "application/json")
            else:
                self.reply(status, '{"error":"status %d"}' % status, "application/json")
        elif self.command == "POST" and url.path.startswith("/webhook/"):
            w.record("webhooks.jsonl", {
                "path": url.path, "content_type": self.headers.get("Content-Type", ""),
                "authorization": self.headers.get("Authorization", ""),
                "idempotency_key": self.headers.get("Idempotency-Key", ""),
                "body": body.decode("utf-8", "replace")})
            self.reply(w.status("webhook-status"), "{}", "application/json")
        elif self.command in ("GET", "HEAD") and url.path.startswith("/updates/"):
            name = url.path[len("/updates/"):]
            plain = "/" not in name and name not in ("", ".", "..")
            data = w.read(os.path.join("updates", name), None) if plain else None
            status = w.status("updates-status")
            if status != 200:
                self.reply(status, "status %d\n" % status)
            elif data is None:
                self.reply(404, "not found\n")
            else:
                self.reply(200, data, "application/octet-stream")
        else:
            self.reply(404, "not found\n")


class PingHandler(socketserver.StreamRequestHandler):
    disable_nagle_algorithm = True

    def handle(self):
        for line in self.rfile:
            if line.startswith(b"PING"):
                self.wfile.write(b"PONG %013d\n" % int(time.time() * 1000))


class ThreadingTCP(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


class World:
    def __init__(self, d):
        self.dir = d
        self.servers = []  # the generated list, once the ports are known
        self.lock = threading.Lock()

    def read(self, name, default):
        """The file's bytes if it exists, else `default` (re-read every time)."""
        try:
            with open(os.path.join(self.dir, name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return default

    def status(self, name):
        text = self.read(name, b"")
        return int(text) if text.strip() else 200

    def record(self, name, entry):
        with self.lock, open(os.path.join(self.dir, name), "a") as f:
            f.write(json.dumps(entry) + "\n")


def http_server(world, handler, port):
    cls = type(handler.__name__, (handler,), {"world": world})
    return http.server.ThreadingHTTPServer((HOST, port), cls)


def run(args):
    d = os.path.abspath(args.dir)
    os.makedirs(d, exist_ok=True)
    for stale in ("ready", "world.json"):
        if os.path.exists(os.path.join(d, stale)):
            os.remove(os.path.join(d, stale))
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    world = World(d)
    servers = {
        "backend": http_server(world, BackendHandler, args.backend_port),
        "service": http_server(world, ServiceHandler, args.service_port),
        "ping": ThreadingTCP((HOST, args.ping_port), PingHandler),
    }
    nginx_dir = os.path.join(d, "nginx")
    prepare_nginx_files(nginx_dir)
    nginx, nginx_port = start_nginx(nginx_dir, args.nginx_port)
    ports = {name: s.server_address[1] for name, s in servers.items()}
    world.servers = server_list(args.servers, nginx_port, ports["ping"])

    threads = [threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.1}) for s in servers.values()]
    for t in threads:
        t.start()

    info = {"backend": ports["backend"], "service": ports["service"], "nginx": nginx_port,
            "ping": ports["ping"], "pids": {"world": os.getpid(), "nginx": nginx.pid}}
    with open(os.path.join(d, "world.json.tmp"), "w") as f:
        json.dump(info, f)
    os.replace(os.path.join(d, "world.json.tmp"), os.path.join(d, "world.json"))
    open(os.path.join(d, "ready"), "w").close()
    sys.stderr.write("world: ready %s\n" % json.dumps(info))

    status = 0
    while not stop.wait(0.2):
        if nginx.poll() is not None:
            sys.stderr.write("world: nginx ended unexpectedly (see %s/error.log)\n" % nginx_dir)
            status = 1
            break
    if os.path.exists(os.path.join(d, "ready")):
        os.remove(os.path.join(d, "ready"))
    stop_process(nginx)
    for s in servers.values():
        s.shutdown()
        s.server_close()
    for t in threads:
        t.join()
    sys.stderr.write("world: stopped\n")
    return status


# --- control commands ---------------------------------------------------------

def start(args, argv):
    d = os.path.abspath(args.dir)
    os.makedirs(d, exist_ok=True)
    ready = os.path.join(d, "ready")
    if os.path.exists(ready):
        os.remove(ready)
    with open(os.path.join(d, "world.log"), "ab") as log:
        proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "run"] + argv[1:],
                                stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    deadline = time.monotonic() + 20
    while not os.path.exists(ready):
        if proc.poll() is not None or time.monotonic() > deadline:
            stop_process(proc)
            sys.exit("world: did not start, see %s/world.log" % d)
        time.sleep(0.05)
    with open(os.path.join(d, "world.json")) as f:
        print(f.read())
    return 0


def stop(args):
    with open(os.path.join(args.dir, "world.json")) as f:
        pid = json.load(f)["pids"]["world"]
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return 0
    deadline = time.monotonic() + 15
    while os.path.exists("/proc/%d" % pid):
        if time.monotonic() > deadline:
            sys.exit("world: process %d did not stop" % pid)
        time.sleep(0.05)
    return 0


def set_config(args):
    data = sys.stdin.buffer.read() if args.file == "-" else open(args.file, "rb").read()
    path = os.path.join(args.dir, "backend-config.json")
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)
    return 0


def webhooks(args):
    try:
        with open(os.path.join(args.dir, "webhooks.jsonl")) as f:
            for line in f:
                print(json.loads(line)["body"].rstrip("\n"))
    except FileNotFoundError:
        pass
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description="The local test world (see the top of this file).")
    sub = parser.add_subparsers(dest="command", required=True)
    for name in ("run", "start"):
        p = sub.add_parser(name)
        p.add_argument("--dir", required=True)
        for server, port in DEFAULT_PORTS.items():
            p.add_argument("--%s-port" % server, type=int, default=port)
        p.add_argument("--servers", type=int, default=3)
    sub.add_parser("stop").add_argument("--dir", required=True)
    p = sub.add_parser("set-config")
    p.add_argument("--dir", required=True)
    p.add_argument("file")
    sub.add_parser("webhooks").add_argument("--dir", required=True)
    args = parser.parse_args(argv)
    if args.command == "run":
        return run(args)
    if args.command == "start":
        return start(args, argv)
    return {"stop": stop, "set-config": set_config, "webhooks": webhooks}[args.command](args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
