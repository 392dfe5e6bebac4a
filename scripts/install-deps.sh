#!/usr/bin/env bash
# Installs every Debian package the build, the server and the tests need, as
# root on Debian 12. Safe to run again: only missing packages are installed,
# and the package lists are fetched once, only when something is missing.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

pkgs=(
  # build
  build-essential g++ cmake ninja-build pkg-config git ccache
  # libraries
  fuse libfuse-dev
  mariadb-server mariadb-client libmariadb-dev
  libsqlite3-dev libssl-dev openssl
  libboost-dev nlohmann-json3-dev libyaml-cpp-dev libfmt-dev
  libqrencode-dev libpng-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev clang-format
  libspdlog-dev
  curl python3 python3-jwt oathtool
  samba smbclient zbar-tools attr passwd util-linux iproute2
  bindfs gocryptfs
  clang-14 libclang-rt-14-dev wrk nginx-light
)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root to install: ${missing[*]}" >&2
  exit 1
fi

# Packages would start the machine's own MariaDB and Samba services on
# install; they are not ours to run (tests start their own throwaway server).
# A policy file for the length of the install keeps them stopped.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  made_policy=1
fi
cleanup() { if [ "$made_policy" = 1 ]; then rm -f "$policy"; fi; }
trap cleanup EXIT

echo "install-deps: installing ${missing[*]}"
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
