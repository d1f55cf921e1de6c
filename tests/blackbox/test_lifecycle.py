"""Start-up, serving and shutdown of the real binary."""

import http.client
import signal
import socket
import time

import pytest

from conftest import Service, wait_for


def test_serves_health_and_stops_cleanly_on_sigterm(service):
    svc = service()
    r = svc.request("GET", "/health")
    assert r.status == 200
    assert r.header("Content-Type") == "application/json"
    assert r.body == b'{"status":"ok"}\n'

    assert svc.stop(signal.SIGTERM) == 0
    out = svc.output()
    assert 'starting korvane-agent-proxy version "unknown"' in out
    assert "Signal terminated received. Initiating graceful shutdown." in out
    assert "HTTP server shut down successfully." in out
    assert "Exiting with status code" not in out
    # No DSN: error reporting stays silent.
    assert "Sentry" not in out


def test_many_kept_alive_connections_are_served_again_and_let_the_service_stop(service):
    # Forty connections per service (twenty per worker) wait for their next request together,
    # first briefly, then long enough to give up their sessions; every one is answered each time,
    # and a stop with all of them waiting ends the service cleanly rather than hanging.
    svc = service()
    conns = [http.client.HTTPConnection(svc.host, svc.port, timeout=10) for _ in range(40)]
    try:
        for pause in (0, 0.05, 0.4, 0.05):
            time.sleep(pause)
            for c in conns:
                c.request("GET", "/health")
            for c in conns:
                r = c.getresponse()
                assert (r.status, r.read()) == (200, b'{"status":"ok"}\n')
        assert svc.stop(signal.SIGTERM) == 0
    finally:
        for c in conns:
            c.close()
    assert "HTTP server shut down successfully." in svc.output()


def test_startup_order_of_lines(service):
    svc = service()
    svc.stop(signal.SIGINT)
    lines = svc.lines()
    def index(text):
        return next(i for i, line in enumerate(lines) if text in line)
    assert index("starting korvane-agent-proxy") < index("Listening on 127.0.0.1:")
    assert index("Listening on") < index("Signal interrupt received")
    # Every line: time, tab, level word.
    first = lines[index("starting korvane-agent-proxy")]
    stamp, level, message = first.split("\t")[:3]
    assert level == "INFO"
    assert stamp[4] == "-" and stamp[10] == "T" and stamp[19] == "."
    assert message == 'starting korvane-agent-proxy version "unknown"'


def test_second_signal_during_shutdown_is_ignored(service, agent_sim):
    sim = agent_sim("--delay-ms", "1500")
    svc = service(agent_socket=sim.socket_path)
    token = svc.issue_token()
    import threading
    result = {}
    t = threading.Thread(target=lambda: result.setdefault(
        "r", svc.rpc(token, {"command": ["get-package-versions"], "params": {}})))
    t.start()
    time.sleep(0.4)  # the command is in progress at the agent
    svc.proc.send_signal(signal.SIGTERM)
    time.sleep(0.2)
    svc.proc.send_signal(signal.SIGTERM)
    t.join(20)
    assert svc.wait_exit() == 0
    # The request in progress was allowed to finish.
    assert result["r"].status == 200
    out = svc.output()
    assert out.count("Signal terminated received") == 1
    assert "HTTP server shut down successfully." in out


def test_port_in_use_is_fatal(service, tmp_path):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        port = s.getsockname()[1]
        svc = service(env={"KORVANE_PROXY_PORT": str(port)}, wait_ready=False)
        assert svc.wait_exit() == 1
    out = svc.output()
    assert "FATAL\tFailed to create listener: listen tcp 127.0.0.1:%d" % port in out
    assert "address already in use" in out
    assert "Listening on" not in out


def test_unbracketed_ipv6_host_fails_to_listen(service):
    svc = service(env={"KORVANE_PROXY_HOST": "::1"}, wait_ready=False)
    assert svc.wait_exit() == 1
    assert "Failed to create listener" in svc.output()
    assert "too many colons" in svc.output()


@pytest.mark.parametrize("port", ["-1", "70000", "65536"])
def test_port_outside_range_fails_to_listen(service, port):
    # Never truncated into another port.
    svc = service(env={"KORVANE_PROXY_PORT": port}, wait_ready=False)
    assert svc.wait_exit() == 1
    assert "Failed to create listener: listen tcp 127.0.0.1:%s" % port in svc.output()
    assert "invalid port" in svc.output()


def test_request_outlasting_the_shutdown_limit_ends_with_status_1(service, agent_sim):
    # The agent takes longer than the ten seconds a graceful shutdown may last.
    sim = agent_sim("--delay-ms", "14000")
    svc = service(agent_socket=sim.socket_path)
    token = svc.issue_token()
    import threading
    result = {}

    def call():
        try:
            result["r"] = svc.rpc(token, {"command": ["get-package-versions"], "params": {}})
        except Exception as e:  # the connection is closed under the waiting request
            result["e"] = e
    t = threading.Thread(target=call)
    t.start()
    time.sleep(0.5)  # the command is in progress at the agent
    started = time.monotonic()
    svc.proc.send_signal(signal.SIGTERM)
    assert svc.wait_exit() == 1
    took = time.monotonic() - started
    t.join(20)
    assert took >= 9, took  # the shutdown waited out its limit before giving up
    out = svc.output()
    assert "HTTP server shutdown error: context deadline exceeded" in out
    assert "Exiting with status code 1 due to errors encountered." in out
    assert "HTTP server shut down successfully." not in out
    # The caller was not answered as if the command had run.
    assert "e" in result or result["r"].status != 200
