"""Faults and load against the running binary: the agent, the broker and the secret files change
under load, the log output fails, many idle connections, slow clients and a stop under load.
Every test checks that no request is lost, answered wrongly or left hanging, and that the
service's descriptors and threads come back to where they were."""

import errno
import http.client
import json
import os
import resource
import secrets
import signal
import socket
import subprocess
import sys
import threading
import time
from datetime import datetime
from pathlib import Path

import jwt
import pytest

from conftest import sanitizer_build, wait_for

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fixtures" / "broker"))
from broker import Broker, Subscriber  # noqa: E402

SITE = "/home/alice/public_html"
RPC_COMMAND = ["malware", "malicious", "list"]
HEALTH_BODY = b'{"status":"ok"}\n'
AGENT_ERROR = {"status": "error", "error": {"code": "AGENT_ERROR", "message": "Failed to execute command"}}


# -- service resources -------------------------------------------------------------------------

def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def thread_count(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def open_files(pid):
    out = []
    for fd in sorted(os.listdir("/proc/%d/fd" % pid), key=int):
        try:
            out.append("%s->%s" % (fd, os.readlink("/proc/%d/fd/%s" % (pid, fd))))
        except OSError:
            pass
    return out


def agent_stats(sim):
    """The stand-in agent's own counters; the connection asking for them is not counted."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(sim.socket_path)
        s.sendall(b'{"command":["agent-sim","stats"]}\n')
        st = json.loads(s.makefile("rb").readline())
    st["open"] -= 1
    return st


class Resources:
    """Descriptor and thread counts of the service. Pooled agent connections are legitimately
    kept open between requests, so with an agent given the count of connections it holds open
    is taken off the descriptor count."""

    def __init__(self, svc, sim=None):
        self.pid, self.sim = svc.proc.pid, sim
        # Each I/O thread sets up its event machinery with its first connection; connections
        # are handed to the threads in turn, so a few of them reach every thread.
        for _ in range(32):
            assert svc.request("GET", "/health").body == HEALTH_BODY
        # The last of those connections may still be closing.
        samples = []
        for _ in range(5):
            time.sleep(0.1)
            samples.append(self.sample())
        self.base = tuple(min(col) for col in zip(*samples))

    def sample(self):
        fds = fd_count(self.pid)
        if self.sim is not None:
            fds -= agent_stats(self.sim)["open"]
        return fds, thread_count(self.pid)

    def assert_back(self, timeout=15.0):
        # Connections closed by clients and finished background waits need a moment to unwind.
        settled = wait_for(lambda: all(n <= b for n, b in zip(self.sample(), self.base)),
                           timeout=timeout, interval=0.2)
        now = self.sample()
        assert settled, "descriptors/threads before %s, after %s: %s" % (self.base, now, open_files(self.pid))


# -- load --------------------------------------------------------------------------------------

def run_load(threads, seconds, one, max_per_thread=100000, stop=None):
    """Runs one(thread_index, seq) in `threads` threads until `seconds` pass, each thread made
    max_per_thread calls or `stop` is set; returns the list of whatever the calls returned. An
    exception from a call is a result too, so nothing is lost silently."""
    results, lock = [], threading.Lock()
    stop_at = time.monotonic() + seconds
    stop = stop or threading.Event()

    def worker(i):
        seq = 0
        while time.monotonic() < stop_at and seq < max_per_thread and not stop.is_set():
            try:
                r = one(i, seq)
            except Exception as e:  # noqa: BLE001 - recorded and judged by the test
                r = ("exception", i, seq, repr(e))
            with lock:
                results.append(r)
            seq += 1

    ts = [threading.Thread(target=worker, args=(i,), daemon=True) for i in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(seconds + 60)
    assert not any(t.is_alive() for t in ts), "a load thread is still waiting for an answer"
    return results


class Client:
    """One keep-alive HTTP connection per load thread, reopened after an error."""

    def __init__(self, svc, timeout=30.0):
        self.svc, self.timeout, self.conn = svc, timeout, None

    def request(self, method, path, body=None, headers=None):
        if self.conn is None:
            self.conn = http.client.HTTPConnection(self.svc.host, self.svc.port, timeout=self.timeout)
        try:
            if isinstance(body, (dict, list)):
                body = json.dumps(body).encode()
            self.conn.request(method, path, body=body, headers=headers or {})
            resp = self.conn.getresponse()
            return resp.status, resp.read()
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def rpc_body(n):
    return {"command": RPC_COMMAND, "params": {"limit": n}}


def rpc_answer_is_for(body, n):
    """The echoing agent's reply to rpc_body(n), pinned to alice's site."""
    try:
        req = json.loads(body)["request"]
    except (ValueError, KeyError, TypeError):
        return False
    return req == {"command": RPC_COMMAND, "params": {"limit": n, "site_search": SITE, "user": "alice"}}


def wait_listening_line(sim, timeout=10.0):
    log = Path(sim._log.name)
    assert wait_for(lambda: b"listening on" in log.read_bytes(), timeout), log.read_bytes()


# -- the agent killed and started again ---------------------------------------------------------

def test_agent_killed_and_restarted_under_rpc_load(agent_sim, service):
    sim = agent_sim("--echo-request")
    svc = service(agent_socket=sim.socket_path)
    token = svc.issue_token("alice", SITE)
    threads = 6
    clients = [Client(svc) for _ in range(threads)]
    counter = iter(range(10**9))
    counter_lock = threading.Lock()

    def one(i, _seq):
        with counter_lock:
            n = next(counter)
        start = time.monotonic()
        status, body = clients[i].request("POST", "/api/v1/rpc", rpc_body(n),
                                          {"Authorization": "Bearer " + token})
        end = time.monotonic()
        if status == 200 and rpc_answer_is_for(body, n):
            return ("ok", start, end)
        if status == 500 and json.loads(body) == AGENT_ERROR:
            return ("agent_error", start, end)
        return ("wrong", start, end, status, body[:300])

    # Warm up with the same concurrency, so the pool holds what it holds under this load.
    warm = run_load(threads, 1.0, one)
    assert {r[0] for r in warm} == {"ok"}, warm[:5]
    res = Resources(svc, sim)

    marks = {}

    def outage():
        time.sleep(1.0)
        marks["kill"] = time.monotonic()
        sim.proc.kill()
        sim.proc.wait()
        time.sleep(1.5)
        os.unlink(sim.socket_path)  # the killed agent left its socket file behind
        marks["restart"] = time.monotonic()
        back = agent_sim("--echo-request")
        wait_listening_line(back)
        marks["back"] = time.monotonic()
        marks["sim"] = back

    t = threading.Thread(target=outage)
    t.start()
    results = run_load(threads, 6.0, one)
    t.join(30)
    for c in clients:
        c.close()
    assert "back" in marks, "the agent could not be restarted"

    wrong = [r for r in results if r[0] not in ("ok", "agent_error")]
    assert not wrong, wrong[:5]
    # Before the kill every answer is the agent's; from the moment the agent listens again too.
    early_fail = [r for r in results if r[0] == "agent_error" and r[2] < marks["kill"]]
    late_fail = [r for r in results if r[0] == "agent_error" and r[1] > marks["back"]]
    assert not early_fail and not late_fail, (early_fail[:3], late_fail[:3], marks)
    gap = [r for r in results if r[1] > marks["kill"] + 0.1 and r[2] < marks["restart"]]
    assert gap and all(r[0] == "agent_error" for r in gap), [r for r in gap if r[0] != "agent_error"][:3]
    after = [r for r in results if r[1] > marks["back"]]
    assert len(after) >= threads, "too few requests after the agent came back: %d" % len(after)
    assert svc.wait_log(r"ERROR\tFailed to execute command: ")

    res.sim = marks["sim"]
    res.assert_back()


# -- the broker stopped and started --------------------------------------------------------------

KAID, KAID_TOKEN = "faults-kaid", "faults-kaid-token"


def record(n, phase):
    return {"timestamp": 1765800000 + n, "reporter_id": "faults", "reporter_increment": n,
            "message_reporter_id": "m", "message_reporter_increment": n,
            "message_type": "load", "stage": "%s-%d" % (phase, n), "kaid": KAID}


def collect_ids(sub, wanted, timeout):
    """Takes messages until every id in `wanted` was seen (duplicates allowed: QoS 1 delivers at
    least once); returns the ids seen."""
    seen = set()
    deadline = time.monotonic() + timeout
    while not wanted <= seen and time.monotonic() < deadline:
        try:
            topic, payload = sub.get(timeout=max(0.1, deadline - time.monotonic()))
        except Exception:  # queue.Empty
            break
        if topic == "agent/%s/message-status" % KAID:
            seen.add(json.loads(payload)["reporter_increment"])
    return seen


def test_broker_stopped_and_started_under_publish_load(service, tmp_path):
    broker = Broker(tmp_path / "broker", users={KAID: KAID_TOKEN})
    broker.start()
    try:
        svc = service(kaid=KAID, kaid_token=KAID_TOKEN,
                      env={"KORVANE_PROXY_MQTT_URL": broker.url, "SSL_CERT_FILE": broker.ca_file})
        (svc.velmora / "feature_flags.json").write_text('["message_loss_observability"]')
        clients = [Client(svc) for _ in range(4)]
        ids = iter(range(1, 10**9))
        ids_lock = threading.Lock()

        def publisher(phase):
            def one(i, _seq):
                with ids_lock:
                    n = next(ids)
                status, body = clients[i].request("POST", "/api/v1/mqtt-publish", record(n, phase),
                                                  {"X-API-Key": svc.api_key})
                return (n, status, body)
            return one

        def all_accepted(results):
            bad = [r for r in results if r[1:] != (200, HEALTH_BODY)]
            assert not bad, bad[:5]
            return {r[0] for r in results}

        with Subscriber(broker, "agent/%s/+" % KAID) as sub:
            before = all_accepted(run_load(4, 1.5, publisher("a"), max_per_thread=25))
            assert collect_ids(sub, before, 30) >= before
        assert svc.wait_log(r"INFO\tmqtt\tMQTT connected to " + broker.url)
        res = Resources(svc)

        broker.stop()
        assert svc.wait_log(r"WARN\tmqtt\tMQTT connection lost: ")
        # Fewer messages than the 256 delivery waits, so every one of them is watched.
        during = all_accepted(run_load(4, 3.0, publisher("b"), max_per_thread=40))
        broker.start()
        with Subscriber(broker, "agent/%s/+" % KAID) as sub:
            subscribed_at = len(svc.output())
            # The client's first reconnection comes after its back-off (about 30 s).
            assert svc.wait_log(r"(?s)MQTT connected to .*MQTT connected to ", timeout=90)
            out = svc.output()
            second = out.index("MQTT connected to", out.index("MQTT connected to") + 1)
            assert second > subscribed_at, "the service reconnected before the test subscribed"
            got = collect_ids(sub, during, 30)
            assert got >= during, sorted(during - got)
            after = all_accepted(run_load(4, 1.0, publisher("c"), max_per_thread=10))
            got = collect_ids(sub, after, 30)
            assert got >= after, sorted(after - got)

            out = svc.output()
            assert "MQTT reconnecting (kaid=%s)" % KAID in out
            # Each message held during the outage was reported as queued, once, and none was
            # counted as failed or skipped.
            for n in during:
                line = "MQTT publish queued, broker not connected yet stage=b-%d type=load" % n
                assert out.count(line + "\n") == 1, line
            for word in ("MQTT publish failed", "MQTT publish timeout", "waiter cap reached"):
                assert word not in out
            res.assert_back()

            # The last report at shutdown carries the deliveries that were confirmed in time
            # (the last acknowledgements reach their waits a moment after the subscriber).
            time.sleep(1.0)
            assert svc.stop() == 0
            metrics = collect_metrics(sub, 15)
        assert metrics == [{"name": "proxy.mqtt.publish_success", "value": len(before) + len(after)},
                           {"name": "proxy.mqtt.publish_failed", "value": 0},
                           {"name": "proxy.mqtt.waiter_cap_skipped", "value": 0}]
    finally:
        broker.stop()


def collect_metrics(sub, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            topic, payload = sub.get(timeout=max(0.1, deadline - time.monotonic()))
        except Exception:  # queue.Empty
            break
        if topic == "agent/%s/general-metrics" % KAID:
            return json.loads(payload)
    return None


# -- the secret files rotated --------------------------------------------------------------------

def signing_secret(token, known):
    for j, s in enumerate(known):
        try:
            jwt.decode(token, s, algorithms=["HS256"],
                       options={"verify_exp": False, "verify_nbf": False, "verify_iat": False})
            return j
        except jwt.InvalidSignatureError:
            continue
    return None


def test_secret_files_rotated_under_token_and_rpc_load(agent_sim, service):
    rotations = 7
    known = ["rot-%d-%s" % (j, secrets.token_hex(16)) for j in range(rotations + 1)]
    sim = agent_sim("--echo-request")
    svc = service(agent_socket=sim.socket_path, secret=known[0])
    cur, old = svc.secrets_dir / "jwt-secret", svc.secrets_dir / "jwt-secret.old"
    assert signing_secret(svc.issue_token("alice", SITE), known) == 0
    reload_line = "\tJWT secrets reloaded successfully\n"
    # written[j]: when secret j replaced its predecessor in the files; loaded[j]: when the
    # service was seen to have reloaded after that.
    written, loaded = {0: float("-inf")}, {0: float("-inf")}

    def rotate_to(j):
        reloads = svc.output().count(reload_line)
        tmp = svc.secrets_dir / ("jwt-secret.tmp-%d" % j)
        tmp.write_text(known[j] + "\n")
        written[j] = time.monotonic()
        os.replace(cur, old)
        os.replace(tmp, cur)
        if wait_for(lambda: svc.output().count(reload_line) > reloads, 10):
            loaded[j] = time.monotonic()

    # One rotation before the load: the reload's timer is made once, with the first change.
    # Changes in the first half second after start are ignored by design.
    time.sleep(0.8)
    rotate_to(1)
    assert 1 in loaded, "no reload after the first rotation"
    threads = 4
    clients = [Client(svc) for _ in range(threads)]
    res = Resources(svc, sim)
    stop = threading.Event()

    def rotate():
        for j in range(2, rotations + 1):
            time.sleep(0.8)
            rotate_to(j)
            if j not in loaded:
                break
        stop.set()

    counter = iter(range(10**9))
    counter_lock = threading.Lock()
    # Per thread: the newest token and the first one seen under each secret, which the thread
    # keeps using after later rotations.
    newest = [None] * threads
    history = [{} for _ in range(threads)]
    first_token = {}

    def one(i, seq):
        if seq % 4 == 0:
            status, body = clients[i].request("POST", "/api/v1/token",
                                              {"username": "alice", "site_path": SITE},
                                              {"X-Auth": svc.kaid_token})
            if status != 200:
                return ("token_failed", status, body[:200])
            tok = json.loads(body)["data"]["token"]
            j = signing_secret(tok, known)
            if j is None:
                return ("unknown_signer", tok)
            newest[i] = (j, tok)
            history[i].setdefault(j, tok)
            first_token.setdefault(j, tok)
            return ("issued", j)
        if seq % 2:
            j, tok = newest[i]
        else:
            olds = sorted(history[i].items())
            j, tok = olds[(seq // 4) % len(olds)]
        with counter_lock:
            n = next(counter)
        start = time.monotonic()
        status, body = clients[i].request("POST", "/api/v1/rpc", rpc_body(n),
                                          {"Authorization": "Bearer " + tok})
        end = time.monotonic()
        ok = status == 200 and rpc_answer_is_for(body, n)
        return ("rpc", j, start, end, status if (ok or status != 200) else "wrong", body[:200])

    rotator = threading.Thread(target=rotate)
    rotator.start()
    results = run_load(threads, 30.0, one, stop=stop)
    rotator.join(30)
    for c in clients:
        c.close()
    assert len(loaded) == rotations + 1, "the service did not reload after every rotation"

    failed = [r for r in results if r[0] in ("token_failed", "unknown_signer", "exception")]
    assert not failed, failed[:5]
    assert len(first_token) >= rotations - 2, "tokens were issued under too few secrets: %s" % first_token
    rpcs = [r for r in results if r[0] == "rpc"]
    must_pass, must_fail, bad = 0, 0, []
    for _, j, start, end, status, body in rpcs:
        gone_written = written.get(j + 2, float("inf"))  # secret j leaves the files here
        gone_loaded = loaded.get(j + 2, float("inf"))
        if end < gone_written:
            must_pass += 1
            if status != 200:
                bad.append(("should pass", j, status, body))
        elif start > gone_loaded:
            must_fail += 1
            if status != 401:
                bad.append(("should be refused", j, status, body))
        elif status not in (200, 401):
            bad.append(("while reloading", j, status, body))
    assert not bad, bad[:5]
    assert must_pass > 50 and must_fail > 10, (must_pass, must_fail)

    # Settled: new tokens carry the last secret; tokens of the last two secrets verify, and
    # every earlier one is refused.
    assert signing_secret(svc.issue_token("alice", SITE), known) == rotations
    for j, tok in sorted(first_token.items()):
        r = svc.rpc(tok, rpc_body(j))
        if j >= rotations - 1:
            assert r.status == 200 and rpc_answer_is_for(r.body, j), (j, r.status, r.body)
        else:
            assert r.status == 401 and r.header("Content-Type") == "text/plain; charset=utf-8", \
                (j, r.status, r.body)
    res.assert_back()


# -- the log output fails -----------------------------------------------------------------------

def nsenter(pid, *cmd):
    subprocess.run(["nsenter", "-t", str(pid), "-m", "--", *cmd], check=True, timeout=10,
                   capture_output=True)


def test_log_directory_read_only_and_full(agent_sim, service, tmp_path):
    sim = agent_sim("--echo-request")
    logdir = tmp_path / "logs"
    logdir.mkdir()
    # The log folder is a small tmpfs of the service's own mount namespace.
    mount_then_run = ["sh", "-c", 'mount -t tmpfs -o size=32m kap-faults-log "$0" && exec "$@"',
                      str(logdir)]
    svc = service(agent_socket=sim.socket_path, wrap=mount_then_run,
                  env={"DEBUG": "true",
                       "KORVANE_PROXY_LOG_FILE_PATHS": "stdout,%s/service.log" % logdir})
    pid = svc.proc.pid
    inside = Path("/proc/%d/root%s" % (pid, logdir))  # the folder as the service sees it
    logfile = inside / "service.log"
    token = svc.issue_token("alice", SITE)
    assert wait_for(lambda: b"Listening on" in logfile.read_bytes())

    counter = iter(range(10**9))
    counter_lock = threading.Lock()
    clients = [Client(svc, timeout=20) for _ in range(4)]

    def one(i, seq):
        with counter_lock:
            n = next(counter)
        kind = seq % 4
        if kind == 0:
            status, body = clients[i].request("GET", "/health")
            ok = (status, body) == (200, HEALTH_BODY)
        elif kind == 1:
            status, body = clients[i].request("POST", "/api/v1/rpc", rpc_body(n),
                                              {"Authorization": "Bearer " + token})
            ok = status == 200 and rpc_answer_is_for(body, n)
        elif kind == 2:  # refused and logged at warn, with a stack in debug mode
            status, body = clients[i].request("POST", "/api/v1/rpc",
                                              {"command": ["rm", "-rf", "/marker-%d" % n]},
                                              {"Authorization": "Bearer " + token})
            ok = (status, body) == (403, b"Unauthorized\n")
        else:
            status, body = clients[i].request("GET", "/missing-%d" % n)
            ok = status == 404
        return True if ok else (kind, status, body[:200])

    def check_load(seconds):
        results = run_load(4, seconds, one, max_per_thread=300)
        assert results and all(r is True for r in results), [r for r in results if r is not True][:5]

    check_load(1.0)
    res = Resources(svc, sim)

    # 1. The folder becomes read-only (a read-only bind mount over it).
    nsenter(pid, "mount", "--bind", str(logdir), str(logdir))
    nsenter(pid, "mount", "-o", "remount,ro,bind", str(logdir))
    with pytest.raises(OSError) as e:
        (inside / "probe").write_text("x")
    assert e.value.errno == errno.EROFS
    check_load(2.0)

    # 2. The file system under it fills up: every write to the log file fails.
    nsenter(pid, "umount", str(logdir))
    assert os.statvfs(inside).f_bavail * os.statvfs(inside).f_frsize > 1 << 20  # room to take
    with pytest.raises(OSError) as e:
        with open(inside / "filler", "wb") as f:
            while True:
                f.write(b"\0" * 65536)
    assert e.value.errno == errno.ENOSPC
    size_full = logfile.stat().st_size
    out_before = len(svc.output())
    check_load(3.0)
    # The failed writes are reported, and the other output keeps taking lines meanwhile.
    since = svc.output()[out_before:]
    assert "/missing-" in since
    assert any(str(logdir / "service.log") in l and "No space left on device" in l
               for l in since.splitlines())

    # 3. Space again: the file output takes new lines once more.
    (inside / "filler").unlink()
    marker = "/after-space-%s" % secrets.token_hex(4)
    assert svc.request("GET", marker).status == 404
    assert wait_for(lambda: marker.encode() in logfile.read_bytes()[size_full:], 5), \
        "no new line in the log file after space came back"
    for c in clients:
        c.close()
    assert svc.request("GET", "/health").body == HEALTH_BODY
    res.assert_back()


# -- many idle connections ----------------------------------------------------------------------

HEALTH_REQUEST = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"


def read_response(sock, buf=b""):
    """One HTTP/1.1 answer with a Content-Length body; returns (status, body, rest)."""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the answer's head: %r" % buf)
        buf += chunk
    head, _, buf = buf.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    length = next(int(v) for k, _, v in (l.partition(b":") for l in lines[1:])
                  if k.strip().lower() == b"content-length")
    while len(buf) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed inside the body")
        buf += chunk
    return status, buf[:length], buf[length:]


@pytest.fixture
def many_files():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, 20000)
    if want < 10500:
        pytest.skip("RLIMIT_NOFILE hard limit %d is below 10 500" % hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_ten_thousand_idle_keepalive_connections(service, many_files):
    # More than the default connection budget, which would close the longest idle ones.
    svc = service(env={"KORVANE_PROXY_MAX_CONNECTIONS": "12000"})
    res = Resources(svc)
    held = []
    try:
        for _ in range(10000):
            s = socket.create_connection((svc.host, svc.port), timeout=20)
            s.sendall(HEALTH_REQUEST)
            held.append(s)
        for s in held:
            status, body, rest = read_response(s)
            assert (status, body, rest) == (200, HEALTH_BODY, b"")
        # The service holds them all open.
        assert fd_count(svc.proc.pid) >= 10000

        for _ in range(200):
            r = svc.request("GET", "/health", timeout=20)
            assert (r.status, r.body) == (200, HEALTH_BODY)
        token = svc.issue_token()
        assert token.count(".") == 2

        # The idle ones still answer a second request.
        for s in held[::97]:
            s.sendall(HEALTH_REQUEST)
            assert read_response(s)[:2] == (200, HEALTH_BODY)
    finally:
        for s in held:
            s.close()
    res.assert_back(timeout=30)


def test_out_of_descriptors_keeps_serving_and_warns_at_most_once_a_second(service):
    # 64 descriptors: the service's own files take some, then connections fill the rest and
    # the further ones wait in the listen queue while accept fails.
    svc = service(wrap=["prlimit", "--nofile=64:64", "--"])
    # Requests first, while descriptors are free: the UBSan build's type checks learn the types on
    # the answering path here (learning one needs a pipe, which cannot be had later). Several
    # kept-alive connections, so that the waits for a next request shared by a worker's sessions,
    # and those of connections quiet long enough to give up their sessions, are taken too.
    warm = [socket.create_connection((svc.host, svc.port), timeout=20) for _ in range(12)]
    for pause in (0, 0.05, 0.4):
        time.sleep(pause)
        for s in warm:
            s.sendall(HEALTH_REQUEST)
        for s in warm:
            assert read_response(s)[:2] == (200, HEALTH_BODY)
    for s in warm:
        s.close()
    held = []
    try:
        for _ in range(100):
            held.append(socket.create_connection((svc.host, svc.port), timeout=20))
        assert svc.wait_log(r"http: Accept error: too many open files", timeout=10)
        time.sleep(3)
        # A connection it accepted before the limit is still served.
        held[0].sendall(HEALTH_REQUEST)
        assert read_response(held[0])[:2] == (200, HEALTH_BODY)
        lines = [l for l in svc.lines() if "Accept error" in l]
        assert len(lines) >= 2 and all("\tWARN\t" in l for l in lines), lines
        stamps = [datetime.strptime(l.split("\t")[0], "%Y-%m-%dT%H:%M:%S.%fZ") for l in lines]
        gaps = [(b - a).total_seconds() for a, b in zip(stamps, stamps[1:])]
        assert min(gaps) >= 0.99, lines
        assert not any("\tERROR\t" in l for l in svc.lines())
    finally:
        for s in held:
            s.close()
    # Once descriptors are free again, new connections are taken.
    assert wait_for(lambda: svc.request("GET", "/health", timeout=20).status == 200, timeout=20)


# -- large bodies -------------------------------------------------------------------------------

def vm_mb(pid, key):
    status = Path("/proc/%d/status" % pid).read_text()
    return int(next(l.split()[1] for l in status.splitlines() if l.startswith(key + ":"))) / 1024


def test_fifty_clients_sending_fifty_megabytes_each_do_not_grow_the_service(service):
    svc = service()
    clients, size, piece_size = 50, 50 << 20, 64 << 10
    answers = {}

    def send_large(k):
        # Half declare their length, half send chunks; none has a credential.
        chunked = k % 2 == 1
        framing = b"Transfer-Encoding: chunked" if chunked else b"Content-Length: %d" % size
        piece = (b"%x\r\n" % piece_size + b"z" * piece_size + b"\r\n") if chunked else b"z" * piece_size
        with socket.create_connection((svc.host, svc.port), timeout=30) as s:
            try:
                s.sendall(b"POST /api/v1/mqtt-publish HTTP/1.1\r\nHost: x\r\n" + framing + b"\r\n\r\n")
                for _ in range(size // piece_size):
                    s.sendall(piece)
            except OSError:
                pass  # refused and closed while sending
            got = b""
            try:
                while True:
                    b = s.recv(65536)
                    if not b:
                        break
                    got += b
            except OSError:
                pass
            answers[k] = (chunked, got.split(b"\r\n", 1)[0])

    ts = [threading.Thread(target=send_large, args=(k,), daemon=True) for k in range(clients)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(120)
    assert not any(t.is_alive() for t in ts)
    # A declared length over the limit is refused as such; a chunked body without a credential is
    # refused on its head, before a byte of the body is read.
    assert set(answers.values()) == {(False, b"HTTP/1.1 413 Request Entity Too Large"),
                                     (True, b"HTTP/1.1 401 Unauthorized")}, answers
    peak = vm_mb(svc.proc.pid, "VmHWM")
    print("peak RSS of the service: %.1f MB" % peak)
    if not sanitizer_build():  # shadow memory and quarantine dwarf the figure there
        assert peak < 64, "peak RSS %.1f MB" % peak
    assert svc.request("GET", "/health").body == HEALTH_BODY


# -- slow clients -------------------------------------------------------------------------------

def test_request_sent_byte_by_byte(agent_sim, service):
    sim = agent_sim("--echo-request")
    svc = service(agent_socket=sim.socket_path)
    token = svc.issue_token("alice", SITE)
    res = Resources(svc, sim)
    slow_clients = 4
    spans, answers = {}, {}

    def slow(k):
        body = json.dumps(rpc_body(1000 + k)).encode()
        req = (b"POST /api/v1/rpc HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token.encode()
               + b"\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        with socket.create_connection((svc.host, svc.port), timeout=30) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            first = time.monotonic()
            for i in range(len(req)):
                s.sendall(req[i:i + 1])
                time.sleep(0.005)
            spans[k] = (first, time.monotonic())
            answers[k] = read_response(s)

    ts = [threading.Thread(target=slow, args=(k,)) for k in range(slow_clients)]
    for t in ts:
        t.start()
    fast = []
    while any(t.is_alive() for t in ts):
        r = svc.request("GET", "/health", timeout=20)
        fast.append((time.monotonic(), r.status, r.body))
    for t in ts:
        t.join()

    for k in range(slow_clients):
        status, body, rest = answers[k]
        assert status == 200 and rpc_answer_is_for(body, 1000 + k) and rest == b"", (k, status, body)
    assert all((st, b) == (200, HEALTH_BODY) for _, st, b in fast)
    # Other clients were answered while every slow client was still sending.
    window = (max(s for s, _ in spans.values()), min(e for _, e in spans.values()))
    assert any(window[0] < t < window[1] for t, _, _ in fast), (window, len(fast))
    res.assert_back()


# -- stop under load ----------------------------------------------------------------------------

def test_sigterm_under_load(agent_sim, service):
    sim = agent_sim("--echo-request", "--control")
    svc = service(agent_socket=sim.socket_path)
    token = svc.issue_token("alice", SITE)

    # Agent commands in progress when the signal comes: the agent holds each for 3 s.
    in_flight = 6
    slow_answers = {}

    def slow_rpc(k):
        params = {"limit": k, "agent_sim": {"delay_ms": 3000}}
        try:
            r = svc.rpc(token, {"command": RPC_COMMAND, "params": params})
            slow_answers[k] = (r.status, r.body)
        except Exception as e:  # noqa: BLE001
            slow_answers[k] = ("exception", repr(e))

    slow_threads = [threading.Thread(target=slow_rpc, args=(k,)) for k in range(in_flight)]
    for t in slow_threads:
        t.start()
    assert wait_for(lambda: agent_stats(sim)["requests"] >= in_flight + 1, 10)

    # Keep-alive connections that are idle at the signal: they must not hold the stop up.
    idle = []
    for _ in range(3):
        s = socket.create_connection((svc.host, svc.port), timeout=20)
        s.sendall(HEALTH_REQUEST)
        assert read_response(s)[:2] == (200, HEALTH_BODY)
        idle.append(s)

    # Short requests while the signal comes: half the threads open a connection per request,
    # the others keep theirs open between requests.
    signalled = threading.Event()
    marks = {}
    threads = 6
    kept = [None] * threads

    def one(i, seq):
        if signalled.is_set() and time.monotonic() > marks["signal"] + 2:
            return None
        keep = i % 2 == 1
        path, body, headers = "/health", None, {}
        if seq % 2:
            path, body, headers = ("/api/v1/token", json.dumps({"username": "alice", "site_path": SITE}),
                                   {"X-Auth": svc.kaid_token})
        conn = kept[i] if keep and kept[i] else http.client.HTTPConnection(svc.host, svc.port, timeout=20)
        kind = "kept" if conn is kept[i] else "new"
        sent = None
        try:
            conn.request("POST" if body else "GET", path, body=body, headers=headers)
            sent = time.monotonic()
            resp = conn.getresponse()
            data = resp.read()
        except (ConnectionRefusedError, ConnectionResetError, http.client.RemoteDisconnected,
                BrokenPipeError) as e:
            conn.close()
            kept[i] = None
            return ("no_answer", sent, kind, repr(e))
        if keep:
            kept[i] = conn
        else:
            conn.close()
        if path == "/health":
            ok = (resp.status, data) == (200, HEALTH_BODY)
        else:
            ok = resp.status == 200 and json.loads(data)["data"]["token"].count(".") == 2
        return ("answered" if ok else "wrong", sent, kind, resp.status, data[:200])

    def signal_soon():
        time.sleep(0.5)
        marks["signal"] = time.monotonic()
        svc.proc.send_signal(signal.SIGTERM)
        signalled.set()

    killer = threading.Thread(target=signal_soon)
    killer.start()
    results = [r for r in run_load(threads, 5.0, one) if r is not None]
    killer.join()
    rc = svc.wait_exit(max(0.1, marks["signal"] + 10 - time.monotonic()))
    stopped_in = time.monotonic() - marks["signal"]
    if rc is None:
        try:
            socket.create_connection((svc.host, svc.port), timeout=2).close()
            listening = "still accepts connections"
        except OSError as e:
            listening = "refuses connections (%s)" % e
    for t in slow_threads:
        t.join(10)
    for s in idle:
        s.close()
    for c in kept:
        if c:
            c.close()

    assert rc == 0, "exit status %s %.1f s after the signal; the port %s; log:\n%s" % (
        rc, stopped_in, listening if rc is None else "-", svc.output()[-1500:])
    for k in range(in_flight):
        status, body = slow_answers[k]
        assert status == 200, (k, status, body)
        assert json.loads(body)["request"]["params"] == {
            "limit": k, "agent_sim": {"delay_ms": 3000}, "site_search": SITE, "user": "alice"}
    # Every answer is whole and right; a request sent before the signal is answered.
    assert not [r for r in results if r[0] in ("wrong", "exception")], \
        [r for r in results if r[0] in ("wrong", "exception")][:5]
    assert any(r[0] == "answered" and r[1] < marks["signal"] for r in results)
    lost = [r for r in results if r[0] == "no_answer" and r[1] is not None and r[1] < marks["signal"]]
    assert not lost, [("%s connection, request sent %.1f ms before the signal" % (
        r[2], (marks["signal"] - r[1]) * 1000), r[3]) for r in lost[:5]]
    out = svc.output()
    assert "Signal terminated received. Initiating graceful shutdown." in out
    assert "HTTP server shut down successfully." in out
