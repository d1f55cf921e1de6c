"""`korvane-agent-proxy --check` through the binary: each unusable setting and each missing,
unreadable or malformed input gives its own line and exit status 1; a complete setup gives exit
status 0; nothing is started or written either way."""

import os
import shutil
import socket
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import BINARY, PRIVATE_ETC

SECRET = "a" * 64
NOBODY = 65534
SECRETS = "/etc/korvane-agent-proxy"


class Setup:
    """Every input a start uses, present and readable by anyone, in a folder of its own. The
    signing secrets reach the binary's fixed paths through a private mount of `secrets`."""

    def __init__(self, top):
        self.top = Path(top)
        self.top.chmod(0o755)
        self.secrets = self.top / "secrets"
        self.velmora = self.top / "velmora"
        self.logs = self.top / "logs"
        for d in (self.secrets, self.velmora, self.logs):
            d.mkdir(mode=0o755)
        self.logs.chmod(0o777)
        self.write("secrets/jwt-secret", SECRET + "\n")
        self.write("secrets/jwt-secret.old", "b" * 40 + "\n")
        self.write("velmora/kaid", "kaid-1\n")
        self.write("velmora/kaid-token", "kaid-token-1\n")
        self.write("velmora/feature_flags.json", '{"message_loss_observability": true}\n')
        self.write("velmora/tags.json", '{"site": "a"}\n')
        self.agent = self.top / "agent.sock"
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(str(self.agent))
        self.agent.chmod(0o666)
        self.env = {
            "PATH": "/usr/bin:/bin",
            "KORVANE_PROXY_LOG_FILE_PATHS": "stdout,%s/proxy.log" % self.logs,
            "KORVANE_PROXY_SOCKET_PATH": str(self.agent),
            "KORVANE_PROXY_KAID_PATH": str(self.velmora / "kaid"),
            "KORVANE_PROXY_KAID_TOKEN_PATH": str(self.velmora / "kaid-token"),
            "KORVANE_PROXY_FEATURE_FLAGS_PATH": str(self.velmora / "feature_flags.json"),
            "KORVANE_PROXY_SENTRY_TAGS_PATH": str(self.velmora / "tags.json"),
            "KORVANE_PROXY_SENTRY_DSN": "https://0123456789abcdef0123456789abcdef@sentry.invalid/42",
            "KORVANE_PROXY_MQTT_URL": "ssl://127.0.0.1:8883",
            "KORVANE_PROXY_API_KEY": "api-key-1",
        }

    def write(self, rel, text, mode=0o644):
        path = self.top / rel
        path.write_text(text)
        path.chmod(mode)
        return path

    def run(self, as_nobody=False):
        cmd = [str(PRIVATE_ETC), str(self.secrets)]
        if as_nobody:
            cmd += ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]
        cmd += [str(BINARY), "--check"]
        r = subprocess.run(cmd, env=self.env, capture_output=True, text=True, timeout=30)
        return r.returncode, r.stdout.splitlines(), r.stderr

    def close(self):
        self.listener.close()


@pytest.fixture
def setup():
    # Not under pytest's own temporary folder: that one is closed to other users.
    top = tempfile.mkdtemp(prefix="kap-check-")
    s = Setup(top)
    yield s
    s.close()
    shutil.rmtree(top, ignore_errors=True)


def snapshot(top):
    """Every file and folder of the setup with its modification time, leaving out the private
    mount's own work folder (secrets.overlay)."""
    top = Path(top)
    return sorted((str(p.relative_to(top)), p.stat().st_mtime_ns) for p in top.rglob("*")
                  if not p.relative_to(top).parts[0].endswith(".overlay"))


def test_a_complete_setup_passes_and_nothing_is_written(setup):
    before = snapshot(setup.top)
    rc, out, err = setup.run()
    assert (rc, out, err) == (0, ["configuration ok: a start would serve every endpoint"], "")
    # No log file was made, no secret folder or file touched.
    assert not (setup.logs / "proxy.log").exists()
    assert snapshot(setup.top) == before


def missing(rel):
    return lambda s: (s.top / rel).unlink()


def env(**values):
    return lambda s: s.env.update(values)


def unset(name):
    return lambda s: s.env.pop(name)


def content(rel, text):
    return lambda s: s.write(rel, text)


