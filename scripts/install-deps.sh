#!/usr/bin/env bash
# Installs the Debian packages that nuvaro needs, as root on Debian 12. Safe
# to run again: only missing packages are installed, and the package lists
# are fetched once, only when something is missing.
#
#   install-deps.sh run    building and running the server (what run.sh needs)
#   install-deps.sh test   that and the tests and benchmarks (what test.sh needs;
#                          the default)
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

what="${1:-test}"

run_pkgs=(
  # build
  build-essential g++ cmake ninja-build pkg-config
  # libraries
  libfuse-dev libmariadb-dev libsqlite3-dev libssl-dev
  libboost-dev nlohmann-json3-dev libyaml-cpp-dev libfmt-dev
  libqrencode-dev libpng-dev
  # run time: the mount, the database, Samba, accounts and certificates, and
  # curl for run.sh's readiness check
  fuse mariadb-server mariadb-client samba passwd openssl curl
)
test_pkgs=(
  git ccache clang-format
  libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev
  python3 python3-jwt oathtool
  smbclient zbar-tools attr util-linux iproute2
  bindfs gocryptfs
  clang-19 libclang-rt-19-dev wrk nginx-light
)

case "$what" in
  run) pkgs=("${run_pkgs[@]}") ;;
  test) pkgs=("${run_pkgs[@]}" "${test_pkgs[@]}") ;;
  *)
    echo "usage: install-deps.sh [run|test]" >&2
    exit 2
    ;;
esac

# One query for all (an unknown package makes it fail; it is then missing).
declare -A installed=()
while read -r state name; do
  [ "$state" = ii ] && installed["$name"]=1
done < <(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${pkgs[@]}" 2>/dev/null || true)
missing=()
for p in "${pkgs[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root to install: ${missing[*]}" >&2
  exit 1
fi

# Packages would start the machine's own MariaDB and Samba services on
# install; they are not ours to run (run.sh and the tests start their own).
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
