#!/usr/bin/env bash
# Fleet benchmark: bench/fleet.sh BUILD_DIR [options]
#   --nodes LIST      fleet sizes (default "1 4 16 32")
#   --inflight K      requests in flight per node (16)
#   --qos Q           request QoS (1)
#   --reps N          interleaved repetitions (3)
#   --warmup S        seconds before each measured window (1)
#   --duration S      measured seconds per run (3)
# One broker; per node an emulator and a host whose topics are mounted under
# its own prefix ("nodeI/kxsms/..."), then the same number of mqtt_echo
# responders ("echoI/kxsms/..."). mqtt_load keeps K isOnline requests in
# flight per node. Prints the total rate, round trips, the broker's CPU (one
# core is all mosquitto uses), the hosts' CPU per request and the load
# client's CPU, for the hosts and for the echoes. Then the reconnect storm
# (bench/fleet_reconnect.sh; FLEET_RECONNECT_NODES, default "1 10 40"), and
# the cluster rows (bench/fleet_cluster.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/mqtt_lib.sh"

usage() { sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; }
case "${1:-}" in -h | --help | "") usage; exit 0 ;; esac
build=$1
shift
sizes="1 4 16 32" k=16 qos=1 reps=3 warmup=1 duration=3
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --nodes) sizes=$2; shift 2 ;;
    --inflight) k=$2; shift 2 ;;
    --qos) qos=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    *) echo "bench/fleet.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

bench_init "$build"
# cores: broker 0, hosts (or echoes) 1-8, emulators 9-10, load client 11-14
core_broker=0 core_servers=1-8 core_emulators=9-10 core_load=11-14 load_cores=4

start_broker "$core_broker"
start_emulator "$core_emulators"
prefixes=1
host_has_prefix "$core_servers" "$emulator_port" || prefixes=0
stop_pids "$emulator_pid"

echo "broker $broker_uri; $k in flight per node, QoS $qos, host log level ${HOST_LOG_LEVEL:-warning}"
echo "cores: broker $core_broker, hosts or echoes $core_servers, emulators $core_emulators, load $core_load; load average $(cut -d' ' -f1-3 /proc/loadavg)"
[ "$prefixes" = 0 ] && echo "this kavix-host has no mqtt.topic_prefix: every host would answer every request, so hosts run at N=1 only"

results=$work/results
: >"$results"

join() { local IFS=,; echo "$*"; }

run_load() { # target N rep nodes watch...
  local target=$1 n=$2 rep=$3 nodes=$4 procs conns line
  shift 4
  procs=$((n * k < load_cores ? n * k : load_cores))
  # at most 32 requests in flight per connection: beyond the broker's Receive
  # Maximum (mosquitto's max_inflight_messages, 20) paho holds QoS 1 publishes
  # back and lets them go up to a second late (README, Scaling)
  conns=$(((n * k + procs * 32 - 1) / (procs * 32)))
  pin "$core_load"
  line=$("${pinned[@]}" "$bin/mqtt_load" --uri "$broker_uri" --nodes "$nodes" --qos "$qos" --inflight "$k" \
    --procs "$procs" --connections "$conns" --warmup "$warmup" --duration "$duration" --ready-ms 30000 \
    --watch "broker=$broker_pid" "$@" 2>>"$work/load.err") || line="mqtt_load failed"
  echo "$target $n $rep $line" >>"$results"
}

