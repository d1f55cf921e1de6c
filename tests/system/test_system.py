"""The Debian package under a real systemd: a Debian 12 container booted with systemd as PID 1
(scripts/system-container.sh) installs the built package and the checks go through systemd
itself, under the unit's whole sandbox. The tests form one story on one container, in order:
install, check, serve, log, rotate, upgrade, purge.

The container shares this machine's network: the service listens on a free port of this
machine's loopback (a drop-in of the socket unit moves it there), the test's broker listens on
another, and the requests below come from this process."""

import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "blackbox"))
sys.path.insert(0, str(ROOT / "tests" / "fixtures" / "broker"))
from broker import Broker, Subscriber  # noqa: E402
from test_package import build_debs, changelog_version  # noqa: E402

BUILD = Path(os.environ.get("KAP_BUILD_DIR", ROOT / "build"))
AGENT_SIM = BUILD / "tools" / "agent-sim" / "agent-sim"
CONTAINER = ROOT / "scripts" / "system-container.sh"
PKG = "korvane-agent-proxy"
SERVICE, SOCKET = PKG + ".service", PKG + ".socket"
KAID, KAID_TOKEN, API_KEY = "sys-kaid-1", "sys-kaid-token-1", "sys-api-key-1"
AGENT_SOCKET = "/run/dastrelagent/non_root_simple_rpc.sock"
LOG = "/var/log/korvane-agent-proxy/korvane-agent-proxy.log"
RPC = {"command": ["malware", "malicious", "list"], "params": {}}

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="booting a container needs root")


def free_port():
    """A port of this machine's loopback that nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Box:
    """The booted container and the ways into it."""

    def __init__(self, pid, port):
        self.pid, self.port = pid, port

    def run(self, *cmd, check=True, input=None, timeout=300):
        r = subprocess.run(["bash", str(CONTAINER), "run", self.pid, *cmd], input=input,
                           capture_output=True, text=True, timeout=timeout)
        if check:
            assert r.returncode == 0, "%s: %s%s" % (cmd, r.stdout, r.stderr)
        return r

    def sh(self, script, check=True, timeout=300):
        return self.run("sh", "-c", script, check=check, timeout=timeout)

    def out(self, script):
        return self.sh(script).stdout.strip()

    def write(self, path, text, mode="0644", owner="root:root"):
        self.run("sh", "-c", 'mkdir -p "$(dirname "$1")" && cat > "$1" && chmod %s "$1" && '
                 'chown %s "$1"' % (mode, owner), "sh", path, input=text)

    def copy(self, src, dest):
        r = subprocess.run(["bash", str(CONTAINER), "cp", self.pid, str(src), dest],
                           capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stderr

    def show(self, unit, prop):
        return self.out("systemctl show -p %s --value %s" % (prop, unit))

    def request(self, method, path, body=None, headers=None, timeout=30):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            if isinstance(body, (dict, list)):
                body = json.dumps(body)
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def oversized(self, path):
        """A request that declares a body over the limit, which the service refuses (413) before
        reading it and logs at warn; only its head is sent."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
            s.sendall(b"POST %s HTTP/1.1\r\nHost: proxy\r\nContent-Length: %d\r\n\r\n"
                      % (path.encode(), 2 << 20))
            answer = b""
            while b"\r\n" not in answer:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
        return int(answer.split(b" ", 2)[1])

    def token(self):
        status, body = self.request("POST", "/api/v1/token",
                                    {"username": "alice", "site_path": "/home/alice/public_html"},
                                    {"X-Auth": KAID_TOKEN})
        assert status == 200, body
        return json.loads(body)["data"]["token"]


def repack(deb, version, out_dir):
    """The package with another version number and nothing else changed."""
    work = out_dir / ("tree-" + version)
    subprocess.run(["dpkg-deb", "-R", str(deb), str(work)], check=True)
    control = work / "DEBIAN" / "control"
    control.write_text(re.sub(r"^Version: .*$", "Version: " + version, control.read_text(),
                              flags=re.M))
    out = out_dir / ("%s_%s_amd64.deb" % (PKG, version))
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", str(work), str(out)], check=True,
                   capture_output=True)
    shutil.rmtree(work)
    return out


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    if shutil.which("systemd-nspawn") is None or shutil.which("debootstrap") is None:
        pytest.skip("systemd-nspawn or debootstrap is missing (make test-system installs them)")
    if not AGENT_SIM.exists():
        pytest.skip("the stand-in agent is not built")
    tmp = tmp_path_factory.mktemp("system")
    deb, _ = build_debs()
    base = changelog_version()
    newer = [repack(deb, base + "+sys1", tmp), repack(deb, base + "+sys2", tmp)]

    up = subprocess.run(["bash", str(CONTAINER), "up"], capture_output=True, text=True,
                        timeout=1500)
    if up.returncode == 3:
        pytest.skip("no container can boot here: " + up.stderr.strip().splitlines()[-1])
    assert up.returncode == 0, up.stderr
    pid = up.stdout.strip().splitlines()[-1]
    port = free_port()
    box = Box(pid, port)
    broker = Broker(tmp / "broker", users={KAID: KAID_TOKEN})
    broker.start()
    try:
        # The packaged port (11234) may be another test's: a drop-in moves the socket before the
        # package first starts it, as an operator's would.
        box.write("/etc/systemd/system/%s.d/port.conf" % SOCKET,
                  "[Socket]\nListenStream=\nListenStream=127.0.0.1:%d\n" % port)
        for d in [deb] + newer:
            box.copy(d, "/root/" + d.name)
        box.copy(AGENT_SIM, "/usr/local/bin/agent-sim")
        box.copy(broker.ca_file, "/root/broker-ca.crt")
        yield {"box": box, "deb": deb, "newer": newer, "broker": broker, "tmp": tmp}
    finally:
        broker.stop()
        subprocess.run(["bash", str(CONTAINER), "down", pid], timeout=120)


