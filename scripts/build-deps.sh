#!/usr/bin/env bash
# `make deb`'s dependencies: the Build-Depends of debian/control (and the tools dpkg-buildpackage
# itself needs), installed with apt-get build-dep and nothing else. Starts and stops no service.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

missing_tools() {
  local p
  for p in dpkg-dev build-essential; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

tools=$(missing_tools)
if [ -z "$tools" ] && dpkg-checkbuilddeps >/dev/null 2>&1; then
  exit 0
fi
if [ -n "$SUDO" ] && ! command -v sudo >/dev/null 2>&1; then
  echo "build-deps: missing build dependencies; install them as root (bash scripts/build-deps.sh)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
install_deps() {
  # shellcheck disable=SC2086
  if [ -n "$tools" ]; then $SUDO apt-get install -y -qq --no-install-recommends $tools >/dev/null; fi
  $SUDO apt-get build-dep -y -qq --no-install-recommends ./ >/dev/null
}
echo "build-deps: installing the build dependencies of debian/control"
# The package index is refreshed only when what it holds does not suffice.
install_deps 2>/dev/null || { $SUDO apt-get update -qq && install_deps; }
