"""What the service holds in total, tried through the binary: bodies of requests that will be
refused are never buffered, the connection budget sheds idle connections first and shortens the
waits of slow callers under pressure, and request bodies held at once stay within their budget."""

import socket
import threading
import time
from pathlib import Path

import pytest

from conftest import sanitizer_build, wait_for

HEALTH = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"


def connect(svc, timeout=15):
    s = socket.create_connection((svc.host, svc.port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


_leftover = {}


def read_answer(s):
    """(status, {lower-case name: value}, body) of one answer with a Content-Length, or of one
    that ends with the connection; bytes of a next answer are kept for the next call."""
    raw = _leftover.pop(s.fileno(), b"")
    while b"\r\n\r\n" not in raw:
        b = s.recv(65536)
        if not b:
            break
        raw += b
    head, _, rest = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    if "content-length" in headers:
        want = int(headers["content-length"])
        while len(rest) < want:
            b = s.recv(65536)
            if not b:
                break
            rest += b
        body, extra = rest[:want], rest[want:]
        if extra:
            _leftover[s.fileno()] = extra
    else:
        body = rest
        while True:
            try:
                b = s.recv(65536)
            except ConnectionResetError:
                break
            if not b:
                break
            body += b
    return int(lines[0].split()[1]), headers, body


def closed_by_peer(s, timeout=10):
    s.settimeout(timeout)
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def vm_kb(pid, key):
    status = Path("/proc/%d/status" % pid).read_text()
    return int(next(l.split()[1] for l in status.splitlines() if l.startswith(key + ":")))


# -- credentials before bodies -----------------------------------------------------------------

REFUSED_HEADS = [
    # (request line and fields, status, body) of requests refused on their head alone
    (b"POST /api/v1/rpc HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer nope\r\n", 401, None),
    (b"POST /api/v1/mqtt-publish HTTP/1.1\r\nHost: x\r\nX-API-Key: wrong\r\n", 401,
     b"invalid or missing api key\n"),
    (b"POST /api/v1/token HTTP/1.1\r\nHost: x\r\nX-Auth: wrong\r\n", 401, b"invalid KAID token\n"),
    (b"POST /nowhere HTTP/1.1\r\nHost: x\r\n", 404, b"404 page not found\n"),
    (b"PUT /health HTTP/1.1\r\nHost: x\r\n", 405, b""),
]


@pytest.mark.parametrize("head,status,text", REFUSED_HEADS)
def test_a_refused_request_with_a_short_body_is_answered_and_the_connection_goes_on(
        service, head, status, text):
    svc = service()
    with connect(svc) as s:
        s.sendall(head + b"Content-Length: 1000\r\n\r\n" + b"x" * 1000 + HEALTH)
        got, headers, body = read_answer(s)
        assert got == status
        if text is not None:
            assert body == text
        assert headers.get("connection") != "close"
        # The thrown-away body was not read as a request: the next one is /health.
        got, _, body = read_answer(s)
        assert (got, body) == (200, b'{"status":"ok"}\n')


@pytest.mark.parametrize("framing", [b"Content-Length: 1000000", b"Transfer-Encoding: chunked"])
def test_a_refused_request_with_a_long_or_chunked_body_is_answered_at_once_then_closed(
        service, framing):
    svc = service()
    with connect(svc) as s:
        # Only the head is sent: the answer must not wait for the body.
        s.sendall(REFUSED_HEADS[1][0] + framing + b"\r\n\r\n")
        got, headers, body = read_answer(s)
        assert (got, body) == (401, b"invalid or missing api key\n")
        assert headers["connection"] == "close"
        assert closed_by_peer(s)


def test_the_debug_request_line_says_the_body_was_not_read(service):
    svc = service(env={"DEBUG": "true"})
    with connect(svc) as s:
        s.sendall(REFUSED_HEADS[1][0] + b"Content-Length: 12\r\n\r\nsecret-stuff")
        assert read_answer(s)[0] == 401
    assert svc.wait_log(r"HTTP request: method=POST url=/api/v1/mqtt-publish body=\(not read\)")
    assert "secret-stuff" not in svc.output()
    # An admitted request's line still shows its body.
    res = svc.request("POST", "/api/v1/mqtt-publish", body=b"{}",
                      headers={"X-API-Key": svc.api_key})
    assert res.status in (200, 400)
    assert svc.wait_log(r"HTTP request: method=POST url=/api/v1/mqtt-publish body=\{\}")


def crowd(svc, n, send, hold):
    """n connections that each send `send(k)`, then hold their socket until `hold` is set."""
    socks, errors = [], []

    def one(k):
        try:
            s = connect(svc, timeout=60)
            socks.append(s)
            s.sendall(send(k))
        except OSError as e:
            errors.append(e)

    ts = [threading.Thread(target=one, args=(k,), daemon=True) for k in range(n)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(60)
    return socks, errors


def test_bodies_without_a_credential_are_not_held(service):
    svc = service()
    assert svc.request("GET", "/health").status == 200
    before = vm_kb(svc.proc.pid, "VmRSS")
    size = (1 << 20) - 64
    heads = [h for h, _, _ in REFUSED_HEADS]
    # 300 callers, each declaring a body just under the limit and sending half of it, then
    # holding the connection open.
    socks, _ = crowd(svc, 300, lambda k: heads[k % len(heads)] + b"Content-Length: %d\r\n\r\n" % size
                     + b"z" * (size // 2), None)
    time.sleep(1)
    peak = vm_kb(svc.proc.pid, "VmHWM")
    for s in socks:
        s.close()
    grown = (peak - before) / 1024
    print("resident growth: %.1f MB" % grown)
    if not sanitizer_build():
        assert grown < 32, "grew %.1f MB" % grown
    assert svc.request("GET", "/health").status == 200


# -- the body budget ---------------------------------------------------------------------------

def test_bodies_past_the_body_budget_are_refused_with_503(service):
    svc = service(env={"KORVANE_PROXY_MAX_BODY_BUFFER": "100000"})
    key = b"X-API-Key: " + svc.api_key.encode() + b"\r\n"
    head = b"POST /api/v1/mqtt-publish HTTP/1.1\r\nHost: x\r\n" + key
    with connect(svc) as first:
        # Holds 60 000 of the 100 000 bytes while its body trickles.
        first.sendall(head + b"Content-Length: 60000\r\n\r\n{")
        time.sleep(0.3)
        with connect(svc) as second:
            second.sendall(head + b"Content-Length: 60000\r\n\r\n{")
            got, headers, body = read_answer(second)
            assert (got, body) == (503, b"server busy\n")
            assert headers["retry-after"] == "1"
            assert headers["connection"] == "close"
        # A chunked body is held as it grows, and refused when it would pass the budget.
        with connect(svc) as third:
            third.sendall(head + b"Transfer-Encoding: chunked\r\n\r\n"
                          + b"%x\r\n" % 50000 + b"z" * 50000 + b"\r\n")
            assert read_answer(third)[:3:2] == (503, b"server busy\n")
    assert svc.wait_log(r"WARN\t.*request bodies held at once reached their budget of 100000 bytes")
    # Once the first caller is gone its share is free again.
    time.sleep(0.3)
    res = svc.request("POST", "/api/v1/mqtt-publish", body=b"x" * 60000,
                      headers={"X-API-Key": svc.api_key})
    assert res.status != 503


# -- the connection budget ---------------------------------------------------------------------

def callers(svc, n, sent, answered=False, apart=0.0):
    """Opens `n` connections in turn, each sending `sent` (and reading its answer when `answered`),
    `apart` seconds apart so that their order is plain to the service."""
    out = []
    for _ in range(n):
        s = connect(svc)
        s.sendall(sent)
        if answered:
            assert read_answer(s)[0] == 200
        out.append(s)
        time.sleep(apart)
    return out


def test_at_the_budget_the_longest_idle_connection_makes_room(service):
    svc = service(env={"KORVANE_PROXY_MAX_CONNECTIONS": "8"})
    idle = callers(svc, 8, HEALTH, answered=True, apart=0.05)
    # A ninth caller is served: the oldest idle connection was closed for it.
    with connect(svc) as s:
        s.sendall(HEALTH)
        assert read_answer(s)[0] == 200
    assert closed_by_peer(idle[0])
    # The newest idle ones are still served.
    idle[-1].sendall(HEALTH)
    assert read_answer(idle[-1])[0] == 200
    assert svc.wait_log(r"WARN\t.*8 connections open, the budget")
    for s in idle:
        s.close()


def test_with_none_idle_the_slowest_head_makes_room(service):
    svc = service(env={"KORVANE_PROXY_MAX_CONNECTIONS": "4"})
    # Four callers each in the middle of a request head: none of them idle.
    slow = callers(svc, 4, b"GET /health HTTP/1.1\r\n", apart=0.05)
    with connect(svc) as s:
        s.sendall(HEALTH)
        assert read_answer(s)[0] == 200
    # The one that started first was closed for it; the others still finish their heads.
    assert closed_by_peer(slow[0])
    slow[-1].sendall(b"Host: x\r\n\r\n")
    assert read_answer(slow[-1])[0] == 200
    for s in slow:
        s.close()


def test_with_none_idle_or_slow_a_new_caller_waits_in_the_queue_until_one_ends(service):
    svc = service(env={"KORVANE_PROXY_MAX_CONNECTIONS": "4"})
    # Four callers whose heads are read, each owing the body it declared: busy, not slow to ask.
    busy = callers(svc, 4, b"GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n")
    waiting = connect(svc)
    waiting.sendall(HEALTH)
    waiting.settimeout(0.5)
    with pytest.raises(socket.timeout):
        waiting.recv(1)  # not accepted yet
    busy[0].close()
    waiting.settimeout(15)
    assert read_answer(waiting)[0] == 200
    for s in busy[1:] + [waiting]:
        s.close()


def test_under_a_slow_crowd_larger_than_the_budget_health_is_answered(service):
    svc = service(env={"KORVANE_PROXY_MAX_CONNECTIONS": "20",
                       "KORVANE_PROXY_PRESSURE_TIMEOUT": "1s",
                       "KORVANE_PROXY_HEADER_TIMEOUT": "120s"})
    stop = threading.Event()
    opened = [0]

    def slowloris():
        # Keeps 40 connections trickling a head, a byte every half second, opening new ones as
        # the service closes them; bounded by `stop` and by 40 s.
        socks = []
        end = time.monotonic() + 40
        while not stop.is_set() and time.monotonic() < end:
            while len(socks) < 40:
                try:
                    s = socket.create_connection((svc.host, svc.port), timeout=0.2)
                    s.sendall(b"GET /health HTTP/1.1\r\n")
                    socks.append(s)
                    opened[0] += 1
                except OSError:
                    break
            for s in list(socks):
                try:
                    s.sendall(b"X")
                except OSError:
                    socks.remove(s)
                    s.close()
            time.sleep(0.5)
        for s in socks:
            s.close()

    t = threading.Thread(target=slowloris, daemon=True)
    t.start()
    try:
        time.sleep(2)
        for _ in range(5):
            with connect(svc, timeout=30) as s:
                s.sendall(HEALTH)
                assert read_answer(s)[0] == 200
            time.sleep(0.5)
    finally:
        stop.set()
        t.join(60)
    # The trickling heads lost their connections to the short wait and came back.
    assert opened[0] > 40


# -- framing -----------------------------------------------------------------------------------

def test_http_1_0_with_transfer_encoding_is_answered_then_closed(service):
    svc = service()
    with connect(svc) as s:
        s.sendall(b"GET /health HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked"
                  b"\r\n\r\n3\r\nabc\r\n0\r\n\r\n")
        got, headers, body = read_answer(s)
        assert (got, body) == (200, b'{"status":"ok"}\n')
        assert headers.get("connection") != "keep-alive"
        assert closed_by_peer(s)
    # The same with HTTP/1.1 keeps the connection.
    with connect(svc) as s:
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked"
                  b"\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + HEALTH)
        assert read_answer(s)[0] == 200
        assert read_answer(s)[0] == 200


def test_the_413_line_carries_a_long_path_cut(service):
    svc = service(env={"KORVANE_PROXY_MAX_BODY_BYTES": "10"})
    path = b"/" + b"p" * 100000
    with connect(svc) as s:
        s.sendall(b"POST " + path + b" HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n")
        assert read_answer(s)[0] == 413
    line = svc.wait_log(r"request body too large.*")
    assert line
    text = next(l for l in svc.lines() if "request body too large" in l)
    assert len(text) < 1000
    assert "(100001 bytes)" in text
