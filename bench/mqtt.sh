#!/usr/bin/env bash
# MQTT request/reply benchmark: bench/mqtt.sh BUILD_DIR [options]
#   --reps N          interleaved repetitions (3)
#   --warmup S        seconds before each measured window (0.5)
#   --duration S      measured seconds per run (2.5)
#   --inflight LIST   requests in flight (default "1 16 64")
#   --qos LIST        request QoS levels (default "0 1")
#   --soak-calls N    calls of the memory run (200000; the target's figure is 1000000)
#   --soak-qos Q      QoS of the memory run (0)
#   --echo-qos2       also an echo that replies at QoS 2 (the plugin's service level)
#   --echo-workers N  also an echo that replies from N threads of its own
#                     (the host's hop and publishing off paho's thread, no handler)
#   --compare DIR     also a host from another build (DIR/bin, DIR/lib), run
#                     in turn with the others: a change measured in one run
# One broker, the host with the plugin and an emulator, and mqtt_echo (the
# broker-only baseline) run side by side on separate cores; mqtt_load sends
# isOnline requests with a Response Topic and Correlation Data to each in
# turn. Prints medians (min–max) and the ratios to the echo, then the host's
# resident memory over a long run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/mqtt_lib.sh"

usage() { sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; }
case "${1:-}" in -h | --help | "") usage; exit 0 ;; esac
build=$1
shift
reps=3 warmup=0.5 duration=2.5 inflight="1 16 64" qoses="0 1" soak=200000 soak_qos=0 echo_qos2=0 compare="" echo_workers=0
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --reps) reps=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --inflight) inflight=$2; shift 2 ;;
    --qos) qoses=$2; shift 2 ;;
    --soak-calls) soak=$2; shift 2 ;;
    --soak-qos) soak_qos=$2; shift 2 ;;
    --echo-qos2) echo_qos2=1; shift ;;
    --echo-workers) echo_workers=$2; shift 2 ;;
    --compare) compare=$(cd "$2" && pwd); shift 2 ;;
    *) echo "bench/mqtt.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

bench_init "$build"
# cores: broker 0, host (or echo) 1-4, emulator 5, load client 6-9; on a
# shared machine MQTT_BENCH_CORES="BROKER SERVER EMULATOR LOAD" moves them
read -r core_broker core_server core_emulator core_load <<<"${MQTT_BENCH_CORES:-0 1-4 5 6-9}"

start_broker "$core_broker"
start_emulator "$core_emulator"
host_prefix=""
if host_has_prefix "$core_server" "$emulator_port"; then host_prefix=host; fi
start_host "$core_server" "$host_prefix" "$emulator_port"
if [ -n "$compare" ]; then
  [ -n "$host_prefix" ] || { echo "--compare needs hosts with mqtt.topic_prefix" >&2; exit 1; }
  host_main_pid=$host_pid
  host_bin=$bin host_lib=$lib
  bin=$compare/bin lib=$compare/lib
  # its own libraries first: a build's RUNPATH names its own folder
  LD_LIBRARY_PATH=$compare/lib start_host "$core_server" base "$emulator_port"
  base_pid=$host_pid
  host_pid=$host_main_pid bin=$host_bin lib=$host_lib
fi
start_echo "$core_server" echo
echo_pid1=$echo_pid
start_echo_wait "$echo_pid" "$echo_out"
targets="host echo"
[ -n "$compare" ] && targets="host base echo"
if [ "$echo_workers" -gt 0 ]; then
  start_echo "$core_server" echow --workers "$echo_workers"
  echo_pidw=$echo_pid
  start_echo_wait "$echo_pid" "$echo_out"
  targets="$targets echow"
fi
if [ "$echo_qos2" = 1 ]; then
  start_echo "$core_server" echo2 --reply-qos 2
  echo_pid2=$echo_pid
  start_echo_wait "$echo_pid" "$echo_out"
  targets="$targets echo2"
fi
rss_fresh=$(awk '/^VmRSS:/{print $2}' "/proc/$host_pid/status")

echo "broker $broker_uri; host topics \"${host_prefix}/kxsms/isOnline\"$([ -z "$host_prefix" ] && echo " (this host has no mqtt.topic_prefix)"); host log level ${HOST_LOG_LEVEL:-warning}"
echo "cores: broker $core_broker, host or echo $core_server, emulator $core_emulator, load $core_load; load average $(cut -d' ' -f1-3 /proc/loadavg)"

