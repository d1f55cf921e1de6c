#!/usr/bin/env bash
# The naming rule and the layout, held by tools: snake_case file names, clang-format (.clang-format)
# on every C++ file, and clang-tidy's identifier check (.clang-tidy) on every product source,
# compiled as the build compiles it.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
BUILD=${1:-build-lint}
status=0

bad=$(git ls-files 'src/*' 'tools/*' 'tests/*' 'bench/*' 'fuzz/*.cpp' | grep -E '\.(cpp|h|py)$' \
  | xargs -n1 basename | grep -vE '^[a-z0-9_]+\.(cpp|h|py)$' || true)
if [ -n "$bad" ]; then echo "lint: file names not in snake_case:"; echo "$bad"; status=1; fi

# The same files `make format` rewrites.
unformatted=$(find src tools tests bench fuzz \( -name '*.cpp' -o -name '*.h' \) | sort \
  | while read -r f; do clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || echo "$f"; done)
if [ -n "$unformatted" ]; then
  echo "lint: not as clang-format writes them (make format rewrites them):"; echo "$unformatted"
  status=1
fi

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# clang 14 spells the language level c++2b, and finds libbacktrace's header only in GCC's folder.
gcc_include=$(gcc -print-file-name=include)
run-clang-tidy-14 -quiet -p "$BUILD" -j "$(nproc)" \
  -extra-arg=-std=c++2b -extra-arg=-idirafter -extra-arg="$gcc_include" \
  "$ROOT/src/" >"$BUILD/clang-tidy.log" 2>&1 || true
if grep -E '(warning|error): ' "$BUILD/clang-tidy.log" | grep -q .; then
  grep -E '(warning|error): ' "$BUILD/clang-tidy.log" | sort -u
  echo "lint: clang-tidy found the problems above"
  status=1
fi
[ $status -eq 0 ] && echo "lint: clean"
exit $status
