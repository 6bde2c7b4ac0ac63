#!/usr/bin/env bash
# Lints the OpenAPI document with the pinned @redocly/cli.
#   openapi_lint.sh TOOLS_DIR LOCK_DIR DOCUMENT
# installs the linter into TOOLS_DIR (a folder of the build) from the
# package.json and package-lock.json in LOCK_DIR when it is missing or the lock
# changed, so that reruns work offline; fails on any error or warning.
set -euo pipefail
tools=$1 lock=$2 doc=$3

if ! command -v npm >/dev/null 2>&1; then
  echo "npm not found: install nodejs (scripts/test does)" >&2
  exit 1
fi
redocly=$tools/node_modules/.bin/redocly
if [ ! -x "$redocly" ] || ! cmp -s "$lock/package-lock.json" "$tools/package-lock.json"; then
  mkdir -p "$tools"
  cp "$lock/package.json" "$lock/package-lock.json" "$tools/"
  echo "installing @redocly/cli into $tools" >&2
  npm ci --prefix "$tools" --no-audit --no-fund --loglevel=error >&2
fi
# no usage reports and no update check from a test
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true NO_UPDATE_NOTIFIER=1
out=$("$redocly" lint --config "$lock/redocly.yaml" --format stylish "$doc" 2>&1) || status=$?
echo "$out"
[ "${status:-0}" -eq 0 ] || exit "${status}"
# the recommended rules report some problems as warnings only; those fail too
if grep -qiE '[1-9][0-9]* warnings?' <<<"$out"; then
  echo "redocly reported warnings" >&2
  exit 1
fi
