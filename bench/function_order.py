"""`make function-order`: writes src/proxy/function_order.txt, the order in which the linker lays
out the service's functions.

The service runs under callgrind with the bench's stand-in agent and broker; its counters are
dumped after start-up and a quiet spell, after each endpoint has served a few requests (/health
also on a thousand connections opened at once), and once more at exit.
Functions are listed in the order of the phase that first ran them: start-up, /health, the agent
command, the token, publishing, shutdown. A service that has started and serves /health then
runs code that lies together, rather than a little of every page of the binary. The list is
only a layout: a name the binary no longer has is skipped by the linker."""

import os
import resource
import shutil
import subprocess
import sys
import time
from pathlib import Path

import measure
import run_bench as rb

OUT = rb.ROOT / "src" / "proxy" / "function_order.txt"
REQUESTS_PER_PHASE = 30
IDLE_SECONDS = 6
HELD_CONNECTIONS = 1000
BINARY_NAME = "korvane-agent-proxy"
# What the C runtime runs before main (and at exit), in objects of its own that callgrind does not
# name; listed first so that their sections lie with the start-up code.
BEFORE_MAIN = ["_start", "deregister_tm_clones", "register_tm_clones", "__do_global_dtors_aux", "frame_dummy"]


def executed(profile):
    """Mangled names of the service binary's functions that ran in one callgrind dump, in the
    order the dump first names them."""
    names, seen = [], set()
    ob = cob = None
    for line in Path(profile).read_text(errors="replace").splitlines():
        if line.startswith("ob="):
            ob = cob = line[3:]
        elif line.startswith("cob="):
            cob = line[4:]
        elif line.startswith("fn=") or line.startswith("cfn="):
            name = line.split("=", 1)[1]
            owner = ob if line.startswith("fn=") else cob
            cob = ob
            if owner and owner.endswith("/" + BINARY_NAME) and name not in seen and not name.startswith("0x"):
                seen.add(name)
                names.append(name)
    return names


def main():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    out_file = rb.WORK / "callgrind.out"
    fx = rb.Fixture()
    try:
        prefix = ["valgrind", "--tool=callgrind", "--callgrind-out-file=%s" % out_file, "--trace-children=no",
                  "--dump-instr=no", "--collect-jumps=no", "--demangle=no", "--compress-strings=no",
                  "--compress-pos=no", "-q"]
        svc, port, _, _ = fx.start_service(prefix=prefix, ready_timeout=120)

        def dump():
            subprocess.run(["callgrind_control", "--dump", str(svc.pid)], check=True, capture_output=True,
                           timeout=120)

        phases = [("start-up", None),
                  ("GET /health", measure.http_request("GET", "/health")),
                  ("POST /api/v1/rpc", measure.http_request("POST", "/api/v1/rpc", fx.rpc_body.encode(),
                                                            fx.rpc_headers)),
                  ("POST /api/v1/token", measure.http_request("POST", "/api/v1/token", fx.token_body.encode(),
                                                              fx.token_headers)),
                  ("POST /api/v1/mqtt-publish", measure.http_request("POST", "/api/v1/mqtt-publish",
                                                                     fx.pub_body.encode(), fx.pub_headers))]
        client = measure.KeepAliveClient(port)
        for name, raw in phases:
            if raw is None:
                time.sleep(IDLE_SECONDS)  # what a quiet service runs now and then
            else:
                for _ in range(REQUESTS_PER_PHASE):
                    status = client.request(raw)
                    if status != 200:
                        sys.exit("function-order: %s answered %d" % (name, status))
                    time.sleep(0.01)
            if name == "GET /health":
                # Many connections at once, each with one request, then idle and closed.
                held = rb.hold_connections(port, HELD_CONNECTIONS)
                time.sleep(1)
                for s in held:
                    s.close()
            time.sleep(1)
            dump()
        client.close()
        measure.stop_process(svc, timeout=120, resend=2)
    finally:
        rb.stop_all()
        for b in rb.brokers:
            rb.broker_stop(b)

    # callgrind.out.1 .. .5 are the phases' dumps, callgrind.out what ran from the last dump to exit.
    profiles = [Path("%s.%d" % (out_file, i)) for i in range(1, len(phases) + 1)] + [out_file]
    labels = [name for name, _ in phases] + ["shutdown"]
    order, seen = list(BEFORE_MAIN), set(BEFORE_MAIN)
    counts = []
    for label, profile in zip(labels, profiles):
        fresh = [n for n in executed(profile) if n not in seen]
        seen.update(fresh)
        order += fresh
        counts.append("%s %d" % (label, len(fresh)))
    head = ["# The service's functions in the order of first use (`make function-order` writes this",
            "# file; the linker reads it). New functions per phase: " + ", ".join(counts) + "."]
    OUT.write_text("\n".join(head + order) + "\n")
    print("function-order: %d functions written to %s (%s)" % (len(order), OUT.relative_to(rb.ROOT),
                                                              ", ".join(counts)))


if __name__ == "__main__":
    try:
        main()
    finally:
        if not os.environ.get("BENCH_KEEP"):
            shutil.rmtree(rb.WORK, ignore_errors=True)
