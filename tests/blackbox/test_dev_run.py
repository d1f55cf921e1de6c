"""`make run`'s script as a newcomer meets it: the commands it prints work as printed, a second
run on the same folder refuses without touching the first, and it runs as a user other than
root."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import AGENT_SIM, BINARY, ROOT, free_port, wait_for

RUN_SH = ROOT / "scripts" / "run.sh"
pytestmark = pytest.mark.skipif(
    not (BINARY.exists() and AGENT_SIM.exists()) or shutil.which("jq") is None,
    reason="needs the built service, the stand-in agent and jq")


class DevRun:
    """scripts/run.sh in a session of its own, so that everything it starts can be ended."""

    def __init__(self, run_dir, log, port, broker_port, user=None):
        self.run_dir = Path(run_dir)
        self.log = log
        env = dict(os.environ, KAP_RUN_DIR=str(run_dir), KORVANE_PROXY_PORT=str(port),
                   KAP_BROKER_PORT=str(broker_port))
        cmd = ["bash", str(RUN_SH), str(BINARY.parent)]
        if user is not None:
            cmd = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] + cmd
            env["HOME"] = str(Path(run_dir).parent)
        self._out = open(self.log, "wb")
        self.proc = subprocess.Popen(cmd, env=env, stdout=self._out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True,
                                     cwd=str(Path(run_dir).parent))

    def output(self):
        return self.log.read_text(errors="replace")

    def wait_serving(self, timeout=30.0):
        ok = wait_for(lambda: "Notified systemd" in self.output() or "\tListening on" in
                      self.output() or self.proc.poll() is not None, timeout)
        assert ok and self.proc.poll() is None, self.output()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                pass
        # Anything of this run's session still alive (the script started it) ends here.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        # The broker runs in a session of its own; the script stops it, unless it was killed.
        subprocess.run(["bash", str(ROOT / "tests" / "fixtures" / "broker" / "broker.sh"), "stop",
                        str(self.run_dir / "broker")], capture_output=True, timeout=30)
        self._out.close()


@pytest.fixture
def dev_runs():
    runs = []
    top = Path(tempfile.mkdtemp(prefix="kap-devrun-"))
    top.chmod(0o777)

    def start(name="run", **kw):
        run = DevRun(top / name, top / ("script%d.out" % len(runs)), **kw)
        runs.append(run)
        return run

    start.top = top
    yield start
    for run in runs:
        run.stop()
    shutil.rmtree(top, ignore_errors=True)


def printed_commands(output):
    block = re.search(r"service refuses\):\n(.*?)\nStop with Ctrl-C", output, re.S)
    assert block, output
    return "\n".join(line[2:] for line in block.group(1).splitlines())


def run_printed(output):
    return subprocess.run(["bash", "-c", printed_commands(output)], capture_output=True,
                          text=True, timeout=60)


def test_printed_commands_work_and_a_second_run_refuses(dev_runs):
    port = free_port()
    first = dev_runs(port=port, broker_port=free_port())
    first.wait_serving()
    r = run_printed(first.output())
    assert r.returncode == 0, r.stdout + r.stderr
    assert "no token issued" not in r.stderr
    assert r.stdout.count('{"status":"ok"}') == 2, r.stdout  # health and publish
    assert '"result":"success"' in r.stdout and '"site_search":"/home/alice/public_html"' in r.stdout

    secret = (dev_runs.top / "run" / "secrets" / "jwt-secret").read_bytes()
    second = dev_runs(port=free_port(), broker_port=free_port())
    assert second.proc.wait(30) == 1
    assert "another development run is using" in second.output()
    # The first run's folder and service are untouched.
    assert (dev_runs.top / "run" / "secrets" / "jwt-secret").read_bytes() == secret
    assert run_printed(first.output()).returncode == 0

    # Once the first has ended, the folder is free again.
    first.stop()
    third = dev_runs(port=port, broker_port=free_port())
    third.wait_serving()


def test_printed_commands_fail_visibly_when_refused(dev_runs):
    run = dev_runs(port=free_port(), broker_port=free_port())
    run.wait_serving()
    wrong = re.sub(r"X-Auth: [0-9a-f]+", "X-Auth: wrong", printed_commands(run.output()))
    r = subprocess.run(["bash", "-c", wrong], capture_output=True, text=True, timeout=60)
    assert "no token issued" in r.stderr
    assert "401" in r.stderr and "invalid authorization format" in r.stdout + r.stderr


@pytest.mark.skipif(os.geteuid() != 0, reason="starting a run as another user needs root")
def test_runs_as_a_user_other_than_root(dev_runs):
    # The built binaries must be reachable by that user.
    for parent in [BINARY.parent, *BINARY.parents]:
        if not os.stat(parent).st_mode & 0o001:
            pytest.skip("%s is closed to other users" % parent)
    run = dev_runs(port=free_port(), broker_port=free_port(), user=65534)
    run.wait_serving()
    r = run_printed(run.output())
    assert r.returncode == 0 and '"result":"success"' in r.stdout, r.stdout + r.stderr
    assert os.stat(dev_runs.top / "run" / "secrets").st_uid == 65534
