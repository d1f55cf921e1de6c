#!/usr/bin/env bash
# Runs a command with its own /etc/korvane-agent-proxy, in a private mount namespace, so the
# service's fixed secret paths point into a folder of ours and the host's /etc is never touched.
#   scripts/private-etc.sh SECRETS_DIR COMMAND [ARGS...]
# The command keeps this script's PID (every step execs), so callers can signal it directly.
# As root the command runs as root; as any other user it runs in a user namespace of its own,
# as that namespace's root (the caller's own identity outside it).
set -euo pipefail
secrets=$(realpath "$1"); shift
work="$secrets.overlay"  # beside the secrets folder, so it goes away with it
chmod -R u+rwX "$work" 2>/dev/null || true  # overlay leaves its work folder mode 0
rm -rf "$work"
mkdir -p "$work/upper" "$work/work"
export KAP_PRIVATE_ETC_SECRETS="$secrets" KAP_PRIVATE_ETC_WORK="$work"
userns=()
[ "$(id -u)" -eq 0 ] || userns=(--user --map-root-user)
exec unshare "${userns[@]}" --mount --propagation private sh -c '
  set -e
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$KAP_PRIVATE_ETC_WORK/upper,workdir=$KAP_PRIVATE_ETC_WORK/work" /etc
  mkdir -p /etc/korvane-agent-proxy
  mount --bind "$KAP_PRIVATE_ETC_SECRETS" /etc/korvane-agent-proxy
  unset KAP_PRIVATE_ETC_SECRETS KAP_PRIVATE_ETC_WORK
  exec "$@"' sh "$@"
