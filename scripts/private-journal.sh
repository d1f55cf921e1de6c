#!/usr/bin/env bash
# Runs a command with its standard output and error connected to a private systemd-journald, the
# way systemd runs a unit with StandardOutput=journal (JOURNAL_STREAM set), in a private mount
# namespace: the journal files go to JOURNAL_DIR and the host's journal is never touched.
#   scripts/private-journal.sh JOURNAL_DIR COMMAND [ARGS...]
#   journalctl -D JOURNAL_DIR -o json     # afterwards, or while it runs
# SIGTERM and SIGINT are passed on to the command; once it has ended the journal is closed and
# the script exits with the command's status.
set -euo pipefail
self=$(realpath "$0")

case "${1:-}" in
  --stream)
    # Now connected to the journal: tell the command which stream that is.
    shift
    JOURNAL_STREAM=$(stat -L -c %d:%i "/proc/$$/fd/1")
    export JOURNAL_STREAM
    exec "$@"
    ;;
  --inside)
    shift
    mount -t tmpfs tmpfs /run
    mkdir -p /run/systemd/journal /run/systemd/journald.conf.d /run/log/journal
    mount --bind "$KAP_PRIVATE_JOURNAL" /run/log/journal
    unset KAP_PRIVATE_JOURNAL
    printf '%s\n' '[Journal]' 'Storage=volatile' 'ReadKMsg=no' 'ForwardToSyslog=no' \
      'ForwardToKMsg=no' 'ForwardToConsole=no' 'ForwardToWall=no' \
      >/run/systemd/journald.conf.d/private.conf
    # Both children die with this script, even when it is killed outright.
    setpriv --pdeathsig KILL /lib/systemd/systemd-journald </dev/null >/dev/null 2>&1 &
    journald=$!
    for _ in $(seq 200); do
      [ -S /run/systemd/journal/stdout ] && break
      sleep 0.05
    done
    setpriv --pdeathsig KILL systemd-cat --identifier=korvane-agent-proxy "$self" --stream "$@" &
    child=$!
    trap 'kill -TERM "$child" 2>/dev/null || true' TERM
    trap 'kill -INT "$child" 2>/dev/null || true' INT
    set +e
    while kill -0 "$child" 2>/dev/null; do
      wait "$child"
    done
    wait "$child"
    status=$?
    kill -TERM "$journald"
    wait "$journald"
    exit "$status"
    ;;
esac

journal=$(realpath "$1")
shift
export KAP_PRIVATE_JOURNAL="$journal"
exec unshare --mount --propagation private "$self" --inside "$@"
