#!/usr/bin/env bash
# `make bench`: a release build, then one run of every benchmark; the report goes to bench/results/.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
KAP_BUILD_DIR="$ROOT/build" /usr/bin/python3 bench/run_bench.py
