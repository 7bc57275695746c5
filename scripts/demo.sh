#!/usr/bin/env bash
# Demo: builds Kestrune and runs the real relay against a local etcd, a local
# mosquitto and the stand-in data-relay service, all on 127.0.0.1. The
# stand-in sends one start request with a sample OPC DA configuration; the
# demo shows the Result the relay answers and the setting as it arrives on
# the MQTT topic "dataRelay/topics", then stops the relay with SIGTERM and
# shows its exit status. Every process it starts is stopped on the way out.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

scripts/deps.sh
BUILD=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target kestrune kestrune-standin

WORK=$(mktemp -d /tmp/kestrune-demo.XXXXXX)
PIDS=()
cleanup() {
  set +e
  exec 3>&- 2>/dev/null
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# A port nobody listens on, from a range the usual servers do not use.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 20000))
    if ! (exec 9<>/dev/tcp/127.0.0.1/$p) 2>/dev/null; then echo "$p"; return; fi
  done
}
wait_for() {  # wait_for <seconds> <command...>
  local until=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $until ] || { echo "timed out waiting for: $*" >&2; return 1; }
    sleep 0.2
  done
}

ETCD_PORT=$(free_port); ETCD_PEER=$(free_port); ETCD_METRICS=$(free_port)
MQTT_PORT=$(free_port); RELAY_PORT=$(free_port)

echo "== starting etcd on 127.0.0.1:$ETCD_PORT"
etcd --logger=zap --log-level=error --name demo --data-dir "$WORK/etcd" \
  --listen-client-urls "http://127.0.0.1:$ETCD_PORT" --advertise-client-urls "http://127.0.0.1:$ETCD_PORT" \
  --listen-peer-urls "http://127.0.0.1:$ETCD_PEER" --initial-advertise-peer-urls "http://127.0.0.1:$ETCD_PEER" \
  --initial-cluster "demo=http://127.0.0.1:$ETCD_PEER" --listen-metrics-urls "http://127.0.0.1:$ETCD_METRICS" \
  >"$WORK/etcd.log" 2>&1 &
PIDS+=($!)
wait_for 30 env ETCDCTL_API=3 etcdctl --endpoints="127.0.0.1:$ETCD_PORT" endpoint health

echo "== starting mosquitto on 127.0.0.1:$MQTT_PORT"
cat >"$WORK/mosquitto.conf" <<EOF
listener $MQTT_PORT 127.0.0.1
allow_anonymous true
persistence false
user root
EOF
mosquitto -c "$WORK/mosquitto.conf" >"$WORK/mosquitto.log" 2>&1 &
PIDS+=($!)
wait_for 10 mosquitto_pub -h 127.0.0.1 -p "$MQTT_PORT" -t demo/ping -m ping

echo "== starting the stand-in data-relay service on 127.0.0.1:$RELAY_PORT"
mkfifo "$WORK/standin.in"
"$BUILD/testing/kestrune-standin" --port "$RELAY_PORT" <"$WORK/standin.in" >"$WORK/standin.out" 2>&1 &
PIDS+=($!)
exec 3>"$WORK/standin.in"
wait_for 10 grep -q '^listening' "$WORK/standin.out"

mkdir -p "$WORK/etc"
cat >"$WORK/etc/config.yaml" <<EOF
instanceId: opcda-demo
service:
  id: svc-opcda
  name: opcda
etcd:
  endpoints: ["127.0.0.1:$ETCD_PORT"]
  dialTimeout: 10
dataRelayGrpc:
  host: 127.0.0.1
  port: $RELAY_PORT
  waitTime: 1s
mq:
  type: mqtt
  mqtt:
    host: 127.0.0.1
    port: $MQTT_PORT
log:
  level: 4
  format: text
EOF

mosquitto_sub -h 127.0.0.1 -p "$MQTT_PORT" -t dataRelay/topics -C 1 >"$WORK/published.json" &
SUB=$!
PIDS+=($SUB)

echo "== starting kestrune (project demo-project)"
"$BUILD/cmd/kestrune/kestrune" --project demo-project --config "$WORK/etc" >"$WORK/kestrune.log" 2>&1 &
RELAY=$!
PIDS+=($RELAY)
wait_for 30 grep -q '^stream open start' "$WORK/standin.out"
wait_for 30 grep -q '^stream open proxy' "$WORK/standin.out"
grep '^stream open' "$WORK/standin.out"

CONFIG='{"port":4840,"expire":3600,"setting":{"project":"ignored","dataType":"opcda","table":[{"id":"t1","title":"Boiler"}],"tableData":[{"id":"r1","name":"Boiler 1","table":{"id":"t1","title":"Boiler"}}],"dataPoint":[{"id":"p1","name":"Temperature","table":"t1","tableData":{"id":"r1","name":"Boiler 1","table":{"id":"t1","title":"Boiler"}}}]}}'
echo "== the stand-in sends a start request"
echo "start demo-1 $CONFIG" >&3
wait_for 30 grep -q '^result start' "$WORK/standin.out"
echo "Result: $(grep '^result start' "$WORK/standin.out")"

wait_for 30 test -s "$WORK/published.json"
echo "== published on dataRelay/topics:"
cat "$WORK/published.json"; echo

echo "== stopping kestrune with SIGTERM"
kill -TERM "$RELAY"
set +e
wait "$RELAY"
STATUS=$?
set -e
echo "kestrune exit status: $STATUS"
echo "== last log lines of kestrune:"
tail -n 5 "$WORK/kestrune.log"
[ "$STATUS" -eq 0 ]
