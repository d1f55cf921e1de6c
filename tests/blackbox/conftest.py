"""Shared fixtures of the black-box tests: the built binary in a private mount namespace, the
stand-in agent, and helpers to talk HTTP to them. Every process a test starts is ended by the
fixture that started it."""

import http.client
import json
import os
import re
import secrets
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("KAP_BUILD_DIR", ROOT / "build"))
BINARY = BUILD / "korvane-agent-proxy"
AGENT_SIM = BUILD / "tools" / "agent-sim" / "agent-sim"
PRIVATE_ETC = ROOT / "scripts" / "private-etc.sh"


def wait_for(predicate, timeout=10.0, interval=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


class AgentSim:
    def __init__(self, socket_path, args, log_path):
        self.socket_path = str(socket_path)
        self._log = open(log_path, "wb")
        self.proc = subprocess.Popen([str(AGENT_SIM), "--socket", self.socket_path, *args],
                                     stdout=self._log, stderr=subprocess.STDOUT)
        if not wait_for(lambda: os.path.exists(self.socket_path) or self.proc.poll() is not None):
            raise RuntimeError("agent-sim did not start")
        if self.proc.poll() is not None:
            raise RuntimeError("agent-sim exited with %s" % self.proc.returncode)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()


class Service:
    """The built binary with its own /etc/korvane-agent-proxy and files under `root`."""

    def __init__(self, root, env=None, secret="dev-secret-" + secrets.token_hex(16),
                 old_secret=None, kaid="test-kaid", kaid_token="kaid-token-" + secrets.token_hex(8),
                 api_key="api-key-" + secrets.token_hex(8), agent_socket=None, wrap=None,
                 pass_fds=(), wait_ready=True):
        self.root = Path(root)
        self.secrets_dir = self.root / "secrets"
        self.secrets_dir.mkdir(parents=True, exist_ok=True)
        self.velmora = self.root / "velmora"
        self.velmora.mkdir(exist_ok=True)
        if secret is not None:
            (self.secrets_dir / "jwt-secret").write_text(secret + "\n")
        if old_secret is not None:
            (self.secrets_dir / "jwt-secret.old").write_text(old_secret + "\n")
        self.secret, self.old_secret = secret, old_secret
        self.kaid, self.kaid_token, self.api_key = kaid, kaid_token, api_key
        if kaid is not None:
            (self.velmora / "kaid").write_text(kaid + "\n")
        (self.velmora / "kaid-token").write_text((kaid_token or "") + "\n")
        self.log_path = self.root / "service.out"
        full_env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "KORVANE_PROXY_PORT": "0",
            "KORVANE_PROXY_LOG_FILE_PATHS": "stdout",
            "KORVANE_PROXY_SENTRY_DSN": "",
            "KORVANE_PROXY_SENTRY_TAGS_PATH": str(self.velmora / ".sentry_tags"),
            "KORVANE_PROXY_SOCKET_PATH": str(agent_socket or self.root / "no-agent.sock"),
            "KORVANE_PROXY_KAID_PATH": str(self.velmora / "kaid"),
            "KORVANE_PROXY_KAID_TOKEN_PATH": str(self.velmora / "kaid-token"),
            "KORVANE_PROXY_FEATURE_FLAGS_PATH": str(self.velmora / "feature_flags.json"),
            "KORVANE_PROXY_MQTT_URL": "ssl://127.0.0.1:1",
        }
        if api_key is not None:
            full_env["KORVANE_PROXY_API_KEY"] = api_key
        # Time zone and sanitizer settings (make test-asan / test-tsan) reach the service.
        for name in ("TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"):
            if name in os.environ:
                full_env[name] = os.environ[name]
        for k, v in (env or {}).items():
            if v is None:
                full_env.pop(k, None)
            else:
                full_env[k] = v
        self.env = full_env
        cmd = [str(PRIVATE_ETC), str(self.secrets_dir)] + list(wrap or []) + [str(BINARY)]
        self._out = open(self.log_path, "wb")
        self.proc = subprocess.Popen(cmd, env=full_env, stdout=self._out, stderr=subprocess.STDOUT,
                                     pass_fds=pass_fds)
        self.address = None
        if wait_ready:
            self.wait_listening()

    # -- output
    def output(self):
        return self.log_path.read_bytes().decode("utf-8", "replace")

    def lines(self):
        return self.output().splitlines()

    def wait_log(self, pattern, timeout=10.0):
        rx = re.compile(pattern)
        return wait_for(lambda: rx.search(self.output()), timeout)

    def wait_listening(self, timeout=15.0):
        m = wait_for(lambda: re.search(r"\tListening on (\S+)", self.output()) or self.proc.poll() is not None,
                     timeout)
        if not isinstance(m, re.Match):
            raise RuntimeError("service did not start listening (exit %s):\n%s"
                               % (self.proc.poll(), self.output()))
        self.address = m.group(1)
        host, _, port = self.address.rpartition(":")
        self.host, self.port = host.strip("[]"), int(port)
        # The service catches SIGINT and SIGTERM only once it is ready; until then they end it at
        # once. Tests that signal it wait for the handlers (slow sanitizer builds widen the gap).
        wait_for(lambda: self.catches_stop_signals() or self.proc.poll() is not None, timeout)
        return self.address

    def catches_stop_signals(self):
        try:
            status = Path("/proc/%d/status" % self.proc.pid).read_text()
        except OSError:
            return False
        m = re.search(r"^SigCgt:\s*([0-9a-f]+)", status, re.M)
        mask = int(m.group(1), 16) if m else 0
        return all(mask & (1 << (sig - 1)) for sig in (signal.SIGINT, signal.SIGTERM))

    # -- lifecycle
    def stop(self, sig=signal.SIGTERM, timeout=20.0):
        if self.proc.poll() is None:
            wait_for(lambda: self.catches_stop_signals() or self.proc.poll() is not None, 5.0)
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._out.close()
        return self.proc.returncode

    def wait_exit(self, timeout=20.0):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    # -- HTTP
    def request(self, method, path, body=None, headers=None, timeout=30.0):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        try:
            if isinstance(body, (dict, list)):
                body = json.dumps(body)
            if isinstance(body, str):
                body = body.encode("utf-8")
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return Response(resp.status, resp.getheaders(), resp.read())
        finally:
            conn.close()

    def issue_token(self, username="alice", site_path="/home/alice/public_html"):
        r = self.request("POST", "/api/v1/token", {"username": username, "site_path": site_path},
                         {"X-Auth": self.kaid_token})
        assert r.status == 200, (r.status, r.body)
        return r.json()["data"]["token"]

    def rpc(self, token, body, headers=None, timeout=30.0):
        h = {"Authorization": "Bearer " + token}
        h.update(headers or {})
        return self.request("POST", "/api/v1/rpc", body, h, timeout=timeout)


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def header(self, name):
        vals = self.header_values(name)
        return vals[0] if vals else None

    def header_values(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")

    def json(self):
        return json.loads(self.body)


@pytest.fixture
def agent_sim(tmp_path):
    """Factory: agent_sim(*options) starts a stand-in agent on a fresh socket."""
    started = []

    def start(*args, name="agent.sock"):
        sim = AgentSim(tmp_path / name, list(args), tmp_path / (name + ".log"))
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def service(tmp_path):
    """Factory: service(**options) starts the binary; every started service is stopped."""
    started = []

    def start(**kwargs):
        root = tmp_path / ("svc%d" % len(started))
        svc = Service(root, **kwargs)
        started.append(svc)
        return svc

    yield start
    for svc in started:
        svc.stop()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sanitizer_build():
    """Whether the service under test is an ASan or TSan build: its system calls and its memory
    (shadow memory, quarantine) say nothing about the shipped binary."""
    out = subprocess.run(["readelf", "-d", str(BINARY)], capture_output=True, text=True).stdout
    return re.search(r"\[lib(asan|tsan|ubsan)\.so", out) is not None
