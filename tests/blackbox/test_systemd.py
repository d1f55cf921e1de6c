"""Socket activation and readiness notification of the real binary, and the units it ships with."""

import http.client
import os
import re
import secrets
import shlex
import shutil
import signal
import socket
import subprocess
import time

import pytest

from conftest import BINARY, ROOT, free_port, wait_for

SOCKET_ACTIVATE = shutil.which("systemd-socket-activate")
needs_socket_activate = pytest.mark.skipif(SOCKET_ACTIVATE is None,
                                           reason="systemd-socket-activate is not installed")
UNITS = ROOT / "packaging" / "systemd"


class UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout=30.0):
        super().__init__("localhost", timeout=timeout)
        self.unix_path = path

    def connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(self.timeout)
        s.connect(self.unix_path)
        self.sock = s


def get_health(conn):
    try:
        conn.request("GET", "/health")
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


class NotifyReceiver:
    """A datagram socket of the test, at a path or an abstract name written as "@name"."""

    def __init__(self, address):
        self.address = address
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("\0" + address[1:] if address.startswith("@") else address)
        self.sock.setblocking(False)
        self.received = []

    def drain(self):
        while True:
            try:
                self.received.append(self.sock.recv(4096))
            except BlockingIOError:
                return self.received

    def ready(self):
        """The readiness datagrams received so far (status datagrams come beside them)."""
        return [d for d in self.drain() if d.startswith(b"READY")]

    def statuses(self):
        return [d for d in self.drain() if not d.startswith(b"READY")]

    def close(self):
        self.sock.close()


@pytest.fixture
def notify_receiver(tmp_path):
    made = []

    def make(kind):
        if kind == "path":
            address = str(tmp_path / "notify.sock")
        else:
            address = "@kap-notify-%d-%s" % (os.getpid(), secrets.token_hex(6))
        rx = NotifyReceiver(address)
        made.append(rx)
        return rx

    yield make
    for rx in made:
        rx.close()


def listening_address(svc, timeout=15.0):
    """The address of the service's own "Listening on" line (not the launcher's)."""
    m = svc.wait_log(r"\tListening on (\S+)", timeout)
    assert m, "service did not start listening (exit %s):\n%s" % (svc.proc.poll(), svc.output())
    return m.group(1)


# systemd-socket-activate hands the program a fresh environment; this shim passes the service's
# own variables on to it with -E and keeps the PID through both execs.
PASS_ENV_SHIM = """
import os, sys
names = [k for k in os.environ if not k.startswith("LISTEN_")]
os.execv(sys.argv[1], [sys.argv[1], "--listen=" + sys.argv[2]]
         + [a for k in names for a in ("-E", k)] + sys.argv[3:])
"""


def start_activated(service, listen, after=(), env=None):
    """The binary under systemd-socket-activate on `listen`; it is launched at the first
    connection, so callers connect to `listen` next. `after` runs between launcher and binary."""
    wrap = ["/usr/bin/python3", "-c", PASS_ENV_SHIM, SOCKET_ACTIVATE, listen] + list(after)
    svc = service(wrap=wrap, env=env, wait_ready=False)
    assert svc.wait_log(re.escape("Listening on %s as 3." % listen)), svc.output()
    return svc


@needs_socket_activate
@pytest.mark.parametrize("kind", ["tcp", "unix"])
def test_serves_on_the_activated_socket(service, notify_receiver, tmp_path, kind):
    if kind == "tcp":
        listen = "127.0.0.1:%d" % free_port()
        connect = lambda: http.client.HTTPConnection("127.0.0.1", int(listen.split(":")[1]),
                                                      timeout=30)
    else:
        listen = str(tmp_path / "http.sock")
        connect = lambda: UnixHTTPConnection(listen)
    rx = notify_receiver("path")
    svc = start_activated(service, listen, env={"NOTIFY_SOCKET": rx.address})

    # This first request is what makes the launcher start the service.
    assert get_health(connect()) == (200, b'{"status":"ok"}\n')
    assert listening_address(svc) == listen
    # Several requests through the same passed socket.
    for _ in range(3):
        assert get_health(connect())[0] == 200

    out = svc.output()
    assert "\tUsing systemd socket activation" in out
    assert out.index("\tUsing systemd socket activation") < out.index("\tListening on " + listen)
    assert wait_for(lambda: rx.ready()) == [b"READY=1"]
    assert svc.stop(signal.SIGTERM) == 0
    assert rx.ready() == [b"READY=1"]


