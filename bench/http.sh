#!/usr/bin/env bash
# HTTP route benchmark: bench/http.sh BUILD_DIR
#
# wrk (keep-alive) at 16, 64, 256, 1,024 and 4,096 connections against kavix-host with the
# plugin and sms-emulator on isOnline, and against a bare Poco HTTPServer
# with kavix-host's former Poco settings answering a fixed 40-byte JSON with a
# Content-Length (bench/http_baseline.cpp). A third target, isOnline without
# the secret, is refused by the plugin before any RPC call: the host's HTTP
# path alone. Three interleaved repetitions; median and min-max of
# requests/s, median p99; then context switches per request (from /proc, at
# 64 and 1,024 connections) and syscalls per request at 64 connections
# (perf), when perf may count.
#
# The baseline gets a thread for every connection of the largest load (at
# least the 512 kavix-host ran Poco with): with fewer, Poco leaves the
# connections beyond its threads queued until wrk gives up on them, and its
# p99 would cover only the requests it served. Errors (wrk's socket errors,
# timeouts included, and non-2xx replies) are counted for each side and
# printed next to its p99.
#
# Exit status: 0; 1 when kavix-host had an error or a timeout in any run (the
# table is still printed); 2 when a server did not start or answer.
#
# Environment: HTTP_BENCH_CONNECTIONS ("16 64 256 1024 4096"),
# HTTP_BENCH_SECONDS (4 per run), HTTP_BENCH_SERVER_CPUS (0-6),
# HTTP_BENCH_CLIENT_CPUS (7-14), HTTP_BENCH_LOG_LEVEL (warning: no access log
# line per request; information is the host's default).
set -euo pipefail
build=$1
seconds=${HTTP_BENCH_SECONDS:-4}
server_cpus=${HTTP_BENCH_SERVER_CPUS:-0-6}
client_cpus=${HTTP_BENCH_CLIENT_CPUS:-7-14}
log_level=${HTTP_BENCH_LOG_LEVEL:-warning}
read -r -a connections <<<"${HTTP_BENCH_CONNECTIONS:-16 64 256 1024 4096}"
# thousands of connections need as many descriptors on both sides
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
reps=3

for tool in wrk taskset; do
  command -v "$tool" >/dev/null || { echo "bench/http.sh: $tool is missing" >&2; exit 1; }
done
if [ "$(nproc)" -lt 4 ]; then
  server_cpus=0-$(($(nproc) - 1))
  client_cpus=$server_cpus
  echo "only $(nproc) cores: servers and clients share them" >&2
fi

here=$(cd "$(dirname "$0")" && pwd)
. "$here/http_lib.sh"

start emulator "sms-emulator listening on" "$build/bin/sms-emulator" --port 0 --preload live/demo
sms_port=$port
SMS_RPC_SECRET=bench start host "kavix-host listening on" "$build/bin/kavix-host" \
  --plugin "$build/lib/libKavixPluginSms.so" --sms-port "$sms_port" --http-port 0 --log-level "$log_level"
host_port=$port host_pid=$pid
most=0
for c in "${connections[@]}"; do [ "$c" -gt "$most" ] && most=$c; done
base_threads=$((most + 64 > 512 ? most + 64 : 512))
start baseline "http_baseline listening on" "$build/bin/http_baseline" 0 "$base_threads"
base_port=$port base_pid=$pid

host_url="http://127.0.0.1:$host_port/index/api/sms/isOnline?secret=bench&app=live&stream=demo"
base_url="http://127.0.0.1:$base_port/index/api/sms/isOnline?secret=bench&app=live&stream=demo"
front_url="http://127.0.0.1:$host_port/index/api/sms/isOnline?app=live&stream=demo"
answer=$(curl -s "$host_url" || true)
if [ "$answer" != '{"code":0,"msg":"success","online":true}' ]; then
  echo "kavix-host does not answer isOnline as expected: $answer" >&2
  exit 2
fi

