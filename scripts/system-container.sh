#!/usr/bin/env bash
# A booted Debian 12 with systemd as PID 1, in a container on this machine, for the system test
# (`make test-system`): the package installed, started, upgraded and purged by a real systemd.
#
#   system-container.sh deps             install debootstrap and systemd-nspawn (Debian packages)
#   system-container.sh up               build the root folder once (debootstrap), boot a
#                                        throwaway copy of it; prints the PID of its systemd
#   system-container.sh run PID CMD...   run CMD inside the container, as root
#   system-container.sh cp PID SRC DEST  copy a file from this machine to DEST inside
#   system-container.sh down PID         power it off and wait for it
#
# The root folder is kept under $KAP_SYSTEM_ROOT_DIR (default /var/lib/machines), named after the
# packages it holds, so that a second run boots in seconds; every boot writes to a memory
# overlay over it (systemd-nspawn --volatile=overlay) and leaves it as it was. The container
# shares this machine's network: a service inside listens on this machine's loopback. Needs
# root. Exit status 3 from `up` means that no container can boot here (the message says why).
set -euo pipefail

ROOT_DIR=${KAP_SYSTEM_ROOT_DIR:-/var/lib/machines}
# What the test needs inside beyond the minimal base: systemd itself, the tools the test drives
# (curl, logrotate, python3 for the stand-in broker check) and the libraries of the service and
# of the stand-in agent, so that installing the package needs no package index.
PACKAGES=(systemd systemd-sysv dbus procps curl logrotate python3 ca-certificates
  libssl3 libpaho-mqtt1.3 libfmt9 libboost-json1.81.0 libstdc++6)

log() { echo "system-container: $*" >&2; }

deps() {
  local missing=() p
  for p in debootstrap systemd-container; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    # The container needs root anyway: the test skips and says so.
    log "not root: ${missing[*]} not installed"
    return 0
  fi
  log "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
    { DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; }
}

# The Debian mirror apt already uses on this machine.
mirror() {
  local m
  m=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
  [[ -n $m ]] || m=$(awk '$1=="deb"{print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
  [[ -n $m ]] || { log "no Debian mirror configured for apt"; return 1; }
  echo "$m"
}

root_path() {
  local key
  key=$(printf '%s\n' bookworm "${PACKAGES[@]}" | sha256sum | cut -c1-10)
  echo "$ROOT_DIR/kap-system-$key"
}

cannot() {
  log "$*"
  exit 3
}

build_root() {
  local root=$1
  [[ -x $root/lib/systemd/systemd ]] && return 0
  mkdir -p "$ROOT_DIR"
  rm -rf "$root.partial"
  log "building $root (debootstrap, once)"
  local list
  list=$(IFS=,; echo "${PACKAGES[*]}")
  if ! debootstrap --variant=minbase --include="$list" bookworm "$root.partial" "$(mirror)" \
    >"$root.debootstrap.log" 2>&1; then
    tail -n 20 "$root.debootstrap.log" >&2
    rm -rf "$root.partial"
    cannot "debootstrap failed (log: $root.debootstrap.log)"
  fi
  echo kap-system >"$root.partial/etc/hostname"
  # Nothing inside starts at boot that the test does not ask for.
  rm -f "$root.partial"/etc/systemd/system/*.wants/apt-daily*.timer \
    "$root.partial"/etc/systemd/system/timers.target.wants/*
  mv "$root.partial" "$root"
}

up() {
  [[ $(id -u) -eq 0 ]] || cannot "needs root"
  command -v systemd-nspawn >/dev/null && command -v debootstrap >/dev/null ||
    cannot "systemd-nspawn or debootstrap is missing (system-container.sh deps installs them)"
  local root
  root=$(root_path)
  build_root "$root"
  local console
  console=$(mktemp /tmp/kap-system-console.XXXXXX)
  # --keep-unit --register=no: no service manager or machined is needed on this machine.
  setsid systemd-nspawn --quiet --keep-unit --register=no --volatile=overlay -D "$root" -b \
    --console=pipe >"$console" 2>&1 </dev/null &
  local nspawn=$! pid="" state=""
  for _ in $(seq 1 600); do
    pid=$(pgrep -P "$nspawn" -x systemd || true)
    if [[ -n $pid ]]; then
      state=$(nsenter -t "$pid" -m -u -i -n -p -- systemctl is-system-running 2>/dev/null || true)
      if [[ $state == running || $state == degraded ]]; then
        rm -f "$console"
        echo "$pid"
        return 0
      fi
    fi
    kill -0 "$nspawn" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM "$nspawn" 2>/dev/null || true
  local why
  why=$(tail -n 5 "$console" | tr '\n' ' ')
  rm -f "$console"
  cannot "the container did not boot (state: ${state:-none}): $why"
}

run() {
  local pid=$1
  shift
  nsenter -t "$pid" -m -u -i -n -p -- "$@"
}

cp_in() {
  local pid=$1 src=$2 dest=$3
  # Through a pipe into the container's own view of its files (its root is an overlay).
  run "$pid" sh -c 'mkdir -p "$(dirname "$1")" && cat > "$1"' sh "$dest" <"$src"
  if [[ -x $src ]]; then run "$pid" chmod 0755 "$dest"; else run "$pid" chmod 0644 "$dest"; fi
}

down() {
  local pid=$1 parent
  parent=$(ps -o ppid= -p "$pid" | tr -d ' ')
  [[ -n $parent ]] || return 0
  run "$pid" systemctl poweroff --no-block >/dev/null 2>&1 || kill -TERM "$parent" 2>/dev/null || true
  for _ in $(seq 1 300); do
    kill -0 "$parent" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$parent" 2>/dev/null || true
}

cmd=${1:-}
shift || true
case $cmd in
  deps) deps ;;
  up) up ;;
  run) run "$@" ;;
  cp) cp_in "$@" ;;
  down) down "$@" ;;
  *) sed -n '2,17p' "$0" >&2; exit 2 ;;
esac
