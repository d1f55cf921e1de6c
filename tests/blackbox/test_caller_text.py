"""Caller text at the service's edges: control characters never reach the agent or a token, and
no caller text, however large, makes a log line large."""

import json
import re
import socket

import pytest

SITE = "/home/alice/public_html"
BIG = 5 * 1024 * 1024
# The bodies below carry 5 MiB of caller text: room for them above the default body limit.
ROOMY = {"KORVANE_PROXY_MAX_BODY_BYTES": str(16 * 1024 * 1024)}


def agent_requests(sim):
    """Requests the stand-in agent has read so far, this query included."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(sim.socket_path)
        s.sendall(b'{"command":["agent-sim","stats"]}\n')
        return json.loads(s.makefile("rb").readline())["requests"]


@pytest.fixture
def echo(agent_sim, service):
    sim = agent_sim("--echo-request")
    svc = service(agent_socket=sim.socket_path, env=ROOMY)
    return sim, svc, svc.issue_token("alice", SITE)


def malware_read(path):
    return {"command": ["malware", "read"], "params": {"path": path}}


# (request body, status, answer body, a fragment of the warn line)
RPC_CASES = [
    (malware_read(SITE + "/..\u0000"), 403, "Unauthorized",
     r"path=/home/alice/public_html/..\x00 outside"),
    (malware_read(SITE + "/.ssh\u0000/id_rsa"), 403, "Unauthorized",
     r"path=/home/alice/public_html/.ssh\x00/id_rsa outside"),
    (malware_read(SITE + "/.env\u0000"), 403, "Unauthorized", r".env\x00 outside"),
    (malware_read(SITE + "/x\n"), 403, "Unauthorized", r"/x\n outside"),
    (malware_read(SITE + "/x\u001f"), 403, "Unauthorized", r"/x\x1f outside"),
    (malware_read(SITE + "/x\u007f"), 403, "Unauthorized", r"/x\x7f outside"),
    ({"command": ["malware", "read"], "params": {"path\u0000": "/etc/shadow"}}, 400,
     "INVALID_PARAMS", r'control character in param key: got="path\x00"'),
    ({"command": ["config", "show"], "params": {"user\u0000": "bob"}}, 400, "INVALID_PARAMS",
     r'got="user\x00"'),
    ({"command": ["get-package-versions"], "params": {"a\tb": 1}}, 400, "INVALID_PARAMS",
     r'got="a\tb"'),
]


def test_control_characters_never_reach_the_agent(echo):
    sim, svc, token = echo
    # The counter sees what the agent reads: an admitted request adds one besides the query.
    before = agent_requests(sim)
    assert svc.rpc(token, malware_read(SITE + "/x")).status == 200
    assert agent_requests(sim) == before + 2

    for body, status, answer, line in RPC_CASES:
        before = agent_requests(sim)
        r = svc.rpc(token, body)
        assert (r.status, r.text) == (status, answer + "\n"), body
        assert agent_requests(sim) == before + 1, body
        assert svc.wait_log("\tWARN\t.*" + re.escape(line)), (body, svc.output()[-2000:])


@pytest.mark.parametrize("username,site_path", [
    ("alice", "/etc\u0000"),
    ("alice\u0000", SITE),
    ("alice", SITE + "/\u0000"),
    ("alice", SITE + "\n"),
    ("alice", SITE + "\u001f"),
    ("alice", SITE + "\u007f"),
    ("ali\tce", SITE),
])
def test_token_refuses_control_characters(service, username, site_path):
    svc = service()
    r = svc.request("POST", "/api/v1/token", {"username": username, "site_path": site_path},
                    {"X-Auth": svc.kaid_token})
    assert r.status == 400
    assert r.json() == {"status": "error", "error": {"code": "INVALID_PARAMS",
                                                      "message": "Invalid request format"}}


def entry_lines(svc):
    """The log's entries: lines that start with a time stamp (a debug stack follows on others)."""
    return [l for l in svc.lines() if re.match(r"\d{4}-\d\d-\d\dT", l)]


def test_refusal_lines_stay_small_whatever_the_request_size(echo):
    sim, svc, token = echo
    cases = [
        (malware_read("/x" * (BIG // 2)), "Path validation failed: "),
        ({"command": ["x" * BIG]}, "Command not in allowlist: "),
        ({"command": ["config", "show"], "params": {"user": "a" * BIG}},
         "User impersonation attempt: "),
    ]
    for body, message in cases:
        # Megabytes of JSON take a sanitizer build on a busy machine well past the usual wait.
        r = svc.rpc(token, body, timeout=120)
        assert r.status in (401, 403)
        assert svc.wait_log(re.escape(message))
        lines = [l for l in svc.lines() if message in l]
        assert len(lines) == 1
        assert len(lines[0].encode()) < 1024, lines[0][:300]
        assert re.search("\u2026\\(%d bytes\\)" % BIG, lines[0]), lines[0][:600]
    assert len(svc.output().encode()) < 64 * 1024


def test_debug_lines_stay_small_whatever_the_request_size(agent_sim, service):
    sim = agent_sim("--echo-request")
    svc = service(agent_socket=sim.socket_path, env={"DEBUG": "true", **ROOMY})
    token = svc.issue_token("alice", SITE)
    r = svc.rpc(token, malware_read("/x" * (BIG // 2)), timeout=120)
    assert r.status == 403
    assert svc.wait_log(r"HTTP response: method=POST url=/api/v1/rpc status=403")
    lines = entry_lines(svc)
    assert any("HTTP request: method=POST url=/api/v1/rpc body=" in l for l in lines)
    assert any("Path validation failed" in l for l in lines)
    for l in lines:
        assert len(l.encode()) < 1024, l[:300]
