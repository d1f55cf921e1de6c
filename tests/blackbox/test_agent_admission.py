"""What the service asks of the agent at once, and what it says of refused callers: the agent
connection caps, a caller who hangs up while waiting for a connection, one user who keeps their
share busy while another's command goes through; the publisher's lines with long caller text;
the summary of refused credentials."""

import json
import re
import socket
import threading
import time

from conftest import wait_for

SITE = "/home/alice/public_html"
COMMAND = ["malware", "malicious", "list"]


def agent_stats(sim):
    """The stand-in agent's counters, with the connections and requests of these queries taken
    off: "connections" accepted and "commands" read from the service."""
    sim.queries = getattr(sim, "queries", 0) + 1
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(sim.socket_path)
        s.sendall(b'{"command":["agent-sim","stats"]}\n')
        st = json.loads(s.makefile("rb").readline())
    st["connections"] = st["accepts"] - sim.queries
    st["commands"] = st["requests"] - sim.queries
    return st


def slow(ms, tag):
    """An RPC body the stand-in agent (with --control) answers after `ms` milliseconds."""
    return {"command": COMMAND, "params": {"limit": 1, "tag": tag, "agent_sim": {"delay_ms": ms}}}


def in_threads(calls):
    """Runs each call on a thread of its own; returns (threads, results by index)."""
    results = {}

    def run(i, call):
        try:
            results[i] = call()
        except Exception as e:  # noqa: BLE001
            results[i] = e

    threads = [threading.Thread(target=run, args=(i, c)) for i, c in enumerate(calls)]
    for t in threads:
        t.start()
    return threads, results


def test_agent_connections_never_exceed_the_cap(agent_sim, service):
    sim = agent_sim("--control")
    svc = service(agent_socket=sim.socket_path,
                  env={"KORVANE_PROXY_AGENT_MAX_CONNECTIONS": "4"})
    token = svc.issue_token("alice", SITE)
    threads, results = in_threads(
        [lambda k=k: svc.rpc(token, slow(300, "k%d" % k), timeout=60) for k in range(16)])
    for t in threads:
        t.join(90)
    assert sorted(r.status for r in results.values()) == [200] * 16, results
    st = agent_stats(sim)
    assert st["commands"] == 16, st
    assert st["peak_open"] <= 4, st
    assert st["connections"] <= 4, st
    assert "\tERROR\t" not in svc.output()


def test_waiting_caller_who_hangs_up_sends_nothing(agent_sim, service):
    sim = agent_sim("--control")
    svc = service(agent_socket=sim.socket_path,
                  env={"KORVANE_PROXY_AGENT_MAX_CONNECTIONS": "1"})
    token = svc.issue_token("alice", SITE)

    # The one agent connection is busy for a while.
    threads, results = in_threads([lambda: svc.rpc(token, slow(4000, "holder"), timeout=60)])
    assert wait_for(lambda: agent_stats(sim)["commands"] == 1)

    # A caller sends a whole request, which must wait, and hangs up.
    body = json.dumps({"command": COMMAND, "params": {"limit": 1, "tag": "hung-up"}}).encode()
    s = socket.create_connection((svc.host, svc.port), timeout=10)
    s.sendall(b"POST /api/v1/rpc HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
              token.encode() + b"\r\nContent-Type: application/json\r\nContent-Length: " +
              str(len(body)).encode() + b"\r\n\r\n" + body)
    time.sleep(0.5)  # room for the request to reach the queue; nothing is measured
    s.close()
    # It leaves the queue while the holder still has the connection.
    assert svc.wait_log(r"\tWARN\tFailed to execute command: no free agent connection: "
                        r"context canceled", timeout=30), svc.output()[-2000:]
    assert not results, "the holder was done before the caller hung up"

    threads[0].join(60)
    assert results[0].status == 200, results
    # The connection it waited for serves the next caller; the agent never saw "hung-up".
    r = svc.rpc(token, {"command": COMMAND, "params": {"limit": 1, "tag": "after"}})
    assert r.status == 200, r.body
    st = agent_stats(sim)
    assert (st["commands"], st["connections"]) == (2, 1), st
    assert "\tERROR\t" not in svc.output()


def test_second_user_is_served_while_the_first_holds_their_share(agent_sim, service):
    sim = agent_sim("--control")
    svc = service(agent_socket=sim.socket_path,
                  env={"KORVANE_PROXY_AGENT_MAX_CONNECTIONS": "8",
                       "KORVANE_PROXY_AGENT_MAX_PER_USER": "2"})
    alice = svc.issue_token("alice", SITE)
    bob = svc.issue_token("bob", "/home/bob/public_html")

    # alice's share is busy, and one more of hers waits ahead of bob.
    threads, results = in_threads(
        [lambda k=k: svc.rpc(alice, slow(4000, "alice-%d" % k), timeout=60) for k in range(3)])
    assert wait_for(lambda: agent_stats(sim)["commands"] == 2)
    r = svc.rpc(bob, {"command": COMMAND, "params": {"limit": 1}})
    assert r.status == 200, r.body
    assert not any(i in results for i in range(3)), "bob's command waited for alice's"

    for t in threads:
        t.join(60)
    assert sorted(r.status for r in results.values()) == [200] * 3, results
    st = agent_stats(sim)
    assert st["commands"] == 4, st
    assert st["peak_open"] <= 3, st  # alice's two and bob's


def test_publisher_lines_cut_caller_text(service):
    # No broker answers: the record is held for later and the line says so after the wait.
    svc = service()
    record = {"stage": "s" * 2000, "message_type": "t\n" * 400, "kaid": "k"}
    r = svc.request("POST", "/api/v1/mqtt-publish", record, {"X-API-Key": svc.api_key})
    assert r.status == 200, r.body
    m = svc.wait_log(r"[^\n]*MQTT publish \w+[^\n]*stage=[^\n]*", timeout=30)
    assert m, svc.output()[-2000:]
    line = m.group(0)
    assert len(line.encode()) < 1024, line[:300]
    assert "\u2026(2000 bytes)" in line and "\u2026(800 bytes)" in line, line
    assert "t\\nt\\n" in line  # still escaped where kept


def test_refused_credentials_are_summed_up(service):
    svc = service()
    bad = [
        ("POST", "/api/v1/rpc", {}),
        ("POST", "/api/v1/rpc", {"Authorization": "Bearer not.a.token"}),
        ("POST", "/api/v1/rpc", {"Authorization": "Basic eDp5"}),
        ("POST", "/api/v1/token", {"X-Auth": "wrong"}),
        ("POST", "/api/v1/token", {}),
        ("POST", "/api/v1/mqtt-publish", {"X-API-Key": "wrong"}),
    ]
    for method, path, headers in bad:
        assert svc.request(method, path, "{}", headers).status == 401
    # A good credential is not counted.
    svc.issue_token("alice", SITE)
    # Nothing per refusal at the default level; the summary comes with the minute's tick or, as
    # here, at shutdown.
    assert "rejected" not in svc.output()
    assert svc.stop() == 0
    lines = [l for l in svc.lines() if "refused credentials" in l]
    assert len(lines) == 1, lines
    assert re.search(r"\tWARN\tauth: 6 refused credentials in the last \S+: bearer=3 "
                     r"kaid_token=2 api_key=1$", lines[0]), lines[0]
