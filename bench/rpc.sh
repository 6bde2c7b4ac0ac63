#!/usr/bin/env bash
# RPC link benchmark: bench/rpc.sh BUILD_DIR [ARGS...]  (ARGS go to rpc_bench)
# The answering peer and the clients run on separate cores: the peer on 0-4
# and the clients on 5-14 when there are 15 cores or more, otherwise the
# cores are split in half. About three minutes.
set -euo pipefail
build=$1
shift
cores=$(nproc 2>/dev/null || echo 2)
args=()
if [ "$cores" -ge 15 ]; then
  args=(--peer-threads 5 --peer-cpus 0-4 --client-cpus 5-14)
elif [ "$cores" -ge 4 ]; then
  half=$((cores / 2))
  args=(--peer-threads "$half" --peer-cpus "0-$((half - 1))" --client-cpus "$half-$((cores - 1))")
fi
echo "command: $build/bin/rpc_bench $build/bin/bench_peer ${args[*]} $*"
# The figures are only as quiet as the machine: say how busy it was.
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bin/rpc_bench" "$build/bin/bench_peer" "${args[@]}" "$@"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