results=$work/results
: >"$results"
run_load() { # target qos inflight rep
  local target=$1 qos=$2 k=$3 rep=$4 node pid procs line watch=()
  case "$target" in
    host) node=$host_prefix pid=$host_pid watch=(--watch "emulator=$emulator_pid") ;;
    echo) node=echo pid=$echo_pid1 ;;
    echo2) node=echo2 pid=$echo_pid2 ;;
    echow) node=echow pid=$echo_pidw ;;
    base) node=base pid=$base_pid watch=(--watch "emulator=$emulator_pid") ;;
  esac
  # two load processes once there is more than one slot: one paho process
  # tops out near the echo's rate (see README, Scaling)
  procs=$((k > 1 ? 2 : 1))
  pin "$core_load"
  perf_start "$pid"
  line=$("${pinned[@]}" "$bin/mqtt_load" --uri "$broker_uri" --nodes "$node" --qos "$qos" --inflight "$k" \
    --procs "$procs" --warmup "$warmup" --duration "$duration" --watch "broker=$broker_pid" \
    --watch "server=$pid" "${watch[@]}" 2>>"$work/load.err") || line="mqtt_load failed"
  perf_end "$(field sent "$line")" # in this shell: it waits for perf, its child
  echo "$target $qos $k $rep $line $counts" >>"$results"
}

# System calls and context switches of the server (host or echo, every
# thread) per request, counted by perf over the whole mqtt_load run (its
# warm-up included) and divided by the requests it sent. Without perf: none.
counting=0
if command -v perf >/dev/null && perf stat -e raw_syscalls:sys_enter,context-switches -- true >/dev/null 2>&1; then
  counting=1
fi
perf_start() {
  perf_pid=""
  [ "$counting" = 1 ] || return 0
  rm -f "$work/perf.stop"
  # counts the process while its command runs; the command ends at perf_end
  # (a background perf ignores SIGINT)
  perf stat -x, -o "$work/perf" -e raw_syscalls:sys_enter,context-switches -p "$1" -- \
    sh -c "while [ ! -e '$work/perf.stop' ]; do sleep 0.05; done" >/dev/null 2>&1 &
  perf_pid=$!
  sleep 0.2 # perf attaches before the load starts
}
perf_end() { # SENT: sets counts to "sys_per_req=... cs_per_req=..."
  counts=""
  [ -n "$perf_pid" ] || return 0
  : >"$work/perf.stop"
  wait "$perf_pid" 2>/dev/null || true
  counts=$(awk -F, -v n="${1:-0}" '/raw_syscalls:sys_enter/ { s = $1 } /context-switches/ { c = $1 }
    END { if (n > 0 && s ~ /^[0-9]+$/) printf "sys_per_req=%.2f cs_per_req=%.2f", s / n, c / n }' "$work/perf")
}

for rep in $(seq "$reps"); do
  for qos in $qoses; do
    for k in $inflight; do
      for target in $targets; do run_load "$target" "$qos" "$k" "$rep"; done
    done
  done
done

# value TARGET QOS K NAME: the values of NAME over the repetitions
value() { awk -v t="$1" -v q="$2" -v k="$3" -v n="$4" '$1==t && $2==q && $3==k {for (i=5;i<=NF;i++) {split($i,kv,"="); if (kv[1]==n) print kv[2]}}' "$results"; }
med() { value "$@" | stats | cut -d' ' -f1; }
range() { value "$@" | stats | awk '{printf "%.0f (%.0f–%.0f)", $1, $2, $3}'; }
# CPU microseconds per request, per run, from the process's CPU seconds
cpu_per_req() { awk -v t="$1" -v q="$2" -v k="$3" -v n="$4" '$1==t && $2==q && $3==k {c=0; r=0; for (i=5;i<=NF;i++) {split($i,kv,"="); if (kv[1]==n) c=kv[2]; if (kv[1]=="completed") r=kv[2]} if (r>0) printf "%.1f\n", c*1e6/r}' "$results" | stats | cut -d' ' -f1; }
sum_of() { awk -v t="$1" -v n="$2" '$1==t {for (i=5;i<=NF;i++) {split($i,kv,"="); if (kv[1]==n) s+=kv[2]}} END {print s+0}' "$results"; }

echo
echo "MQTT isOnline round trips, one node: median of $reps interleaved runs (min–max), ${duration} s each"
header="| QoS | in flight | host req/s | p50 µs | p99 µs | echo req/s | p50 µs | p99 µs |"
rule="|---|---|---|---|---|---|---|---|"
[ "$echo_qos2" = 1 ] && header="$header echo (QoS 2 replies) req/s | p50 µs |" && rule="$rule---|---|"
[ "$echo_workers" -gt 0 ] && header="$header echo ($echo_workers threads) req/s | /echo | syscalls/req | switches/req |" && rule="$rule---|---|---|---|"
[ -n "$compare" ] && header="$header base req/s | base/echo | base syscalls/req | base switches/req |" && rule="$rule---|---|---|---|"
header="$header host/echo req/s | host/echo p50 | host CPU µs/req | echo CPU µs/req | broker CPU µs/req (host) | host syscalls/req | echo syscalls/req | host switches/req | echo switches/req |"
rule="$rule---|---|---|---|---|---|---|---|---|"
echo "$header"
echo "$rule"
fail=0
for qos in $qoses; do
  for k in $inflight; do
    row="| $qos | $k | $(range host "$qos" "$k" rps) | $(med host "$qos" "$k" p50_us) | $(med host "$qos" "$k" p99_us) |"
    row="$row $(range echo "$qos" "$k" rps) | $(med echo "$qos" "$k" p50_us) | $(med echo "$qos" "$k" p99_us) |"
    [ "$echo_qos2" = 1 ] && row="$row $(range echo2 "$qos" "$k" rps) | $(med echo2 "$qos" "$k" p50_us) |"
    if [ "$echo_workers" -gt 0 ]; then
      row="$row $(range echow "$qos" "$k" rps) | $(awk -v h="$(med echow "$qos" "$k" rps)" -v e="$(med echo "$qos" "$k" rps)" 'BEGIN {printf "%.2f", (e>0)?h/e:0}') |"
      row="$row $(med echow "$qos" "$k" sys_per_req) | $(med echow "$qos" "$k" cs_per_req) |"
    fi
    if [ -n "$compare" ]; then
      row="$row $(range base "$qos" "$k" rps) | $(awk -v h="$(med base "$qos" "$k" rps)" -v e="$(med echo "$qos" "$k" rps)" 'BEGIN {printf "%.2f", (e>0)?h/e:0}') |"
      row="$row $(med base "$qos" "$k" sys_per_req) | $(med base "$qos" "$k" cs_per_req) |"
    fi
    ratio=$(awk -v h="$(med host "$qos" "$k" rps)" -v e="$(med echo "$qos" "$k" rps)" 'BEGIN {printf "%.2f", (e>0)?h/e:0}')
    lat=$(awk -v h="$(med host "$qos" "$k" p50_us)" -v e="$(med echo "$qos" "$k" p50_us)" 'BEGIN {printf "%.2f", (e>0)?h/e:0}')
    row="$row $ratio | $lat | $(cpu_per_req host "$qos" "$k" cpu_server_s) | $(cpu_per_req echo "$qos" "$k" cpu_server_s) | $(cpu_per_req host "$qos" "$k" cpu_broker_s) |"
    row="$row $(med host "$qos" "$k" sys_per_req) | $(med echo "$qos" "$k" sys_per_req) | $(med host "$qos" "$k" cs_per_req) | $(med echo "$qos" "$k" cs_per_req) |"
    echo "$row"
    target=0.8
    [ "$k" = 1 ] && target=0.7
    awk -v r="$ratio" -v t="$target" 'BEGIN {exit !(r < t)}' && fail=1
  done
done
echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine shares the cores)"
for target in $targets; do
  echo "$target: errors $(sum_of "$target" errors), lost $(sum_of "$target" lost), late $(sum_of "$target" late), failed runs $(grep -c "^$target .* mqtt_load failed" "$results" || true)"
