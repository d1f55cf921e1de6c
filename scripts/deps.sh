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
  debhelper dpkg-dev fakeroot lintian logrotate man-db jq python3-yaml ccache strace linux-perf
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

# Installing a daemon's package starts its service (the broker and nginx here), which the tests
# do not use: they start their own. A service that this installation started is stopped again;
# one that was already running, or whose package was there before, is left as it is.
SERVICES=(mosquitto nginx)
started_by_us=()
is_active() {
  command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ] &&
    systemctl is-active --quiet "$1" 2>/dev/null
}
was_active=()
for svc in "${SERVICES[@]}"; do
  if is_active "$svc"; then was_active+=("$svc"); fi
done

$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

for svc in "${SERVICES[@]}"; do
  case " ${was_active[*]} " in *" $svc "*) continue ;; esac
  newly_installed=0
  for p in "${missing[@]}"; do
    case $p in "$svc" | "$svc"-*) newly_installed=1 ;; esac
  done
  if [ $newly_installed -eq 1 ] && is_active "$svc"; then started_by_us+=("$svc"); fi
done
for svc in "${started_by_us[@]}"; do
  echo "deps: stopping $svc, which installing its package started"
  $SUDO systemctl stop "$svc" || true
done
