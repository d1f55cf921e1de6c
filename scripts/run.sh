#!/usr/bin/env bash
# `make run`: starts the service in the foreground with a stand-in agent, a local TLS Mosquitto
# broker and development secrets, all under one run folder. Works as root or as any user.
#   KAP_RUN_DIR      the run folder (default BUILD/run); one run at a time uses a folder
#   KORVANE_PROXY_PORT, KAP_BROKER_PORT   the service's port (11234) and the broker's (18883)
set -euo pipefail
BUILD=${1:-$(pwd)/build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
RUN=${KAP_RUN_DIR:-$BUILD/run}
RUN=$(realpath -m "$RUN")
PORT=${KORVANE_PROXY_PORT:-11234}
BROKER_PORT=${KAP_BROKER_PORT:-18883}

# One run per folder: a second run refuses while the first holds the lock, before it touches
# the first one's files. The lock file lies beside the folder so that clearing the folder
# keeps it.
mkdir -p "$(dirname "$RUN")"
exec 9>>"$RUN.lock"
if ! flock -n 9; then
  cat >&2 <<MSG
make run: another development run is using $RUN (pid $(cat "$RUN.lock.pid" 2>/dev/null || echo '?')).
Stop it (Ctrl-C in its terminal), or start this one beside it with its own folder and ports:
  KAP_RUN_DIR=$RUN-2 KORVANE_PROXY_PORT=$((PORT + 1)) KAP_BROKER_PORT=$((BROKER_PORT + 1)) make run
MSG
  exit 1
fi
echo $$ > "$RUN.lock.pid"

# The overlay's work folder can be left without permissions; give them back before removing.
chmod -R u+rwX "$RUN" 2>/dev/null || true
rm -rf "$RUN"
mkdir -p "$RUN/secrets" "$RUN/velmora" "$RUN/broker"
chmod 700 "$RUN/secrets"

# Development credentials, fresh for every run.
openssl rand -hex 32 > "$RUN/secrets/jwt-secret"
KAID="dev-kaid-$(openssl rand -hex 4)"
KAID_TOKEN=$(openssl rand -hex 24)
API_KEY=$(openssl rand -hex 16)
echo "$KAID" > "$RUN/velmora/kaid"
echo "$KAID_TOKEN" > "$RUN/velmora/kaid-token"
echo '{"message_loss_observability": true}' > "$RUN/velmora/feature_flags.json"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  bash "$ROOT/tests/fixtures/broker/broker.sh" stop "$RUN/broker" >/dev/null 2>&1 || true
  rm -f "$RUN.lock.pid"
}
trap cleanup EXIT

# Stand-in agent on a Unix socket. Children do not inherit the lock (9>&-), so that a leftover
# child cannot hold it after this run ends.
AGENT_SOCK="$RUN/agent.sock"
"$BUILD/tools/agent-sim/agent-sim" --socket "$AGENT_SOCK" > "$RUN/agent-sim.log" 2>&1 9>&- &
pids+=($!)
for _ in $(seq 50); do [ -S "$AGENT_SOCK" ] && break; sleep 0.1; done

# Local broker with a throwaway CA; the KAID and its token are its credentials. Debian installs
# it in /usr/sbin, which is not on an ordinary user's PATH.
export PATH="$PATH:/usr/sbin:/sbin"
BROKER_LINE="ssl://127.0.0.1:$BROKER_PORT, KAID $KAID (log $RUN/broker.log)"
if ! command -v mosquitto >/dev/null 2>&1; then
  BROKER_LINE="NONE: mosquitto is not installed, so publishing will only queue (make deps installs it)"
elif ! BROKER_USERS="$KAID:$KAID_TOKEN" \
  bash "$ROOT/tests/fixtures/broker/broker.sh" start "$RUN/broker" "$BROKER_PORT" > "$RUN/broker.log" 2>&1 9>&-; then
  BROKER_LINE="NONE: the local broker did not start (see $RUN/broker.log), so publishing will only queue"
fi

export KORVANE_PROXY_PORT="$PORT"
export KORVANE_PROXY_LOG_FILE_PATHS="stdout,$RUN/korvane-agent-proxy.log"
export KORVANE_PROXY_SENTRY_DSN=""
export KORVANE_PROXY_SENTRY_TAGS_PATH="$RUN/velmora/.sentry_tags"
export KORVANE_PROXY_SOCKET_PATH="$AGENT_SOCK"
export KORVANE_PROXY_KAID_PATH="$RUN/velmora/kaid"
export KORVANE_PROXY_KAID_TOKEN_PATH="$RUN/velmora/kaid-token"
export KORVANE_PROXY_FEATURE_FLAGS_PATH="$RUN/velmora/feature_flags.json"
export KORVANE_PROXY_MQTT_URL="ssl://127.0.0.1:$BROKER_PORT"
export KORVANE_PROXY_API_KEY="$API_KEY"
[ -f "$RUN/broker/ca.crt" ] && export SSL_CERT_FILE="$RUN/broker/ca.crt"

URL="http://127.0.0.1:$PORT"
cat <<MSG
korvane-agent-proxy development run (folder $RUN)
  stand-in agent : $AGENT_SOCK (log $RUN/agent-sim.log)
  MQTT broker    : $BROKER_LINE
  secrets        : $RUN/secrets, seen by the service as /etc/korvane-agent-proxy
  service log    : stdout and $RUN/korvane-agent-proxy.log

Try, from another shell (needs curl and jq; each command prints an error and fails if the
service refuses):
  curl -sS --fail-with-body $URL/health
  OUT=\$(curl -sS --fail-with-body -X POST $URL/api/v1/token \\
      -H 'Content-Type: application/json' -H 'X-Auth: $KAID_TOKEN' \\
      -d '{"username":"alice","site_path":"/home/alice/public_html"}') \\
    && TOKEN=\$(printf '%s' "\$OUT" | jq -r .data.token) || echo "no token issued: \$OUT" >&2
  curl -sS --fail-with-body -X POST $URL/api/v1/rpc \\
      -H 'Content-Type: application/json' -H "Authorization: Bearer \$TOKEN" \\
      -d '{"command":["malware","malicious","list"],"params":{}}'
  curl -sS --fail-with-body -X POST $URL/api/v1/mqtt-publish \\
      -H 'Content-Type: application/json' -H 'X-API-Key: $API_KEY' \\
      -d '{"timestamp":1765800000,"reporter_id":"r1","reporter_increment":1,"message_reporter_id":"m1","message_reporter_increment":1,"message_type":"scan","stage":"done","kaid":"$KAID"}'
Stop with Ctrl-C. (The publish answer {"status":"ok"} means the record was queued for the
broker, not that the broker has it: with no broker it waits in the queue.)

MSG
# Not exec: the trap above must stop the agent and the broker when the service ends.
"$ROOT/scripts/private-etc.sh" "$RUN/secrets" "$BUILD/korvane-agent-proxy" 9>&- &
svc=$!
trap 'kill -TERM $svc 2>/dev/null || true' INT TERM
wait $svc || true
wait $svc 2>/dev/null || true
