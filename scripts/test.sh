#!/usr/bin/env bash
# `make test`: every unit test (CTest) and every black-box test (pytest against the built binary).
set -uo pipefail
BUILD=${1:-$(pwd)/build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"

status=0
echo "== unit tests"
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" || status=1

echo "== black-box tests"
KAP_BUILD_DIR="$BUILD" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/blackbox
rc=$?
if [ $rc -ne 0 ]; then status=1; fi

exit $status
