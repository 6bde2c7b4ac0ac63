#!/usr/bin/env bash
# A/B of two builds on the isOnline route: bench/http_ab.sh OLD_BUILD NEW_BUILD
#
# Starts sms-emulator and kavix-host of each build side by side on the
# server cores and runs wrk against them in turn (the order rotated every
# repetition), three repetitions at each connection count; prints the median
# and min-max of requests/s, the median p99, errors, and the context
# switches a request of kavix-host and of sms-emulator (from /proc, over the
# runs) and the CPU time a request of each (user and system, from
# /proc/PID/stat, which counts ended threads too: steadier than the rate on
# a shared machine). Environment as bench/http.sh: HTTP_BENCH_CONNECTIONS ("64 256"),
# HTTP_BENCH_SECONDS (4), HTTP_BENCH_SERVER_CPUS (0-6), HTTP_BENCH_CLIENT_CPUS
# (7-14), HTTP_BENCH_URL_QUERY (the isOnline query, secret included),
# HTTP_AB_HOST_ARGS_A and _B (more kavix-host arguments for either side, as
# `--config FILE`: one build against itself with two configurations).
set -euo pipefail
builds=("$1" "$2")
seconds=${HTTP_BENCH_SECONDS:-4}
server_cpus=${HTTP_BENCH_SERVER_CPUS:-0-6}
client_cpus=${HTTP_BENCH_CLIENT_CPUS:-7-14}
query=${HTTP_BENCH_URL_QUERY:-secret=bench&app=live&stream=demo}
read -r -a connections <<<"${HTTP_BENCH_CONNECTIONS:-64 256}"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
reps=3

here=$(cd "$(dirname "$0")" && pwd)
. "$here/http_lib.sh"

urls=() host_pids=() emu_pids=()
for i in 0 1; do
  b=${builds[$i]}
  if [ "$i" -eq 0 ]; then extra=${HTTP_AB_HOST_ARGS_A:-}; else extra=${HTTP_AB_HOST_ARGS_B:-}; fi
  start "emulator$i" "sms-emulator listening on" "$b/bin/sms-emulator" --port 0 --preload live/demo
  emu_pids[$i]=$pid
  # copies of a build find their own libraries, not those of the tree they came from
  LD_LIBRARY_PATH="$b/lib" SMS_RPC_SECRET=bench start "host$i" "kavix-host listening on" "$b/bin/kavix-host" \
    --plugin "$b/lib/libKavixPluginSms.so" --sms-port "$port" --http-port 0 --log-level warning $extra
  host_pids[$i]=$pid
  urls[$i]="http://127.0.0.1:$port/index/api/sms/isOnline?$query"
  curl -s "${urls[$i]}" >/dev/null || { echo "build $b does not answer" >&2; exit 2; }
done

# CPU time of a process in clock ticks, every thread's, ended ones included
ticks() { awk '{ print $14 + $15 }' /proc/"$1"/stat; }
# run I CONNECTIONS: one wrk run on build I; appends
# "req/s p99 requests errors host-cs emu-cs host-ticks emu-ticks"
run() {
  local i=$1 c=$2 threads=$(($2 < 6 ? $2 : 6)) h0 e0 ht0 et0
  h0=$(switches "${host_pids[$i]}")
  e0=$(switches "${emu_pids[$i]}")
  ht0=$(ticks "${host_pids[$i]}")
  et0=$(ticks "${emu_pids[$i]}")
  taskset -c "$client_cpus" wrk -t"$threads" -c"$c" -d"$seconds"s --latency "${urls[$i]}" 2>&1 | awk \
    -v h0="$h0" -v e0="$e0" -v h1f="/proc/${host_pids[$i]}" -v e1f="/proc/${emu_pids[$i]}" '
    function ms(v) {
      if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
      if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
      if (v ~ /s$/) return substr(v, 1, length(v) - 1) * 1000
      return v + 0
    }
    /Requests\/sec:/ { rps = $2 }
    /^ +99%/ { p99 = ms($2) }
    / requests in / { total = $1 }
    /Non-2xx/ { errors += $NF }
    /Socket errors:/ { for (i = 3; i <= NF; i += 2) errors += $(i + 1) + 0 }
    END { printf "%.0f %.3f %d %d", rps, p99, total, errors }'
  echo " $(switches_since "$h0" "$(switches "${host_pids[$i]}")") $(switches_since "$e0" "$(switches "${emu_pids[$i]}")")" \
    "$(($(ticks "${host_pids[$i]}") - ht0)) $(($(ticks "${emu_pids[$i]}") - et0))"
}

for i in 0 1; do taskset -c "$client_cpus" wrk -t2 -c16 -d2s "${urls[$i]}" >/dev/null; done
for c in "${connections[@]}"; do : >"$dir/r0.$c"; : >"$dir/r1.$c"; done
for rep in $(seq $reps); do
  for c in "${connections[@]}"; do
    if [ $((rep % 2)) -eq 1 ]; then order="0 1"; else order="1 0"; fi
    for i in $order; do run "$i" "$c" >>"$dir/r$i.$c"; done
  done
done

echo "isOnline A/B, wrk keep-alive; median of $reps interleaved runs of ${seconds}s (min-max)"
echo "servers on cores $server_cpus, wrk on $client_cpus; A = ${builds[0]} ${HTTP_AB_HOST_ARGS_A:-}, B = ${builds[1]} ${HTTP_AB_HOST_ARGS_B:-}"
tick_us=$((1000000 / $(getconf CLK_TCK)))
printf '%-6s %-2s | %-24s %-8s %-6s | %-9s %-9s | %-10s %-10s\n' conns "" "req/s" "p99 ms" errors "host cs/r" "emu cs/r" \
  "host us/r" "emu us/r"
for c in "${connections[@]}"; do
  for i in 0 1; do
    label=$([ "$i" -eq 0 ] && echo A || echo B)
    sort -n -k1,1 "$dir/r$i.$c" | awk -v c="$c" -v l="$label" -v us="$tick_us" '
      { r[NR] = $1; p[NR] = $2; e += $4; n += $3; h += $5; m += $6; ht += $7; et += $8 }
      END {
        # p99 median: a small sort of the p99 column
        for (i = 1; i <= NR; i++) for (j = i + 1; j <= NR; j++) if (p[j] < p[i]) { t = p[i]; p[i] = p[j]; p[j] = t }
        printf "%-6s %-2s | %-24s %-8.2f %-6d | %-9.2f %-9.2f | %-10.1f %-10.1f\n", c, l,
          r[int((NR + 1) / 2)] " (" r[1] "-" r[NR] ")", p[int((NR + 1) / 2)], e, n ? h / n : 0, n ? m / n : 0,
          n ? ht * us / n : 0, n ? et * us / n : 0
      }'
  done
done
