#!/usr/bin/python3
"""What the service asks of the agent, and what it says of refused callers, under a crowd: through
the binary given (default: the build folder's korvane-agent-proxy), against the stand-in agent
answering each command after 2 s. Prints the most agent connections open at once under 500
concurrent RPCs of one token user, the commands delivered for 500 callers that send an RPC and
hang up half a second later, and the log lines that 3 000 refused credentials leave at the
default level.

    KAP_BUILD_DIR=$PWD/build python3 bench/bounds_probe.py [path/to/korvane-agent-proxy]"""
import selectors
import shutil
import socket
import subprocess
import sys
import time

import measure
import run_bench as rb

CROWD = 500
AGENT_DELAY_MS = 2000


def concurrent_rpcs(port, raw, agent_sock):
    """CROWD RPCs sent at once, each on its own connection; the answers' statuses and the agent's
    own count of the most connections it had open at once."""
    sel = selectors.DefaultSelector()
    conns = []
    for _ in range(CROWD):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(raw)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        conns.append(s)
    statuses, got, t0 = {}, 0, time.monotonic()
    while got < CROWD and time.monotonic() - t0 < 90:
        for key, _ in sel.select(0.2):
            try:
                data = key.fileobj.recv(65536)
            except BlockingIOError:
                continue
            status = data[9:12].decode() if data else "closed"
            statuses[status] = statuses.get(status, 0) + 1
            got += 1
            sel.unregister(key.fileobj)
    for s in conns:
        s.close()
    return statuses, rb.agent_stats(agent_sock)["peak_open"], time.monotonic() - t0


def hang_ups(port, raw, agent_sock):
    """CROWD callers that send an RPC and hang up half a second later, long before an answer can
    come: the commands the agent receives."""
    before = rb.agent_stats(agent_sock)["requests"]
    conns = [socket.create_connection(("127.0.0.1", port)) for _ in range(CROWD)]
    for s in conns:
        s.sendall(raw)
    time.sleep(0.5)
    for s in conns:
        s.close()
    time.sleep(8)
    return rb.agent_stats(agent_sock)["requests"] - before - 1  # less the stats query itself


def refused_credentials(port, fx, log_file):
    """3 000 requests with wrong credentials, a third of each kind; the log lines they leave."""
    mark = log_file.stat().st_size
    bad = [measure.http_request("POST", "/api/v1/rpc", b"{}", {"Authorization": "Bearer x.y.z"}),
           measure.http_request("POST", "/api/v1/token", fx.token_body.encode(), {"X-Auth": "wrong"}),
           measure.http_request("POST", "/api/v1/mqtt-publish", b"{}", {"X-API-Key": "wrong"})]
    client, codes = measure.KeepAliveClient(port), {}
    for i in range(3000):
        code = client.request(bad[i % 3])
        codes[code] = codes.get(code, 0) + 1
    client.close()
    time.sleep(2.5)  # the summary goes out on the service's one-second tick
    with open(log_file, "rb") as f:
        f.seek(mark)
        return codes, f.read().decode(errors="replace").splitlines()


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else None
    fx = rb.Fixture()
    agent_sock = rb.WORK / "slow-agent.sock"
    rb.start([str(rb.BUILD / "tools/agent-sim/agent-sim"), "--socket", str(agent_sock), "--delay-ms",
              str(AGENT_DELAY_MS)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not agent_sock.exists():
        time.sleep(0.05)
    fx.agent_sock = agent_sock
    try:
        _, port, _, log_file = fx.start_service(binary=binary)
        raw = measure.http_request("POST", "/api/v1/rpc", fx.rpc_body.encode(), fx.rpc_headers)
        statuses, peak, took = concurrent_rpcs(port, raw, agent_sock)
        print("%d concurrent RPCs of one user, the agent answering after %d ms: at most %d agent connections "
              "at once; answers %s in %.1f s" % (CROWD, AGENT_DELAY_MS, peak, statuses, took))
        time.sleep(3)
        print("%d callers that send an RPC and hang up 0.5 s later: %d commands delivered to the agent" % (
            CROWD, hang_ups(port, raw, agent_sock)))
        codes, lines = refused_credentials(port, fx, log_file)
        print("3000 refused credentials (answers %s): %d log lines at the default level" % (codes, len(lines)))
        for line in lines[:5]:
            print("  " + line[:300])
    finally:
        rb.stop_all()
        for b in rb.brokers:
            rb.broker_stop(b)
        shutil.rmtree(rb.WORK, ignore_errors=True)


if __name__ == "__main__":
    main()
