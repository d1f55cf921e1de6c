"""Routing, answer shapes and the token endpoint through the real binary."""

import json
import socket
import time

import jwt
import pytest


@pytest.fixture
def svc(service):
    return service()


def raw_request(svc, data, timeout=5):
    with socket.create_connection((svc.host, svc.port), timeout) as s:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        chunks = []
        while True:
            b = s.recv(65536)
            if not b:
                break
            chunks.append(b)
    return b"".join(chunks)


@pytest.mark.parametrize("method,path,status,allow", [
    ("HEAD", "/health", 405, ["GET"]),
    ("POST", "/health", 405, ["GET"]),
    ("GET", "/api/v1/rpc", 405, ["POST"]),
    ("GET", "/api/v1/token", 405, ["POST"]),
    ("PUT", "/api/v1/mqtt-publish", 405, ["POST"]),
])
def test_wrong_method_is_405_with_allow(svc, method, path, status, allow):
    r = svc.request(method, path)
    assert r.status == status
    assert r.header_values("Allow") == allow
    assert r.body == b""


@pytest.mark.parametrize("path", ["/health/", "/api/v1/rpc/", "/api/v1/%72pc", "/HEALTH", "/nope"])
def test_unknown_path_is_404_plain_text(svc, path):
    r = svc.request("GET", path)
    assert r.status == 404
    assert r.body == b"404 page not found\n"
    assert r.header("Content-Type") == "text/plain; charset=utf-8"
    assert r.header("X-Content-Type-Options") == "nosniff"


def test_unknown_method_word_is_405_without_allow(svc):
    resp = raw_request(svc, b"FOO /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    head = resp.split(b"\r\n\r\n", 1)[0].decode()
    assert head.startswith("HTTP/1.1 405")
    assert "allow:" not in head.lower()


def test_rpc_wrong_method_does_not_run_the_bearer_guard(svc):
    r = svc.request("GET", "/api/v1/rpc")
    assert r.status == 405  # not 401


def test_token_issued_and_verifiable_by_an_independent_jwt_library(svc):
    r = svc.request("POST", "/api/v1/token",
                    {"username": "alice", "site_path": "/home/alice/public_html"},
                    {"X-Auth": svc.kaid_token})
    assert r.status == 200
    assert r.header("Content-Type") == "application/json"
    body = r.json()
    assert list(body) == ["status", "data"] and body["status"] == "success"
    token = body["data"]["token"]
    claims = jwt.decode(token, svc.secret, algorithms=["HS256"])
    assert claims["username"] == "alice"
    assert claims["site_path"] == "/home/alice/public_html"
    assert abs(claims["exp"] - (time.time() + 24 * 3600)) < 60
    header = jwt.get_unverified_header(token)
    assert header == {"alg": "HS256", "typ": "JWT"}


@pytest.mark.parametrize("headers", [
    lambda t: {"Authorization": "Bearer " + t},
    lambda t: {"Authorization": "Bearer    " + t},
    lambda t: {"X-Auth": "  " + t + "  "},
])
def test_kaid_token_presented_in_accepted_forms(svc, headers):
    r = svc.request("POST", "/api/v1/token", {"username": "bob", "site_path": "/home/bob"},
                    headers(svc.kaid_token))
    assert r.status == 200, r.text


@pytest.mark.parametrize("headers,message", [
    ({}, "missing KAID token"),
    ({"Authorization": "Basic abc"}, "missing KAID token"),
    ({"X-Auth": "wrong"}, "invalid KAID token"),
    ({"Authorization": "Bearer wrong"}, "invalid KAID token"),
])
def test_kaid_token_refusals(svc, headers, message):
    r = svc.request("POST", "/api/v1/token", {"username": "bob", "site_path": "/home/bob"}, headers)
    assert r.status == 401
    assert r.body == (message + "\n").encode()
    assert r.header("Content-Type") == "text/plain; charset=utf-8"


@pytest.mark.parametrize("body,status,message", [
    ("", 400, "Invalid request format"),
    ("not json", 400, "Invalid request format"),
    ('{"username": 5, "site_path": "/home/x"}', 400, "Invalid request format"),
    ("[]", 400, "Invalid request format"),
    ("{}", 400, "Username is required"),
    ("null", 400, "Username is required"),
    ('{"username": "", "site_path": "/home/alice"}', 400, "Username is required"),
    ('{"username": "alice"}', 400, "SitePath is required"),
    ('{"username": "root", "site_path": "/root"}', 500, "Failed to generate token"),
    ('{"username": "alice", "site_path": "/etc"}', 500, "Failed to generate token"),
])
def test_token_request_errors(svc, body, status, message):
    r = svc.request("POST", "/api/v1/token", body, {"X-Auth": svc.kaid_token})
    assert r.status == status
    code = "INVALID_PARAMS" if status == 400 else "INTERNAL_ERROR"
    assert r.body == json.dumps({"status": "error", "error": {"code": code, "message": message}},
                                separators=(",", ":")).encode() + b"\n"


def test_token_keys_match_without_regard_to_case(svc):
    r = svc.request("POST", "/api/v1/token", '{"USERNAME":"carol","Site_Path":"/home/carol/www"}',
                    {"X-Auth": svc.kaid_token})
    assert r.status == 200
    claims = jwt.decode(r.json()["data"]["token"], svc.secret, algorithms=["HS256"])
    assert (claims["username"], claims["site_path"]) == ("carol", "/home/carol/www")


def test_token_file_is_read_per_request(svc):
    (svc.velmora / "kaid-token").write_text("rotated-token\n")
    r = svc.request("POST", "/api/v1/token", {"username": "bob", "site_path": "/home/bob"},
                    {"X-Auth": svc.kaid_token})
    assert r.status == 401
    r = svc.request("POST", "/api/v1/token", {"username": "bob", "site_path": "/home/bob"},
                    {"X-Auth": "rotated-token"})
    assert r.status == 200


def test_refused_user_name_is_logged_with_reason(svc):
    svc.request("POST", "/api/v1/token", {"username": "root", "site_path": "/root"},
                {"X-Auth": svc.kaid_token})
    assert svc.wait_log(r"ERROR\tFailed to generate token: .+")


def test_no_secret_yet_means_issuance_fails_and_service_runs(service):
    svc = service(secret=None)
    r = svc.request("POST", "/api/v1/token", {"username": "bob", "site_path": "/home/bob"},
                    {"X-Auth": svc.kaid_token})
    assert r.status == 500
    assert svc.request("GET", "/health").status == 200
    r = svc.rpc("abc.def.ghi", {"command": ["config", "show"]})
    assert r.status == 401
