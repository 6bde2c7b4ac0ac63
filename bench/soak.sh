#!/usr/bin/env bash
# Soak benchmark: bench/soak.sh BUILD_DIR [REQUESTS]
#
# Starts mosquitto, sms-emulator and kavix-host with the plugin on free
# loopback ports, drives REQUESTS (default 1000000) mixed requests through the
# host (bench/soak_client: HTTP keep-alive connections and MQTT 5 requesters)
# and injects a fault every 10 s, in turn: the emulator killed with SIGKILL and
# started again on its port, the emulator stopped for 6 s (SIGSTOP, SIGCONT),
# the broker restarted on its port. The client prints the host's VmRSS, open
# files and threads at the start, every 100000 requests and at the end, then
# the requests that did not succeed, by kind.
#
# Environment: SOAK_HTTP_CLIENTS (56), SOAK_MQTT_CLIENTS (8), SOAK_LOG_LEVEL
# (warning: a million access-log lines would measure the disk),
# SOAK_FAULT_EVERY (10 seconds), SOAK_KEEP (set: keep the processes' logs).
set -euo pipefail
[ $# -ge 1 ] || { sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
build=$1
requests=${2:-1000000}
bin=$build/bin
plugin=$build/lib/libKavixPluginSms.so
mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)
for f in "$bin/kavix-host" "$bin/sms-emulator" "$bin/soak_client" "$plugin" "$mosquitto"; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "soak: $f is missing" >&2; exit 1; }
done

dir=$(mktemp -d /tmp/sms-soak.XXXXXX)
broker_pid="" emulator_pid="" host_pid="" client_pid=""
cleanup() {
  for pid in $client_pid $host_pid $emulator_pid $broker_pid; do
    kill -CONT "$pid" 2>/dev/null || true
    kill -TERM "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  if [ -n "${SOAK_KEEP:-}" ]; then echo "soak: logs kept in $dir" >&2; else rm -rf "$dir"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

started=$(date +%s.%N)
elapsed() { awk -v s="$started" -v n="$(date +%s.%N)" 'BEGIN { printf "%.1f", n - s }'; }
say() { echo "fault at $(elapsed) s: $*"; }

# Until FILE holds TEXT or 15 s pass; the process PID must stay alive meanwhile.
await_line() {
  local file=$1 text=$2 pid=$3
  for _ in $(seq 1500); do
    grep -q "$text" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
  done
  echo "soak: no \"$text\" in $file" >&2
  return 1
}

# A loopback port nobody listens on.
free_port() {
  local port
  for _ in $(seq 200); do
    port=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return 0; }
  done
  echo "soak: no free port" >&2
  return 1
}

broker_port=$(free_port)
{
  echo "listener $broker_port 127.0.0.1"
  echo "allow_anonymous true"
  echo "persistence false"
  echo "set_tcp_nodelay true"
  if [ "$(id -u)" -eq 0 ]; then echo "user root"; fi # its folder is ours, not the mosquitto user's
} >"$dir/mosquitto.conf"

start_broker() {
  "$mosquitto" -c "$dir/mosquitto.conf" >>"$dir/mosquitto.log" 2>&1 &
  broker_pid=$!
  for _ in $(seq 1500); do
    (exec 3<>"/dev/tcp/127.0.0.1/$broker_port") 2>/dev/null && return 0
    kill -0 "$broker_pid" 2>/dev/null || break
    sleep 0.01
  done
  echo "soak: mosquitto did not start" >&2
  return 1
}

sms_port=0
start_emulator() {
  : >"$dir/emulator.out"
  "$bin/sms-emulator" --port "$sms_port" --preload live/demo >"$dir/emulator.out" 2>>"$dir/emulator.err" &
  emulator_pid=$!
  await_line "$dir/emulator.out" "sms-emulator listening on" "$emulator_pid"
  sms_port=$(sed -n 's/^sms-emulator listening on .*:\([0-9]*\)$/\1/p' "$dir/emulator.out")
}

start_broker
start_emulator
secret="soak-$RANDOM$RANDOM$RANDOM"
SMS_RPC_SECRET=$secret "$bin/kavix-host" --plugin "$plugin" --http-port 0 --sms-port "$sms_port" \
  --mqtt "tcp://127.0.0.1:$broker_port" --log-level "${SOAK_LOG_LEVEL:-warning}" \
  >"$dir/host.out" 2>"$dir/host.err" &
host_pid=$!
await_line "$dir/host.out" "kavix-host listening on http://" "$host_pid"
http_port=$(sed -n 's|^kavix-host listening on http://127.0.0.1:\([0-9]*\).*|\1|p' "$dir/host.out")
# the host's MQTT subscriptions are in place once it answers on a topic
for _ in $(seq 50); do
  mosquitto_rr -V 5 -h 127.0.0.1 -p "$broker_port" -t /kxsms/getSmsConfig -e /soak/ready -m '{}' -W 1 \
    >/dev/null 2>&1 && break
done

echo "soak: broker $broker_port, emulator $sms_port, host http $http_port (pid $host_pid), $requests requests," \
  "a fault every ${SOAK_FAULT_EVERY:-10} s"
SMS_RPC_SECRET=$secret "$bin/soak_client" --http-port "$http_port" --mqtt-port "$broker_port" --host-pid "$host_pid" \
  --requests "$requests" --http-clients "${SOAK_HTTP_CLIENTS:-56}" --mqtt-clients "${SOAK_MQTT_CLIENTS:-8}" &
client_pid=$!

# Sleeps in short steps so that the end of the client is seen at once.
pause() {
  local steps=$(($1 * 10))
  for _ in $(seq "$steps"); do
    kill -0 "$client_pid" 2>/dev/null || return 1
    sleep 0.1
  done
}

fault=0
while pause "${SOAK_FAULT_EVERY:-10}"; do
  case $((fault % 3)) in
    0)
      kill -KILL "$emulator_pid"
      wait "$emulator_pid" 2>/dev/null || true
      start_emulator
      say "emulator killed (SIGKILL) and started again on port $sms_port"
      ;;
    1)
      say "emulator stopped (SIGSTOP) for 6 s"
      kill -STOP "$emulator_pid"
      sleep 6
      kill -CONT "$emulator_pid"
      ;;
    2)
      kill -TERM "$broker_pid"
      wait "$broker_pid" 2>/dev/null || true
      start_broker
      say "broker restarted on port $broker_port"
      ;;
  esac
  fault=$((fault + 1))
done

status=0
wait "$client_pid" || status=$?
client_pid=""

# The host once the load is gone: its connections have closed by now.
sleep 5
if kill -0 "$host_pid" 2>/dev/null; then
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$host_pid/status")
  threads=$(awk '/^Threads:/ { print $2 }' "/proc/$host_pid/status")
  fds=$(ls "/proc/$host_pid/fd" | wc -l)
  echo "idle 5 s after the end: VmRSS $rss kB  fds $fds  threads $threads"
else
  echo "soak: kavix-host is gone" >&2
  status=1
fi
echo "$fault faults injected in $(elapsed) s"
if [ -s "$dir/host.err" ]; then
  echo "kavix-host's log ($(wc -l <"$dir/host.err") lines), last lines:"
  tail -n 5 "$dir/host.err"
fi
exit "$status"
