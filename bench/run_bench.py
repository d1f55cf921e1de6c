#!/usr/bin/python3
"""`make bench`: measures the service beside its yardsticks in one run and writes
bench/results/report.md and bench/results/chart.png.

Yardsticks: nginx serving the same /health body; the raw Unix-socket round trip to the same
stand-in agent (bench/agent_rtt.cpp), also beside the service's own agent client
(bench/agent_client_rtt.cpp); one MQTT client publishing straight to the same broker
(bench/mqtt_pub_rate.cpp) beside the publish endpoint. Loads come from wrk on loopback, bounded in
time."""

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

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("KAP_BUILD_DIR", ROOT / "build"))
RESULTS = ROOT / "bench" / "results"
DURATION = float(os.environ.get("BENCH_SECONDS", "5"))
QUIET_SECONDS = 4  # longer than the service's quiet period before it trims its heap
ADDED_ROUNDS = 3  # back-to-back rounds of the added-latency measurement at one connection
DOWN_TARGET = 100000  # publishes made while the broker is down
DOWN_SECONDS = 90  # time bound of that phase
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
    for p in reversed(procs):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(15)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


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


def rss_kb(pid):
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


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


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    RESULTS.mkdir(parents=True, exist_ok=True)
    binary = BUILD / "korvane-agent-proxy"

    # Stand-in agent, broker, credentials.
    agent_sock = WORK / "agent.sock"
    start([str(BUILD / "tools/agent-sim/agent-sim"), "--socket", str(agent_sock)],
          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        if agent_sock.exists():
            break
        time.sleep(0.05)
    kaid, kaid_token, api_key = "bench-kaid", "bench-kaid-token", "bench-api-key"
    velmora = WORK / "velmora"
    velmora.mkdir()
    (velmora / "kaid").write_text(kaid + "\n")
    (velmora / "kaid-token").write_text(kaid_token + "\n")
    (velmora / "feature_flags.json").write_text("{}\n")
    broker_dir = WORK / "broker"
    brokers.append(broker_dir)
    broker_port = free_port()
    env_b = dict(os.environ, BROKER_USERS="%s:%s" % (kaid, kaid_token))
    subprocess.run(["bash", str(ROOT / "tests/fixtures/broker/broker.sh"), "start", str(broker_dir),
                    str(broker_port)], env=env_b, check=True, capture_output=True)
    secrets_dir = WORK / "secrets"
    secrets_dir.mkdir()
    (secrets_dir / "jwt-secret").write_text("bench-secret-0123456789abcdef0123456789\n")

    port = free_port()
    notify = WORK / "notify.sock"
    nsock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    nsock.bind(str(notify))
    env = {
        "PATH": os.environ["PATH"], "KORVANE_PROXY_PORT": str(port),
        "KORVANE_PROXY_LOG_FILE_PATHS": str(WORK / "service.log"), "KORVANE_PROXY_SENTRY_DSN": "",
        "KORVANE_PROXY_SOCKET_PATH": str(agent_sock),
        "KORVANE_PROXY_KAID_PATH": str(velmora / "kaid"), "KORVANE_PROXY_KAID_TOKEN_PATH": str(velmora / "kaid-token"),
        "KORVANE_PROXY_FEATURE_FLAGS_PATH": str(velmora / "feature_flags.json"),
        "KORVANE_PROXY_MQTT_URL": "ssl://127.0.0.1:%d" % broker_port, "KORVANE_PROXY_API_KEY": api_key,
        "SSL_CERT_FILE": str(broker_dir / "ca.crt"), "NOTIFY_SOCKET": str(notify),
        "KORVANE_PROXY_SENTRY_TAGS_PATH": str(velmora / ".sentry_tags"),
    }
    t0 = time.monotonic()
    svc = start([str(ROOT / "scripts/private-etc.sh"), str(secrets_dir), str(binary)], env=env,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    nsock.settimeout(15)
    ready = nsock.recv(256)
    startup_ms = (time.monotonic() - t0) * 1000
    assert b"READY=1" in ready, ready
    wait_port(port)
    time.sleep(0.5)
    rss = {"idle": rss_kb(svc.pid)}
    # 1 000 idle keep-alive connections on the fresh service, before any load.
    held = hold_connections(port, 1000)
    time.sleep(0.5)
    rss["1000 idle connections, before any load"] = rss_kb(svc.pid)
    for s in held:
        s.close()
    time.sleep(QUIET_SECONDS)

    # nginx yardstick serving the same body.
    ngx_port = free_port()
    www = WORK / "www"
    www.mkdir()
    (www / "health").write_text('{"status":"ok"}\n')
    conf = WORK / "nginx.conf"
    conf.write_text("""worker_processes auto; daemon off; pid %(w)s/nginx.pid; error_log %(w)s/nginx.err;
worker_rlimit_nofile 20000;
events { worker_connections 20000; }
http { access_log off; keepalive_requests 100000000; keepalive_timeout 300s;
  server { listen 127.0.0.1:%(p)d; root %(www)s;
    location = /health { default_type application/json; } } }
""" % {"w": WORK, "p": ngx_port, "www": www})
    start(["nginx", "-c", str(conf), "-e", str(WORK / "nginx.err")], stdout=subprocess.DEVNULL,
          stderr=subprocess.DEVNULL)
    wait_port(ngx_port)

    base = "http://127.0.0.1:%d" % port
    req = urllib.request.Request(base + "/api/v1/token", method="POST",
                                 data=json.dumps({"username": "alice", "site_path": "/home/alice/public_html"}).encode(),
                                 headers={"X-Auth": kaid_token})
    token = json.loads(urllib.request.urlopen(req).read())["data"]["token"]
    rpc_body = json.dumps({"command": ["malware", "malicious", "list"], "params": {}})
    rpc_lua = post_script("rpc", "/api/v1/rpc", rpc_body, {"Authorization": "Bearer " + token})
    tok_lua = post_script("token", "/api/v1/token",
                          json.dumps({"username": "alice", "site_path": "/home/alice/public_html"}),
                          {"X-Auth": kaid_token})
    rec = {"timestamp": 1765800000, "reporter_id": "r", "reporter_increment": 1, "message_reporter_id": "m",
           "message_reporter_increment": 1, "message_type": "scan", "stage": "done", "kaid": kaid}
    pub_lua = post_script("publish", "/api/v1/mqtt-publish", json.dumps(rec), {"X-API-Key": api_key})

    rows = []
    client_rows = []
    log("health ...")
    for c in (16, 64, 256):
        s = wrk(base + "/health", c)
        n = wrk("http://127.0.0.1:%d/health" % ngx_port, c)
        rows.append(("GET /health", c, s, "nginx", n))
    log("rpc ...")
    agent_line = json.dumps({"command": ["malware", "malicious", "list"],
                             "params": {"site_search": "/home/alice/public_html", "user": "alice"}},
                            separators=(",", ":"))
    def raw_rtt(c, seconds=DURATION):
        out = subprocess.run([str(BUILD / "bench/agent-rtt"), str(agent_sock), str(c), str(seconds), agent_line],
                             capture_output=True, text=True).stdout.split()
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
    payload = json.dumps(rec, separators=(",", ":"))
    for c in (16, 64):
        s = wrk(base + "/api/v1/mqtt-publish", c, script=pub_lua)
        time.sleep(1.0)  # the service's last messages reach the broker before the yardstick starts
        out = tool("mqtt-pub-rate", "ssl://127.0.0.1:%d" % broker_port, broker_dir / "ca.crt", kaid,
                   velmora / "kaid-token", "agent/%s/message-status" % kaid, payload, DURATION, 256,
                   timeout=DURATION + 60)
        direct = {"rps": float(out[0]), "p50": float(out[1]), "p99": float(out[2]), "bad": int(out[3]),
                  "errors": 0, "messages": int(out[4]), "bytes": int(out[5])}
        rows.append(("POST /api/v1/mqtt-publish", c, s, "direct MQTT", direct))

    # Added latency of the agent command path at one connection: /health, the command through the
    # service and the raw agent round trip, measured back to back in each round so that the three
    # medians of a round come from the same stretch of time (how the three processes land on the
    # two cores drifts over a run). The median round is the figure.
    log("added latency at one connection ...")
    seconds = max(1.0, DURATION * 0.6)
    added_rounds = []
    for _ in range(ADDED_ROUNDS):
        h = wrk(base + "/health", 1, seconds=seconds)
        r = wrk(base + "/api/v1/rpc", 1, seconds=seconds, script=rpc_lua)
        a = raw_rtt(1, seconds)
        added_rounds.append({"health": h["p50"], "rpc": r["p50"], "raw": a["p50"],
                             "added": r["p50"] - h["p50"] - a["p50"], "seconds": seconds})

    log("memory ...")
    rss["right after load"] = rss_kb(svc.pid)
    # The service gives freed memory back once it has been quiet for two seconds.
    time.sleep(QUIET_SECONDS)
    rss["after load, %d s quiet" % QUIET_SECONDS] = rss_kb(svc.pid)
    held = hold_connections(port, 1000)
    time.sleep(0.5)
    rss["1000 idle connections, after load"] = rss_kb(svc.pid)
    held += hold_connections(port, 9000)
    time.sleep(0.5)
    rss["10000 idle connections"] = rss_kb(svc.pid)
    health_under_idle = wrk(base + "/health", 64)
    for s in held:
        s.close()
    time.sleep(1.0)
    before = rss_kb(svc.pid)
    done = 0
    while done < 100000:
        done += wrk(base + "/health", 64, seconds=2)["requests"]
    time.sleep(0.5)
    rss["before 100k requests"] = before
    rss["after 100k requests"] = rss_kb(svc.pid)
    rss_requests = done

    # Last of the loads that need the broker: stop it, then publish 100 000 records, which the
    # service's MQTT client holds until the broker is back (every answer should still be 200).
    # Bounded in time as well: the run stops after DOWN_SECONDS even if fewer were made.
    log("publishing while the broker is down ...")
    broker_stop(broker_dir)
    time.sleep(1.0)
    rss_down_before = rss_kb(svc.pid)
    log_mark = (WORK / "service.log").stat().st_size if (WORK / "service.log").exists() else 0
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
    rss["before publishing, broker down"] = rss_down_before
    rss["after %d publishes, broker down" % down["requests"]] = rss_kb(svc.pid)
    down["log"] = publish_log_counts(WORK / "service.log", log_mark)

    micro = micro_benchmarks()
    stop_all()
    broker_stop(broker_dir)

    write_report(rows, rss, rss_requests, startup_ms, added_rounds, health_under_idle, micro, client_rows, down)
    shutil.rmtree(WORK, ignore_errors=True)


MB = 1024  # kB


def median_round(added_rounds):
    return sorted(added_rounds, key=lambda x: x["added"])[len(added_rounds) // 2]


def check_targets(rows, rss, added_rounds):
    """The service's targets, each judged on this run's figures: (target, measured, met)."""
    def row(name, c):
        return next((s, y) for n, cc, s, _, y in rows if n == name and cc == c)

    out = []
    for c in (64, 256):
        s, n = row("GET /health", c)
        out.append(("/health at %d connections: at least 0.9× nginx's requests/s" % c,
                    "%.2f×" % (s["rps"] / n["rps"]), s["rps"] >= 0.9 * n["rps"]))
        out.append(("/health at %d connections: p99 no worse than nginx's" % c,
                    "%.2f ms vs %.2f ms" % (s["p99"] / 1000, n["p99"] / 1000), s["p99"] <= n["p99"]))
    added = median_round(added_rounds)["added"]
    out.append(("RPC at 1 connection: p50 within 15 µs of /health p50 + raw agent p50 (median of %d rounds)"
                % len(added_rounds), "%+.1f µs" % added, added <= 15))
    rpc64, _ = row("POST /api/v1/rpc", 64)
    _, ngx64 = row("GET /health", 64)
    out.append(("RPC at 64 connections: at least 0.45× nginx's /health requests/s",
                "%.2f×" % (rpc64["rps"] / ngx64["rps"]), rpc64["rps"] >= 0.45 * ngx64["rps"]))
    for key, label, limit in (("idle", "idle RSS", 5), ("1000 idle connections, before any load",
                                                       "RSS with 1 000 idle connections", 10),
                              ("10000 idle connections", "RSS with 10 000 idle connections", 60)):
        out.append(("%s under %d MB" % (label, limit), "%.1f MB" % (rss[key] / MB), rss[key] < limit * MB))
    grown = rss["after 100k requests"] - rss["before 100k requests"]
    out.append(("no RSS growth after 100 000 requests (noise: 1 MB)", "%+.1f MB" % (grown / MB), grown <= MB))
    return out


def fmt_row(r):
    return "%.0f | %.0f | %.0f" % (r["rps"], r["p50"], r["p99"])


def write_report(rows, rss, rss_requests, startup_ms, added_rounds, health_idle, micro, client_rows, down):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    md = ["# Benchmark report", "",
          "Machine: %d cores, %s. Each load runs %.0f s with wrk (2 threads) on loopback; "
          "the yardstick is measured in the same run." % (os.cpu_count(), os.uname().release, DURATION), "",
          "| endpoint | conns | service req/s | p50 µs | p99 µs | yardstick | req/s | p50 µs | p99 µs | ratio | errors |",
          "|---|---|---|---|---|---|---|---|---|---|---|"]
    for name, c, s, yname, y in rows:
        errs = s["bad"] + s["errors"]
        if y:
            md.append("| %s | %d | %s | %s | %s | %.2f× | %d |" % (name, c, fmt_row(s), yname, fmt_row(y),
                                                                   s["rps"] / y["rps"] if y["rps"] else 0, errs))
        else:
            md.append("| %s | %d | %s | | | | | | %d |" % (name, c, fmt_row(s), errs))
    md += ["", "RPC added latency at 1 connection, in %d rounds of %.0f s each measuring /health, the command "
           "through the service and the raw agent round trip back to back (p50s, µs):" % (
               len(added_rounds), added_rounds[0]["seconds"]), "",
           "| round | through the service | /health | raw agent | added |", "|---|---|---|---|---|"]
    for i, a in enumerate(added_rounds, 1):
        md.append("| %d | %.1f | %.1f | %.1f | %+.1f |" % (i, a["rpc"], a["health"], a["raw"], a["added"]))
    md += ["", "Median round: %+.1f µs." % median_round(added_rounds)["added"], ""]
    verdicts = check_targets(rows, rss, added_rounds)
    md += ["## Targets", "", "%d of %d met in this run." % (sum(ok for *_, ok in verdicts), len(verdicts)), "",
           "| target | measured | met |", "|---|---|---|"]
    md += ["| %s | %s | %s |" % (t, m, "yes" if ok else "**no**") for t, m, ok in verdicts]
    md += ["", "The RSS with 1 000 idle connections is judged on the fresh service: after the loads the "
           "resident set also holds the pages of the service's own code that the loads ran (see the "
           "memory table).", ""]
    md += ["## Load generator", "",
           "wrk shares the two cores with the server it measures. Its CPU time (in cores) and its sleeps per "
           "second during each /health run: a wrk that rarely sleeps is itself CPU-bound, and then its "
           "latency figures include the time its own threads wait for a CPU.", "",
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
        md += ["## Agent client round trip", "",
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
    md += ["## Memory and start-up", "", "| state | RSS |", "|---|---|"]
    for k, v in rss.items():
        md.append("| %s | %.1f MB |" % (k, v / 1024))
    md += ["", "Requests between the last two readings: %d." % rss_requests,
           "/health at 64 connections while 10 000 idle connections were held: %.0f req/s, p99 %.0f µs." % (
               health_idle["rps"], health_idle["p99"]),
           "Start-up to readiness (process start to READY=1): %.1f ms." % startup_ms, ""]
    if down:
        lc = down["log"]
        rates = down["rates"]
        md += ["Broker down: %d POST /api/v1/mqtt-publish requests in %.0f s (wrk, 64 connections, %d runs of 2 s) "
               "between the two readings marked \"broker down\"%s; non-2xx/3xx answers: %d, socket errors: %d. "
               "Requests/s in the first and last run: %.0f and %.0f. Publisher lines in the service log meanwhile "
               "(repeated lines are sampled, so these are not message counts): %s." % (
                   down["requests"], down["seconds"], len(rates),
                   "" if down["requests"] >= down["target"] else
                   " (the %d were not reached within the %d s bound)" % (down["target"], down["bound"]),
                   down["bad"], down["errors"], rates[0] if rates else 0, rates[-1] if rates else 0,
                   ", ".join("%s %d" % (k, v) for k, v in lc.items())), ""]
    if micro:
        md += ["## Micro benchmarks (Google Benchmark)", "", "| suite | case | time |", "|---|---|---|"]
        for suite, name, t, unit in micro:
            md.append("| %s | %s | %.1f %s |" % (suite, name, t, unit))
    md.append("")
    (RESULTS / "report.md").write_text("\n".join(md))
    print("\n".join(md))

    fig, axes = plt.subplots(1, 2, figsize=(13, 5))
    labels = ["%s\n%d conn" % (n.split("/")[-1].replace("mqtt-", ""), c) for n, c, *_ in rows]
    xs = range(len(rows))
    w = 0.4
    axes[0].bar([x - w / 2 for x in xs], [s["rps"] for _, _, s, _, _ in rows], w, label="service")
    axes[0].bar([x + w / 2 for x in xs], [y["rps"] if y else 0 for *_, y in rows], w, label="yardstick")
    axes[0].set_title("requests/s (blue: service, orange: yardstick)")
    axes[1].bar([x - w / 2 for x in xs], [s["p99"] for _, _, s, _, _ in rows], w, label="service")
    axes[1].bar([x + w / 2 for x in xs], [y["p99"] if y else 0 for *_, y in rows], w, label="yardstick")
    axes[1].set_title("p99 latency (µs, log scale)")
    axes[1].set_yscale("log")
    for ax in axes:
        ax.set_xticks(list(xs))
        ax.set_xticklabels(labels, fontsize=7)
        ax.legend()
    fig.tight_layout()
    fig.savefig(RESULTS / "chart.png", dpi=110)


if __name__ == "__main__":
    try:
        main()
    finally:
        stop_all()
        for b in brokers:
            broker_stop(b)
