#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need. Idempotent.
set -euo pipefail

PKGS=(
  build-essential g++ cmake ninja-build pkg-config lld clang-14 libclang-rt-14-dev clang-format clang-tidy-14
  libboost1.81-dev libboost-json1.81-dev libboost-stacktrace1.81-dev libssl-dev libfmt-dev
  libpaho-mqtt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  mosquitto mosquitto-clients openssl
  python3 python3-pytest python3-jwt python3-paho-mqtt python3-matplotlib
  systemd util-linux curl wrk nginx-light nghttp2-client valgrind
  debhelper dpkg-dev fakeroot lintian logrotate man-db jq python3-yaml ccache strace
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "deps: missing ${missing[*]}; install them as root (bash scripts/deps.sh)" >&2
    exit 1
  fi
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# The broker is started by the tests themselves; do not leave the packaged one running.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet mosquitto 2>/dev/null; then
  $SUDO systemctl stop mosquitto || true
fi
