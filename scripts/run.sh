#!/usr/bin/env bash
# Installs what is needed, builds the server and runs it. For now the server
# only reports its version.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${NUVARO_BUILD_DIR:-$(pwd)/build-run}"

bash scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target nuvaro
"$build/nuvaro" -version
