#!/usr/bin/env bash
# RPC link benchmark: bench/rpc.sh BUILD_DIR [ARGS...]
set -euo pipefail
build=$1; shift
"$build/bin/rpc_bench" "$build/bin/bench_peer" "$@"
