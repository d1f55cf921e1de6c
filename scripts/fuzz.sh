#!/usr/bin/env bash
# `make fuzz`: builds every libFuzzer target with clang and runs each for FUZZ_SECONDS (default 120)
# on a scratch copy of its seed corpus (fuzz/corpus/<target minus fuzz_>). Findings land in
# build-fuzz/findings and fail the run. FUZZ_RUNS=N runs each target for N executions instead (still
# bounded by FUZZ_SECONDS, which then defaults to 900).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
RUNS=${FUZZ_RUNS:-}
if [ -n "$RUNS" ]; then SECONDS_EACH=${FUZZ_SECONDS:-900}; else SECONDS_EACH=${FUZZ_SECONDS:-120}; fi
runs_arg=""; [ -n "$RUNS" ] && runs_arg="-runs=$RUNS"
B=build-fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B $B -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAP_FUZZ=ON >/dev/null
targets=$(cd fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//')
cmake --build $B -j "$(nproc)" --target $targets
mkdir -p $B/findings
status=0
for t in $targets; do
  seeds="fuzz/corpus/${t#fuzz_}"
  work=$B/corpus/$t
  rm -rf "$work"; mkdir -p "$work"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  dict=""; [ -f "fuzz/${t#fuzz_}.dict" ] && dict="-dict=fuzz/${t#fuzz_}.dict"
  echo "== $t for ${RUNS:+$RUNS runs or }${SECONDS_EACH}s"
  if ! ASAN_OPTIONS=detect_leaks=1 $B/fuzz/$t "$work" $dict -max_total_time="$SECONDS_EACH" $runs_arg \
      -artifact_prefix=$B/findings/$t- -print_final_stats=1 -rss_limit_mb=2048 -timeout=10 \
      2> $B/$t.log; then
    echo "FAIL: $t (see $B/$t.log and $B/findings)"; status=1
  fi
  grep -E 'stat::number_of_executed_units|Done [0-9]+ runs' $B/$t.log | tail -1 || true
done
exit $status
