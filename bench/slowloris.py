#!/usr/bin/python3
"""A slowloris crowd and a legitimate caller beside it, for `make bench`.

The crowd (`python3 slowloris.py crowd PORT CONNECTIONS SECONDS`) keeps CONNECTIONS connections to
127.0.0.1:PORT, each trickling a request head that never ends: the request line at once, then one
header byte per connection every second. A connection the server closes is opened again at once,
so the crowd stays at its size for the whole run. It prints one JSON line of counts at the end.

The caller (`caller()`, which run_bench.py calls while the crowd runs in a process of its own) opens a fresh connection for each
GET /health, one at a time, and times each from connect to the end of the answer."""

import json
import selectors
import socket
import sys
import time

TRICKLE_EVERY = 1.0  # seconds between two header bytes on one connection
HEAD_START = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
TRICKLE = b"X-Wait: 0\r\n"


def crowd(port, size, seconds):
    """Runs the crowd for `seconds`; returns its counts."""
    sel = selectors.DefaultSelector()
    conns = {}  # socket -> [next byte index into TRICKLE (cycling), time of the next byte]
    counts = {"opened": 0, "closed_by_server": 0, "connect_failed": 0, "bytes_sent": 0}
    end = time.monotonic() + seconds

    def open_one():
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect_ex(("127.0.0.1", port))
        except OSError:
            counts["connect_failed"] += 1
            s.close()
            return
        counts["opened"] += 1
        # The request line goes once the connection is up (writable); stagger the trickle so that
        # the crowd's bytes spread over each second.
        conns[s] = [-1, time.monotonic() + TRICKLE_EVERY * (counts["opened"] % 100) / 100]
        sel.register(s, selectors.EVENT_WRITE | selectors.EVENT_READ)

    def drop(s, by_server):
        if by_server:
            counts["closed_by_server"] += 1
        sel.unregister(s)
        del conns[s]
        s.close()

    while len(conns) < size:
        open_one()
    while time.monotonic() < end:
        now = time.monotonic()
        for key, ev in sel.select(0.05):
            s = key.fileobj
            if s not in conns:
                continue
            if ev & selectors.EVENT_READ:
                # The server answered (408, 503, …) or closed: either way this connection is over.
                try:
                    s.recv(4096)
                except OSError:
                    pass
                drop(s, True)
                open_one()
                continue
            if ev & selectors.EVENT_WRITE and conns[s][0] < 0:
                try:
                    counts["bytes_sent"] += s.send(HEAD_START)
                except OSError:
                    drop(s, True)
                    open_one()
                    continue
                conns[s][0] = 0
                sel.modify(s, selectors.EVENT_READ)
        for s, st in list(conns.items()):
            if st[0] < 0 or st[1] > now:
                continue
            try:
                counts["bytes_sent"] += s.send(TRICKLE[st[0]:st[0] + 1])
            except OSError:
                drop(s, True)
                open_one()
                continue
            st[0] = (st[0] + 1) % len(TRICKLE)
            st[1] = now + TRICKLE_EVERY
    for s in list(conns):
        drop(s, False)
    sel.close()
    return counts


def caller(port, seconds, pause, timeout):
    """GET /health on a fresh connection, one after another for `seconds`, `pause` seconds apart;
    returns the latencies in µs of the 200 answers and a list of the failures."""
    req = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
    lat, failures = [], []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t0 = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout) as s:
                s.settimeout(max(0.001, timeout - (time.monotonic() - t0)))
                s.sendall(req)
                buf = b""
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    buf += chunk
            if buf.startswith(b"HTTP/1.1 200 ") and buf.endswith(b'{"status":"ok"}\n'):
                lat.append((time.monotonic() - t0) * 1e6)
            else:
                failures.append("answer %r" % buf[:12])
        except socket.timeout:
            failures.append("no answer within %g s" % timeout)
        except OSError as e:
            failures.append(type(e).__name__)
        time.sleep(pause)
    return lat, failures


if __name__ == "__main__":
    if len(sys.argv) != 5 or sys.argv[1] != "crowd":
        sys.exit("usage: slowloris.py crowd PORT CONNECTIONS SECONDS")
    print(json.dumps(crowd(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))), flush=True)
