"""The service with no more rights than its unit gives it: an unprivileged user and group, no
capabilities, no new privileges, umask 0027. It must still read its signing secret and the
identity files through its group, reach a root-owned agent socket open to that group, and write
its log file into a folder of its own. (The unit's other sandbox settings need systemd as the
service manager, which the test machines do not run; test_systemd.py checks those statically.)"""

import os
import re
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import BINARY, ROOT, AgentSim, Service, free_port, sanitizer_build

SETPRIV = shutil.which("setpriv")
# An identity no file of the machine belongs to.
UID = GID = 64917


@pytest.fixture
def world():
    """A folder tree the unprivileged identity can traverse (pytest's own is root-only)."""
    top = Path(tempfile.mkdtemp(prefix="kap-lp-"))
    top.chmod(0o755)
    yield top
    shutil.rmtree(top, ignore_errors=True)


def own(path, mode, uid=0, gid=GID):
    os.chown(path, uid, gid)
    os.chmod(path, mode)


@pytest.mark.skipif(SETPRIV is None, reason="setpriv is not installed")
@pytest.mark.skipif(os.geteuid() != 0, reason="dropping to another user needs root")
def test_serves_as_an_unprivileged_user_with_only_group_access(world):
    svc_root = world / "svc"
    svc_root.mkdir()
    svc_root.chmod(0o755)
    # Secrets: root-owned, readable through the group only, as the package sets them up.
    secrets = svc_root / "secrets"
    secrets.mkdir()
    (secrets / "jwt-secret").write_text("least-privilege-secret\n")
    own(secrets, 0o750)
    own(secrets / "jwt-secret", 0o640)
    # Identity files in a folder only the group may enter.
    velmora = svc_root / "velmora"
    velmora.mkdir()
    own(velmora, 0o750)
    # The root daemon's socket, open to the group.
    agent = AgentSim(world / "agent.sock", [], world / "agent.log")
    logs = world / "log"
    logs.mkdir()
    own(logs, 0o750, uid=UID)
    log_file = logs / "korvane-agent-proxy.log"
    try:
        own(world / "agent.sock", 0o660)
        drop = [SETPRIV, "--reuid=%d" % UID, "--regid=%d" % GID, "--clear-groups",
                "--inh-caps=-all", "--bounding-set=-all", "--no-new-privs",
                "sh", "-c", 'umask 0027; exec "$@"', "sh"]
        svc = Service(svc_root, secret=None, agent_socket=world / "agent.sock", wrap=drop,
                      env={"KORVANE_PROXY_LOG_FILE_PATHS": "stdout,%s" % log_file})
        try:
            status = Path("/proc/%d/status" % svc.proc.pid).read_text()
            assert re.search(r"^Uid:\s+%d\s+%d\s+%d\s+%d$" % ((UID,) * 4), status, re.M), status
            assert re.search(r"^CapBnd:\s+0+$", status, re.M), status
            assert re.search(r"^CapEff:\s+0+$", status, re.M), status

            assert svc.request("GET", "/health").status == 200
            token = svc.issue_token()  # the secret was read through the group
            r = svc.rpc(token, {"command": ["malware", "malicious", "list"], "params": {}})
            assert r.status == 200, (r.status, r.body, svc.output())
            assert "Failed to execute command" not in svc.output()
            # The log file is the service user's and closed to others.
            st = os.stat(log_file)
            assert (st.st_uid, st.st_mode & 0o777) == (UID, 0o640)
            assert "Listening on" in log_file.read_text()
        finally:
            assert svc.stop(signal.SIGTERM) == 0, svc.output()
    finally:
        agent.stop()


# --- the unit's system-call filter against the calls the service makes ------------------------

STRACE = shutil.which("strace")
ANALYZE = shutil.which("systemd-analyze")
UNIT = ROOT / "packaging" / "systemd" / "korvane-agent-proxy.service"


def expand(item, cache={}):
    """The system calls a filter item stands for (@groups expanded by systemd-analyze)."""
    if not item.startswith("@"):
        return {item}
    if item not in cache:
        out = subprocess.run([ANALYZE, "syscall-filter", item], capture_output=True, text=True,
                             check=True, timeout=60).stdout
        names = set()
        for line in out.splitlines()[1:]:
            word = line.strip()
            if word and not word.startswith("#"):
                names |= expand(word)
        cache[item] = names
    return cache[item]


def unit_allowed_syscalls():
    allow, deny = set(), set()
    for value in re.findall(r"^SystemCallFilter=(.*)$", UNIT.read_text(), re.M):
        target = deny if value.startswith("~") else allow
        for item in value.lstrip("~").split():
            target |= expand(item)
    assert allow, "the unit has no allow-list"
    return allow - deny


@pytest.mark.skipif(STRACE is None or ANALYZE is None, reason="strace or systemd-analyze missing")
def test_every_system_call_the_service_makes_passes_the_units_filter(service, agent_sim,
                                                                     tmp_path):
    """A call outside the filter would fail with EPERM under the unit, and memory made writable
    and executable, or made executable later, would be refused (MemoryDenyWriteExecute=). The
    service is traced through start-up, each endpoint, an error report, an agent failure and a
    graceful stop."""
    if sanitizer_build():
        pytest.skip("a sanitizer build's system calls are not the service's")
    allowed = unit_allowed_syscalls()
    assert "execve" in allowed and "reboot" not in allowed and "setuid" not in allowed
    agent = agent_sim()
    summary = tmp_path / "syscalls.txt"
    svc = service(agent_socket=agent.socket_path,
                  wrap=[STRACE, "-f", "-qq", "-C", "-o", str(summary), "--"],
                  env={"KORVANE_PROXY_SENTRY_DSN":
                       "http://0123456789abcdef0123456789abcdef@127.0.0.1:%d/1" % free_port()})
    token = svc.issue_token()
    assert svc.rpc(token, {"command": ["malware", "malicious", "list"],
                           "params": {}}).status == 200
    assert svc.request("POST", "/api/v1/mqtt-publish", {"stage": "done"},
                       {"X-API-Key": svc.api_key}).status == 200
    agent.stop()  # the next command fails and is logged at error, so a report is sent
    assert svc.rpc(token, {"command": ["uam", "list"], "params": {}}).status == 500
    # strace stays the parent: the stop signal goes to the traced service itself.
    children = Path("/proc/%d/task/%d/children" % (svc.proc.pid, svc.proc.pid)).read_text()
    os.kill(int(children.split()[0]), signal.SIGTERM)
    assert svc.wait_exit() == 0, svc.output()
    used = set(re.findall(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+\d+(?:\s+\d+)?\s+(\w+)$",
                          summary.read_text(), re.M)) - {"total"}
    assert {"connect", "accept4", "epoll_wait"} & used, summary.read_text()
    assert not used - allowed, sorted(used - allowed)
    trace = summary.read_text().splitlines()
    write_exec = [line for line in trace if re.search(r"\bmmap\(", line)
                  and "PROT_WRITE" in line and "PROT_EXEC" in line]
    made_exec = [line for line in trace if re.search(r"\b(pkey_)?mprotect\(", line)
                 and "PROT_EXEC" in line]
    assert any(re.search(r"\bmmap\(", line) for line in trace)
    assert not write_exec and not made_exec, write_exec + made_exec
