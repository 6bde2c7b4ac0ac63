#!/usr/bin/env bash
# Runs the repository's .clang-tidy over the host's sources;
# fails on any finding, listing them.
#   clang_tidy_test.sh RUN_CLANG_TIDY BUILD_DIR SOURCE_DIR
set -uo pipefail
tool=$1 build=$2 source=$3
out=$("$tool" -quiet -j 4 -p "$build" "^$source/apps/kavix-host/" 2>&1)
status=$?
findings=$(grep -E '(warning|error): ' <<<"$out" | sort -u)
if [ -n "$findings" ] || [ $status -ne 0 ]; then
  printf '%s\n' "${findings:-$out}"
  echo "clang-tidy: $(grep -c . <<<"$findings") finding(s), status $status"
  exit 1
fi
echo "clang-tidy: no finding"