def agent_is_a_file(s):
    s.listener.close()
    s.agent.unlink()
    s.write("agent.sock", "")


# (id, change to the complete setup, the line --check prints for it)
CASES = [
    ("port-not-a-number", env(KORVANE_PROXY_PORT="abc"),
     'ignoring KORVANE_PROXY_PORT="abc" (not a decimal integer): using 11234'),
    ("port-out-of-range", env(KORVANE_PROXY_PORT="70000"),
     "KORVANE_PROXY_PORT=70000 is not a TCP port: a start without the socket unit cannot listen"),
    ("timeout-not-a-duration", env(KORVANE_PROXY_HEADER_TIMEOUT="5x"),
     'ignoring KORVANE_PROXY_HEADER_TIMEOUT="5x" (not a duration): using 1m0s'),
    ("log-level-debug", env(KORVANE_PROXY_LOG_LEVEL="debug"),
     'ignoring KORVANE_PROXY_LOG_LEVEL="debug" (debug lines come only with DEBUG=true): using info'),
    ("no-secret", missing("secrets/jwt-secret"),
     "signing secret: open %s/jwt-secret: No such file or directory: POST /api/v1/token and "
     "POST /api/v1/rpc fail until it is written" % SECRETS),
    ("blank-secret", content("secrets/jwt-secret", " \n\t\n"),
     "signing secret %s/jwt-secret is empty: POST /api/v1/token and POST /api/v1/rpc fail"
     % SECRETS),
    ("short-secret", content("secrets/jwt-secret", "short\n"),
     "weak signing secret: the current secret is 5 bytes; use at least 32 random bytes"),
    ("short-old-secret", content("secrets/jwt-secret.old", "old\n"),
     "weak signing secret: the old secret is 3 bytes; use at least 32 random bytes"),
    ("no-kaid-token", missing("velmora/kaid-token"),
     "KAID token: open {velmora}/kaid-token: No such file or directory: POST /api/v1/token "
     "refuses every caller and MQTT cannot log in"),
    ("blank-kaid-token", content("velmora/kaid-token", "\n"),
     "KAID token file {velmora}/kaid-token is empty: POST /api/v1/token refuses every caller and "
     "MQTT cannot log in"),
    ("no-kaid", missing("velmora/kaid"),
     "KAID: open {velmora}/kaid: No such file or directory: status records cannot be published"),
    ("no-api-key", unset("KORVANE_PROXY_API_KEY"),
     "KORVANE_PROXY_API_KEY is not set: POST /api/v1/mqtt-publish refuses every caller"),
    ("no-feature-flags", missing("velmora/feature_flags.json"),
     "feature flags: open {velmora}/feature_flags.json: No such file or directory: every flag "
     "reads as off"),
    ("feature-flags-not-json", content("velmora/feature_flags.json", "{"),
     "feature flags {velmora}/feature_flags.json: not JSON ("),
    ("feature-flags-a-string", content("velmora/feature_flags.json", '"on"'),
     "feature flags {velmora}/feature_flags.json: a JSON string, not an object or an array: "
     "every flag reads as off"),
    ("tags-an-array", content("velmora/tags.json", "[1]"),
     "error-report tags {velmora}/tags.json: a JSON array, not an object: error reports go "
     "without these tags"),
    ("bad-dsn", env(KORVANE_PROXY_SENTRY_DSN="not-a-dsn"),
     "KORVANE_PROXY_SENTRY_DSN: invalid DSN"),
    ("log-file-url-with-host", env(KORVANE_PROXY_LOG_FILE_PATHS="stdout,file://elsewhere/x.log"),
     'log output "file://elsewhere/x.log": file URLs must leave the host empty or use localhost'),
    ("log-output-a-folder", lambda s: s.env.update(KORVANE_PROXY_LOG_FILE_PATHS=str(s.logs)),
     'log output "{top}/logs": a folder, not a file'),
    ("empty-log-output", env(KORVANE_PROXY_LOG_FILE_PATHS="stdout,,stderr"),
     'log output "": an empty entry in KORVANE_PROXY_LOG_FILE_PATHS'),
    ("no-agent-socket", env(KORVANE_PROXY_SOCKET_PATH="/nonexistent/agent.sock"),
     "agent socket /nonexistent/agent.sock: No such file or directory: every agent command fails"),
    ("agent-socket-a-file", agent_is_a_file,
     "agent socket {top}/agent.sock: not a socket: every agent command fails"),
    ("broker-without-scheme", env(KORVANE_PROXY_MQTT_URL="broker.example:8883"),
     'KORVANE_PROXY_MQTT_URL="broker.example:8883": no scheme (such as ssl://): status records '
     "cannot be published"),
    ("broker-bad-port", env(KORVANE_PROXY_MQTT_URL="ssl://broker.example:99999"),
     'KORVANE_PROXY_MQTT_URL="ssl://broker.example:99999": port "99999" is not a number from 1 '
     "to 65535"),
    ("broker-no-host", env(KORVANE_PROXY_MQTT_URL="mqtts://:8883"),
     'KORVANE_PROXY_MQTT_URL="mqtts://:8883": no host'),
    ("broker-unknown-scheme", env(KORVANE_PROXY_MQTT_URL="http://broker.example"),
     'KORVANE_PROXY_MQTT_URL="http://broker.example": unknown scheme "http"'),
    ("api-url-without-host", lambda s: s.env.update(KORVANE_PROXY_MQTT_URL="",
                                                     VELMORA_API_URL="api.example"),
     'VELMORA_API_URL="api.example" has no host to derive the MQTT broker from (it would be '
     "ssl://localhost:8883): status records cannot be published"),
]


