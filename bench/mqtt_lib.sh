# shellcheck shell=bash
# Shared by bench/mqtt.sh and bench/fleet.sh (sourced): a broker of our own,
# emulators, hosts and echo responders as pinned child processes, every one
# of them stopped on exit.
#   bench_init BUILD_DIR       sets bin, lib, work; arms the cleanup trap
#                              (BENCH_KEEP=1 keeps the logs in work)
#   start_broker CORES         sets broker_pid, broker_uri
#   start_emulator CORES       sets emulator_pid, emulator_port
#   start_host CORES PREFIX SMS_PORT   sets host_pid (PREFIX empty: today's topics)
#   start_echo CORES PREFIX [ARGS...]  sets echo_pid
#   stop_pids PID...           SIGTERM, bounded wait, then SIGKILL
#   field NAME LINE            the value of NAME=... in a mqtt_load line

bench_pids=()

bench_cleanup() {
  trap - EXIT INT TERM
  local i
  # newest first: hosts go before the services they hold links to
  for ((i = ${#bench_pids[@]} - 1; i >= 0; i--)); do kill -TERM "${bench_pids[i]}" 2>/dev/null || true; done
  for ((i = ${#bench_pids[@]} - 1; i >= 0; i--)); do
    local pid=${bench_pids[i]}
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  bench_pids=()
  if [ -n "${work:-}" ]; then
    if [ -n "${BENCH_KEEP:-}" ]; then echo "logs kept in $work" >&2; else rm -rf "$work"; fi
  fi
}

bench_init() {
  bin=$1/bin
  lib=$1/lib
  for tool in mqtt_load mqtt_echo kavix-host sms-emulator; do
    [ -x "$bin/$tool" ] || { echo "$bin/$tool is missing: build first" >&2; exit 1; }
  done
  [ -x /usr/sbin/mosquitto ] || { echo "mosquitto is not installed" >&2; exit 1; }
  work=$(mktemp -d /tmp/kavix-bench-XXXXXX)
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
  bench_cores=$(nproc 2>/dev/null || echo 1)
}

# pin LIST: sets `pinned` to the taskset prefix for cores LIST, or to
# nothing when the machine has fewer cores. Used as "${pinned[@]}" CMD & so
# that $! is the process itself.
pin() {
  local highest
  highest=$(tr ',-' '\n\n' <<<"$1" | sort -n | tail -1)
  pinned=()
  if [ "$highest" -lt "$bench_cores" ] && command -v taskset >/dev/null; then pinned=(taskset -c "$1"); fi
}

port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local p
  for _ in $(seq 200); do
    p=$((20000 + RANDOM % 40000))
    port_busy "$p" || { echo "$p"; return 0; }
  done
  echo "no free port found" >&2
  return 1
}

# Waits (bounded, 15 s) for a line in a file while the process lives.
wait_for_line() {
  local file=$1 text=$2 pid=$3
  for _ in $(seq 150); do
    grep -q "$text" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

start_broker() {
  local port
  port=$(free_port)
  # set_tcp_nodelay: with Nagle on, one request in flight waits ~44 ms per hop
  {
    echo "listener $port 127.0.0.1"
    echo "allow_anonymous true"
    echo "persistence false"
    echo "set_tcp_nodelay true"
    [ "$(id -u)" -eq 0 ] && echo "user root"
  } >"$work/mosquitto.conf"
  pin "$1"
  "${pinned[@]}" /usr/sbin/mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
  broker_pid=$!
  bench_pids+=("$broker_pid")
  for _ in $(seq 100); do port_busy "$port" && break; sleep 0.1; done
  port_busy "$port" || { echo "mosquitto did not start:" >&2; cat "$work/mosquitto.log" >&2; exit 1; }
  broker_uri=tcp://127.0.0.1:$port
}

start_emulator() {
  local out=$work/emulator.$RANDOM$RANDOM
  pin "$1"
  "${pinned[@]}" "$bin/sms-emulator" --port 0 --preload live/demo >"$out.out" 2>"$out.err" &
  emulator_pid=$!
  bench_pids+=("$emulator_pid")
  wait_for_line "$out.out" "sms-emulator listening on" "$emulator_pid" ||
    { echo "sms-emulator did not start:" >&2; cat "$out.err" >&2; exit 1; }
  emulator_port=$(sed -n 's/.*listening on [^:]*:\([0-9]*\).*/\1/p' "$out.out" | head -1)
}

# Starts a host without waiting for it (start_host_wait waits); the log
# level is HOST_LOG_LEVEL (warning: no access log line per request).
start_host_nowait() {
  local cpus=$1 prefix=$2 sms_port=$3 name=$work/host.$RANDOM$RANDOM
  printf '{"mqtt":{"topic_prefix":"%s"}}\n' "$prefix" >"$name.json"
  pin "$cpus"
  "${pinned[@]}" "$bin/kavix-host" --plugin "$lib/libKavixPluginSms.so" --config "$name.json" \
    --sms-port "$sms_port" --http-port 0 --mqtt "$broker_uri" --log-level "${HOST_LOG_LEVEL:-warning}" \
    >"$name.out" 2>"$name.err" &
  host_pid=$!
  host_out=$name.out
  bench_pids+=("$host_pid")
}
start_host_wait() {
  wait_for_line "$2" "kavix-host listening on" "$1" || { echo "kavix-host did not start:" >&2; cat "${2%.out}.err" >&2; exit 1; }
}
start_host() {
  start_host_nowait "$@"
  start_host_wait "$host_pid" "$host_out"
}

start_echo() {
  local cpus=$1 prefix=$2 name=$work/echo.$RANDOM$RANDOM
  shift 2
  pin "$cpus"
  "${pinned[@]}" "$bin/mqtt_echo" --uri "$broker_uri" --prefix "$prefix" "$@" >"$name.out" 2>"$name.err" &
  echo_pid=$!
  bench_pids+=("$echo_pid")
  echo_out=$name.out
}
start_echo_wait() {
  wait_for_line "$2" "mqtt_echo ready" "$1" || { echo "mqtt_echo did not start:" >&2; cat "${2%.out}.err" >&2; exit 1; }
}

stop_pids() {
  local pid keep=() p
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "$@"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for p in "${bench_pids[@]}"; do
    [[ " $* " == *" $p "* ]] || keep+=("$p")
  done
  bench_pids=("${keep[@]}")
}

field() { tr ' ' '\n' <<<"$2" | sed -n "s/^$1=//p" | head -1; }

# Does this host mount its topics under mqtt.topic_prefix? One host with a
# prefix, one probe request with a short wait.
host_has_prefix() {
  local answer
  start_host "$1" benchprobe "$2"
  answer=$("$bin/mqtt_load" --uri "$broker_uri" --nodes benchprobe --requests 1 --ready-ms 4000 2>/dev/null || true)
  stop_pids "$host_pid"
  [ -n "$answer" ]
}

# Median and min–max of the numbers on standard input: "median min max".
stats() { sort -g | awk '{v[NR]=$1} END {if (NR==0) {print "- - -"; exit} m=(NR%2)?v[(NR+1)/2]:(v[NR/2]+v[NR/2+1])/2; print m, v[1], v[NR]}'; }