@pytest.fixture(scope="module")
def box(world):
    return world["box"]


def test_install_writes_a_secret_and_the_socket_starts_the_service(world, box):
    box.run("apt-get", "install", "-y", "-q", "/root/" + world["deb"].name)
    assert box.show(SOCKET, "ActiveState") == "active"
    assert box.show(SOCKET, "UnitFileState") == "enabled"
    assert box.show(SERVICE, "UnitFileState") == "enabled"
    secret = box.out("stat -c '%a %U %G %s' /etc/korvane-agent-proxy/jwt-secret")
    assert secret == "600 korvane-agent-proxy korvane-agent-proxy 65"
    assert re.fullmatch(r"[0-9a-f]{64}", box.out("cat /etc/korvane-agent-proxy/jwt-secret"))

    # The service is started by the socket, also after a stop: the first connection starts it.
    box.run("systemctl", "stop", SERVICE)
    assert box.show(SERVICE, "ActiveState") == "inactive"
    assert box.show(SOCKET, "ActiveState") == "active"
    assert box.request("GET", "/health") == (200, b'{"status":"ok"}\n')
    assert box.show(SERVICE, "ActiveState") == "active"
    journal = box.out("journalctl -q _SYSTEMD_UNIT=%s -o cat" % SERVICE)
    assert "\tUsing systemd socket activation" in journal


def provision(box, port):
    """The machine's side, as the agent's installation and the operator leave it."""
    box.sh("mkdir -p /var/velmora && chmod 0755 /var/velmora")
    for name, text in (("kaid", KAID), ("kaid-token", KAID_TOKEN),
                       ("feature_flags.json", '{"message_loss_observability": true}')):
        box.write("/var/velmora/" + name, text + "\n", "0640", "root:" + PKG)
    box.run("systemd-run", "--unit=kap-agent-sim", "-p", "RuntimeDirectory=dastrelagent",
            "-p", "UMask=0000", "/usr/local/bin/agent-sim", "--socket", AGENT_SOCKET)
    box.sh("for i in $(seq 50); do [ -S %s ] && exit 0; sleep 0.1; done; exit 1" % AGENT_SOCKET)
    box.sh("install -m 0644 /root/broker-ca.crt /etc/korvane-agent-proxy/broker-ca.crt")
    box.write("/etc/default/" + PKG,
              "KORVANE_PROXY_API_KEY=%s\nKORVANE_PROXY_MQTT_URL=ssl://127.0.0.1:%d\n"
              "SSL_CERT_FILE=/etc/korvane-agent-proxy/broker-ca.crt\n"
              "KORVANE_PROXY_SENTRY_DSN=\n" % (API_KEY, port), "0600")


def documented_check_and_restart():
    """The README's command that checks the settings as the service sees them, then restarts."""
    readme = (ROOT / "README.md").read_text()
    m = re.search(r"^(systemd-run [^\n]*\\\n(?:[^\n]*\\\n)*?\s*&& systemctl restart "
                  r"korvane-agent-proxy\.service)$", readme, re.M)
    assert m, "the check command is not in README.md"
    return m.group(1)


def test_check_as_documented_then_restart(world, box):
    provision(box, world["broker"].port)
    command = documented_check_and_restart()
    pid = box.show(SERVICE, "MainPID")

    # The KAID token readable by root alone: the check, run as the service's user, sees it.
    box.sh("chmod 0600 /var/velmora/kaid-token")
    r = box.run("bash", "-c", command, check=False)
    assert r.returncode == 1, r.stdout + r.stderr
    assert r.stdout.splitlines() == [
        "KAID token: open /var/velmora/kaid-token: Permission denied: POST /api/v1/token "
        "refuses every caller and MQTT cannot log in", "1 problem found"], r.stdout
    assert box.show(SERVICE, "MainPID") == pid  # no restart after a failed check

    box.sh("chmod 0640 /var/velmora/kaid-token")
    r = box.run("bash", "-c", command)
    assert r.stdout.splitlines() == ["configuration ok: a start would serve every endpoint"]
    assert box.show(SERVICE, "MainPID") != pid
    assert box.show(SERVICE, "ActiveState") == "active"


