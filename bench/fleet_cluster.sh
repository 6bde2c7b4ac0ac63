#!/usr/bin/env bash
# Cluster rows: bench/fleet_cluster.sh BUILD_DIR [options]
#   --requests N      isOnline requests per run (1000)
#   --reps R          interleaved repetitions (3)
#   --qos Q           request QoS, 0 or 1 (1)
#   --cores LIST      7 cores: 3 broker nodes, 3 hosts, emulator+requester
#                     (default "2 3 4 5 6 7 8")
# Three hosts, one per broker node, each under its own prefix
# (site1/node1..3) with every node's URI (its own first) and mqtt.version
# left at auto (3.1.1 on mosquitto, for the same requester); the 3.1.1 requester (cluster_load) on node 1 sends N requests
# at 1 and at 8 in flight over the three prefixes. Against the same with one
# mosquitto in the same run (interleaved). Then one node killed (-9) under 8
# in flight, a fresh cluster each repeat: answered, duplicates, and how long
# until the host of the dead node answered again (the requester's view) and
# had failed over (its /host/health). The cluster is nats-server 2.9 (3
# nodes, JetStream on nodes 1 and 2; node 3, the one killed, has none: nats
# stalls QoS 1 for seconds while it elects new JetStream leaders). With
# rabbitmq-server installed, one RabbitMQ node (its own epmd, node name,
# ports and folders; on the broker cores) with three hosts joins the rows.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/mqtt_lib.sh"

usage() { sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; }
case "${1:-}" in -h | --help | "") usage; exit 0 ;; esac
build=$1
shift
requests=1000 reps=3 qos=1 cores="2 3 4 5 6 7 8"
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --requests) requests=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --qos) qos=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    *) echo "bench/fleet_cluster.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
nats=$(command -v nats-server || true)
[ -x /usr/sbin/nats-server ] && nats=/usr/sbin/nats-server
if [ -z "$nats" ]; then
  echo "nats-server is not installed (scripts/deps.sh, cluster test packages): no cluster rows"
  exit 0
