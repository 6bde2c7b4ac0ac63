#!/usr/bin/env bash
# Installs the Debian packages the project needs; a no-op when all are present.
# Sourced by scripts/test, scripts/run and scripts/bench.
#
#   sms_install_deps [EXTRA_PACKAGE...]
#
# installs SMS_PACKAGES plus the extras, whatever is missing of them. The
# scripts source this under `set -euo pipefail`, so nothing here may fail
# silently: every failing command is tested and reported on one line.
SMS_PACKAGES=(cmake g++ make pkg-config libasio-dev libboost-dev libmsgpack-cxx-dev libpoco-dev libgtest-dev libgmock-dev
              libpaho-mqttpp-dev libpaho-mqtt-dev libssl-dev prometheus-cpp-dev mosquitto mosquitto-clients curl)

# What the whole suite needs beyond building (scripts/test installs these
# too), one group per need; a test that needs a new package adds it here.
SMS_FUZZ_PACKAGES=(clang libclang-rt-14-dev)                       # tests/fuzz: libFuzzer
SMS_METRICS_PACKAGES=(prometheus)                                  # promtool and a real scrape
SMS_BROWSER_PACKAGES=(chromium chromium-driver python3-selenium)   # the console's browser test
SMS_NODE_PACKAGES=(nodejs)                                         # the OpenAPI linter (npm, pinned)
SMS_SCRIPT_TEST_PACKAGES=(python3 systemd dpkg-dev)                 # tests/scripts; systemd-analyze verify; cpack -G DEB
SMS_TLS_TEST_PACKAGES=(openssl)                                    # the MQTT TLS test makes its certificates
SMS_CLUSTER_TEST_PACKAGES=(nats-server rabbitmq-server)            # the MQTT cluster tests: 3 nats nodes; one rabbitmq node (3.1.1 only)
SMS_FORMAT_PACKAGES=(clang-format)                                 # scripts/format --check
SMS_TIDY_PACKAGES=(clang-tidy)                                     # the clang-tidy test (tests/tidy)
# Not for the suite: only to redraw docs/architecture.svg (cmake --build build --target docs_diagrams).
SMS_DOCS_PACKAGES=(graphviz)
SMS_TEST_PACKAGES=("${SMS_FUZZ_PACKAGES[@]}" "${SMS_METRICS_PACKAGES[@]}" "${SMS_BROWSER_PACKAGES[@]}"
                   "${SMS_NODE_PACKAGES[@]}" "${SMS_SCRIPT_TEST_PACKAGES[@]}" "${SMS_TLS_TEST_PACKAGES[@]}"
                   "${SMS_CLUSTER_TEST_PACKAGES[@]}" "${SMS_FORMAT_PACKAGES[@]}" "${SMS_TIDY_PACKAGES[@]}")

# Prints the packages of "$@" that are not installed, one a line.
sms_missing_packages() {
  local installed p
  # dpkg-query exits 1 when any named package is unknown to it, while still
  # printing the others: its status says nothing, its output says it all.
  installed=$(dpkg-query -W -f='${Package} ${Status}\n' "$@" 2>/dev/null || true)
  installed=$(awk '$4=="installed"{sub(/:.*/, "", $1); print $1}' <<<"$installed" || true)
  for p in "$@"; do
    grep -qxF "$p" <<<"$installed" || echo "$p"
  done
}

sms_install_deps() {
  local wanted=("${SMS_PACKAGES[@]}" "$@")
  local missing=()
  local p
  while IFS= read -r p; do
    [ -n "$p" ] && missing+=("$p")
  done < <(sms_missing_packages "${wanted[@]}")
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing Debian packages: ${missing[*]}" >&2
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "error: not root and no sudo; install these packages first: ${missing[*]}" >&2
      return 1
    fi
    sudo=(sudo)
  fi
  # apt-get update only once per process tree, even when several scripts
  # install in turn
  if [ -z "${SMS_APT_UPDATED:-}" ]; then
    if ! "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2; then
      echo "error: apt-get update failed; could not install: ${missing[*]}" >&2
      return 1
    fi
    export SMS_APT_UPDATED=1
  fi
  if ! "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >&2; then
    echo "error: apt-get install failed for: ${missing[*]}" >&2
    return 1
  fi
  local still=()
  while IFS= read -r p; do
    [ -n "$p" ] && still+=("$p")
  done < <(sms_missing_packages "${missing[@]}")
  if [ ${#still[@]} -ne 0 ]; then
    echo "error: still not installed after apt-get: ${still[*]}" >&2
    return 1
  fi
  echo "installed: ${missing[*]}" >&2
}