# run URL CONNECTIONS SECONDS: prints "requests/s p99-ms requests errors mean-ms"
# (errors: wrk's socket errors, timeouts included, plus non-2xx replies)
run() {
  local threads=$(($2 < 6 ? $2 : 6))
  taskset -c "$client_cpus" wrk -t"$threads" -c"$2" -d"$3"s --latency "$1" 2>&1 | awk '
    function ms(v) {
      if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
      if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
      if (v ~ /s$/) return substr(v, 1, length(v) - 1) * 1000
      return v + 0
    }
    /Requests\/sec:/ { rps = $2 }
    /^ +Latency +[0-9]/ { mean = ms($2) }
    /^ +99%/ { p99 = ms($2) }
    / requests in / { total = $1 }
    /Non-2xx/ { errors += $NF }
    /Socket errors:/ { for (i = 3; i <= NF; i += 2) errors += $(i + 1) + 0 }
    END { printf "%.0f %.3f %d %d %.3f\n", rps, p99, total, errors, mean }'
}

# wrk's latency figures must agree with its rate: with every connection
# waiting for its answer, the mean latency is connections / rate. Above a
# few hundred connections a wrk thread's histogram can report many times
# that, and its p99 then measures nothing. Prints a warning when the median
# mean of FILE's runs exceeds 1.5 times the bound.
check_latency() {
  local file=$1 c=$2 label=$3
  sort -n -k1,1 "$file" | awk -v c="$c" -v label="$label" '
    { r[NR] = $1; m[NR] = $5 }
    END {
      k = int((NR + 1) / 2); rate = r[k]; mean = m[k]
      if (rate > 0 && mean > 1.5 * 1000 * c / rate)
        printf "  %s at %d connections: wrk reports a mean latency of %.1f ms where %d connections at %.0f/s allow at most %.1f ms; its p99 there is not a measure\n", label, c, mean, c, rate, 1000 * c / rate
    }'
}

run "$host_url" 16 2 >/dev/null
run "$base_url" 16 2 >/dev/null

url_of() {
  case $1 in
  host) echo "$host_url" ;;
  base) echo "$base_url" ;;
  front) echo "$front_url" ;;
  esac
}
for c in "${connections[@]}"; do : >"$dir/host.$c"; : >"$dir/base.$c"; : >"$dir/front.$c"; done
for rep in $(seq $reps); do
  for c in "${connections[@]}"; do
    # rotate which goes first, so none always runs on a warm machine
    case $((rep % 3)) in
    1) order="host base front" ;;
    2) order="base front host" ;;
    *) order="front host base" ;;
    esac
    for target in $order; do
      run "$(url_of "$target")" "$c" "$seconds" >>"$dir/$target.$c"
    done
  done
done

# stats FILE: "median min max p99-median errors" (plain awk: no gawk needed)
stats() {
  local rates p99
  rates=$(sort -n -k1,1 "$1" | awk '{ r[NR] = $1; e += $4 } END { printf "%d %d %d %d", r[int((NR + 1) / 2)], r[1], r[NR], e }')
  p99=$(sort -g -k2,2 "$1" | awk '{ p[NR] = $2 } END { printf "%.2f", p[int((NR + 1) / 2)] }')
  set -- $rates
  echo "$1 $2 $3 $p99 $4"
}

echo
echo "HTTP isOnline, keep-alive, wrk; median of $reps interleaved runs of ${seconds}s (min-max); host log level $log_level"
echo "servers on cores $server_cpus, wrk on $client_cpus; bare Poco with $base_threads threads"
echo "errors: wrk's socket errors (timeouts included) and non-2xx replies, summed over the $reps runs"
printf '%-6s | %-26s %-9s %-7s | %-26s %-9s %-7s | %-6s %-8s\n' conns "kavix-host req/s" "p99 ms" errors \
  "bare Poco req/s" "p99 ms" errors ratio "p99 x"
