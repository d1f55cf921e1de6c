"""Measurements of `make bench` that machine noise cannot move, or moves little: instructions per
request under callgrind, latency percentiles at a fixed offered load from h2load's per-request log,
and private memory from /proc/PID/smaps_rollup. Used by run_bench.py."""

import os
import re
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path


class KeepAliveClient:
    """One HTTP/1.1 keep-alive connection; requests go one at a time, each answer read whole."""

    def __init__(self, port, timeout=120):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def close(self):
        self.sock.close()

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("the server closed the connection")
        self.buf += chunk

    def request(self, raw):
        """Sends one request (bytes) and returns the answer's status code."""
        self.sock.sendall(raw)
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        status = int(lines[0].split()[1])
        length = None
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        if length is None:
            raise ValueError("answer without Content-Length: %r" % lines[0])
        while len(self.buf) < length:
            self._fill()
        self.buf = self.buf[length:]
        return status


def http_request(method, path, body=b"", headers=None):
    """The bytes of one HTTP/1.1 request."""
    lines = ["%s %s HTTP/1.1" % (method, path), "Host: 127.0.0.1"]
    for k, v in (headers or {}).items():
        lines.append("%s: %s" % (k, v))
    if body or method == "POST":
        lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


# ---- instructions per request (callgrind) ----

def callgrind_prefix(out_file):
    """Command prefix that runs a process under callgrind, counting every thread of it."""
    return ["valgrind", "--tool=callgrind", "--callgrind-out-file=%s" % out_file, "--trace-children=no",
            "--dump-instr=no", "--collect-jumps=no", "-q"]


def callgrind_total(out_file):
    """Instructions executed by the whole process, from callgrind's output file."""
    text = Path(out_file).read_text(errors="replace")
    m = re.search(r"^(?:totals|summary):\s+(\d+)", text, re.M)
    if not m:
        raise RuntimeError("no totals in %s" % out_file)
    return int(m.group(1))


_ANNOTATE_LINE = re.compile(r"^\s*([\d,]+)\s+(?:\(\s*[\d.]+%\)\s+)?(\S.*)$")


def callgrind_functions(out_file, inclusive=False):
    """Instructions per function from callgrind_annotate: self cost, or inclusive when asked."""
    r = subprocess.run(["callgrind_annotate", "--threshold=100", "--auto=no",
                        "--inclusive=%s" % ("yes" if inclusive else "no"), str(out_file)],
                       capture_output=True, text=True, timeout=300)
    funcs = {}
    started = False
    for line in r.stdout.splitlines():
        if not started:
            # The function list follows the line that names the event ("Ir") above it.
            started = bool(re.match(r"^\s*Ir\s+file:function", line))
            continue
        m = _ANNOTATE_LINE.match(line)
        if not m:
            if funcs and not line.strip():
                break  # the end of the list
            continue
        # One entry per function: callgrind lists a function once per source file its code
        # came from (inlined headers); the object file in brackets goes too.
        name = function_name(re.sub(r"\s+\[[^\]]*\]$", "", m.group(2)))
        funcs[name] = funcs.get(name, 0) + int(m.group(1).replace(",", ""))
    return funcs


def function_name(entry):
    """The function of a callgrind_annotate "file:function" entry."""
    file_part, sep, func = entry.partition(":")
    if sep and ("/" in file_part or file_part == "???" or "." in file_part):
        return func
    return entry


def short_function(name, width=110):
    """A function name cut to `width` characters."""
    return name if len(name) <= width else name[: width - 1] + "…"


def stop_process(p, sig=signal.SIGTERM, timeout=120, resend=None):
    """Signals one process we started and waits for it; kills it if it does not end in time.
    With `resend` (seconds), the signal is sent again at that interval: a server that sets a
    flag in its handler and checks it only after its next wake-up sleeps on when the signal came
    just before it went back to waiting, a window valgrind's slowness makes wide."""
    end = time.monotonic() + timeout
    while p.poll() is None:
        p.send_signal(sig)
        try:
            p.wait(min(resend or timeout, max(0.0, end - time.monotonic())))
        except subprocess.TimeoutExpired:
            if time.monotonic() >= end:
                p.kill()
                p.wait()
    return p.returncode


def per_request_profile(low_file, high_file, requests, top=10):
    """Self instructions per request of each function: the difference of the two runs' profiles
    divided by the difference of their request counts, so start-up and shutdown cancel."""
    low = callgrind_functions(low_file)
    high = callgrind_functions(high_file)
    diff = {k: (high.get(k, 0) - low.get(k, 0)) / requests for k in set(low) | set(high)}
    return sorted(((v, k) for k, v in diff.items() if v > 0), reverse=True)[:top]


# ---- latency at a fixed offered load (h2load) ----