done
[ "$counting" = 1 ] || echo "(perf cannot count here: no system calls or context switches per request)"
echo "syscalls and switches: every thread of the server process, per request sent, over the whole run (perf stat)"
echo "targets: host req/s >= 0.8x echo at 16 and 64 in flight, >= 0.7x at 1: $([ $fail = 0 ] && echo met || echo NOT met)"

# Memory: the host's resident set before and after a long run at 64 in flight.
echo
echo "host resident memory: $rss_fresh kB after start"
pin "$core_load"
line=$("${pinned[@]}" "$bin/mqtt_load" --uri "$broker_uri" --nodes "$host_prefix" --qos "$soak_qos" --inflight 64 \
  --procs 2 --requests "$soak" --watch "host=$host_pid" 2>>"$work/load.err") || line=""
if [ -z "$line" ]; then
  echo "memory run failed:" >&2
  cat "$work/load.err" >&2
  exit 1
fi
start_kb=$(field rss_host_start_kb "$line")
end_kb=$(field rss_host_end_kb "$line")
echo "$soak calls (QoS $soak_qos, 64 in flight, $(field rps "$line") req/s, lost $(field lost "$line"), errors $(field errors "$line")):" \
  "$start_kb kB before, $end_kb kB after ($(awk -v a="$start_kb" -v b="$end_kb" 'BEGIN {printf "%+.1f%%", (b-a)*100/a}'));" \
  "flat within 5%: $(awk -v a="$start_kb" -v b="$end_kb" 'BEGIN {d=(b-a)/a; print (d<=0.05 && d>=-0.05) ? "met" : "NOT met"}')"
