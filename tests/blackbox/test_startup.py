"""The command line, and what start-up tells the operator about the settings and inputs."""

import re
import subprocess

import pytest

from conftest import BINARY, BUILD

SETTINGS = [
    "KORVANE_PROXY_HOST", "KORVANE_PROXY_PORT", "KORVANE_PROXY_LOG_LEVEL", "DEBUG",
    "KORVANE_PROXY_LOG_FILE_PATHS", "KORVANE_PROXY_LOG_SAMPLING_INITIAL",
    "KORVANE_PROXY_LOG_SAMPLING_THEREAFTER", "KORVANE_PROXY_SOCKET_PATH",
    "KORVANE_PROXY_KAID_PATH", "KORVANE_PROXY_KAID_TOKEN_PATH", "KORVANE_PROXY_API_KEY",
    "KORVANE_PROXY_MQTT_URL", "VELMORA_API_URL", "KORVANE_PROXY_FEATURE_FLAGS_PATH",
    "KORVANE_PROXY_SENTRY_DSN", "KORVANE_PROXY_SENTRY_ENV", "KORVANE_PROXY_SENTRY_TAGS_PATH",
    "KORVANE_PROXY_SENTRY_SAMPLE_PERIOD", "KORVANE_PROXY_SENTRY_FIRST_N",
    "KORVANE_PROXY_SENTRY_THEREAFTER", "KORVANE_PROXY_MAX_BODY_BYTES",
    "KORVANE_PROXY_HEADER_TIMEOUT", "KORVANE_PROXY_BODY_TIMEOUT", "KORVANE_PROXY_IDLE_TIMEOUT",
    "KORVANE_PROXY_WRITE_TIMEOUT", "KORVANE_PROXY_AGENT_MAX_CONNECTIONS",
    "KORVANE_PROXY_AGENT_MAX_PER_USER", "KORVANE_PROXY_MAX_CONNECTIONS",
    "KORVANE_PROXY_PRESSURE_TIMEOUT", "KORVANE_PROXY_MAX_BODY_BUFFER",
]


def built_version():
    m = re.search(r"^KAP_VERSION:\w+=(.*)$", (BUILD / "CMakeCache.txt").read_text(), re.M)
    return m.group(1) if m else "unknown"


def run_binary(*args):
    # With an argument the service answers at once: no start-up, nothing to stop.
    return subprocess.run([str(BINARY), *args], capture_output=True, timeout=30,
                          env={"PATH": "/usr/bin:/bin", "KORVANE_PROXY_PORT": "0"})


def test_version():
    r = run_binary("--version")
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout.decode() == "korvane-agent-proxy %s\n" % built_version()


def test_help_names_the_manual_and_every_setting():
    r = run_binary("--help")
    assert (r.returncode, r.stderr) == (0, b"")
    text = r.stdout.decode()
    assert text.startswith("usage: korvane-agent-proxy [--help | --version | --check]\n")
    assert "korvane-agent-proxy(8)" in text
    listed = re.findall(r"^  (\S+) ", text, re.M)
    assert sorted(listed) == sorted(SETTINGS)


@pytest.mark.parametrize("args, named", [
    (["--verbose"], '"--verbose"'),
    (["-h"], '"-h"'),
    (["serve"], '"serve"'),
    ([""], '""'),
    (["--version", "extra"], '"extra"'),
    (["--help", "--version"], '"--version"'),
    (["--check", "now"], '"now"'),
    (["bad\nline"], r'"bad\nline"'),
])
def test_other_arguments_are_refused(args, named):
    r = run_binary(*args)
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr.decode() == ("korvane-agent-proxy: unexpected argument %s (usage: "
                                 "korvane-agent-proxy [--help | --version | --check])\n" % named)


# The port case runs in a network namespace of its own: the default port it keeps may be taken.
OWN_NETWORK = ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"]


