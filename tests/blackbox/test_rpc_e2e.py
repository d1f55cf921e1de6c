"""Token, then RPC through the binary to the stand-in agent and back."""

import json
import socket
import threading
import time

import pytest

from conftest import wait_for

SITE = "/home/alice/public_html"


def ordered(body):
    return json.loads(body, object_pairs_hook=lambda pairs: pairs)


def keys_sorted_everywhere(v):
    if isinstance(v, list) and v and all(isinstance(p, tuple) for p in v):
        keys = [k for k, _ in v]
        return keys == sorted(keys) and all(keys_sorted_everywhere(x) for _, x in v)
    if isinstance(v, list):
        return all(keys_sorted_everywhere(x) for x in v)
    return True


@pytest.fixture
def echo(agent_sim, service):
    sim = agent_sim("--echo-request")
    svc = service(agent_socket=sim.socket_path)
    return svc, svc.issue_token("alice", SITE)


def sent_request(r):
    assert r.status == 200, (r.status, r.text)
    return r.json()["request"]


def agent_stats(sim):
    """The stand-in agent's own counters; its answer counts the asking connection and request."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(sim.socket_path)
        s.sendall(b'{"command":["agent-sim","stats"]}\n')
        return json.loads(s.makefile("rb").readline())


def test_rpc_reaches_agent_pinned_to_token(echo):
    svc, token = echo
    r = svc.rpc(token, {"command": ["malware", "malicious", "list"],
                        "params": {"site_search": "/home/other", "limit": 5}})
    req = sent_request(r)
    assert req["command"] == ["malware", "malicious", "list"]
    assert req["params"] == {"limit": 5, "site_search": SITE, "user": "alice"}
    # The agent got one compact line, "command" first, params keys sorted.
    line = r.json()["request_line"]
    assert line == ('{"command":["malware","malicious","list"],"params":'
                    '{"limit":5,"site_search":"%s","user":"alice"}}' % SITE)
    # The reply is re-encoded with sorted keys at every level and ends in one line feed.
    assert r.body.endswith(b"}\n") and keys_sorted_everywhere(ordered(r.body))


def test_command_without_user_flag_gets_no_user(echo):
    svc, token = echo
    req = sent_request(svc.rpc(token, {"command": ["get-package-versions"]}))
    assert req["params"] == {}


@pytest.mark.parametrize("body,status,text", [
    ('{"command":["config","show"],"params":{"user":"bob"}}', 401, "Unauthorized"),
    ('{"command":["config","show"],"params":{"user":"../x"}}', 403, "Unauthorized"),
    ('{"command":["config","show"],"params":{"user":5}}', 400, "INVALID_PARAMS"),
    ('{"command":["get-package-versions"],"params":{"User":"alice"}}', 400, "INVALID_PARAMS"),
    ('{"command":["get-package-versions"],"params":{"Site_search":"/"}}', 400, "INVALID_PARAMS"),
    ('{"command":["get-package-versions"],"params":{"u\u017fer":"alice"}}', 400, "INVALID_PARAMS"),
    ('{"command":["malware","read"],"params":{"path":"/etc/passwd"}}', 403, "Unauthorized"),
    ('{"command":["malware","read"],"params":{"path":"/home/alice/public_html/../../bob/x"}}', 403,
     "Unauthorized"),
    ('{"command":["malware","read"],"params":{"path":5}}', 403, "Unauthorized"),
    ('{"command":["rm","-rf"]}', 403, "Unauthorized"),
    ('{"command":["malware","read","x"]}', 403, "Unauthorized"),
    ('{"command":"config show"}', 400, "INVALID_PARAMS"),
    ("not json", 400, "INVALID_PARAMS"),
    ("[" * 5000, 400, "INVALID_PARAMS"),
    ('{"command":[]}', 403, "Unauthorized"),
])
def test_policy_refusals_never_reach_the_agent(echo, body, status, text):
    svc, token = echo
    r = svc.rpc(token, body)
    assert (r.status, r.body) == (status, (text + "\n").encode())
    assert r.header("Content-Type") == "text/plain; charset=utf-8"


def test_path_inside_site_and_spaced_single_word_command(echo):
    svc, token = echo
    req = sent_request(svc.rpc(token, {"command": ["malware read"],
                                       "params": {"path": SITE + "/wp-config.php"}}))
    assert req["command"] == ["malware read"]
    assert req["params"] == {"path": SITE + "/wp-config.php", "user": "alice"}
    req = sent_request(svc.rpc(token, '{"Command":["uam","list"],"params":null}'))
    assert req["params"] == {"user": "alice"}


@pytest.mark.parametrize("auth,text", [
    (None, None),
    ("Bearer", None),
    ("Bearer a.b.c", None),
    ("Basic xyz", None),
])
def test_bearer_refusals_are_401_with_cause(echo, auth, text):
    svc, _ = echo
    headers = {"Authorization": auth} if auth else {}
    r = svc.request("POST", "/api/v1/rpc", '{"command":["config","show"]}', headers)
    assert r.status == 401
    assert r.header("Content-Type") == "text/plain; charset=utf-8"
    assert r.body.endswith(b"\n") and len(r.body) > 1


def test_agent_absent_is_agent_error(service):
    svc = service()  # nothing listens on its agent socket
    token = svc.issue_token()
    r = svc.rpc(token, {"command": ["config", "show"]})
    assert r.status == 500
    assert r.json() == {"status": "error",
                        "error": {"code": "AGENT_ERROR", "message": "Failed to execute command"}}
    assert svc.wait_log(r"ERROR\tFailed to execute command: .+")


@pytest.mark.parametrize("mode,status,body", [
    ("null", 200, b"null\n"),
    ("garbage", 500, None),
    ("non-object", 500, None),
    ("close", 500, None),
    ("partial", 500, None),
])
def test_agent_misbehaviour(agent_sim, service, mode, status, body):
    sim = agent_sim("--mode", mode)
    svc = service(agent_socket=sim.socket_path)
    r = svc.rpc(svc.issue_token(), {"command": ["config", "show"]})
    assert r.status == status
    if body is not None:
        assert r.body == body
    else:
        assert r.json()["error"]["code"] == "AGENT_ERROR"
    # The service still answers afterwards.
    assert svc.request("GET", "/health").status == 200


def test_caller_text_cannot_split_log_lines(agent_sim, service):
    sim = agent_sim("--echo-request")
    svc = service(agent_socket=sim.socket_path, env={"DEBUG": "true"})
    token = svc.issue_token("alice", SITE)
    forged = "\n2026-01-01T00:00:00.000Z\tERROR\tforged line"
    r = svc.rpc(token, {"command": ["malware", "read"], "params": {"path": "/etc" + forged}})
    assert r.status == 403
    r = svc.rpc(token, {"command": ["nope" + forged]})
    assert r.status == 403
    assert svc.wait_log(r"Command not in allowlist")
    assert not any(line.startswith("2026-01-01T00:00:00.000Z") for line in svc.lines())


def test_debug_lines_mask_the_issued_token(service, agent_sim):
    sim = agent_sim()
    svc = service(agent_socket=sim.socket_path, env={"DEBUG": "true"})
    token = svc.issue_token()
    svc.wait_log(r"HTTP response: method=POST url=/api/v1/token status=200")
    out = svc.output()
    assert token not in out
    assert token.split(".")[2] not in out
    r = svc.rpc(token, {"command": ["config", "show"]})
    assert r.status == 200
    assert svc.wait_log(r"HTTP request: method=POST url=/api/v1/rpc body=\{\"command\"")
    assert svc.wait_log(r"HTTP response: method=POST url=/api/v1/rpc status=200 duration=\S+ body=\{")


def test_negative_zero_is_written_as_zero_both_ways(echo, tmp_path, service):
    svc, token = echo
    r = svc.rpc(token, '{"command":["malware","malicious","list"],'
                       '"params":{"limit":-0,"offset":-0.0,"f":[-0e3,{"g":-0.0}]}}')
    assert r.status == 200, (r.status, r.text)
    assert r.json()["request_line"] == ('{"command":["malware","malicious","list"],"params":'
                    '{"f":[0,{"g":0}],"limit":0,"offset":0,"site_search":"%s","user":"alice"}}' % SITE)

    # An agent whose reply holds negative zeros: the re-encoded answer has them as 0.
    path = str(tmp_path / "zero-agent.sock")
    reply = b'{"result":"success","data":{"z":-0,"w":-0.0,"l":[-0e3,{"k":-0.0}]}}\n'
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as listener:
        listener.bind(path)
        listener.listen(4)

        def serve():
            conn, _ = listener.accept()
            with conn, conn.makefile("rb") as f:
                while f.readline():
                    conn.sendall(reply)

        t = threading.Thread(target=serve, daemon=True)
        t.start()
        zsvc = service(agent_socket=path)
        r = zsvc.rpc(zsvc.issue_token(), {"command": ["config", "show"]})
        zsvc.stop()
        t.join(10)
    assert (r.status, r.body) == (200, b'{"data":{"l":[0,{"k":0}],"w":0,"z":0},"result":"success"}\n')


def test_caller_hanging_up_mid_command_leaves_the_exchange_whole(agent_sim, service):
    sim = agent_sim("--echo-request", "--control")
    svc = service(agent_socket=sim.socket_path, env={"DEBUG": "true"})
    token = svc.issue_token("alice", SITE)
    asked = [0]

    def served():
        """The agent's counters less what the asking itself adds."""
        st = agent_stats(sim)
        asked[0] += 1
        return {k: st[k] - asked[0] for k in ("accepts", "requests")}

    # The agent holds its answer for a while; the caller sends the command and goes away.
    body = json.dumps({"command": ["malware", "malicious", "list"],
                       "params": {"agent_sim": {"delay_ms": 1500}}}).encode()
    s = socket.create_connection((svc.host, svc.port), timeout=10)
    s.sendall(b"POST /api/v1/rpc HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token.encode() +
              b"\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    assert wait_for(lambda: served()["requests"] >= 1, 10)
    s.close()
    hung_up = time.monotonic()

    # The exchange runs to its end: the agent's answer is read and dropped with the caller.
    assert svc.wait_log(r"DEBUG\t\S+\tRPC agent response: ", timeout=10)
    assert time.monotonic() - hung_up >= 1.0, "the exchange ended before the agent answered"
    # The next command goes over the same agent connection.
    r = svc.rpc(token, {"command": ["get-package-versions"]})
    assert r.status == 200, (r.status, r.text)
    st = served()
    assert st["requests"] == 2, st
    assert st["accepts"] == 1, st
    out = svc.output()
    assert "\tERROR\t" not in out, out
    assert "Failed to execute command" not in out
