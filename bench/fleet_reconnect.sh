#!/usr/bin/env bash
# Reconnect storm: bench/fleet_reconnect.sh BUILD_DIR [options]
#   --nodes LIST      fleet sizes (default "1 10 40")
#   --reps N          interleaved repetitions (3)
#   --outage S        seconds the broker stays away (0.2)
# One broker, one emulator, N hosts each under its own prefix. The broker is
# stopped and started again on the same port; the figure is the time from
# its restart until every host answers one request (mqtt_load probes each
# node until it answers), and the spread of the hosts' CONNECTs (first to
# last "MQTT connected" after the restart).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/mqtt_lib.sh"

usage() { sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; }
case "${1:-}" in -h | --help | "") usage; exit 0 ;; esac
build=$1
shift
sizes="1 10 40" reps=3 outage=0.2
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --nodes) sizes=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --outage) outage=$2; shift 2 ;;
    *) echo "bench/fleet_reconnect.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

bench_init "$build"
export HOST_LOG_LEVEL=information # the "MQTT connected" lines
core_broker=0 core_servers=1-8 core_emulators=9-10 core_load=11-14
results=$work/results
: >"$results"

# ms since the epoch of the last "MQTT connected" line of a host's log
connected_at() {
  grep "MQTT connected to" "$1" | tail -1 | awk '{print $1" "$2}' | xargs -I{} date -d {} +%s%3N
}

for rep in $(seq "$reps"); do
  for n in $sizes; do
    start_broker "$core_broker"
    port=${broker_uri##*:}
    start_emulator "$core_emulators"
    host_pids=() outs=() nodes=()
    for i in $(seq 0 $((n - 1))); do
      start_host_nowait "$core_servers" "node$i" "$emulator_port"
      host_pids+=("$host_pid")
      outs+=("$host_out")
      nodes+=("node$i")
    done
    for i in "${!host_pids[@]}"; do start_host_wait "${host_pids[i]}" "${outs[i]}"; done
    list=$(IFS=,; echo "${nodes[*]}")
    "$bin/mqtt_load" --uri "$broker_uri" --nodes "$list" --requests "$n" --ready-ms 30000 >/dev/null 2>&1 ||
      { echo "the fleet of $n did not answer before the restart" >&2; exit 1; }
    stop_pids "$broker_pid"
    sleep "$outage"
    pin "$core_broker"
    "${pinned[@]}" /usr/sbin/mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
    broker_pid=$!
    bench_pids+=("$broker_pid")
    restarted=$(date +%s%3N)
    for _ in $(seq 100); do port_busy "$port" && break; sleep 0.02; done
    pin "$core_load"
    if "${pinned[@]}" "$bin/mqtt_load" --uri "$broker_uri" --nodes "$list" --requests "$n" --ready-ms 60000 \
      >/dev/null 2>&1; then
      served=$(($(date +%s%3N) - restarted))
    else
      served=failed
    fi
    first= last=
    for out in "${outs[@]}"; do
      at=$(connected_at "${out%.out}.err")
      [ -z "$first" ] || [ "$at" -lt "$first" ] && first=$at
      [ -z "$last" ] || [ "$at" -gt "$last" ] && last=$at
    done
    echo "$n $rep served_ms=$served spread_ms=$((last - first))" >>"$results"
    stop_pids "${host_pids[@]}" "$emulator_pid" "$broker_pid"
  done
done

value() { awk -v n="$1" -v want="$2" '$1==n {for (i=3;i<=NF;i++) {split($i,p,"="); if (p[1]==want) print p[2]}}' "$results"; }
echo "Reconnect storm: the broker away ${outage} s and back; median of $reps interleaved runs (min–max)"
echo "| hosts | time to full service ms | CONNECT spread ms |"
echo "|---|---|---|"
for n in $sizes; do
  echo "| $n | $(value "$n" served_ms | stats | awk '{printf "%s (%s–%s)", $1, $2, $3}') | $(value "$n" spread_ms | stats | awk '{printf "%s (%s–%s)", $1, $2, $3}') |"
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine shares the cores)"