@pytest.mark.parametrize("change, line", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_each_fault_gives_its_line_and_status_1(setup, change, line):
    change(setup)
    rc, out, err = setup.run()
    expected = line.format(top=setup.top, velmora=setup.velmora)
    assert rc == 1, out
    assert out[-1] == "1 problem found", out
    assert len(out) == 2 and out[0].startswith(expected), out
    assert err == ""


def test_every_fault_is_reported_not_only_the_first(setup):
    setup.env.pop("KORVANE_PROXY_API_KEY")
    (setup.velmora / "kaid").unlink()
    setup.env["KORVANE_PROXY_PORT"] = "-1"
    rc, out, _ = setup.run()
    assert rc == 1
    assert len(out) == 4 and out[-1] == "3 problems found", out
    assert [line.split(" ")[0] for line in out[:3]] == [
        "KORVANE_PROXY_PORT=-1", "KAID:", "KORVANE_PROXY_API_KEY"]


def test_error_reporting_off_needs_no_tags_file(setup):
    setup.env["KORVANE_PROXY_SENTRY_DSN"] = ""
    (setup.velmora / "tags.json").unlink()
    assert setup.run()[:2] == (0, ["configuration ok: a start would serve every endpoint"])


# Access is checked as the user that runs --check: the service's user in the documented command.
ACCESS_CASES = [
    ("old-secret-unreadable", lambda s: (s.secrets / "jwt-secret.old").chmod(0o600),
     "old signing secret: open %s/jwt-secret.old: Permission denied: tokens signed with it are "
     "refused" % SECRETS),
    ("kaid-token-unreadable", lambda s: (s.velmora / "kaid-token").chmod(0o600),
     "KAID token: open {velmora}/kaid-token: Permission denied"),
    ("log-folder-closed", lambda s: s.logs.chmod(0o755),
     'log output "{top}/logs/proxy.log": cannot be created in {top}/logs: Permission denied'),
    ("log-file-read-only", lambda s: s.write("logs/proxy.log", "", 0o644),
     'log output "{top}/logs/proxy.log": not writable: Permission denied'),
    ("agent-socket-closed", lambda s: s.agent.chmod(0o644),
     "agent socket {top}/agent.sock: cannot connect (Permission denied): every agent command "
     "fails"),
]


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv") is None,
                    reason="checking as another user needs root and setpriv")
@pytest.mark.parametrize("change, line", [c[1:] for c in ACCESS_CASES],
                         ids=[c[0] for c in ACCESS_CASES])
def test_access_is_checked_as_the_calling_user(setup, change, line):
    assert setup.run(as_nobody=True)[:2] == (
        0, ["configuration ok: a start would serve every endpoint"])
    change(setup)
    rc, out, _ = setup.run(as_nobody=True)
    assert rc == 1 and len(out) == 2, out
    assert out[0].startswith(line.format(top=setup.top, velmora=setup.velmora)), out
    # Root reads and writes everything: the same setup passes for it.
    assert setup.run()[0] == 0