@needs_socket_activate
@pytest.mark.parametrize("override", ["LISTEN_PID=1", "LISTEN_FDS=2"],
                         ids=["other-process", "two-sockets"])
def test_falls_back_to_own_tcp_listener(service, override):
    port = free_port()
    listen = "127.0.0.1:%d" % port
    svc = start_activated(service, listen, after=["env", override])
    # Wake the launcher; the service never accepts on the passed socket.
    trigger = socket.create_connection(("127.0.0.1", port), timeout=5)
    try:
        address = listening_address(svc)
        host, _, own_port = address.rpartition(":")
        assert host == "127.0.0.1" and int(own_port) != port
        conn = http.client.HTTPConnection(host, int(own_port), timeout=30)
        assert get_health(conn) == (200, b'{"status":"ok"}\n')
        assert "Using systemd socket activation" not in svc.output()
    finally:
        trigger.close()
    assert svc.stop(signal.SIGTERM) == 0


def test_descriptor_3_that_is_a_file_fails_start_up(service, notify_receiver, tmp_path):
    plain = tmp_path / "not-a-socket.txt"
    plain.write_text("hello\n")
    rx = notify_receiver("path")
    # The shell keeps its PID through exec, so LISTEN_PID names the service itself.
    launch = ["sh", "-c", 'export LISTEN_PID=$$ LISTEN_FDS=1; exec "$@" 3<' + shlex.quote(str(plain)),
              "sh"]
    svc = service(wrap=launch, wait_ready=False,
                  env={"LISTEN_FDNAMES": "data:more", "NOTIFY_SOCKET": rx.address})
    assert svc.wait_exit() == 1
    lines = svc.lines()
    fatal = [line for line in lines if "\tFATAL\t" in line]
    assert len(fatal) == 1, svc.output()
    prefix = "Failed to create listener: failed to create file listener from fd 3 (data): "
    message = fatal[0].split("\tFATAL\t", 1)[1]
    assert message.startswith(prefix), message
    assert len(message) > len(prefix)  # the system's reason follows
    assert any("\tUsing systemd socket activation" in line for line in lines)
    assert not any("\tListening on" in line for line in lines)
    # systemd hears nothing from a service that never served.
    assert rx.drain() == []


@pytest.mark.parametrize("kind", ["path", "abstract"])
def test_one_ready_datagram_per_start(service, notify_receiver, kind):
    rx = notify_receiver(kind)
    for start in (1, 2):
        svc = service(env={"NOTIFY_SOCKET": rx.address})
        assert svc.request("GET", "/health").status == 200
        assert svc.wait_log(r"\tINFO\tNotified systemd that service is ready")
        assert svc.stop(signal.SIGTERM) == 0
        assert rx.ready() == [b"READY=1"] * start
        assert "Failed to notify systemd" not in svc.output()


STATUS = re.compile(rb"STATUS=serving; agent: (no command yet|last command (ok|failed) at "
                    rb"(\d\d:\d\d:\d\d)); MQTT: (not used yet|connecting|connected); "
                    rb"secrets: (none, tokens fail|current only|current\+old)( \(weak\))?")


def status_parts(datagram):
    m = STATUS.fullmatch(datagram)
    assert m, datagram
    return m.group(1).decode(), m.group(4).decode(), m.group(5).decode(), bool(m.group(6))


