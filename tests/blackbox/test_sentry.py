"""Error reports from the binary to a Sentry-compatible receiver on loopback."""

import json
import signal
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from conftest import wait_for


class Receiver:
    """Collects the envelopes POSTed to it: (path, headers, event)."""

    def __init__(self):
        self.envelopes = []
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                lines = body.split(b"\n")
                event = json.loads(lines[2]) if len(lines) > 2 and lines[2] else None
                outer.envelopes.append((self.path, dict(self.headers), event))
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

            def log_message(self, *a):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def events(self):
        return [e for _, _, e in self.envelopes if e]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def receiver():
    r = Receiver()
    yield r
    r.close()


def test_error_entries_become_reports_with_tags(service, receiver, tmp_path):
    tags = tmp_path / "tags.json"
    tags.write_text(json.dumps({"name": "n", "version": "v", "os": "debian", "component": "x",
                                "zone": None}))
    svc = service(env={"KORVANE_PROXY_SENTRY_DSN": "http://publickey@127.0.0.1:%d/42" % receiver.port,
                       "KORVANE_PROXY_SENTRY_TAGS_PATH": str(tags),
                       "KORVANE_PROXY_SENTRY_ENV": "testing"})
    assert svc.wait_log(r"INFO\tSentry integration initialized successfully")
    # A refused user name is logged at error level: one report.
    r = svc.request("POST", "/api/v1/token", {"username": "root", "site_path": "/root"},
                    {"X-Auth": svc.kaid_token})
    assert r.status == 500
    assert wait_for(lambda: receiver.events(), timeout=15)
    path, headers, event = receiver.envelopes[0]
    assert path == "/api/42/envelope/"
    auth = {k.lower(): v for k, v in headers.items()}["x-sentry-auth"]
    assert "sentry_key=publickey" in auth
    assert event["level"] == "error"
    assert "Failed to generate token" in json.dumps(event)
    assert event["environment"] == "testing"
    assert event["release"] == "unknown"
    assert event["tags"]["component"] == "system"
    assert event["tags"]["os"] == "debian"
    assert event["tags"]["zone"] == ""
    assert "name" not in event["tags"] and "version" not in event["tags"]
    assert svc.stop(signal.SIGTERM) == 0


def test_warn_refusal_is_a_breadcrumb_not_a_report(service, receiver, agent_sim):
    sim = agent_sim()
    svc = service(agent_socket=sim.socket_path,
                  env={"KORVANE_PROXY_SENTRY_DSN": "http://k@127.0.0.1:%d/7" % receiver.port})
    token = svc.issue_token()
    assert svc.rpc(token, {"command": ["rm", "-rf"]}).status == 403  # warn line
    svc.request("POST", "/api/v1/token", {"username": "root", "site_path": "/root"},
                {"X-Auth": svc.kaid_token})  # error line
    assert wait_for(lambda: receiver.events(), timeout=15)
    events = receiver.events()
    assert len(events) == 1
    crumbs = json.dumps(events[0].get("breadcrumbs"))
    assert "Command not in allowlist" in crumbs


def test_missing_tags_file_is_logged_and_reports_still_go(service, receiver, tmp_path):
    svc = service(env={"KORVANE_PROXY_SENTRY_DSN": "http://k@127.0.0.1:%d/7" % receiver.port,
                       "KORVANE_PROXY_SENTRY_TAGS_PATH": str(tmp_path / "absent.json")})
    assert svc.wait_log(r"ERROR\tFailed to read sentry tags file\t\{\"path\": ")
    svc.request("POST", "/api/v1/token", {"username": "root", "site_path": "/root"},
                {"X-Auth": svc.kaid_token})
    assert wait_for(lambda: receiver.events(), timeout=15)
    assert receiver.events()[-1]["tags"] == {"component": "system"}


def test_malformed_dsn_is_logged_and_the_service_runs(service):
    svc = service(env={"KORVANE_PROXY_SENTRY_DSN": "not a dsn"})
    assert svc.wait_log(r"ERROR\tSentry initialization failed: ")
    assert "not a dsn" not in svc.output()
    assert svc.request("GET", "/health").status == 200
    assert svc.stop() == 0