for n in $sizes; do
  host_pids=() emulator_pids=() echo_pids=() host_nodes=() echo_nodes=() outs=()
  if [ "$prefixes" = 1 ] || [ "$n" = 1 ]; then
    for i in $(seq 0 $((n - 1))); do
      start_emulator "$core_emulators"
      emulator_pids+=("$emulator_pid")
      prefix=node$i
      [ "$prefixes" = 0 ] && prefix=""
      start_host_nowait "$core_servers" "$prefix" "$emulator_port"
      host_pids+=("$host_pid")
      outs+=("$host_out")
      host_nodes+=("$prefix")
    done
    for i in "${!host_pids[@]}"; do start_host_wait "${host_pids[i]}" "${outs[i]}"; done
  fi
  outs=()
  for i in $(seq 0 $((n - 1))); do
    start_echo "$core_servers" "echo$i"
    echo_pids+=("$echo_pid")
    outs+=("$echo_out")
    echo_nodes+=("echo$i")
  done
  for i in "${!echo_pids[@]}"; do start_echo_wait "${echo_pids[i]}" "${outs[i]}"; done

  # one unmeasured pass first: the first seconds of freshly started hosts
  # run well below their later rate
  saved_duration=$duration
  duration=2
  if [ ${#host_pids[@]} -gt 0 ]; then run_load warm-host "$n" 0 "$(join "${host_nodes[@]}")"; fi
  run_load warm-echo "$n" 0 "$(join "${echo_nodes[@]}")"
  duration=$saved_duration
  for rep in $(seq "$reps"); do
    if [ ${#host_pids[@]} -gt 0 ]; then
      run_load host "$n" "$rep" "$(join "${host_nodes[@]}")" --watch "servers=$(join "${host_pids[@]}")" \
        --watch "emulators=$(join "${emulator_pids[@]}")"
    fi
    run_load echo "$n" "$rep" "$(join "${echo_nodes[@]}")" --watch "servers=$(join "${echo_pids[@]}")"
  done
  stop_pids "${host_pids[@]}" "${echo_pids[@]}"
  [ ${#emulator_pids[@]} -gt 0 ] && stop_pids "${emulator_pids[@]}"
done

# value TARGET N NAME: values of NAME over the repetitions; derived values:
# per_req_NAME (CPU µs per request), cores_NAME (CPU cores over the window)
value() {
  awk -v t="$1" -v n="$2" -v want="$3" '$1==t && $2==n {
      delete kv; for (i=4;i<=NF;i++) {split($i,p,"="); kv[p[1]]=p[2]}
      if (want ~ /^per_req_/) {m=substr(want,9); if (kv["completed"]>0) printf "%.1f\n", kv[m]*1e6/kv["completed"]}
      else if (want ~ /^cores_/) {m=substr(want,7); if (kv["window_s"]>0) printf "%.2f\n", kv[m]/kv["window_s"]}
      else if (want in kv) print kv[want]}' "$results"
}
med() { value "$@" | stats | cut -d' ' -f1; }
range() { value "$@" | stats | awk '{if ($1=="-") print "-"; else printf "%.0f (%.0f–%.0f)", $1, $2, $3}'; }
sum_of() { awk -v t="$1" -v n="$2" '$1==t {for (i=4;i<=NF;i++) {split($i,kv,"="); if (kv[1]==n) s+=kv[2]}} END {print s+0}' "$results"; }

echo
echo "Fleet: N nodes on one broker, $k isOnline requests in flight per node (QoS $qos); median of $reps interleaved runs (min–max), ${duration} s each"
echo "| N | host req/s total | p50 µs | p99 µs | broker CPU (cores) | broker µs/req | host CPU µs/req | hosts CPU (cores) | emulators CPU (cores) | load CPU (cores) | echo req/s total | p50 µs | p99 µs | broker CPU (cores) | broker µs/req | echo CPU µs/req | load CPU (cores) | host/echo |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
for n in $sizes; do
  if [ -n "$(value host "$n" rps)" ]; then
    hosts="$(range host "$n" rps) | $(med host "$n" p50_us) | $(med host "$n" p99_us) | $(med host "$n" cores_cpu_broker_s) | $(med host "$n" per_req_cpu_broker_s) | $(med host "$n" per_req_cpu_servers_s) | $(med host "$n" cores_cpu_servers_s) | $(med host "$n" cores_cpu_emulators_s) | $(med host "$n" cores_cpu_load_s)"
    ratio=$(awk -v h="$(med host "$n" rps)" -v e="$(med echo "$n" rps)" 'BEGIN {printf "%.2f", (e>0)?h/e:0}')
  else
    hosts="n/a | | | | | | | | "
    ratio="-"
  fi
  echo "| $n | $hosts | $(range echo "$n" rps) | $(med echo "$n" p50_us) | $(med echo "$n" p99_us) | $(med echo "$n" cores_cpu_broker_s) | $(med echo "$n" per_req_cpu_broker_s) | $(med echo "$n" per_req_cpu_servers_s) | $(med echo "$n" cores_cpu_load_s) | $ratio |"
done
echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine shares the cores)"
for target in host echo; do
  echo "$target: errors $(sum_of "$target" errors), lost $(sum_of "$target" lost), late $(sum_of "$target" late), failed runs $(grep -c "^$target .* mqtt_load failed" "$results" || true)"
done

# The reconnect storm: time to full service after a broker restart
# (bench/fleet_reconnect.sh), with its own broker and hosts.
echo
stop_pids "$broker_pid"
"$here/fleet_reconnect.sh" "$build" --nodes "${FLEET_RECONNECT_NODES:-1 10 40}" --reps "$reps"

# Beyond one broker: a nats-server cluster against one mosquitto, and one
# of its nodes killed (bench/fleet_cluster.sh).
echo
"$here/fleet_cluster.sh" "$build" --reps "$reps"