def test_status_line_follows_the_agent_and_the_secrets_then_stopping(
        service, agent_sim, notify_receiver):
    rx = notify_receiver("path")
    sim = agent_sim()
    svc = service(agent_socket=sim.socket_path, env={"NOTIFY_SOCKET": rx.address})
    assert wait_for(lambda: rx.ready()) == [b"READY=1"]
    first = wait_for(lambda: rx.statuses())
    assert [status_parts(d) for d in first] == [
        ("no command yet", "not used yet", "current only", False)]

    # Requests that change nothing send nothing: the line is not made per request.
    for _ in range(50):
        assert svc.request("GET", "/health").status == 200
    time.sleep(2.5)  # more than two of the main thread's looks at the state
    assert len(rx.statuses()) == 1

    token = svc.issue_token()
    assert svc.rpc(token, {"command": ["malware", "malicious", "list"], "params": {}}).status == 200
    ok = wait_for(lambda: len(rx.statuses()) > 1 and rx.statuses()[-1])
    agent, mqtt, secrets_part, _ = status_parts(ok)
    assert agent.startswith("last command ok at "), agent
    assert (mqtt, secrets_part) == ("not used yet", "current only")

    sim.stop()
    assert svc.rpc(token, {"command": ["malware", "malicious", "list"], "params": {}}).status == 500
    failed = wait_for(lambda: status_parts(rx.statuses()[-1])[0].startswith("last command failed"))
    assert failed

    # A rotation shows once the secret manager has reloaded; a short old secret is weak.
    (svc.secrets_dir / "jwt-secret.old").write_text("old\n")
    assert wait_for(lambda: status_parts(rx.statuses()[-1])[2:] == ("current+old", True),
                    timeout=15)

    sent = rx.statuses()
    # Each datagram differs from the one before it.
    assert all(a != b for a, b in zip(sent, sent[1:])), sent
    assert svc.stop(signal.SIGTERM) == 0
    assert rx.statuses()[len(sent):] == [b"STOPPING=1\nSTATUS=stopping"]


@pytest.mark.parametrize("current, old, warned", [
    ("s" * 31, None, "the current secret is 31 bytes"),
    ("s" * 32, "o" * 5, "the old secret is 5 bytes"),
    ("short", "o" * 7, "the current secret is 5 bytes and the old secret is 7 bytes"),
    ("s" * 32, "o" * 40, None),
    # Blanks around a secret are not part of it.
    ("  " + "s" * 30 + "  ", None, "the current secret is 30 bytes"),
])
def test_a_signing_secret_under_32_bytes_is_warned_of_once(service, current, old, warned):
    svc = service(secret=current, old_secret=old)
    assert svc.request("GET", "/health").status == 200
    assert svc.stop(signal.SIGTERM) == 0
    lines = [line.split("\t", 2)[2] for line in svc.lines() if "Weak signing secret" in line]
    if warned is None:
        assert lines == []
    else:
        assert lines == ["Weak signing secret: %s; use at least 32 random bytes" % warned]
        assert "\tWARN\tWeak signing secret" in svc.output()


def test_a_caller_connected_before_a_stop_still_gets_its_answer(service):
    # Under socket activation a restart stops the service while callers keep connecting: one
    # that connected just before the stop and writes its request a moment later is answered,
    # not closed on.
    svc = service()
    conn = socket.create_connection((svc.host, svc.port), timeout=10)
    try:
        time.sleep(0.3)  # accepted and waiting (past the quiet connection's first wait)
        assert wait_for(svc.catches_stop_signals)
        svc.proc.send_signal(signal.SIGTERM)
        assert svc.wait_log(r"Signal terminated received")
        time.sleep(0.2)
        conn.sendall(b"GET /health HTTP/1.1\r\nHost: proxy\r\n\r\n")
        answer = b""
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                break
            answer += chunk
    finally:
        conn.close()
    assert answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer
    assert b"\r\nConnection: close\r\n" in answer and answer.endswith(b'{"status":"ok"}\n')
    assert svc.wait_exit() == 0