@pytest.mark.parametrize("env, warning, wrap", [
    ({"KORVANE_PROXY_PORT": "abc"},
     'ignoring KORVANE_PROXY_PORT="abc" (not a decimal integer): using 11234', OWN_NETWORK),
    ({"KORVANE_PROXY_LOG_LEVEL": "DEBUG"},
     'ignoring KORVANE_PROXY_LOG_LEVEL="DEBUG" (not info, warn or error): using info', None),
    ({"KORVANE_PROXY_LOG_SAMPLING_INITIAL": "-3"},
     'ignoring KORVANE_PROXY_LOG_SAMPLING_INITIAL="-3" (not greater than zero): using 25', None),
    ({"KORVANE_PROXY_SENTRY_SAMPLE_PERIOD": "1.5\n"},
     r'ignoring KORVANE_PROXY_SENTRY_SAMPLE_PERIOD="1.5\n" (not a decimal integer): using 10',
     None),
    ({"KORVANE_PROXY_HEADER_TIMEOUT": "60"},
     'ignoring KORVANE_PROXY_HEADER_TIMEOUT="60" (not a duration): using 1m0s', None),
    ({"KORVANE_PROXY_MAX_BODY_BYTES": "0"},
     'ignoring KORVANE_PROXY_MAX_BODY_BYTES="0" (not greater than zero): using 1048576', None),
], ids=["port", "log-level", "sampling", "sample-period", "head-timeout", "body-limit"])
def test_unusable_setting_is_named_once_and_its_default_kept(service, env, warning, wrap):
    svc = service(env=env, wrap=wrap)
    assert svc.stop() == 0
    lines = svc.lines()
    found = [i for i, l in enumerate(lines) if "\tignoring " in l]
    assert len(found) == 1, lines
    assert lines[found[0]].split("\t", 1)[1] == "WARN\t" + warning
    assert "starting korvane-agent-proxy" in lines[found[0] - 1]
    if wrap:
        assert svc.address == "127.0.0.1:11234"


def test_log_outputs_are_read_without_the_blanks_around_commas(service, tmp_path):
    log_file = tmp_path / "logs" / "service.log"
    svc = service(env={"KORVANE_PROXY_LOG_FILE_PATHS": " stdout , %s\t" % log_file})
    assert svc.stop() == 0
    assert "\tListening on " in svc.output()
    assert log_file.read_text() == svc.output()


MISSING = {
    "secret": "WARN\tNo usable signing secret in /etc/korvane-agent-proxy/jwt-secret: "
              "POST /api/v1/token and POST /api/v1/rpc fail until one is written there",
    "kaid_token": "WARN\tNo KAID token in {root}/velmora/kaid-token: POST /api/v1/token refuses "
                  "every caller until one is written there",
    "api_key": "WARN\tKORVANE_PROXY_API_KEY is not set: POST /api/v1/mqtt-publish refuses "
               "every caller",
}


@pytest.mark.parametrize("missing", [(), ("secret",), ("kaid_token",), ("api_key",),
                                     ("secret", "kaid_token", "api_key")],
                         ids=["none", "secret", "kaid-token", "api-key", "all"])
def test_startup_warns_of_each_missing_input(service, missing):
    svc = service(**{name: None for name in missing})
    assert svc.request("GET", "/health").status == 200
    assert svc.stop() == 0
    every = {name: text.format(root=svc.root) for name, text in MISSING.items()}
    want = [every[name] for name in MISSING if name in missing]
    lines = svc.lines()
    # Any line about these inputs, however worded: only the wanted ones may be there.
    found = [l.split("\t", 1)[1] for l in lines
             if any(text.split(":")[0] in l for text in every.values())]
    assert found == want
    # Said before the first caller could find out.
    if want:
        last = max(i for i, l in enumerate(lines) if l.split("\t", 1)[1] in want)
        assert last < next(i for i, l in enumerate(lines) if "\tListening on " in l)
