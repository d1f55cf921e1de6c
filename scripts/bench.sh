#!/usr/bin/env bash
# `make bench`: a release build of what the benchmarks run, then one run of every benchmark; the
# report goes to bench/results/. BENCH_ONLY=instructions (or latency, throughput, memory; several
# with commas) runs only those phases and leaves the committed report alone.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
micro=$(ninja -C build -t targets all | sed -n 's/^\(bench_micro_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
# shellcheck disable=SC2086
cmake --build build -j "$(nproc)" --target korvane-agent-proxy agent-sim agent-rtt agent-client-rtt \
  mqtt-pub-rate $micro
KAP_BUILD_DIR="$ROOT/build" /usr/bin/python3 bench/run_bench.py
