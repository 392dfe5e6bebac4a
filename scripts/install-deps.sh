#!/usr/bin/env bash
# Installs every Debian package the build, the server and the tests need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

pkgs=(
  build-essential g++ cmake pkg-config git
  fuse libfuse-dev
  mariadb-server mariadb-client libmariadb-dev
  libsqlite3-dev libssl-dev openssl
  libboost-dev nlohmann-json3-dev libyaml-cpp-dev libfmt-dev
  libqrencode-dev libpng-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libspdlog-dev
  curl python3 python3-jwt
  samba smbclient zbar-tools attr passwd
)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# Debian starts services from packages on install; the machine's own MariaDB and
# Samba are not ours to run (tests start their own throwaway server).
