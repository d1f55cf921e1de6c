#!/usr/bin/env bash
# Runs a command with its own /etc/korvane-agent-proxy, in a private mount namespace, so the
# service's fixed secret paths point into a folder of ours and the host's /etc is never touched.
#   scripts/private-etc.sh SECRETS_DIR COMMAND [ARGS...]
# The command keeps this script's PID (every step execs), so callers can signal it directly.
set -euo pipefail
secrets=$(realpath "$1"); shift
work="$secrets.overlay"  # beside the secrets folder, so it goes away with it
rm -rf "$work"
mkdir -p "$work/upper" "$work/work"
export KAP_PRIVATE_ETC_SECRETS="$secrets" KAP_PRIVATE_ETC_WORK="$work"
exec unshare --mount --propagation private sh -c '
  set -e
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$KAP_PRIVATE_ETC_WORK/upper,workdir=$KAP_PRIVATE_ETC_WORK/work" /etc
  mkdir -p /etc/korvane-agent-proxy
  mount --bind "$KAP_PRIVATE_ETC_SECRETS" /etc/korvane-agent-proxy
  unset KAP_PRIVATE_ETC_SECRETS KAP_PRIVATE_ETC_WORK
  exec "$@"' sh "$@"