def wait_status(box, pattern, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        status = box.show(SERVICE, "StatusText")
        if re.search(pattern, status) or time.monotonic() > deadline:
            return status
        time.sleep(0.2)


def test_token_rpc_and_publish_under_the_sandbox(world, box):
    status = wait_status(box, r"^serving; ")
    assert status == "serving; agent: no command yet; MQTT: not used yet; secrets: current only"

    token = box.token()
    status, body = box.request("POST", "/api/v1/rpc", RPC, {"Authorization": "Bearer " + token})
    assert status == 200, body
    assert json.loads(body)["result"] == "success"

    record = {"timestamp": 1765800000, "reporter_id": "r1", "reporter_increment": 1,
              "message_reporter_id": "m1", "message_reporter_increment": 1,
              "message_type": "scan", "stage": "done", "kaid": KAID}
    with Subscriber(world["broker"], "agent/%s/message-status" % KAID) as sub:
        assert box.request("POST", "/api/v1/mqtt-publish", record, {"X-API-Key": API_KEY}) == \
            (200, b'{"status":"ok"}\n')
        topic, payload = sub.get(timeout=60)
    assert json.loads(payload)["kaid"] == KAID

    status = wait_status(box, r"MQTT: connected")
    assert re.fullmatch(r"serving; agent: last command ok at \d\d:\d\d:\d\d; MQTT: connected; "
                        r"secrets: current only", status), status
    shown = box.run("systemctl", "status", "--no-pager", SERVICE, check=False).stdout
    assert 'Status: "%s"' % status in shown, shown
    # Nothing the sandbox refused on the way: no process killed by the system-call filter, no
    # error line of the service since the provisioned start.
    about_unit = box.out("journalctl -q -b -o cat -u %s" % SERVICE)
    assert not re.search(r"code=(killed|dumped)|status=31/SYS", about_unit), about_unit
    this_run = box.out("journalctl -q -o cat _SYSTEMD_INVOCATION_ID=%s"
                       % box.show(SERVICE, "InvocationID"))
    assert "\tListening on 127.0.0.1:%d" % box.port in this_run, this_run
    assert "\tERROR\t" not in this_run and "\tFATAL\t" not in this_run, this_run


def test_journal_warning_lines_are_exactly_the_warn_and_error_lines(box):
    # A warning (a body over the limit) and an error (the agent gone) of the service's own.
    assert box.oversized("/api/v1/rpc") == 413
    box.run("systemctl", "stop", "kap-agent-sim")
    status, _ = box.request("POST", "/api/v1/rpc", RPC, {"Authorization": "Bearer " + box.token()})
    assert status == 500
    assert wait_status(box, r"last command failed at")
    box.run("systemd-run", "--unit=kap-agent-sim2", "-p", "RuntimeDirectory=dastrelagent",
            "-p", "UMask=0000", "/usr/local/bin/agent-sim", "--socket", AGENT_SOCKET)

    box.run("journalctl", "--sync")
    journal = box.out("journalctl -q _SYSTEMD_UNIT=%s -p warning -o cat" % SERVICE).splitlines()
    infos = box.out("journalctl -q _SYSTEMD_UNIT=%s -p info -o cat" % SERVICE).splitlines()
    in_file = box.out("cat " + LOG).splitlines()
    warn_and_error = [line for line in in_file if re.match(r"[^\t]*\t(WARN|ERROR)\t", line)]
    assert any("\tWARN\thttp: request body too large" in line for line in warn_and_error)
    assert any("\tERROR\t" in line for line in warn_and_error)
    assert journal == warn_and_error
    # Info lines are there too, only not at warning priority.
    assert len(infos) > len(journal) and any("\tINFO\t" in line for line in infos)


def test_logrotate_and_reload_keep_logging_into_the_new_file(box):
    box.run("logrotate", "-f", "/etc/logrotate.d/" + PKG)
    files = box.out("ls /var/log/korvane-agent-proxy").split()
    assert files == ["korvane-agent-proxy.log", "korvane-agent-proxy.log.1"], files
    deadline = time.monotonic() + 20
    while "Log files reopened." not in box.out("cat " + LOG) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert "\tINFO\tSignal hangup received. Log files reopened." in box.out("cat " + LOG)
    assert box.oversized("/after-rotation") == 413
    deadline = time.monotonic() + 10
    while "/after-rotation" not in box.out("cat " + LOG) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert "\tWARN\thttp: request body too large: method=POST path=/after-rotation" in \
        box.out("cat " + LOG)
    assert "/after-rotation" not in box.out("cat %s.1" % LOG)
    assert box.out("stat -c '%U' " + LOG) == PKG


class HealthLoop:
    """GET /health on a new connection each time, from a thread of this process, until stopped
    (at most `limit` requests); every request that does not get its 200 is kept with why."""

    def __init__(self, port, limit=100000):
        self.port, self.limit = port, limit
        self.done, self.lost = 0, []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set() and self.done + len(self.lost) < self.limit:
            try:
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
                conn.request("GET", "/health")
                resp = conn.getresponse()
                body = resp.read()
                conn.close()
                if (resp.status, body) == (200, b'{"status":"ok"}\n'):
                    self.done += 1
                else:
                    self.lost.append((resp.status, body))
            except (OSError, http.client.HTTPException) as e:
                self.lost.append(repr(e))

    def stop(self):
        self._stop.set()
        self._thread.join(60)
        return self.done, self.lost


def test_upgrades_and_restarts_lose_no_request(world, box):
    socket_since = box.show(SOCKET, "ActiveEnterTimestampMonotonic")
    socket_invocation = box.show(SOCKET, "InvocationID")
    v1, v2 = [d.name.split("_")[1] for d in world["newer"]]
    # The newest one comes from a package source, for apt-get upgrade.
    box.sh("mkdir -p /srv/kap-repo && mv /root/%s /srv/kap-repo/" % world["newer"][1].name)
    packages = subprocess.run(["dpkg-scanpackages", "-m", "."], cwd=world["newer"][1].parent,
                              capture_output=True, text=True, check=True).stdout
    packages = "\n\n".join(p for p in packages.split("\n\n") if "Version: " + v2 in p)
    box.write("/srv/kap-repo/Packages", packages.strip() + "\n")
    box.sh("rm -f /etc/apt/sources.list.d/* && "
           "echo 'deb [trusted=yes] file:/srv/kap-repo ./' > /etc/apt/sources.list")

    loop = HealthLoop(box.port)
    steps = []
    try:
        time.sleep(1)
        for name, cmd in (
                ("apt-get install ./newer.deb", "apt-get install -y -q /root/%s"
                 % world["newer"][0].name),
                ("apt-get upgrade", "apt-get update -q && apt-get upgrade -y -q"),
                ("systemctl restart", "systemctl restart " + SERVICE),
                ("systemctl restart again", "systemctl restart " + SERVICE)):
            pid = box.show(SERVICE, "MainPID")
            before = loop.done
            box.sh(cmd)
            time.sleep(1)
            steps.append((name, pid, box.show(SERVICE, "MainPID"), loop.done - before))
    finally:
        done, lost = loop.stop()
    print("\n/health during upgrades and restarts: %d answered, %d lost; %s"
          % (done, len(lost), ", ".join("%s: %d" % (step[0], step[3]) for step in steps)))
    assert lost == [], (lost, steps)
    assert done > 100, steps
    for name, old_pid, new_pid, served in steps:
        # Each step restarted the service, and requests were answered meanwhile.
        assert old_pid != new_pid and new_pid != "0", (name, steps)
        assert served > 0, (name, steps)
    assert box.out("dpkg-query -W -f='${Version}' " + PKG) == v2
    # The socket was never restarted: the same listening socket throughout.
    assert box.show(SOCKET, "ActiveEnterTimestampMonotonic") == socket_since
    assert box.show(SOCKET, "InvocationID") == socket_invocation
    assert box.show(SERVICE, "ActiveState") == "active"
    # The provisioned secret survived every upgrade, and tokens still work.
    assert box.request("POST", "/api/v1/rpc", RPC,
                       {"Authorization": "Bearer " + box.token()})[0] == 200


def test_purge_leaves_what_the_readme_says(box):
    box.run("apt-get", "purge", "-y", "-q", PKG)
    for gone in ("/usr/bin/korvane-agent-proxy", "/lib/systemd/system/" + SERVICE,
                 "/lib/systemd/system/" + SOCKET, "/etc/default/" + PKG,
                 "/var/log/korvane-agent-proxy", "/etc/logrotate.d/" + PKG,
                 "/etc/systemd/system/multi-user.target.wants/" + SERVICE,
                 "/etc/systemd/system/sockets.target.wants/" + SOCKET):
        assert box.sh("test -e %s" % gone, check=False).returncode != 0, gone
    assert box.show(SOCKET, "LoadState") == "not-found"
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", box.port), timeout=5).close()
    # Kept: the signing secrets and the system user.
    assert box.out("ls /etc/korvane-agent-proxy") == "broker-ca.crt\njwt-secret"
    assert box.out("getent passwd %s | cut -d: -f1" % PKG) == PKG