def test_unreachable_notify_socket_is_logged_and_service_serves_on(service, tmp_path):
    missing = str(tmp_path / "nobody-listens.sock")
    svc = service(env={"NOTIFY_SOCKET": missing})
    assert svc.wait_log(r"\tERROR\tFailed to notify systemd: ")
    assert svc.request("GET", "/health").status == 200
    assert svc.stop(signal.SIGTERM) == 0
    errors = [line for line in svc.lines() if "Failed to notify systemd" in line]
    assert len(errors) == 1
    assert errors[0].endswith(
        "Failed to notify systemd: dial unixgram %s: connect: no such file or directory" % missing)
    assert "Notified systemd that service is ready" not in svc.output()
    assert "Exiting with status code" not in svc.output()


def test_without_notify_socket_only_a_debug_line(service):
    svc = service(env={"NOTIFY_SOCKET": None, "DEBUG": "true"})
    assert svc.wait_log(r"\tDEBUG\t.*Systemd notification not sent \(NOTIFY_SOCKET not set\)")
    assert svc.request("GET", "/health").status == 200
    assert svc.stop(signal.SIGTERM) == 0
    assert "Notified systemd" not in svc.output()
    assert "Failed to notify systemd" not in svc.output()


ANALYZE = shutil.which("systemd-analyze")
needs_analyze = pytest.mark.skipif(ANALYZE is None, reason="systemd-analyze is not installed")


def shipped_units(tmp_path):
    """Copies of the shipped units whose ExecStart names the built binary (so that verify finds
    an executable), and a manual-page folder holding ours, which verify looks up for the units'
    Documentation= line. Returns the two unit paths and the environment for systemd-analyze."""
    for name in ("korvane-agent-proxy.service", "korvane-agent-proxy.socket"):
        text = (UNITS / name).read_text()
        if name.endswith(".service"):
            assert "ExecStart=/usr/bin/korvane-agent-proxy\n" in text
            text = text.replace("ExecStart=/usr/bin/korvane-agent-proxy",
                                "ExecStart=" + str(BINARY))
        (tmp_path / name).write_text(text)
    man8 = tmp_path / "man" / "man8"
    man8.mkdir(parents=True)
    shutil.copy(ROOT / "packaging" / "korvane-agent-proxy.8", man8)
    env = dict(os.environ, MANPATH=str(tmp_path / "man"))
    return tmp_path / "korvane-agent-proxy.service", tmp_path / "korvane-agent-proxy.socket", env


def analyze(args, env):
    r = subprocess.run([ANALYZE] + args, capture_output=True, text=True, timeout=60, env=env)
    out = r.stdout + r.stderr
    if r.returncode != 0 and re.search(r"sysinit\.target|Failed to (initialize|connect)|"
                                       r"System has not been booted", out):
        pytest.skip("systemd-analyze cannot run here: " + out.strip().splitlines()[0])
    return r.returncode, out


@needs_analyze
def test_units_pass_systemd_analyze_verify(tmp_path):
    service, sock, env = shipped_units(tmp_path)
    rc, out = analyze(["verify", str(service), str(sock)], env)
    # Unknown keys, bad values and a missing manual page are only warnings to verify: any
    # output is a fault.
    assert rc == 0 and out.strip() == "", out


@needs_analyze
def test_service_sandbox_exposure_is_ok(tmp_path):
    service, _, env = shipped_units(tmp_path)
    # --threshold=20 fails above an exposure of 2.0 ("OK" ends there).
    rc, out = analyze(["security", "--offline=true", "--threshold=20", str(service)], env)
    m = re.search(r"Overall exposure level for korvane-agent-proxy\.service: (\d+\.\d+)", out)
    assert m, out
    assert rc == 0 and float(m.group(1)) <= 2.0, out
    # The settings the figure rests on, each of which the service's own needs decide.
    text = service.read_text()
    for line in ("User=korvane-agent-proxy", "CapabilityBoundingSet=\n", "UMask=0027",
                 "LogsDirectory=korvane-agent-proxy", "ConfigurationDirectory=korvane-agent-proxy",
                 "ExecReload=/bin/kill -HUP $MAINPID",
                 "Environment=KORVANE_PROXY_LOG_FILE_PATHS=stdout,"
                 "/var/log/korvane-agent-proxy/korvane-agent-proxy.log"):
        assert line in text, line
    assert "ReadWritePaths=" not in text