failed=0
for c in "${connections[@]}"; do
  read -r hm hmin hmax hp he < <(stats "$dir/host.$c")
  read -r bm bmin bmax bp be < <(stats "$dir/base.$c")
  ratio=$(awk -v a="$hm" -v b="$bm" 'BEGIN { printf "%.2f", b ? a / b : 0 }')
  p99x=$(awk -v a="$hp" -v b="$bp" 'BEGIN { printf "%.2f", b ? a / b : 0 }')
  printf '%-6s | %-26s %-9s %-7s | %-26s %-9s %-7s | %-6s %-8s\n' "$c" "$hm ($hmin-$hmax)" "$hp" "$he" \
    "$bm ($bmin-$bmax)" "$bp" "$be" "$ratio" "$p99x"
  [ "$he" -ne 0 ] && failed=1
  [ "$be" -ne 0 ] && echo "  the baseline failed requests at $c connections: its p99 covers only those it served"
  check_latency "$dir/host.$c" "$c" "kavix-host"
  check_latency "$dir/base.$c" "$c" "bare Poco"
done
echo "targets: ratio >= 0.6 at 64 and 256; at 1024 and 4096 no timeouts or errors, p99 x <= 2"
echo
echo "the host's HTTP path alone (isOnline refused by the plugin before any RPC call):"
for c in "${connections[@]}"; do
  read -r fm fmin fmax fp fe < <(stats "$dir/front.$c")
  read -r bm _ _ bp _ < <(stats "$dir/base.$c")
  printf '%-6s | %-26s %-9s errors %-6s | ratio %s, p99 x %s\n' "$c" "$fm ($fmin-$fmax)" "$fp" "$fe" \
    "$(awk -v a="$fm" -v b="$bm" 'BEGIN { printf "%.2f", b ? a / b : 0 }')" \
    "$(awk -v a="$fp" -v b="$bp" 'BEGIN { printf "%.2f", b ? a / b : 0 }')"
  check_latency "$dir/front.$c" "$c" "the HTTP path alone"
done

# switches_per_request PID URL CONNECTIONS: one run, context switches a request
switches_per_request() {
  local before after requests
  before=$(switches "$1")
  requests=$(run "$2" "$3" "$seconds" | awk '{ print $3 }')
  after=$(switches "$1")
  awk -v d="$(switches_since "$before" "$after")" -v n="$requests" 'BEGIN { if (n > 0) printf "%.2f", d / n; else printf "-" }'
}
echo
echo "context switches a request (all threads of the server, from /proc; the media service's not included):"
for c in 64 1024; do
  echo "  $c connections: kavix-host isOnline $(switches_per_request "$host_pid" "$host_url" "$c")," \
    "refused before RPC $(switches_per_request "$host_pid" "$front_url" "$c")," \
    "bare Poco $(switches_per_request "$base_pid" "$base_url" "$c")"
done

# Syscalls and context switches per request at 64 connections.
count() {
  local target=$1 url=$2 counter requests
  perf stat -x, -o "$dir/perf" -e raw_syscalls:sys_enter,context-switches -p "$target" -- sleep "$seconds" \
    >/dev/null 2>&1 &
  counter=$!
  run "$url" 64 "$seconds" >"$dir/count"
  wait "$counter" || true
  requests=$(awk '{ print $3 }' "$dir/count")
  awk -F, -v n="$requests" '
    /raw_syscalls:sys_enter/ { s = $1 } /context-switches/ { c = $1 }
    END { if (n > 0 && s != "" && s !~ /not/) printf "%.1f syscalls, %.2f context switches a request", s / n, c / n;
          else printf "perf could not count" }' "$dir/perf"
}
if command -v perf >/dev/null && perf stat -e raw_syscalls:sys_enter -- true >/dev/null 2>&1; then
  echo
  echo "at 64 connections (perf stat on the server process; the media service's share not included):"
  echo "  kavix-host, isOnline:         $(count "$host_pid" "$host_url")"
  echo "  kavix-host, refused before RPC: $(count "$host_pid" "$front_url")"
  echo "  bare Poco:                      $(count "$base_pid" "$base_url")"
else
  echo "(perf cannot count syscalls here: no per-request counts)"
fi
[ "$failed" -ne 0 ] && echo "kavix-host failed requests (errors column): exit status 1"
exit $failed