def percentile(sorted_values, q):
    """Nearest-rank percentile of an ascending list (q in 0..100)."""
    if not sorted_values:
        return 0.0
    k = max(0, min(len(sorted_values) - 1, int(-(-q * len(sorted_values) // 100)) - 1))
    return float(sorted_values[k])


def h2load_fixed_rate(url, clients, rate_per_client, seconds, log_file, body_file=None, headers=None):
    """Offers `clients` × `rate_per_client` requests/s for `seconds` over HTTP/1.1 keep-alive
    connections; percentiles come from h2load's per-request log (microseconds)."""
    cmd = ["h2load", "--h1", "-c", str(clients), "-t", "1", "--rps", str(rate_per_client), "-D", str(int(seconds)),
           "--log-file", str(log_file)]
    if body_file:
        cmd += ["-d", str(body_file)]
    for k, v in (headers or {}).items():
        cmd += ["-H", "%s: %s" % (k, v)]
    Path(log_file).unlink(missing_ok=True)  # h2load appends to its log
    t0 = time.monotonic()
    r = subprocess.run(cmd + [url], capture_output=True, text=True, timeout=seconds + 60)
    elapsed = time.monotonic() - t0
    durations = []
    bad = 0
    with open(log_file) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 3:
                continue
            if not parts[1].startswith("2"):
                bad += 1
            durations.append(int(parts[2]))
    durations.sort()
    m = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, "
                  r"(\d+) errored, (\d+) timeout", r.stdout)
    failed = int(m.group(5)) + int(m.group(6)) + int(m.group(7)) if m else -1
    summary = "; ".join(line.strip() for line in r.stdout.splitlines()
                        if line.startswith(("requests:", "status codes:")))
    return {"summary": summary, "offered": clients * rate_per_client, "requests": len(durations), "rate": len(durations) / seconds,
            "p50": percentile(durations, 50), "p99": percentile(durations, 99),
            "p999": percentile(durations, 99.9), "max": float(durations[-1]) if durations else 0.0,
            "bad": bad, "failed": failed, "elapsed": elapsed}


# ---- CPU time and what the kernel saw: system calls, context switches ----

CLOCK_TICK = os.sysconf("SC_CLK_TCK")


def task_cpu(pids):
    """User and system CPU seconds of every thread of the processes `pids`, by thread:
    {(pid, tid, name): (user, system)}. Threads that end meanwhile are simply missing."""
    out = {}
    for pid in pids:
        try:
            tids = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        for tid in tids:
            try:
                text = Path("/proc/%d/task/%s/stat" % (pid, tid)).read_text()
            except OSError:
                continue
            name = text[text.index("(") + 1:text.rindex(")")]
            f = text[text.rindex(")") + 2:].split()
            out[(pid, int(tid), name)] = (int(f[11]) / CLOCK_TICK, int(f[12]) / CLOCK_TICK)
    return out


def cpu_seconds(pids):
    """User and system CPU seconds of the processes `pids`, all their threads together."""
    t = task_cpu(pids).values()
    return sum(u for u, _ in t), sum(s for _, s in t)


# The kernel's counts taken per request: every system call, some by name, context switches and
# migrations between CPUs (tracepoints and software events: no hardware counters needed).
PROFILE_SYSCALLS = ("recvfrom", "read", "sendto", "sendmsg", "writev", "write", "epoll_wait", "epoll_ctl",
                    "futex")
PROFILE_EVENTS = (("raw_syscalls:sys_enter", "syscalls"), ("context-switches", "context switches"),
                  ("cpu-migrations", "migrations")) + tuple(
                      ("syscalls:sys_enter_" + n, n) for n in PROFILE_SYSCALLS)


class PerfStat:
    """`perf stat` attached to running processes for as long as the object is open; `counts`
    then maps each of PROFILE_EVENTS' short names to its count (None where perf could not count
    it). `available` is False where perf is missing or cannot attach."""

    def __init__(self, pids):
        self.counts = {}
        self.available = shutil.which("perf") is not None
        self.pids = pids
        self.proc = None

    def __enter__(self):
        if self.available:
            self.proc = subprocess.Popen(
                ["perf", "stat", "-x,", "-e", ",".join(e for e, _ in PROFILE_EVENTS), "-p",
                 ",".join(str(p) for p in self.pids)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            time.sleep(0.3)  # attached before the load starts
        return self

    def __exit__(self, *exc):
        if not self.proc:
            return False
        self.proc.send_signal(signal.SIGINT)
        err = self.proc.communicate(timeout=30)[1]
        names = dict(PROFILE_EVENTS)
        for line in err.splitlines():
            parts = line.split(",")
            if len(parts) >= 3 and parts[2] in names:
                self.counts[names[parts[2]]] = int(parts[0]) if parts[0].strip().isdigit() else None
        self.available = any(v is not None for v in self.counts.values())
        return False


# ---- memory ----

def smaps_rollup(pid):
    """Resident, private (clean + dirty) and anonymous memory of a process, in kB."""
    fields = {}
    for line in Path("/proc/%d/smaps_rollup" % pid).read_text().splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
            fields[parts[0][:-1]] = int(parts[1])
    return {"rss": fields.get("Rss", 0),
            "private": fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0),
            "private_dirty": fields.get("Private_Dirty", 0),
            "anon": fields.get("Anonymous", 0)}


# ---- fuzzing figures from the last `make fuzz` run ----

def fuzz_results(fuzz_dir):
    """Executions and findings of each libFuzzer target, read from the fuzz run's own logs in
    `fuzz_dir` (build-fuzz/fuzz_*.log). Empty when no fuzz run left its logs there."""
    out = []
    for log in sorted(Path(fuzz_dir).glob("fuzz_*.log")):
        text = log.read_text(errors="replace")
        runs = None
        m = re.findall(r"stat::number_of_executed_units:\s*(\d+)", text)
        if m:
            runs = int(m[-1])
        else:
            m = re.findall(r"Done (\d+) runs", text)
            if m:
                runs = int(m[-1])
        finding = bool(re.search(r"^==\d+==ERROR|Test unit written to|deadly signal|SUMMARY: \w+Sanitizer",
                                 text, re.M))
        out.append({"target": log.stem, "runs": runs, "finding": finding,
                    "when": time.strftime("%Y-%m-%d %H:%M", time.gmtime(log.stat().st_mtime))})
    return out
