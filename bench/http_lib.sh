# Shared by bench/http.sh and bench/http_ab.sh (sourced, not run): a
# temporary folder, the servers they start and stop, and context switches
# counted from /proc. The caller sets server_cpus first.

dir=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

# start NAME READY-TEXT COMMAND...: runs it on the server cores and waits for
# its ready line; sets `port` (what follows the line's last ':') and `pid`.
start() {
  local name=$1 ready=$2
  shift 2
  taskset -c "$server_cpus" "$@" >"$dir/$name.out" 2>"$dir/$name.err" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do
    if grep -q "$ready" "$dir/$name.out" 2>/dev/null; then
      port=$(grep "$ready" "$dir/$name.out" | head -1 | sed 's/.*://')
      return 0
    fi
    sleep 0.1
  done
  echo "$name did not start:" >&2
  cat "$dir/$name.err" >&2
  exit 2
}

# Context switches of every thread of a process, voluntary and not, from /proc.
switches() {
  local task
  for task in /proc/"$1"/task/*; do
    awk -v t="${task##*/}" '/^(voluntary|nonvoluntary)_ctxt_switches:/ { n += $2 } END { print t, n + 0 }' \
      "$task/status" 2>/dev/null || true
  done
}
# switches_since BEFORE AFTER: the switches between two switches() lists, of
# the threads alive at the second (one that ended meanwhile took its count
# along: the figure is then a little low, never negative)
switches_since() {
  awk 'NR == FNR { was[$1] = $2; next } { n += $2 - was[$1] } END { print n + 0 }' <(echo "$1") <(echo "$2")
}
