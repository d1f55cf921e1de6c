#!/usr/bin/python3
"""`make bench`: measures the service beside its yardsticks in one run and writes
bench/results/report.md and bench/results/chart.png.

Phases (BENCH_ONLY=phase[,phase] runs only those and writes its report to the build folder;
BENCH_KEEP=1 keeps the run's scratch folder with the callgrind profiles and logs):
  instructions  instructions per request under callgrind (service and nginx, one worker)
  latency       p50/p99/p99.9 at a fixed offered load (h2load --rps, per-request log)
  throughput    saturating wrk loads, the agent round trip, publishing, micro benchmarks
  memory        private, anonymous and resident memory: idle, idle connections, many requests
  slowloris     /health for a legitimate caller while a crowd twice the connection budget trickles
                request heads, beside nginx with the same budget

Yardsticks: nginx answering the same /health body with `return 200` (its fastest way; serving it
from a file is an extra row); the raw Unix-socket round trip to the same
stand-in agent (bench/agent_rtt.cpp), also beside the service's own agent client
(bench/agent_client_rtt.cpp); one MQTT client publishing straight to the same broker
(bench/mqtt_pub_rate.cpp) beside the publish endpoint. Loads run on loopback only, each bounded
in time; the whole run is bounded by BENCH_TIMEOUT seconds."""

import json
import os
import re
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

import measure
import slowloris

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("KAP_BUILD_DIR", ROOT / "build"))
RESULTS = ROOT / "bench" / "results"
DURATION = float(os.environ.get("BENCH_SECONDS", "5"))
QUIET_SECONDS = 4  # longer than the service's quiet period before it trims its heap
ADDED_ROUNDS = 3  # back-to-back rounds of the added-latency measurement at one connection
DOWN_TARGET = 100000  # publishes made while the broker is down
DOWN_SECONDS = 90  # time bound of that phase
PHASES = ("instructions", "latency", "throughput", "memory", "slowloris")
ONLY = [p for p in os.environ.get("BENCH_ONLY", "").replace(" ", "").split(",") if p]
RUN_TIMEOUT = int(os.environ.get("BENCH_TIMEOUT", "3600"))  # bound of the whole run, seconds
# Instructions per request: two runs with these request counts; their difference cancels start-up.
CG_LOW, CG_HIGH = 1000, 3000
CG_PAUSE = 0.002  # seconds between an answer and the next request
# Instructions per /health request with many connections busy at once: wrk's connection counts,
# and the two run lengths (seconds) whose difference cancels start-up.
CG_CONNS, CG_SECONDS = (64, 256), (3, 9)
# /health beside nginx: the connection counts, and the rounds at each (service then nginx in each,
# the ratio taken per round and its median reported); the profile's connection counts.
HEALTH_CONNS, HEALTH_ROUNDS = (1, 16, 64, 256), 3
# Each round's seconds per server are taken in this many slices, the two servers alternating (the
# service first in every other pair), so that both meet the same stretches of a machine whose speed
# drifts from one second to the next; the round's figures are the sums over its slices.
HEALTH_SLICES = 5
PROFILE_CONNS = (64, 256)
# Another build of the service to profile beside this one (a path to its binary), for a
# before-and-after table in one run.
BASELINE = os.environ.get("BENCH_BASELINE", "")
# Fixed offered load: clients, seconds, and requests/s per client of each endpoint.
FIXED_CLIENTS, FIXED_SECONDS = 64, 10
FIXED_RATE = {"/health": 250, "rpc": 80}
# The slowloris phase: the connection budget of both servers, the crowd (twice the budget), how
# long the caller measures once the crowd is up, its pause between requests and its give-up time.
CROWD_BUDGET = 512
CROWD_SIZE = 2 * CROWD_BUDGET
CROWD_RAMP, CROWD_SECONDS = 3, 20
CALLER_PAUSE, CALLER_TIMEOUT = 0.05, 10
WORK = Path(tempfile.mkdtemp(prefix="kap-bench."))
procs = []
brokers = []  # broker folders to stop at the end, however the run ends


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def start(cmd, **kw):
    p = subprocess.Popen(cmd, **kw)
    procs.append(p)
    return p


def stop_all():
    """Stops every process this run started (and only those), newest first."""
    for p in reversed(procs):
        measure.stop_process(p, timeout=15)


def broker_stop(broker_dir):
    """Stops the test broker; stopping one that is already down does nothing."""
    subprocess.run(["bash", str(ROOT / "tests/fixtures/broker/broker.sh"), "stop", str(broker_dir)],
                   capture_output=True, timeout=30)


def publish_log_counts(path, offset):
    """Counts the publisher's warnings and notes in the service log from `offset` on."""
    kinds = {"refused or failed": "MQTT publish failed", "waiter cap reached": "MQTT publish waiter cap reached",
             "queued, not connected": "MQTT publish queued", "timed out": "MQTT publish timeout",
             "connection lost": "MQTT connection lost"}
    counts = dict.fromkeys(kinds, 0)
    try:
        with open(path, "rb") as f:
            f.seek(offset)
            for line in f:
                for k, text in kinds.items():
                    if text.encode() in line:
                        counts[k] += 1
    except OSError:
        pass
    return counts


def wait_port(port, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.02)
    return False


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def memory(pid):
    """Resident, private and anonymous memory of `pid` in kB (see measure.smaps_rollup)."""
    return measure.smaps_rollup(pid)


UNITS = {"us": 1.0, "ms": 1000.0, "s": 1e6}


def parse_latency(text):
    m = re.match(r"([\d.]+)(us|ms|s)", text)
    return float(m.group(1)) * UNITS[m.group(2)]