fi
bench_init "$build"
[ -x "$bin/cluster_load" ] || { echo "$bin/cluster_load is missing: build first" >&2; exit 1; }
read -r -a core <<<"$cores"
[ ${#core[@]} -eq 7 ] || { echo "--cores wants 7 cores" >&2; exit 2; }
results=$work/results
: >"$results"

# Free ports below the kernel's ephemeral range (for mosquitto too, through
# mqtt_lib.sh's start_broker): a dozen ports picked in it on a busy machine
# often meet the local end of someone's connection.
eval "lib_$(declare -f free_port)"
free_port() {
  local low p
  low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  if [ "$low" -gt 21000 ]; then
    for _ in $(seq 200); do
      p=$((20000 + RANDOM % (low - 20000)))
      port_busy "$p" || { echo "$p"; return 0; }
    done
  fi
  lib_free_port
}

# start_nats: three nodes with routes between them; sets nats_pids,
# nats_uris. A port taken meanwhile (nothing reserves it) gets a new set of
# ports, up to 5 times.
start_nats() {
  for _ in 1 2 3 4 5; do
    start_nats_once && return 0
    stop_pids "${nats_pids[@]}"
  done
  echo "the nats cluster did not start:" >&2
  for f in "$work"/nats*.log; do tail -n 2 "$f" >&2; done
  exit 1
}
start_nats_once() {
  local i client route mqtt routes="" name
  local -a clients=() routes_at=() mqtts=()
  nats_pids=() nats_uris=()
  for i in 0 1 2; do
    clients+=("$(free_port)") routes_at+=("$(free_port)") mqtts+=("$(free_port)")
    routes+="${routes:+, }nats-route://127.0.0.1:${routes_at[i]}"
  done
  for i in 0 1 2; do
    name=$work/nats$((i + 1)).$RANDOM
    {
      echo "server_name: nats$((i + 1))"
      echo "listen: 127.0.0.1:${clients[i]}"
      [ "$i" -lt 2 ] && echo "jetstream { store_dir: \"$name-data\" }"
      echo "cluster { name: kavix, listen: 127.0.0.1:${routes_at[i]}, routes: [$routes] }"
      echo "mqtt { listen: 127.0.0.1:${mqtts[i]}, stream_replicas: 1 }"
    } >"$name.conf"
    pin "${core[i]}"
    "${pinned[@]}" "$nats" -c "$name.conf" >"$name.log" 2>&1 &
    nats_pids+=("$!")
    bench_pids+=("$!")
    nats_uris+=("tcp://127.0.0.1:${mqtts[i]}")
  done
  for i in 0 1 2; do
    for _ in $(seq 150); do
      kill -0 "${nats_pids[i]}" 2>/dev/null || return 1
      port_busy "${mqtts[i]}" && break
      sleep 0.1
    done
    port_busy "${mqtts[i]}" || return 1
  done
  # a node that lost its route port exits just after its MQTT port opened
  sleep 0.3
  for i in 0 1 2; do kill -0 "${nats_pids[i]}" 2>/dev/null || return 1; done
}

# start_cluster_hosts KIND VERSION URI...: a host per node (3), its own node
# first; sets KIND_hosts (pids) and KIND_http (their HTTP ports)
start_cluster_hosts() {
  local kind=$1 version=$2 i j list name
  shift 2
  local -a uris=("$@") pids=() outs=() ports=()
  for i in 0 1 2; do
    list=""
    for ((j = 0; j < ${#uris[@]}; j++)); do list+="${list:+,}\"${uris[(i + j) % ${#uris[@]}]}\""; done
    name=$work/$kind-host$((i + 1))
    printf '{"mqtt":{"uri":[%s],"topic_prefix":"site1/node%d","client_id":"%s-host%d","version":"%s"}}\n' \
      "$list" $((i + 1)) "$kind" $((i + 1)) "$version" >"$name.json"
    pin "${core[i + 3]}"
    "${pinned[@]}" "$bin/kavix-host" --plugin "$lib/libKavixPluginSms.so" --config "$name.json" \
      --sms-port "$emulator_port" --http-port 0 --log-level "${HOST_LOG_LEVEL:-warning}" \
      >"$name.out" 2>"$name.err" &
    pids+=("$!")
    bench_pids+=("$!")
    outs+=("$name.out")
  done
  for i in 0 1 2; do
    start_host_wait "${pids[i]}" "${outs[i]}"
    ports+=("$(sed -n 's/.*listening on http:[^:]*:\([0-9]*\).*/\1/p' "${outs[i]}" | head -1)")
  done
  eval "${kind}_hosts=(${pids[*]})"
  eval "${kind}_http=(${ports[*]})"
}

# load KIND K REP URI [ARGS...]: one cluster_load run, its line into results
load() {
  local kind=$1 k=$2 rep=$3 uri=$4 line
  shift 4
  pin "${core[6]}"
  line=$("${pinned[@]}" "$bin/cluster_load" --uri "$uri" --nodes site1/node1,site1/node2,site1/node3 \
    --inflight "$k" --requests "$requests" --qos "$qos" "$@" 2>>"$work/load.err") || line="failed"
  echo "$kind $k $rep $line" >>"$results"
}

# start_rabbit: one node in its own session (the start script and the
# Erlang VM are stopped as a group); sets rabbit_pid, rabbit_uri, rabbit_vm
rabbit_script=/usr/lib/rabbitmq/bin/rabbitmq-server
rabbit_pid=""
stop_rabbit() {
  [ -n "$rabbit_pid" ] || return 0
  kill -KILL -- "-$rabbit_pid" 2>/dev/null || true
  wait "$rabbit_pid" 2>/dev/null || true
  rabbit_pid=""
}
start_rabbit() {
  local dir=$work/rabbit epmd_port amqp dist mqtt
  mkdir -p "$dir"
  epmd_port=$(free_port) amqp=$(free_port) dist=$(free_port) mqtt=$(free_port)
  /usr/bin/epmd -port "$epmd_port" -address 127.0.0.1 >"$dir/epmd.log" 2>&1 &
  bench_pids+=("$!")
  printf 'listeners.tcp.default = 127.0.0.1:%s\nmqtt.listeners.tcp.default = 127.0.0.1:%s\nmqtt.allow_anonymous = true\n' \
    "$amqp" "$mqtt" >"$dir/rabbitmq.conf"
  : >"$dir/rabbitmq-env.conf"
  pin "${core[0]},${core[1]},${core[2]}"
  env HOME="$dir" RABBITMQ_NODENAME="kavixbench$$@localhost" RABBITMQ_MNESIA_BASE="$dir/data" \
    RABBITMQ_LOG_BASE="$dir/log" RABBITMQ_LOGS=- RABBITMQ_CONFIG_FILE="$dir/rabbitmq.conf" \
    RABBITMQ_CONF_ENV_FILE="$dir/rabbitmq-env.conf" RABBITMQ_ENABLED_PLUGINS=rabbitmq_mqtt \
    RABBITMQ_ENABLED_PLUGINS_FILE="$dir/enabled_plugins" RABBITMQ_PID_FILE="$dir/pid" \
    RABBITMQ_DIST_PORT="$dist" ERL_EPMD_PORT="$epmd_port" ERL_EPMD_ADDRESS=127.0.0.1 \
    setsid "${pinned[@]}" "$rabbit_script" >"$dir/out.log" 2>&1 &
  rabbit_pid=$!
  for _ in $(seq 900); do port_busy "$mqtt" && break; kill -0 "$rabbit_pid" 2>/dev/null || break; sleep 0.1; done
  if ! port_busy "$mqtt"; then
    echo "rabbitmq-server did not start; no RabbitMQ rows:" >&2
    tail -n 5 "$dir/out.log" >&2
    stop_rabbit
    return 1
  fi
  rabbit_vm=$(pgrep -g "$rabbit_pid" beam.smp | head -1)
  rabbit_uri=tcp://127.0.0.1:$mqtt
}
trap 'stop_rabbit; bench_cleanup' EXIT

kinds=(mosquitto nats)
start_emulator "${core[6]}"
if [ -x "$rabbit_script" ] && [ -x /usr/bin/epmd ] && command -v setsid >/dev/null; then
  started=$(date +%s)
  if start_rabbit; then
    kinds+=(rabbitmq)
    echo "rabbitmq-server took MQTT connections after $(($(date +%s) - started)) s"
    start_cluster_hosts rabbitmq auto "$rabbit_uri"
  fi
fi
start_broker "${core[0]}"
mosquitto_uri=$broker_uri mosquitto_pid=$broker_pid
start_nats
start_cluster_hosts mosquitto 3.1.1 "$mosquitto_uri"
start_cluster_hosts nats auto "${nats_uris[@]}"
echo "cluster rows: nats-server $("$nats" --version 2>&1 | sed 's/.* v//') (3 nodes) against one mosquitto; $requests requests per run, QoS $qos"
echo "cores: broker nodes ${core[*]:0:3} (mosquitto on ${core[0]}), hosts ${core[*]:3:3}, emulator and requester ${core[6]}; load average $(cut -d' ' -f1-3 /proc/loadavg)"
# one unmeasured pass each: the first seconds of a fresh host or cluster run slow
load warm-mosquitto 8 0 "$mosquitto_uri" --watch "$mosquitto_pid" --ready-ms 30000
load warm-nats 8 0 "${nats_uris[0]}" --watch "$(IFS=,; echo "${nats_pids[*]}")" --ready-ms 30000
if [ -n "$rabbit_pid" ]; then load warm-rabbitmq 8 0 "$rabbit_uri" --watch "$rabbit_vm" --ready-ms 30000; fi
for rep in $(seq "$reps"); do
  for k in 1 8; do
    load mosquitto "$k" "$rep" "$mosquitto_uri" --watch "$mosquitto_pid"
    load nats "$k" "$rep" "${nats_uris[0]}" --watch "$(IFS=,; echo "${nats_pids[*]}")"
    if [ -n "$rabbit_pid" ]; then load rabbitmq "$k" "$rep" "$rabbit_uri" --watch "$rabbit_vm"; fi
  done
done
versions="mosquitto $(curl -s "127.0.0.1:${mosquitto_http[0]}/host/health" | sed -n 's/.*"mqtt_version":"\([^"]*\)".*/\1/p'), nats $(curl -s "127.0.0.1:${nats_http[0]}/host/health" | sed -n 's/.*"mqtt_version":"\([^"]*\)".*/\1/p')"
if [ -n "$rabbit_pid" ]; then versions+=", rabbitmq $(curl -s "127.0.0.1:${rabbitmq_http[0]}/host/health" | sed -n 's/.*"mqtt_version":"\([^"]*\)".*/\1/p')"; fi
if [ -n "$rabbit_pid" ]; then stop_pids "${rabbitmq_hosts[@]}"; fi
stop_rabbit
stop_pids "${mosquitto_hosts[@]}" "${nats_hosts[@]}" "${nats_pids[@]}" "$mosquitto_pid"

# The kill: node 3 under 8 in flight; a poller notes when host 3's health
# names another broker, connected.
now_ms() { date +%s%3N; }
for rep in $(seq "$reps"); do
  start_nats
  start_cluster_hosts nats auto "${nats_uris[@]}"
  load warm-kill 8 "$rep" "${nats_uris[0]}" --ready-ms 30000
  (
    dead=${nats_uris[2]}
    for _ in $(seq 1500); do
      h=$(curl -s --max-time 1 "127.0.0.1:${nats_http[2]}/host/health" || true)
      if [[ "$h" == *'"mqtt":"connected"'* && "$h" == *'"mqtt_broker":"'* && "$h" != *"\"mqtt_broker\":\"$dead\""* ]]; then
        now_ms >"$work/failover.$rep"
        break
      fi
      sleep 0.01
    done
  ) &
  poller=$!
  load kill 8 "$rep" "${nats_uris[0]}" --kill-pid "${nats_pids[2]}" --kill-node 2 --timeout-ms 500 \
    --after-kill-ms 4000
  killed_at=$(grep -h "killed_at_ms=" "$work/load.err" 2>/dev/null | tail -1 | sed 's/.*killed_at_ms=//' || true)
  wait "$poller" 2>/dev/null || true
  if [ -f "$work/failover.$rep" ] && [ -n "$killed_at" ]; then
    echo "failover $rep ms=$(($(cat "$work/failover.$rep") - killed_at))" >>"$results"
  fi
  stop_pids "${nats_hosts[@]}" "${nats_pids[@]}"
done

value() { # KIND K NAME
  awk -v t="$1" -v k="$2" -v want="$3" '$1==t && $2==k {for (i=4;i<=NF;i++) {split($i,p,"="); if (p[1]==want) print p[2]}}' "$results"
}
range() { value "$@" | stats | awk -v d="${4:-1}" '{if ($1=="-") print "-"; else printf "%.2f (%.2f–%.2f)", $1/d, $2/d, $3/d}'; }
total() { value "$@" | awk '{s+=$1} END {print s+0}'; }

echo
echo "Cluster rows: 3 hosts on 3 prefixes, requester on node 1 (rabbitmq: one node), $requests isOnline requests per run (QoS $qos, MQTT in use: $versions); median of $reps interleaved runs (min–max); answered and duplicates summed over the runs"
echo "| broker | in flight | answered | duplicates | p50 ms | p99 ms | req/s | broker CPU s per 1,000 requests (all nodes) |"
echo "|---|---|---|---|---|---|---|---|"
for kind in "${kinds[@]}"; do
  for k in 1 8; do
    echo "| $kind | $k | $(total "$kind" "$k" answered) of $(total "$kind" "$k" sent) | $(total "$kind" "$k" duplicates) | $(range "$kind" "$k" p50_us 1000) | $(range "$kind" "$k" p99_us 1000) | $(range "$kind" "$k" rps | sed 's/\.00//g') | $(range "$kind" "$k" broker_cpu_s_per_1000) |"
  done
done
echo
echo "Node 3 of the nats cluster killed (-9) under 8 in flight (2 of the 8 slots ask host 3) once $((requests / 3)) requests are sent, sending on for 4 s after it; a request unanswered after 0.5 s counts as lost and its slot moves on; one row per repeat"
echo "| repeat | answered | duplicates | lost, host 3 | lost, hosts 1-2 | host 3 answering again after ms | host 3 failed over (health) after ms | requester disconnected |"
echo "|---|---|---|---|---|---|---|---|"
for rep in $(seq "$reps"); do
  line=$(awk -v r="$rep" '$1=="kill" && $3==r' "$results")
  fo=$(awk -v r="$rep" '$1=="failover" && $2==r {split($3,p,"="); print p[2]}' "$results")
  echo "| $rep | $(field answered "$line") of $(field sent "$line") | $(field duplicates "$line") | $(field killed_node_lost "$line") | $(field other_nodes_lost "$line") | $(field killed_node_back_ms "$line") | ${fo:--} | $(field connection_lost "$line") |"
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine shares the cores)"
grep -q failed "$results" && { echo "failed runs:"; grep failed "$results"; cat "$work/load.err"; }
exit 0
