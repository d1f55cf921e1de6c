"""Token, then RPC through the binary to the stand-in agent and back."""

import json

import pytest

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
