#!/usr/bin/env bash
# Installs the Debian packages the project needs; a no-op when all are present.
# Sourced by scripts/test, scripts/run and scripts/bench.
SMS_PACKAGES=(cmake g++ make pkg-config libasio-dev libmsgpack-cxx-dev libpoco-dev libgtest-dev libgmock-dev
              libpaho-mqttpp-dev libpaho-mqtt-dev libssl-dev mosquitto mosquitto-clients curl)

sms_install_deps() {
  local missing=()
  local p
  # dpkg-query once for all packages keeps the no-op case well under a second
  local installed
  installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${SMS_PACKAGES[@]}" 2>/dev/null | awk '$4=="installed"{print $1}')
  for p in "${SMS_PACKAGES[@]}"; do
    grep -qx "$p" <<<"$installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq || return 1
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" || return 1
}