def wrk(url, conns, seconds=DURATION, script=None):
    threads = min(2, conns)
    cmd = ["wrk", "-t%d" % threads, "-c%d" % conns, "-d%.0fs" % seconds, "--latency", "--timeout", "10s"]
    if script:
        cmd += ["-s", str(script)]
    # The load generator's own CPU time and sleeps: wrk shares the machine's cores with what it
    # measures, and once it is CPU-bound its latency figures include its own wait for a CPU.
    r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    out = subprocess.run(cmd + [url], capture_output=True, text=True, timeout=seconds + 30).stdout
    elapsed = time.monotonic() - t0
    r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    gen_cpu = (r1.ru_utime - r0.ru_utime + r1.ru_stime - r0.ru_stime) / elapsed
    gen_sleeps = (r1.ru_nvcsw - r0.ru_nvcsw) / elapsed
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = parse_latency(re.search(r"\s50%\s+(\S+)", out).group(1))
    p99 = parse_latency(re.search(r"\s99%\s+(\S+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    bad = int(m.group(1)) if m else 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    errs = sum(int(x) for x in m.groups()) if m else 0
    return {"rps": rps, "p50": p50, "p99": p99, "requests": total, "bad": bad, "errors": errs,
            "gen_cpu": gen_cpu, "gen_sleeps": gen_sleeps}


def wrk_cpu(url, conns, pids, seconds=DURATION, script=None):
    """wrk as above, with the CPU time the server processes `pids` spent meanwhile: cpu_us, user_us
    and sys_us per request."""
    u0, s0 = measure.cpu_seconds(pids)
    r = wrk(url, conns, seconds, script)
    u1, s1 = measure.cpu_seconds(pids)
    n = max(1, r["requests"])
    r.update(user_us=(u1 - u0) / n * 1e6, sys_us=(s1 - s0) / n * 1e6, cpu_us=(u1 - u0 + s1 - s0) / n * 1e6)
    return r


def post_script(name, path, body, headers):
    lines = ['wrk.method = "POST"', "wrk.body = %s" % json.dumps(body),
             'wrk.headers["Content-Type"] = "application/json"']
    for k, v in headers.items():
        lines.append('wrk.headers[%s] = %s' % (json.dumps(k), json.dumps(v)))
    p = WORK / (name + ".lua")
    p.write_text("\n".join(lines) + "\n")
    return p


def hold_connections(port, n, path="/health"):
    """Opens n keep-alive connections, makes one request on each, and keeps them open."""
    socks = []
    req = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode()
    sel = selectors.DefaultSelector()
    for _ in range(n):
        s = socket.socket()
        s.connect(("127.0.0.1", port))
        s.sendall(req)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        socks.append(s)
    pending = len(socks)
    end = time.monotonic() + 60
    while pending and time.monotonic() < end:
        for key, _ in sel.select(1):
            try:
                data = key.fileobj.recv(4096)
            except BlockingIOError:
                continue
            if data:
                sel.unregister(key.fileobj)
                pending -= 1
    sel.close()
    return socks


def agent_stats(path):
    """The stand-in agent's counters, asked on a connection of its own (which it counts too)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect(str(path))
        s.sendall(b'{"command":["agent-sim","stats"],"params":{}}\n')
        buf = b""
        while not buf.endswith(b"\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            buf += chunk
    return json.loads(buf)


def tool(name, *args, timeout):
    """Runs one of the bench tools and splits the figures it prints on its last line."""
    r = subprocess.run([str(BUILD / "bench" / name)] + [str(a) for a in args], capture_output=True, text=True,
                       timeout=timeout)
    if r.returncode != 0 or not r.stdout.strip():
        raise RuntimeError("%s failed (exit %d): %s" % (name, r.returncode, r.stderr.strip()))
    if r.stderr.strip():
        log(r.stderr.strip())
    return r.stdout.split()


def micro_benchmarks():
    rows = []
    for exe in sorted((BUILD / "bench").glob("bench_micro_*")):
        try:
            out = subprocess.run([str(exe), "--benchmark_format=json", "--benchmark_min_time=0.2"],
                                 capture_output=True, text=True, timeout=300).stdout
            for b in json.loads(out)["benchmarks"]:
                rows.append((exe.name.replace("bench_micro_", ""), b["name"], b["real_time"], b["time_unit"]))
        except Exception as e:  # a broken micro benchmark must not hide the rest of the report
            rows.append((exe.name, "failed: %s" % e, 0, ""))
    return rows


class Fixture:
    """What every phase shares: the stand-in agent, the TLS broker, the credentials, the signing
    secret and a token signed with it, and the requests the phases send."""

    kaid, kaid_token, api_key = "bench-kaid", "bench-kaid-token", "bench-api-key"
    secret = "bench-secret-0123456789abcdef0123456789"
    site = "/home/alice/public_html"

    def __init__(self):
        self.agent_sock = WORK / "agent.sock"
        start([str(BUILD / "tools/agent-sim/agent-sim"), "--socket", str(self.agent_sock)],
              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if self.agent_sock.exists():
                break
            time.sleep(0.05)
        self.velmora = WORK / "velmora"
        self.velmora.mkdir()
        (self.velmora / "kaid").write_text(self.kaid + "\n")
        (self.velmora / "kaid-token").write_text(self.kaid_token + "\n")
        (self.velmora / "feature_flags.json").write_text("{}\n")
        self.broker_dir = WORK / "broker"
        brokers.append(self.broker_dir)
        self.broker_port = free_port()
        env_b = dict(os.environ, BROKER_USERS="%s:%s" % (self.kaid, self.kaid_token))
        subprocess.run(["bash", str(ROOT / "tests/fixtures/broker/broker.sh"), "start", str(self.broker_dir),
                        str(self.broker_port)], env=env_b, check=True, capture_output=True, timeout=60)
        self.secrets_dir = WORK / "secrets"
        self.secrets_dir.mkdir()
        (self.secrets_dir / "jwt-secret").write_text(self.secret + "\n")
        self.token = self.sign({"exp": int(time.time()) + 86400, "username": "alice", "site_path": self.site})
        self.rpc_body = json.dumps({"command": ["malware", "read"], "params": {"path": self.site + "/wp-config.php"}})
        self.token_body = json.dumps({"username": "alice", "site_path": self.site})
        self.record = {"timestamp": 1765800000, "reporter_id": "r", "reporter_increment": 1,
                       "message_reporter_id": "m", "message_reporter_increment": 1, "message_type": "scan",
                       "stage": "done", "kaid": self.kaid}
        self.pub_body = json.dumps(self.record)
        self.rpc_headers = {"Authorization": "Bearer " + self.token, "Content-Type": "application/json"}
        self.token_headers = {"X-Auth": self.kaid_token, "Content-Type": "application/json"}
        self.pub_headers = {"X-API-Key": self.api_key, "Content-Type": "application/json"}
        self.starts = 0

    def sign(self, claims):
        """An HS256 token with the bench secret, in the form the service issues its own."""
        import base64
        import hashlib
        import hmac

        def b64(b):
            return base64.urlsafe_b64encode(b).rstrip(b"=").decode()
        head = b64(b'{"alg":"HS256","typ":"JWT"}') + "." + b64(json.dumps(claims, separators=(",", ":")).encode())
        mac = hmac.new(self.secret.encode(), head.encode(), hashlib.sha256).digest()
        return head + "." + b64(mac)

    def start_service(self, prefix=(), ready_timeout=15, settings=None, binary=None):
        """Starts the service (under `prefix`, e.g. callgrind; with `settings` added to its
        environment) on a free port; returns the process, the port, the time to readiness in ms and
        its log file."""
        self.starts += 1
        port = free_port()
        notify = WORK / ("notify%d.sock" % self.starts)
        log_file = WORK / ("service%d.log" % self.starts)
        nsock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        nsock.bind(str(notify))
        env = {
            "PATH": os.environ["PATH"], "KORVANE_PROXY_PORT": str(port),
            "KORVANE_PROXY_LOG_FILE_PATHS": str(log_file), "KORVANE_PROXY_SENTRY_DSN": "",
            "KORVANE_PROXY_SOCKET_PATH": str(self.agent_sock),
            "KORVANE_PROXY_KAID_PATH": str(self.velmora / "kaid"),
            "KORVANE_PROXY_KAID_TOKEN_PATH": str(self.velmora / "kaid-token"),
            "KORVANE_PROXY_FEATURE_FLAGS_PATH": str(self.velmora / "feature_flags.json"),
            "KORVANE_PROXY_MQTT_URL": "ssl://127.0.0.1:%d" % self.broker_port, "KORVANE_PROXY_API_KEY": self.api_key,
            "SSL_CERT_FILE": str(self.broker_dir / "ca.crt"), "NOTIFY_SOCKET": str(notify),
            "KORVANE_PROXY_SENTRY_TAGS_PATH": str(self.velmora / ".sentry_tags"),
            # The memory phase holds 10 000 idle connections: above the default budget.
            "KORVANE_PROXY_MAX_CONNECTIONS": "12000",
        }
        env.update(settings or {})
        t0 = time.monotonic()
        svc = start([str(ROOT / "scripts/private-etc.sh"), str(self.secrets_dir)] + list(prefix) +
                    [str(binary or BUILD / "korvane-agent-proxy")], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        nsock.settimeout(ready_timeout)
        try:
            ready = nsock.recv(256)
        finally:
            nsock.close()
        startup_ms = (time.monotonic() - t0) * 1000
        assert b"READY=1" in ready, ready
        wait_port(port, ready_timeout)
        return svc, port, startup_ms, log_file


def wait_log(log_file, text, timeout):
    """Waits until the service's log holds `text`."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if log_file.exists() and text in log_file.read_bytes():
            return
        time.sleep(0.1)
    raise RuntimeError("%r did not appear in the service log within %d s" % (text, timeout))


def check_answer(url):
    """A yardstick must answer what the service answers: 200 and the /health body."""
    with urllib.request.urlopen(url, timeout=10) as r:
        body = r.read()
        if r.status != 200 or body != b'{"status":"ok"}\n':
            raise RuntimeError("%s answered %d %r" % (url, r.status, body))


def nginx_conf(name, port, workers, static_root=None, connections=20000):
    """An nginx yardstick serving the service's /health body: from a file (as a static server
    does) or, with `static_root` None, from a `return` in its configuration; `connections` is each
    worker's `worker_connections`."""
    conf = WORK / (name + ".conf")
    if static_root:
        location = "location = /health { default_type application/json; }"
        root = "root %s;" % static_root
    else:
        location = "location = /health { default_type application/json; return 200 '{\"status\":\"ok\"}\\n'; }"
        root = ""
    master = "master_process off;" if workers == 1 else ""
    conf.write_text("""worker_processes %(workers)s; %(master)s daemon off; pid %(w)s/%(n)s.pid;
error_log %(w)s/%(n)s.err; worker_rlimit_nofile 20000;
events { worker_connections %(c)d; }
http { access_log off; keepalive_requests 100000000; keepalive_timeout 300s;
  server { listen 127.0.0.1:%(p)d; %(root)s
    %(location)s } }
""" % {"workers": workers, "master": master, "w": WORK, "n": name, "p": port, "root": root, "location": location,
       "c": connections})
    return conf


def start_nginx():
    """The yardstick: nginx at its fastest for the service's /health answer, `return 200` with the
    same body and content type, one worker per core, access log off; and, as an extra, nginx
    serving the same body from a file. Returns their URLs and the yardstick's processes."""
    port, static_port = free_port(), free_port()
    master = start(["nginx", "-c", str(nginx_conf("nginx", port, "auto")), "-e", str(WORK / "nginx.err")],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).pid
    # nginx's workers run as an unprivileged user: the file it serves lives in a folder of its
    # own that they may read (the run's scratch folder is private to root).
    www = WORK / "www"
    www.mkdir()
    (www / "health").write_text('{"status":"ok"}\n')
    for p, mode in ((WORK, 0o711), (www, 0o755), (www / "health", 0o644)):
        os.chmod(p, mode)
    start(["nginx", "-c", str(nginx_conf("nginx-static", static_port, "auto", static_root=www)), "-e",
           str(WORK / "nginx-static.err")], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for p in (port, static_port):
        wait_port(p)
        check_answer("http://127.0.0.1:%d/health" % p)
    workers = [int(x) for x in subprocess.run(["pgrep", "-P", str(master)], capture_output=True,
                                              text=True).stdout.split()]
    return {"url": "http://127.0.0.1:%d" % port, "static_url": "http://127.0.0.1:%d" % static_port,
            "pids": [master] + workers}


# ---- phase: instructions per request ----

def instructions_phase(fx):
    """Instructions per request of each endpoint: the service (and nginx for /health) runs under
    callgrind, counting every thread of the process, once for CG_LOW and once for CG_HIGH
    requests sent one at a time on one keep-alive connection by this script (not under callgrind), each after a short pause;
    the difference of the two totals over the difference of the counts cancels start-up and
    shutdown. The per-function figures are the same difference taken function by function."""
    cases = [
        ("GET /health", measure.http_request("GET", "/health"), False),
        ("POST /api/v1/token", measure.http_request("POST", "/api/v1/token", fx.token_body.encode(),
                                                    fx.token_headers), False),
        ("POST /api/v1/rpc", measure.http_request("POST", "/api/v1/rpc", fx.rpc_body.encode(), fx.rpc_headers), False),
        ("POST /api/v1/mqtt-publish", measure.http_request("POST", "/api/v1/mqtt-publish", fx.pub_body.encode(),
                                                           fx.pub_headers), True),
    ]
    out = {"service": {}, "profiles": {}, "bad": {}}

    def run_requests(port, raw, n):
        # A pause after each answer: the next request then always finds the server waiting for
        # it, as it does for a client that is not pipelining. Without it, whether the next request
        # is already there when the server looks depends on the two processes' timing, and the
        # readiness wait it saves or costs moved /health by about 2 000 instructions per request.
        c = measure.KeepAliveClient(port)
        bad = 0
        for _ in range(n):
            bad += c.request(raw) != 200
            time.sleep(CG_PAUSE)
        c.close()
        return bad

    for name, raw, needs_broker in cases:
        log("instructions: %s ..." % name)
        totals, files, bad = {}, {}, 0
        for n in (CG_LOW, CG_HIGH):
            files[n] = WORK / ("callgrind.%s.%d" % (re.sub(r"\W+", "_", name), n))
            svc, port, _, log_file = fx.start_service(measure.callgrind_prefix(files[n]), ready_timeout=180)
            if needs_broker:
                # The service connects to the broker on its first publish: one publish, then the
                # wait for the connection, both alike in the two runs.
                bad += run_requests(port, raw, 1)
                wait_log(log_file, b"MQTT connected to", 180)
            bad += run_requests(port, raw, n)
            measure.stop_process(svc, timeout=180)
            totals[n] = measure.callgrind_total(files[n])
        out["service"][name] = {"low": totals[CG_LOW], "high": totals[CG_HIGH],
                                "per_request": (totals[CG_HIGH] - totals[CG_LOW]) / (CG_HIGH - CG_LOW)}
        out["bad"][name] = bad
        out["profiles"][name] = measure.per_request_profile(files[CG_LOW], files[CG_HIGH], CG_HIGH - CG_LOW)

    log("instructions: nginx /health ...")
    totals = {}
    for n in (CG_LOW, CG_HIGH):
        port = free_port()
        f = WORK / ("callgrind.nginx.%d" % n)
        conf = nginx_conf("nginx-cg%d" % n, port, 1)
        p = start(measure.callgrind_prefix(f) + ["nginx", "-c", str(conf), "-e", str(WORK / "nginx-cg.err")],
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(port, 120)
        out["bad"]["nginx"] = out["bad"].get("nginx", 0) + run_requests(port, measure.http_request("GET", "/health"), n)
        measure.stop_process(p, timeout=180, resend=5)
        totals[n] = measure.callgrind_total(f)
    out["nginx"] = {"low": totals[CG_LOW], "high": totals[CG_HIGH],
                    "per_request": (totals[CG_HIGH] - totals[CG_LOW]) / (CG_HIGH - CG_LOW)}
    out["concurrent"] = concurrent_instructions(fx)
    return out


def concurrent_instructions(fx):
    """Instructions per /health request with CG_CONNS connections kept busy by wrk,
    for the service and for nginx (one worker), each under callgrind: a run of each length in
    CG_SECONDS, the difference of the totals over the difference of the answered requests."""
    out = {}

    def measured(name, c, launch):
        runs = {}
        for secs in CG_SECONDS:
            f = WORK / ("callgrind.conc.%s.%d.%d" % (name, c, secs))
            proc, port = launch(f, secs)
            res = wrk("http://127.0.0.1:%d/health" % port, c, secs)
            if name == "service":
                measure.stop_process(proc, timeout=180)
            else:
                measure.stop_process(proc, timeout=180, resend=5)
            runs[secs] = (res["requests"], res["errors"] + res["bad"], measure.callgrind_total(f))
        (n1, e1, i1), (n2, e2, i2) = runs[CG_SECONDS[0]], runs[CG_SECONDS[1]]
        return {"per_request": (i2 - i1) / (n2 - n1) if n2 > n1 else 0, "requests": n2, "errors": e1 + e2}

    def service(f, secs):
        svc, port, _, _ = fx.start_service(measure.callgrind_prefix(f), ready_timeout=180)
        return svc, port

    def nginx(f, secs):
        port = free_port()
        conf = nginx_conf("nginx-cgc-%d" % secs, port, 1)
        p = start(measure.callgrind_prefix(f) + ["nginx", "-c", str(conf), "-e", str(WORK / "nginx-cgc.err")],
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(port, 120)
        return p, port

    for c in CG_CONNS:
        log("instructions: /health at %d connections ..." % c)
        out[c] = {"service": measured("service", c, service), "nginx": measured("nginx", c, nginx)}
    return out


# ---- phase: latency at a fixed offered load ----

def latency_phase(fx, base, ngx_base):
    """/health (service and nginx) and the agent command at a fixed offered load from h2load,
    percentiles from its per-request log. A short run at the same load first warms each target."""
    body = WORK / "rpc-body.json"
    body.write_text(fx.rpc_body)
    rpc_headers = dict(fx.rpc_headers)
    cases = [("GET /health", "service", base + "/health", FIXED_RATE["/health"], None, None),
             ("GET /health", "nginx", ngx_base + "/health", FIXED_RATE["/health"], None, None),
             ("POST /api/v1/rpc", "service", base + "/api/v1/rpc", FIXED_RATE["rpc"], body, rpc_headers)]
    out = []
    for name, who, url, rate, data, headers in cases:
        log("latency: %s (%s) at %d × %d req/s ..." % (name, who, FIXED_CLIENTS, rate))
        measure.h2load_fixed_rate(url, FIXED_CLIENTS, rate, 2, WORK / "h2load-warm.log", data, headers)
        r = measure.h2load_fixed_rate(url, FIXED_CLIENTS, rate, FIXED_SECONDS, WORK / "h2load.log", data, headers)
        out.append((name, who, rate, r))
    return out


# ---- phase: throughput (saturating loads) ----

def median_by(rounds, key):
    return sorted(rounds, key=lambda r: r[key])[len(rounds) // 2]


def summed(slices):
    """One wrk_cpu result for a run taken in slices: requests, answers and CPU time summed (per
    request over all of them), requests/s over the slices' time, the median slice's p50 and the
    highest p99; the load generator's figures averaged over time."""
    n = sum(r["requests"] for r in slices)
    secs = [r["requests"] / r["rps"] if r["rps"] else 0 for r in slices]
    t = sum(secs) or 1
    out = {"requests": n, "rps": n / t, "p50": sorted(r["p50"] for r in slices)[len(slices) // 2],
           "p99": max(r["p99"] for r in slices)}
    for k in ("bad", "errors"):
        out[k] = sum(r[k] for r in slices)
    for k in ("gen_cpu", "gen_sleeps"):
        out[k] = sum(r[k] * d for r, d in zip(slices, secs)) / t
    for k in ("user_us", "sys_us", "cpu_us"):
        out[k] = sum(r[k] * r["requests"] for r in slices) / max(1, n)
    return out


def health_rounds(base, ngx, svc):
    """/health on the service and on nginx's `return 200`, HEALTH_ROUNDS rounds at each connection
    count, each round HEALTH_SLICES slices of each server in turn, with the servers' CPU time per
    request."""
    out = []
    slice_seconds = max(1.0, DURATION / HEALTH_SLICES)
    for c in HEALTH_CONNS:
        log("health at %d connections ..." % c)
        rounds = []
        for _ in range(HEALTH_ROUNDS):
            parts = {"service": [], "nginx": []}
            for k in range(HEALTH_SLICES):
                pair = [("service", base, [svc.pid]), ("nginx", ngx["url"], ngx["pids"])]
                for who, url, pids in (pair if k % 2 == 0 else pair[::-1]):
                    parts[who].append(wrk_cpu(url + "/health", c, pids, seconds=slice_seconds))
            s, n = summed(parts["service"]), summed(parts["nginx"])
            rounds.append({"service": s, "nginx": n, "rps": s["rps"] / n["rps"] if n["rps"] else 0,
                           "cpu": s["cpu_us"] / n["cpu_us"] if n["cpu_us"] else 0,
                           "errors": s["bad"] + s["errors"] + n["bad"] + n["errors"]})
        out.append((c, rounds))
    return out


def profile_run(who, url, pids, c):
    """One wrk run at `c` connections under `perf stat`, with the CPU time of each thread."""
    t0 = measure.task_cpu(pids)
    w0 = time.monotonic()
    with measure.PerfStat(pids) as ps:
        r = wrk(url, c)
    elapsed = time.monotonic() - w0
    t1 = measure.task_cpu(pids)
    n = max(1, r["requests"])
    threads = []
    for k, (u, s) in sorted(t1.items()):
        u0, s0 = t0.get(k, (0, 0))
        if u + s - u0 - s0 > 0.01 * elapsed:
            threads.append((k[2], (u - u0 + s - s0) / elapsed))
    cpu_user = sum(u - t0.get(k, (0, 0))[0] for k, (u, _) in t1.items())
    cpu_sys = sum(s - t0.get(k, (0, 0))[1] for k, (_, s) in t1.items())
    return {"who": who, "conns": c, "rps": r["rps"], "requests": r["requests"], "errors": r["bad"] + r["errors"],
            "perf": ps.available, "per_request": {k: (v / n if v is not None else None) for k, v in ps.counts.items()},
            "user_us": cpu_user / n * 1e6, "sys_us": cpu_sys / n * 1e6, "threads": threads}


def profile_phase(fx, base, ngx, svc):
    """System calls, context switches and CPU per request and per thread, at PROFILE_CONNS, for
    the service, nginx's `return 200` and, with BENCH_BASELINE, another build of the service."""
    targets = [("service", base + "/health", [svc.pid]), ("nginx, return 200", ngx["url"] + "/health", ngx["pids"])]
    baseline = None
    if BASELINE:
        baseline, bport, _, _ = fx.start_service(binary=BASELINE)
        targets.insert(1, ("service, baseline build", "http://127.0.0.1:%d/health" % bport, [baseline.pid]))
    out = []
    for c in PROFILE_CONNS:
        for who, url, pids in targets:
            log("profile: %s at %d connections ..." % (who, c))
            out.append(profile_run(who, url, pids, c))
    if baseline:
        measure.stop_process(baseline)
    return out


def throughput_phase(fx, base, ngx, svc):
    rpc_lua = post_script("rpc", "/api/v1/rpc", fx.rpc_body, {"Authorization": "Bearer " + fx.token})
    tok_lua = post_script("token", "/api/v1/token", fx.token_body, {"X-Auth": fx.kaid_token})
    pub_lua = post_script("publish", "/api/v1/mqtt-publish", fx.pub_body, {"X-API-Key": fx.api_key})
    agent_sock = fx.agent_sock
    rows = []
    client_rows = []
    health = health_rounds(base, ngx, svc)
    for c, rounds in health:
        mid = median_by(rounds, "rps")
        rows.append(("GET /health", c, mid["service"], "nginx, return 200", mid["nginx"]))
        if c in PROFILE_CONNS:
            rows.append(("GET /health", c, mid["service"], "nginx, static file (extra)",
                         wrk(ngx["static_url"] + "/health", c)))
    profile = profile_phase(fx, base, ngx, svc)
    log("rpc ...")
    agent_line = json.dumps({"command": ["malware", "read"],
                             "params": {"path": fx.site + "/wp-config.php", "user": "alice"}},
                            separators=(",", ":"))

    def raw_rtt(c, seconds=DURATION):
        out = subprocess.run([str(BUILD / "bench/agent-rtt"), str(agent_sock), str(c), str(seconds), agent_line],
                             capture_output=True, text=True, timeout=seconds + 60).stdout.split()
        return {"rps": float(out[0]), "p50": float(out[1]), "p99": float(out[2]), "bad": int(out[3]), "errors": 0}

    for c in (1, 16, 64):
        s = wrk(base + "/api/v1/rpc", c, script=rpc_lua)
        raw = raw_rtt(c)
        rows.append(("POST /api/v1/rpc", c, s, "raw agent", raw))
        if c in (1, 16):
            # The service's agent client against the same agent; the agent's accept count before
            # and after shows whether steady state opens a connection per request.
            before = agent_stats(agent_sock)
            out = tool("agent-client-rtt", agent_sock, c, DURATION, agent_line, timeout=DURATION + 60)
            after = agent_stats(agent_sock)
            cl = {"rps": float(out[0]), "p50": float(out[1]), "p99": float(out[2]), "errors": int(out[3]),
                  "requests": int(out[4]),
                  # minus one: the second stats connection is counted in the second reading
                  "accepts": after["accepts"] - before["accepts"] - 1}
            client_rows.append((c, cl, raw))
    log("token, publish ...")
    for c in (16, 64):
        rows.append(("POST /api/v1/token", c, wrk(base + "/api/v1/token", c, script=tok_lua), None, None))
    # The yardstick publishes the bytes the service sends for this record: its members in this
    # order, written compactly.
    payload = json.dumps(fx.record, separators=(",", ":"))
    for c in (16, 64):
        s = wrk(base + "/api/v1/mqtt-publish", c, script=pub_lua)
        time.sleep(1.0)  # the service's last messages reach the broker before the yardstick starts
        out = tool("mqtt-pub-rate", "ssl://127.0.0.1:%d" % fx.broker_port, fx.broker_dir / "ca.crt", fx.kaid,
                   fx.velmora / "kaid-token", "agent/%s/message-status" % fx.kaid, payload, DURATION, 256,
                   timeout=DURATION + 60)
        direct = {"rps": float(out[0]), "p50": float(out[1]), "p99": float(out[2]), "bad": int(out[3]),
                  "errors": 0, "messages": int(out[4]), "bytes": int(out[5])}
        rows.append(("POST /api/v1/mqtt-publish", c, s, "direct MQTT", direct))

    # Added latency of the agent command path at one connection: /health (the service's and
    # nginx's), the command through the service and the raw agent round trip, measured back to back
    # in each round so that the medians of a round come from the same stretch of time (how the
    # processes land on the two cores drifts over a run). The median round is the figure.
    log("added latency at one connection ...")
    seconds = max(1.0, DURATION * 0.6)
    added_rounds = []
    for _ in range(ADDED_ROUNDS):
        h = wrk(base + "/health", 1, seconds=seconds)
        n = wrk(ngx["url"] + "/health", 1, seconds=seconds)
        r = wrk(base + "/api/v1/rpc", 1, seconds=seconds, script=rpc_lua)
        a = raw_rtt(1, seconds)
        added_rounds.append({"health": h["p50"], "nginx": n["p50"], "rpc": r["p50"], "raw": a["p50"],
                             "added": r["p50"] - h["p50"] - a["p50"],
                             "vs_sum": r["p50"] / (n["p50"] + a["p50"]), "seconds": seconds})
    return {"rows": rows, "client_rows": client_rows, "added_rounds": added_rounds, "pub_lua": pub_lua,
            "health": health, "profile": profile}


def broker_down_phase(fx, base, svc, mem, pub_lua):
    """Last of the loads that need the broker: stop it, then publish 100 000 records, which the
    service's MQTT client holds until the broker is back (every answer should still be 200).
    Bounded in time as well: it stops after DOWN_SECONDS even if fewer were made."""
    log("publishing while the broker is down ...")
    broker_stop(fx.broker_dir)
    time.sleep(1.0)
    before = memory(svc.pid)
    log_file = fx.main_log
    log_mark = log_file.stat().st_size if log_file.exists() else 0
    down = {"requests": 0, "bad": 0, "errors": 0, "rates": [], "target": DOWN_TARGET, "bound": DOWN_SECONDS}
    t_down = time.monotonic()
    while down["requests"] < DOWN_TARGET and time.monotonic() - t_down < DOWN_SECONDS:
        r = wrk(base + "/api/v1/mqtt-publish", 64, seconds=2, script=pub_lua)
        for k in ("requests", "bad", "errors"):
            down[k] += r[k]
        down["rates"].append(r["rps"])
    down["seconds"] = time.monotonic() - t_down
    log("  %d publishes in %.0f s; req/s of each 2 s run: %s" % (
        down["requests"], down["seconds"], " ".join("%.0f" % x for x in down["rates"])))
    time.sleep(0.5)
    mem.append(("before publishing, broker down", before))
    mem.append(("after %d publishes, broker down" % down["requests"], memory(svc.pid)))
    down["log"] = publish_log_counts(log_file, log_mark)
    return down


# ---- phase: memory ----

def fresh_memory(svc, port, mem):
    """Idle, then with 1 000 and 10 000 idle keep-alive connections, on the service before any
    load; each reading once the service has been quiet long enough to give freed memory back."""
    time.sleep(QUIET_SECONDS)
    mem.append(("idle", memory(svc.pid)))
    held = hold_connections(port, 1000)
    time.sleep(0.5)
    mem.append(("1000 idle connections", memory(svc.pid)))
    held += hold_connections(port, 9000)
    time.sleep(0.5)
    mem.append(("10000 idle connections", memory(svc.pid)))
    for s in held:
        s.close()
    time.sleep(QUIET_SECONDS)
    mem.append(("after closing them", memory(svc.pid)))


def request_rounds(fx, base, total):
    """At least `total` requests, half /health and half agent commands, in 2 s wrk runs at 64
    connections; bounded to 120 s. Returns the number made."""
    rpc_lua = post_script("rpc-mem", "/api/v1/rpc", fx.rpc_body, {"Authorization": "Bearer " + fx.token})
    done = 0
    end = time.monotonic() + 120
    while done < total and time.monotonic() < end:
        done += wrk(base + "/health", 64, seconds=2)["requests"]
        done += wrk(base + "/api/v1/rpc", 64, seconds=2, script=rpc_lua)["requests"]
    return done


def growth_memory(fx, base, svc, port, mem, warmed):
    """Memory around 100 000 requests (after a first 100 000 when no load has run yet), and
    /health while 10 000 idle connections are held."""
    if not warmed:
        log("memory: warming with 100 000 requests ...")
        request_rounds(fx, base, 100000)
    time.sleep(QUIET_SECONDS)
    mem.append(("after load, %d s quiet" % QUIET_SECONDS, memory(svc.pid)))
    held = hold_connections(port, 10000)
    time.sleep(0.5)
    mem.append(("10000 idle connections, after load", memory(svc.pid)))
    under_idle = wrk(base + "/health", 64)
    for s in held:
        s.close()
    time.sleep(QUIET_SECONDS)
    before = memory(svc.pid)
    log("memory: 100 000 requests ...")
    done = request_rounds(fx, base, 100000)
    time.sleep(QUIET_SECONDS)
    mem.append(("before 100k requests", before))
    mem.append(("after 100k requests", memory(svc.pid)))
    return done, under_idle


# ---- phase: a slowloris crowd ----

def slowloris_phase(fx):
    """A crowd of CROWD_SIZE connections trickling request heads (bench/slowloris.py, a process of
    its own) against the service with a budget of CROWD_BUDGET connections, then against nginx
    with the same budget (2 workers × CROWD_BUDGET / 2 connections, its other settings as
    shipped); once the crowd is up, a caller times GET /health on a fresh connection each."""
    svc, port, _, _ = fx.start_service(settings={"KORVANE_PROXY_MAX_CONNECTIONS": str(CROWD_BUDGET)})
    ngx_port = free_port()
    conf = nginx_conf("nginx-crowd", ngx_port, 2, connections=CROWD_BUDGET // 2)
    ngx = start(["nginx", "-c", str(conf), "-e", str(WORK / "nginx-crowd.err")], stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
    wait_port(ngx_port)
    out = []
    for who, p in (("service", port), ("nginx", ngx_port)):
        check_answer("http://127.0.0.1:%d/health" % p)
        log("slowloris: %d connections against %s (budget %d) ..." % (CROWD_SIZE, who, CROWD_BUDGET))
        crowd = start([sys.executable, str(ROOT / "bench/slowloris.py"), "crowd", str(p), str(CROWD_SIZE),
                       str(CROWD_RAMP + CROWD_SECONDS)], stdout=subprocess.PIPE, text=True)
        time.sleep(CROWD_RAMP)
        lat, failures = slowloris.caller(p, CROWD_SECONDS, CALLER_PAUSE, CALLER_TIMEOUT)
        counts = json.loads(crowd.communicate(timeout=CROWD_SECONDS + 60)[0])
        lat.sort()
        out.append({"who": who, "answered": len(lat), "failures": failures, "counts": counts,
                    "p50": measure.percentile(lat, 50), "p99": measure.percentile(lat, 99),
                    "max": lat[-1] if lat else 0})
        time.sleep(2)  # the crowd's last connections end before the next server is measured
    measure.stop_process(ngx, resend=5)
    measure.stop_process(svc)
    return out


def main():
    unknown = set(ONLY) - set(PHASES)
    if unknown:
        sys.exit("BENCH_ONLY: unknown phase %s (phases: %s)" % (", ".join(sorted(unknown)), ", ".join(PHASES)))

    def want(phase):
        return not ONLY or phase in ONLY

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    RESULTS.mkdir(parents=True, exist_ok=True)
    fx = Fixture()
    R = {"phases": [p for p in PHASES if want(p)]}

    if want("instructions"):
        R["instructions"] = instructions_phase(fx)

    if want("latency") or want("throughput") or want("memory"):
        svc, port, startup_ms, fx.main_log = fx.start_service()
        R["startup_ms"] = startup_ms
        base = "http://127.0.0.1:%d" % port
        mem = []
        if want("memory"):
            fresh_memory(svc, port, mem)
        ngx = start_nginx()
        check_answer(base + "/health")
        if want("throughput"):
            R["throughput"] = throughput_phase(fx, base, ngx, svc)
        if want("latency"):
            R["latency"] = latency_phase(fx, base, ngx["url"])
        if want("memory"):
            log("memory ...")
            R["mem_requests"], R["health_under_idle"] = growth_memory(fx, base, svc, port, mem,
                                                                      warmed=want("throughput"))
        if want("throughput"):
            R["down"] = broker_down_phase(fx, base, svc, mem, R["throughput"]["pub_lua"])
            R["micro"] = micro_benchmarks()
        R["memory"] = mem
    if want("slowloris"):
        R["slowloris"] = slowloris_phase(fx)
    R["fuzz"] = measure.fuzz_results(ROOT / "build-fuzz")
    stop_all()
    for b in brokers:
        broker_stop(b)
    write_report(R)


MB = 1024  # kB
# The service's targets, each figure once: check_targets judges a run by them, the chart draws
# the RPC instruction line.
RPC_MAX_INSTRUCTIONS = 45000  # per request
RPC_MAX_P99_US = 1000  # at the fixed offered load
PRIVATE_MAX_MB = (("idle", "idle", 1),  # (memory row, label, limit)
                  ("1000 idle connections", "with 1 000 idle connections", 3),
                  ("10000 idle connections", "with 10 000 idle connections", 16))
GROWTH_ALLOWANCE_KB = 64  # "no growth": at most 16 pages more private memory after 100 000 requests
FUZZ_MIN_RUNS = 5000000


def grouped(n):
    """A whole number with its thousands set apart by blanks, as the report writes them."""
    return format(n, ",").replace(",", " ")


def check_targets(R):
    """The service's targets, each judged on this run's own figures: (target, measured, met).
    A target whose figures this run did not take is left out (a BENCH_ONLY run)."""
    out = []
    ins = R.get("instructions")
    if ins:
        s, n = ins["service"]["GET /health"]["per_request"], ins["nginx"]["per_request"]
        out.append(("/health instructions per request at most 1.0× nginx's (one worker)",
                    "%.0f vs %.0f: %.2f×" % (s, n, s / n), s <= n))
        r = ins["service"]["POST /api/v1/rpc"]["per_request"]
        out.append(("RPC instructions per request at most %s" % grouped(RPC_MAX_INSTRUCTIONS),
                    "%.0f" % r, r <= RPC_MAX_INSTRUCTIONS))
    lat = R.get("latency")
    if lat:
        by = {(name, who): r for name, who, _, r in lat}
        s, n = by[("GET /health", "service")], by[("GET /health", "nginx")]
        out.append(("/health p99 at %d × %d req/s no worse than nginx's in the same run" % (
            FIXED_CLIENTS, FIXED_RATE["/health"]), "%.0f µs vs %.0f µs" % (s["p99"], n["p99"]),
            s["p99"] <= n["p99"] and s["bad"] + s["failed"] == 0 and n["bad"] + n["failed"] == 0))
        r = by[("POST /api/v1/rpc", "service")]
        out.append(("RPC p99 at %d × %d req/s under %g ms" % (FIXED_CLIENTS, FIXED_RATE["rpc"],
                                                             RPC_MAX_P99_US / 1000),
                    "%.0f µs" % r["p99"], r["p99"] < RPC_MAX_P99_US and r["bad"] + r["failed"] == 0))
    thr = R.get("throughput")
    if thr:
        for c, rounds in thr["health"]:
            if c not in PROFILE_CONNS:
                continue
            clean = not any(r["errors"] for r in rounds)
            rps, cpu = median_by(rounds, "rps")["rps"], median_by(rounds, "cpu")["cpu"]
            out.append(("/health requests/s at %d connections at least 1.0× nginx's `return 200` (median of "
                        "%d rounds, ratio per round)" % (c, len(rounds)), "%.2f×" % rps, rps >= 1.0 and clean))
            out.append(("/health CPU per request at %d connections at most 1.0× nginx's (median of %d rounds)" % (
                c, len(rounds)), "%.2f×" % cpu, cpu <= 1.0 and clean))
    if thr:
        v = median_by(thr["added_rounds"], "vs_sum")["vs_sum"]
        out.append(("RPC p50 at one connection at most 1.2× nginx's /health p50 + the raw agent round trip "
                    "(median of %d rounds)" % len(thr["added_rounds"]), "%.2f×" % v, v <= 1.2))
    crowd = {r["who"]: r for r in R.get("slowloris") or []}
    if crowd:
        r = crowd["service"]
        out.append(("/health answered on a fresh connection throughout a slowloris crowd of twice the budget",
                    "%d answered, %d failed, p99 %.0f µs (nginx: %d answered, %d failed)" % (
                        r["answered"], len(r["failures"]), r["p99"], crowd["nginx"]["answered"],
                        len(crowd["nginx"]["failures"])),
                    r["answered"] > 0 and not r["failures"]))
    mem = dict(R.get("memory") or [])
    if "idle" in mem:
        for key, label, limit in PRIVATE_MAX_MB:
            v = mem[key]["private"]
            out.append(("private memory %s at most %d MB" % (label, limit), "%.2f MB" % (v / MB), v <= limit * MB))
        grown = mem["after 100k requests"]["private"] - mem["before 100k requests"]["private"]
        out.append(("no private memory growth after 100 000 requests (allowance %d kB)" % GROWTH_ALLOWANCE_KB,
                    "%+d kB" % grown, grown <= GROWTH_ALLOWANCE_KB))
    fuzz = R.get("fuzz")
    if fuzz:
        least = min((f["runs"] or 0) for f in fuzz)
        found = [f["target"] for f in fuzz if f["finding"]]
        targets = len(list((ROOT / "fuzz").glob("fuzz_*.cpp")))
        out.append(("every fuzz target at least %d million executions without a finding (the fuzz run's logs, %s)"
                    % (FUZZ_MIN_RUNS // 1000000, max(f["when"] for f in fuzz)),
                    "logs of %d of the %d targets (%s), fewest %s executions; findings: %s" % (
                        len(fuzz), targets, ", ".join(f["target"] for f in fuzz), "{:,}".format(least),
                        ", ".join(found) or "none"),
                    len(fuzz) >= targets and least >= FUZZ_MIN_RUNS and not found))
    else:
        out.append(("every fuzz target at least %d million executions without a finding" % (FUZZ_MIN_RUNS // 1000000),
                    "not run in this bench (no `make fuzz` logs in build-fuzz/)", False))
    return out


def fmt_row(r):
    return "%.0f | %.0f | %.0f" % (r["rps"], r["p50"], r["p99"])


def report_instructions(ins):
    md = ["## Instructions per request", "",
          "callgrind counts every instruction of the whole process (all its threads). Each endpoint runs on a "
          "fresh service twice, once for %d and once for %d requests sent one at a time on one keep-alive "
          "connection by the bench script, a separate process not under callgrind, with a pause of %g ms after "
          "each answer so that every request finds the server waiting for it; the figure is (I(%d) − I(%d)) "
          "/ %d, so start-up and shutdown cancel. Command: `valgrind --tool=callgrind --dump-instr=no "
          "korvane-agent-proxy`; the same for `nginx` with one worker (`master_process off`) answering /health "
          "with `return 200` and the same body. Machine load does not change these counts, but timing still "
          "moves them a little: how often the service's two I/O threads wake up varies, and repeated runs of "
          "one binary have differed by up to about 400 instructions per request." % (
              CG_LOW, CG_HIGH, CG_PAUSE * 1000, CG_HIGH, CG_LOW, CG_HIGH - CG_LOW), "",
          "| endpoint | service instructions/request | yardstick | instructions/request | ratio | non-200 answers |",
          "|---|---|---|---|---|---|"]
    for name, v in ins["service"].items():
        if name == "GET /health":
            n = ins["nginx"]["per_request"]
            md.append("| %s | %.0f | nginx, 1 worker | %.0f | %.2f× | %d |" % (
                name, v["per_request"], n, v["per_request"] / n, ins["bad"][name] + ins["bad"].get("nginx", 0)))
        else:
            md.append("| %s | %.0f | | | | %d |" % (name, v["per_request"], ins["bad"][name]))
    md.append("")
    if ins.get("concurrent"):
        md += ["GET /health with many connections busy at once: `wrk -t2 -cN` against the service and against "
               "nginx (one worker), each under callgrind, for %d s and for %d s; the figure is the difference "
               "of the totals over the difference of the answered requests. Under callgrind a server runs "
               "some fifty times slower than it does, so more of its connections are ready at each wake-up "
               "than at full speed: the figure is that of a server kept saturated, for both alike." % CG_SECONDS, "",
               "| connections | service instructions/request | nginx instructions/request | ratio | errors |",
               "|---|---|---|---|---|"]
        for c, v in sorted(ins["concurrent"].items()):
            s_, n_ = v["service"], v["nginx"]
            md.append("| %d | %.0f | %.0f | %.2f× | %d |" % (
                c, s_["per_request"], n_["per_request"],
                s_["per_request"] / n_["per_request"] if n_["per_request"] else 0, s_["errors"] + n_["errors"]))
        md.append("")
    for name, prof in ins["profiles"].items():
        total = ins["service"][name]["per_request"]
        md += ["Top functions of %s, self instructions per request (callgrind_annotate --inclusive=no, the "
               "difference of the two runs' profiles over %d requests):" % (name, CG_HIGH - CG_LOW), "",
               "| instructions/request | share | function |", "|---|---|---|"]
        for v, f in prof:
            md.append("| %.0f | %.1f %% | `%s` |" % (v, 100 * v / total, measure.short_function(f).replace("|", "\\|")))
        md.append("")
    return md


def report_latency(lat):
    md = ["## Latency at a fixed offered load", "",
          "h2load (`h2load --h1 -c %d -t 1 --rps N -D %d --log-file LOG URL`, one thread) offers a fixed number "
          "of requests per second on %d keep-alive connections; the percentiles come from its per-request log "
          "(time from sending a request to the end of its answer). A %d-connection run of 2 s at the same load "
          "warms each target first. nginx is the yardstick of the throughput section (`return 200`, one worker "
          "per core)." % (
              FIXED_CLIENTS, FIXED_SECONDS, FIXED_CLIENTS, FIXED_CLIENTS), "",
          "| endpoint | server | offered req/s | completed req/s | p50 µs | p99 µs | p99.9 µs | max µs | errors |",
          "|---|---|---|---|---|---|---|---|---|"]
    for name, who, rate, r in lat:
        md.append("| %s | %s | %d × %d = %d | %.0f | %.0f | %.0f | %.0f | %.0f | %d |" % (
            name, who, FIXED_CLIENTS, rate, r["offered"], r["rate"], r["p50"], r["p99"], r["p999"], r["max"],
            r["bad"] + max(r["failed"], 0)))
    md.append("")
    for name, who, rate, r in lat:
        if r["bad"] or r["failed"]:
            md += ["h2load's own summary of %s (%s): %s; answers other than 2xx in its log: %d." % (
                name, who, r["summary"] or "none printed", r["bad"]), ""]
    return md


def report_throughput(thr, down, micro):
    rows, added_rounds, client_rows = thr["rows"], thr["added_rounds"], thr["client_rows"]
    md = ["## Throughput", "",
          "Saturating loads: wrk (2 threads) on keep-alive connections, %.0f s each; the yardstick is measured "
          "right after in the same run. For /health it is nginx at its fastest for the same answer (`return 200` "
          "with the same body and content type, one worker per core, access log off); the /health rows show the "
          "median round of the table below, and the static-file rows are an extra: nginx serving the same body "
          "from a file." % DURATION,
          "",
          "| endpoint | conns | service req/s | p50 µs | p99 µs | yardstick | req/s | p50 µs | p99 µs | ratio "
          "| errors (service / yardstick) |",
          "|---|---|---|---|---|---|---|---|---|---|---|"]
    for name, c, s, yname, y in rows:
        errs = s["bad"] + s["errors"]
        if y:
            md.append("| %s | %d | %s | %s | %s | %.2f× | %d / %d |" % (
                name, c, fmt_row(s), yname, fmt_row(y), s["rps"] / y["rps"] if y["rps"] else 0, errs,
                y["bad"] + y["errors"]))
        else:
            md.append("| %s | %d | %s | | | | | | %d |" % (name, c, fmt_row(s), errs))
    md += ["", "RPC added latency at 1 connection, in %d rounds of %.0f s each measuring /health (the service's "
           "and nginx's), the command through the service and the raw agent round trip back to back (p50s, µs). "
           "Added: the command less the service's /health and the raw round trip; the last column sets the "
           "command beside the sum of nginx's /health and the raw round trip, the least a relay could take:" % (
               len(added_rounds), added_rounds[0]["seconds"]), "",
           "| round | through the service | /health | nginx /health | raw agent | added | ÷ (nginx + raw) |",
           "|---|---|---|---|---|---|---|"]
    for i, a in enumerate(added_rounds, 1):
        md.append("| %d | %.1f | %.1f | %.1f | %.1f | %+.1f | %.2f× |" % (
            i, a["rpc"], a["health"], a["nginx"], a["raw"], a["added"], a["vs_sum"]))
    md += ["", "Median round: %+.1f µs added; %.2f× the sum (median of the per-round ratios)." % (
        median_by(added_rounds, "added")["added"], median_by(added_rounds, "vs_sum")["vs_sum"]), ""]
    md += ["wrk shares the two cores with the server it measures. Its CPU time (in cores) and its sleeps per "
           "second during each /health run: a wrk that rarely sleeps is itself CPU-bound, and then its "
           "latency figures include the time its own threads wait for a CPU (the fixed-load latency above is "
           "the figure to judge latency on).", "",
           "| conns | wrk CPU, service | sleeps/s | wrk CPU, nginx | sleeps/s |", "|---|---|---|---|---|"]
    for name, c, s, _, y in rows:
        if name == "GET /health":
            md.append("| %d | %.2f | %.0f | %.2f | %.0f |" % (c, s["gen_cpu"], s["gen_sleeps"], y["gen_cpu"],
                                                               y["gen_sleeps"]))
    md.append("")
    pubs = [(c, y) for n, c, s, _, y in rows if n == "POST /api/v1/mqtt-publish" and y]
    if pubs:
        y0 = pubs[0][1]
        md += ["Publish yardstick (direct MQTT): one client publishing the same %d-byte record to the same broker "
               "and topic, QoS 1 over TLS with the service's credentials, at most 256 messages awaiting "
               "acknowledgement; its req/s column is messages acknowledged per second, its latency from publish "
               "to acknowledgement. Errors of the direct client: %s." % (
                   y0["bytes"], ", ".join("%d (beside %d conns)" % (y["bad"], c) for c, y in pubs)), ""]
    if client_rows:
        md += ["### Agent client round trip", "",
               "The service's agent client (ExecuteCommand, pooled connections, one I/O thread) against the same "
               "stand-in agent as the raw round trip (one blocking thread per connection), measured right after "
               "it with the same request. New agent connections: the agent's accept count across the client run.",
               "",
               "| concurrency | client req/s | p50 µs | p99 µs | raw req/s | p50 µs | p99 µs | ratio | errors "
               "| requests | new agent connections | per request |",
               "|---|---|---|---|---|---|---|---|---|---|---|---|"]
        for c, cl, raw in client_rows:
            md.append("| %d | %s | %s | %.2f× | %d | %d | %d | %.6f |" % (
                c, fmt_row(cl), fmt_row(raw), cl["rps"] / raw["rps"] if raw["rps"] else 0, cl["errors"],
                cl["requests"], cl["accepts"], cl["accepts"] / cl["requests"] if cl["requests"] else 0))
        c1 = next(((cl, raw) for c, cl, raw in client_rows if c == 1), None)
        if c1:
            md += ["", "Client added latency at concurrency 1: p50 %.1f µs through the client vs %.1f µs raw: "
                   "%+.1f µs." % (c1[0]["p50"], c1[1]["p50"], c1[0]["p50"] - c1[1]["p50"])]
        md.append("")
    if down:
        lc = down["log"]
        rates = down["rates"]
        md += ["Broker down: %d POST /api/v1/mqtt-publish requests in %.0f s (wrk, 64 connections, %d runs of 2 s) "
               "between the two memory readings marked \"broker down\"%s; non-2xx/3xx answers: %d, socket errors: "
               "%d. Requests/s in the first and last run: %.0f and %.0f. Publisher lines in the service log "
               "meanwhile (repeated lines are sampled, so these are not message counts): %s." % (
                   down["requests"], down["seconds"], len(rates),
                   "" if down["requests"] >= down["target"] else
                   " (the %d were not reached within the %d s bound)" % (down["target"], down["bound"]),
                   down["bad"], down["errors"], rates[0] if rates else 0, rates[-1] if rates else 0,
                   ", ".join("%s %d" % (k, v) for k, v in lc.items())), ""]
    if micro:
        md += ["### Micro benchmarks (Google Benchmark)", "", "| suite | case | time |", "|---|---|---|"]
        for suite, name, t, unit in micro:
            md.append("| %s | %s | %.1f %s |" % (suite, name, t, unit))
        md.append("")
    return md


def report_memory(R):
    md = ["## Memory", "",
          "From /proc/PID/smaps_rollup: private is Private_Clean + Private_Dirty (pages no other process "
          "maps, file-backed ones included, such as the touched pages of the service's own binary), anonymous "
          "is Anonymous (heap and stacks); resident (Rss) is kept for reference. The first readings are of the "
          "service before any load; each is taken after %d s quiet (the service gives freed memory back after "
          "2 s quiet) or 0.5 s after the connections are open." % QUIET_SECONDS, "",
          "| state | private MB | anonymous MB | resident MB |", "|---|---|---|---|"]
    for k, v in R["memory"]:
        md.append("| %s | %.2f | %.2f | %.2f |" % (k, v["private"] / MB, v["anon"] / MB, v["rss"] / MB))
    md.append("")
    if "mem_requests" in R:
        hi = R["health_under_idle"]
        md += ["Requests between the readings around 100k requests (half /health, half agent commands, wrk "
               "at 64 connections): %d." % R["mem_requests"],
               "/health at 64 connections while 10 000 idle connections were held: %.0f req/s, p99 %.0f µs." % (
                   hi["rps"], hi["p99"]), ""]
    return md


def report_health(health):
    md = ["## /health beside nginx's fastest answer", "",
          "At each connection count, %d rounds of wrk (2 threads, %.0f s per server and round): the service "
          "and nginx answering `return 200` with the same body (one worker per core, access log off), each "
          "round taken in %d slices of %.0f s per server, the two servers in turn (the service first in every "
          "other pair), so that both meet the same stretches of a machine whose speed drifts from second to "
          "second; a round's figures are the sums over its slices. Server CPU is the user and system time of "
          "the server's processes (all threads; nginx's master and workers) over the run, per request. Ratios "
          "are service ÷ nginx, taken in each round; the median of the rounds is the figure." % (
              HEALTH_ROUNDS, DURATION, HEALTH_SLICES, max(1.0, DURATION / HEALTH_SLICES)), "",
          "| conns | round | service req/s | nginx req/s | ratio | service CPU µs/req | nginx CPU µs/req | ratio "
          "| errors |", "|---|---|---|---|---|---|---|---|---|"]
    for c, rounds in health:
        for i, r in enumerate(rounds, 1):
            s, n = r["service"], r["nginx"]
            md.append("| %d | %d | %.0f | %.0f | %.2f× | %.1f | %.1f | %.2f× | %d |" % (
                c, i, s["rps"], n["rps"], r["rps"], s["cpu_us"], n["cpu_us"], r["cpu"], r["errors"]))
        md.append("| %d | **median** | | | **%.2f×** | | | **%.2f×** | |" % (
            c, median_by(rounds, "rps")["rps"], median_by(rounds, "cpu")["cpu"]))
    md.append("")
    return md


def report_profile(rows):
    if not rows:
        return []
    md = ["## Where a /health request's cost goes", "",
          "One wrk run of %.0f s per server and connection count, with `perf stat -e raw_syscalls:sys_enter,"
          "context-switches,cpu-migrations,syscalls:sys_enter_<name>` attached to the server's processes; each "
          "count divided by the requests of the run. CPU per thread: its user and system time over the run's "
          "length (1.00 = one core)." % DURATION, ""]
    if not all(r["perf"] for r in rows):
        md += ["perf could not count on this machine: only the CPU columns are measured.", ""]
    cols = ["syscalls"] + list(measure.PROFILE_SYSCALLS) + ["context switches", "migrations"]
    md += ["| server | conns | req/s | " + " | ".join(cols) + " | user µs/req | sys µs/req | CPU per thread |",
           "|---|---|---|" + "---|" * len(cols) + "---|---|---|"]
    for r in rows:
        pr = r["per_request"]
        cells = ["%.2f" % pr[k] if pr.get(k) is not None else "–" for k in cols]
        md.append("| %s | %d | %.0f | %s | %.1f | %.1f | %s |" % (
            r["who"], r["conns"], r["rps"], " | ".join(cells), r["user_us"], r["sys_us"],
            ", ".join("%s %.2f" % (name, share) for name, share in r["threads"])))
    md.append("")
    return md


def report_slowloris(rows):
    md = ["## A slowloris crowd", "",
          "%d connections, twice the connection budget of %d, each sending a request line and then one header "
          "byte a second, never ending the head; a connection the server closes is opened again at once "
          "(`bench/slowloris.py`, a process of its own). Once the crowd has been up %d s, a legitimate caller "
          "sends GET /health on a fresh connection, one at a time with %g ms between them, for %d s, giving up "
          "on one after %d s. The service runs with `KORVANE_PROXY_MAX_CONNECTIONS=%d` and its other settings "
          "as shipped; nginx with 2 workers of %d `worker_connections` each, answering with `return 200`, its "
          "other settings as shipped. Latency is from connect to the end of the answer." % (
              CROWD_SIZE, CROWD_BUDGET, CROWD_RAMP, CALLER_PAUSE * 1000, CROWD_SECONDS, CALLER_TIMEOUT,
              CROWD_BUDGET, CROWD_BUDGET // 2), "",
          "| server | answered | failed | p50 µs | p99 µs | max µs | crowd connections closed by the server |",
          "|---|---|---|---|---|---|---|"]
    for r in rows:
        md.append("| %s | %d | %d | %.0f | %.0f | %.0f | %d |" % (
            r["who"], r["answered"], len(r["failures"]), r["p50"], r["p99"], r["max"],
            r["counts"]["closed_by_server"]))
    md.append("")
    for r in rows:
        if r["failures"]:
            kinds = {}
            for f in r["failures"]:
                kinds[f] = kinds.get(f, 0) + 1
            md += ["Failed requests of the caller against %s: %s." % (
                r["who"], ", ".join("%s × %d" % (k, v) for k, v in sorted(kinds.items()))), ""]
    return md


def build_settings():
    """Build type and link mode of the measured binary, from the build folder's CMake cache."""
    cache = {}
    try:
        for line in (BUILD / "CMakeCache.txt").read_text().splitlines():
            m = re.match(r"^(CMAKE_BUILD_TYPE|KAP_STATIC_DEPS):\w+=(.*)$", line)
            if m:
                cache[m.group(1)] = m.group(2)
    except OSError:
        pass
    return "%s, KAP_STATIC_DEPS=%s" % (cache.get("CMAKE_BUILD_TYPE", "?"), cache.get("KAP_STATIC_DEPS", "?"))


def write_report(R):
    md = ["# Benchmark report", "",
          "Machine: %d cores, %s. Service built %s. Loads on loopback; every yardstick is measured in the "
          "same run. Phases: %s." % (os.cpu_count(), os.uname().release, build_settings(), ", ".join(R["phases"])), ""]
    verdicts = check_targets(R)
    md += ["## Targets", "", "Each judged on this run's own figures, shown in the sections below; a comparison in which either side had errors is not met. %d of %d met." % (
        sum(ok for *_, ok in verdicts), len(verdicts)), "", "| target | measured | met |", "|---|---|---|"]
    md += ["| %s | %s | %s |" % (t, m, "yes" if ok else "**no**") for t, m, ok in verdicts]
    md.append("")
    if "instructions" in R:
        md += report_instructions(R["instructions"])
    if "latency" in R:
        md += report_latency(R["latency"])
    if "memory" in R and R["memory"]:
        md += report_memory(R)
    if "throughput" in R:
        md += report_health(R["throughput"]["health"])
        md += report_profile(R["throughput"]["profile"])
        md += report_throughput(R["throughput"], R.get("down"), R.get("micro"))
    if "slowloris" in R:
        md += report_slowloris(R["slowloris"])
    if "startup_ms" in R:
        md += ["Start-up to readiness (process start to READY=1): %.1f ms." % R["startup_ms"], ""]
    text = "\n".join(md)
    # A partial run (BENCH_ONLY) does not replace the committed report.
    dest = RESULTS if not ONLY else BUILD / "bench"
    dest.mkdir(parents=True, exist_ok=True)
    (dest / "report.md").write_text(text)
    print(text)
    log("report: %s" % (dest / "report.md"))
    write_chart(R, dest / "chart.png")


def write_chart(R, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(2, 2, figsize=(14, 10))
    w = 0.4
    ax = axes[0][0]
    ins = R.get("instructions")
    if ins:
        names = list(ins["service"])
        xs = range(len(names))
        ax.bar([x - w / 2 for x in xs], [ins["service"][n]["per_request"] for n in names], w, label="service")
        ax.bar([x + w / 2 for x in xs], [ins["nginx"]["per_request"] if n == "GET /health" else 0 for n in names],
               w, label="nginx, 1 worker")
        ax.axhline(RPC_MAX_INSTRUCTIONS, color="gray", linestyle=":", label="RPC target")
        ax.set_xticks(list(xs))
        ax.set_xticklabels([n.split("/")[-1] for n in names], fontsize=8)
        ax.legend()
    ax.set_title("instructions per request (callgrind)")
    ax = axes[0][1]
    lat = R.get("latency")
    if lat:
        labels = ["%s\n%s" % (n.split("/")[-1], who) for n, who, _, _ in lat]
        xs = range(len(lat))
        for i, (key, lab) in enumerate((("p50", "p50"), ("p99", "p99"), ("p999", "p99.9"))):
            ax.bar([x + (i - 1) * 0.27 for x in xs], [r[key] for *_, r in lat], 0.27, label=lab)
        ax.set_xticks(list(xs))
        ax.set_xticklabels(labels, fontsize=8)
        ax.set_yscale("log")
        ax.legend()
    ax.set_title("latency at a fixed offered load (µs, log scale)")
    ax = axes[1][0]
    thr = R.get("throughput")
    if thr:
        rows = thr["rows"]
        labels = ["%s\n%d conn" % (n.split("/")[-1].replace("mqtt-", ""), c) for n, c, *_ in rows]
        xs = range(len(rows))
        ax.bar([x - w / 2 for x in xs], [s["rps"] for _, _, s, _, _ in rows], w, label="service")
        ax.bar([x + w / 2 for x in xs], [y["rps"] if y else 0 for *_, y in rows], w, label="yardstick")
        ax.set_xticks(list(xs))
        ax.set_xticklabels(labels, fontsize=7)
        ax.legend()
    ax.set_title("requests/s, saturating wrk (blue: service, orange: yardstick)")
    ax = axes[1][1]
    mem = R.get("memory")
    if mem:
        xs = range(len(mem))
        ax.bar([x - w / 2 for x in xs], [v["private"] / MB for _, v in mem], w, label="private")
        ax.bar([x + w / 2 for x in xs], [v["anon"] / MB for _, v in mem], w, label="anonymous")
        ax.set_xticks(list(xs))
        ax.set_xticklabels([k.replace(" connections", " conns").replace(", ", "\n") for k, _ in mem],
                           fontsize=6, rotation=30, ha="right")
        ax.legend()
    ax.set_title("memory (MB)")
    for row in axes:
        for a in row:
            if not a.has_data():
                a.text(0.5, 0.5, "not measured in this run", ha="center", va="center", transform=a.transAxes)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def on_timeout(signum, frame):
    raise TimeoutError("the bench run passed its bound of %d s (BENCH_TIMEOUT)" % RUN_TIMEOUT)


if __name__ == "__main__":
    signal.signal(signal.SIGALRM, on_timeout)
    signal.alarm(RUN_TIMEOUT)
    try:
        main()
    finally:
        stop_all()
        for b in brokers:
            broker_stop(b)
        if os.environ.get("BENCH_KEEP"):
            log("kept the run's files (callgrind profiles, logs): %s" % WORK)
        else:
            shutil.rmtree(WORK, ignore_errors=True)
