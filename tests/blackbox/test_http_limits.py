"""A hostile local caller against the running binary's HTTP layer: bodies over the limit, callers
that stall or trickle, framing that could smuggle a second request, and bodies cut short."""

import json
import signal
import socket
import time

import pytest

LIMIT = 4096
TOKEN_REQUEST = json.dumps({"username": "alice", "site_path": "/home/alice/public_html"}).encode()
INVALID_FORMAT = {"status": "error", "error": {"code": "INVALID_PARAMS", "message": "Invalid request format"}}


def connect(svc, timeout=10):
    s = socket.create_connection((svc.host, svc.port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_until_closed(s):
    """Everything the service sends until it closes; None in place of the bytes when it keeps the
    connection open past the socket's timeout."""
    got = b""
    try:
        while True:
            b = s.recv(65536)
            if not b:
                return got
            got += b
    except socket.timeout:
        return None
    except ConnectionResetError:
        return got


def parse(raw):
    """(status, {lower-case name: value}, body) of one answer."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), headers, body


def kaid_head(svc, framing):
    return (b"POST /api/v1/token HTTP/1.1\r\nHost: x\r\nX-Auth: " + svc.kaid_token.encode()
            + b"\r\n" + framing + b"\r\n")


def chunk(data):
    return b"%x\r\n" % len(data) + data + b"\r\n"


def assert_refused(raw, status, text):
    assert raw is not None, "the connection was kept open"
    got_status, headers, body = parse(raw)
    assert (got_status, body) == (status, text)
    assert headers["content-type"] == "text/plain; charset=utf-8"
    assert headers["x-content-type-options"] == "nosniff"
    assert headers["connection"] == "close"


@pytest.fixture
def svc_default(service):
    return service()


# -- request body limit -----------------------------------------------------------------------

@pytest.fixture
def small_limit(service):
    return service(env={"KORVANE_PROXY_MAX_BODY_BYTES": str(LIMIT)})


def test_declared_body_over_the_limit_is_refused_before_it_is_sent(small_limit):
    svc = small_limit
    for path in (b"/health", b"/api/v1/mqtt-publish"):
        with connect(svc) as s:
            # No credential and not a byte of the body: the refusal comes anyway, at once.
            s.sendall(b"POST " + path + b" HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (LIMIT + 1))
            assert_refused(read_until_closed(s), 413, b"request body too large\n")
    assert svc.wait_log(r"\tWARN\thttp: request body too large: method=POST path=/api/v1/mqtt-publish limit=4096\n")


def test_chunked_body_is_refused_as_soon_as_it_passes_the_limit(small_limit):
    svc = small_limit
    with connect(svc) as s:
        # Exactly the limit in four chunks, then the header of one more byte; the chunk itself
        # and the end of the body are never sent.
        s.sendall(kaid_head(svc, b"Transfer-Encoding: chunked\r\n")
                  + b"".join(chunk(b"x" * (LIMIT // 4)) for _ in range(4)) + b"1\r\n")
        assert_refused(read_until_closed(s), 413, b"request body too large\n")
    assert svc.wait_log(r"http: request body too large: method=POST path=/api/v1/token limit=4096")


def padded_token_request(size):
    # The token endpoint reads the first JSON value and ignores the blanks after it.
    return TOKEN_REQUEST + b" " * (size - len(TOKEN_REQUEST))


@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_body_exactly_at_the_limit_is_served(small_limit, framing):
    svc = small_limit
    body = padded_token_request(LIMIT)
    if framing == "length":
        request = kaid_head(svc, b"Content-Length: %d\r\nConnection: close\r\n" % LIMIT) + body
    else:
        request = (kaid_head(svc, b"Transfer-Encoding: chunked\r\nConnection: close\r\n")
                   + chunk(body[:1000]) + chunk(body[1000:]) + b"0\r\n\r\n")
    with connect(svc) as s:
        s.sendall(request)
        status, _, answer = parse(read_until_closed(s))
    assert status == 200, answer
    assert json.loads(answer)["data"]["token"].count(".") == 2


def test_default_limit_is_one_mebibyte(service):
    svc = service()
    body = padded_token_request(1 << 20)
    r = svc.request("POST", "/api/v1/token", body, {"X-Auth": svc.kaid_token})
    assert r.status == 200
    with connect(svc) as s:
        s.sendall(kaid_head(svc, b"Content-Length: %d\r\n" % ((1 << 20) + 1)))
        assert_refused(read_until_closed(s), 413, b"request body too large\n")


# -- callers that stall -----------------------------------------------------------------------

@pytest.fixture
def short_waits(service):
    return service(env={"KORVANE_PROXY_HEADER_TIMEOUT": "1s", "KORVANE_PROXY_BODY_TIMEOUT": "1s",
                        "KORVANE_PROXY_IDLE_TIMEOUT": "1s"})


@pytest.mark.parametrize("sent,answered", [
    (b"", False),
    (b"GET /health HTTP/1.1\r\nHost: x\r\n", True),
    # The bodies of requests whose credential passes (a refused one is answered on its head).
    (b"Content-Length: 20\r\n\r\n{\"user", True),
    (b"Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n", True),
], ids=["silent", "slow head", "slow body", "slow chunked body"])
def test_stalled_connection_is_closed(short_waits, sent, answered):
    if sent and not sent.startswith(b"GET"):
        framing, _, rest = sent.partition(b"\r\n\r\n")
        sent = kaid_head(short_waits, framing + b"\r\n") + rest
    # Bounds far above the 1 s limits: these check that the connection ends, not how fast.
    with connect(short_waits, timeout=10) as s:
        s.sendall(sent)
        raw = read_until_closed(s)
    assert raw is not None, "still open after 10 s"
    if answered:
        assert_refused(raw, 408, b"request timeout\n")
    else:
        assert raw == b""


def test_idle_keepalive_connection_is_closed_without_an_answer(short_waits):
    with connect(short_waits, timeout=10) as s:
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        first = b""
        while not first.endswith(b'{"status":"ok"}\n'):
            first += s.recv(65536)
        assert parse(first)[0] == 200
        assert read_until_closed(s) == b""


# -- connections that wait between requests ----------------------------------------------------
# A connection that has had nothing to read for a tenth of a second (a little more, as deadlines
# are looked at together) gives up its session and waits in a small record; these cross that
# moment and come back.

HEALTH = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
HEALTH_BODY = b'{"status":"ok"}\n'


def read_answers(s, n):
    got = b""
    while got.count(HEALTH_BODY) < n:
        chunk = s.recv(65536)
        assert chunk, "closed after %r" % got
        got += chunk
    return [parse(a + HEALTH_BODY)[0] for a in got.split(HEALTH_BODY)[:n]]


def test_connections_that_wait_between_requests_are_served(svc_default):
    with connect(svc_default) as fresh, connect(svc_default) as kept:
        kept.sendall(HEALTH)
        assert read_answers(kept, 1) == [200]
        time.sleep(0.6)
        fresh.sendall(HEALTH)  # its first request, after the wait
        assert read_answers(fresh, 1) == [200]
        kept.sendall(HEALTH + HEALTH)  # two at once, after the wait
        assert read_answers(kept, 2) == [200, 200]
        time.sleep(0.6)
        kept.sendall(HEALTH)
        assert read_answers(kept, 1) == [200]


def test_crowd_of_waiting_connections_is_served(svc_default):
    # More connections wait at once than the workers keep sessions for; the rest give theirs up
    # at once. All of them are served again, whether their next requests come at once or later.
    socks = [connect(svc_default) for _ in range(700)]
    try:
        for s in socks:
            s.sendall(HEALTH)
        assert all(read_answers(s, 1) == [200] for s in socks)
        for s in socks:
            s.sendall(HEALTH + HEALTH)
        assert all(read_answers(s, 2) == [200, 200] for s in socks)
        time.sleep(0.6)
        for s in socks:
            s.sendall(HEALTH)
        assert all(read_answers(s, 1) == [200] for s in socks)
    finally:
        for s in socks:
            s.close()


def test_shutdown_closes_connections_that_wait(svc_default):
    svc = svc_default
    with connect(svc) as s:
        s.sendall(HEALTH)
        assert read_answers(s, 1) == [200]
        time.sleep(0.6)
        started = time.monotonic()
        assert svc.stop(signal.SIGTERM) == 0
        assert time.monotonic() - started < 5, "the waiting connection held the shutdown up"
        assert read_until_closed(s) == b""
    assert "HTTP server shut down successfully." in svc.output()


def test_trickled_head_is_cut_at_its_deadline(short_waits):
    svc = short_waits
    head = b"GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"p" * 100  # 20 s at a byte per 200 ms
    started = time.monotonic()
    with connect(svc, timeout=10) as s:
        raw = None
        for i in range(len(head)):
            try:
                s.sendall(head[i:i + 1])
            except OSError:
                break
            s.settimeout(0.2)
            try:
                raw = s.recv(65536)
                break
            except socket.timeout:
                continue
    assert time.monotonic() - started < 10, "a byte every 200 ms kept the connection open"
    assert raw is not None and raw.startswith(b"HTTP/1.1 408 ")
    # The service goes on serving.
    assert svc.request("GET", "/health").status == 200


def test_agent_command_that_outlasts_every_wait_is_answered(agent_sim, service):
    sim = agent_sim("--delay-ms", "2500")
    svc = service(agent_socket=sim.socket_path,
                  env={"KORVANE_PROXY_HEADER_TIMEOUT": "1s", "KORVANE_PROXY_BODY_TIMEOUT": "1s",
                       "KORVANE_PROXY_IDLE_TIMEOUT": "1s", "KORVANE_PROXY_WRITE_TIMEOUT": "1s"})
    r = svc.rpc(svc.issue_token(), {"command": ["get-package-versions"], "params": {}})
    assert r.status == 200, r.body


# -- callers that do not take up their answers -------------------------------------------------

def small_window(svc, rcvbuf):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)  # before connecting: the window
    s.settimeout(10)
    s.connect((svc.host, svc.port))
    return s


def test_caller_that_stops_reading_its_answers_loses_the_connection(service):
    # Requests keep coming but not one answer is read: once the socket buffers are full the
    # service's write makes no progress, it stops reading requests, and after the write wait the
    # connection ends (the caller's next send meets the reset).
    svc = service(env={"KORVANE_PROXY_WRITE_TIMEOUT": "1s"})
    with small_window(svc, 4096) as s:
        s.setblocking(False)
        ended = None
        give_up = time.monotonic() + 20
        while ended is None and time.monotonic() < give_up:
            try:
                s.send(HEALTH * 256)
            except BlockingIOError:
                time.sleep(0.05)
            except (ConnectionResetError, BrokenPipeError) as e:
                ended = e
        assert ended is not None, "still open 20 s after the caller stopped reading"
    assert svc.request("GET", "/health").status == 200
    assert "\tERROR\t" not in svc.output()


def test_slow_reader_of_a_large_answer_gets_all_of_it(agent_sim, service):
    # An 8 MiB answer, more than the socket buffers can hold, read a mebibyte at a time with
    # pauses shorter than the 1 s write wait: each write that makes progress renews the wait, so
    # the connection outlives it several times over and the answer arrives whole.
    sim = agent_sim("--mode", "long", "--long-bytes", str(8 << 20))
    svc = service(agent_socket=sim.socket_path, env={"KORVANE_PROXY_WRITE_TIMEOUT": "1s"})
    body = json.dumps({"command": ["get-package-versions"], "params": {}}).encode()
    head = (b"POST /api/v1/rpc HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n"
            b"Content-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
            % (svc.issue_token().encode(), len(body)))
    with small_window(svc, 65536) as s:
        s.sendall(head + body)
        got = b""
        while True:
            taken = 0
            while taken < 1 << 20:
                b = s.recv(65536)
                if not b:
                    break
                got += b
                taken += len(b)
            if not b:
                break
            time.sleep(0.6)
    status, headers, answer = parse(got)
    assert status == 200
    assert len(answer) == int(headers["content-length"]) >= 8 << 20
    json.loads(answer)


# -- framing ----------------------------------------------------------------------------------

SMUGGLED = b"GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"


@pytest.mark.parametrize("head,status", [
    (b"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501),
    (b"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", 501),
    (b"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n", 501),
    (b"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", 400),
    (b"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n", 400),
    (b"POST /health HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 400),
    (b"POST /health HTTP/1.1\r\nHost: x\r\nHost: y\r\nContent-Length: 0\r\n\r\n", 400),
], ids=["gzip", "identity", "chunked-identity", "chunked-twice", "coding-and-length", "no-host",
        "two-hosts"])
def test_ambiguous_framing_is_refused_and_nothing_behind_it_is_served(svc_default, head, status):
    with connect(svc_default) as s:
        s.sendall(head + SMUGGLED)
        raw = read_until_closed(s)
    assert raw is not None
    assert parse(raw)[0] == status
    assert raw.count(b"HTTP/1.1 ") == 1, raw


# -- bodies cut short -------------------------------------------------------------------------

def test_token_body_cut_by_a_half_close_is_answered_from_what_came(svc_default):
    svc = svc_default
    with connect(svc) as s:
        s.sendall(kaid_head(svc, b"Content-Length: %d\r\n" % len(TOKEN_REQUEST)) + TOKEN_REQUEST[:20])
        time.sleep(0.1)
        s.shutdown(socket.SHUT_WR)
        raw = read_until_closed(s)
    status, headers, body = parse(raw)
    assert (status, json.loads(body)) == (400, INVALID_FORMAT)
    assert headers["connection"] == "close"


def test_token_body_with_a_malformed_second_chunk_is_answered_from_what_came(svc_default):
    svc = svc_default
    with connect(svc) as s:
        # The guard and the handler see the first chunk; the request behind the bad chunk header
        # is never read as one.
        s.sendall(kaid_head(svc, b"Transfer-Encoding: chunked\r\n") + chunk(TOKEN_REQUEST[:20])
                  + b"zz\r\n" + SMUGGLED)
        raw = read_until_closed(s)
    status, headers, body = parse(raw)
    assert (status, json.loads(body)) == (400, INVALID_FORMAT)
    assert headers["connection"] == "close"
    assert raw.count(b"HTTP/1.1 ") == 1
