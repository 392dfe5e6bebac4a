#!/usr/bin/env bash
# Installs what is needed, builds once with AddressSanitizer and
# UndefinedBehaviorSanitizer, starts a throwaway MariaDB and runs every test
# (the db and fuse labels included); checks that a Release build with the
# benchmarks compiles, and runs the threaded packages' tests once more under
# ThreadSanitizer. Exits non-zero when anything fails.
#
#   bash scripts/test.sh            everything
#   bash scripts/test.sh -R path    extra arguments go to ctest
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
build="${NUVARO_BUILD_DIR:-$root/build-ci}"

bash scripts/install-deps.sh test

# Every C/C++ file follows .clang-format (a file that changed without being
# formatted fails the run before anything is built).
bash scripts/check-format.sh

# ccache, when the machine has it, makes a second run cheap.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNUVARO_SANITIZE=ON "${launcher[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"

# The optimised build with the benchmarks must stay free of warnings too: the
# optimiser finds warnings the debug build never sees.
cmake -S . -B "$build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUVARO_BENCH=ON "${launcher[@]}" >/dev/null
cmake --build "$build-release" -j"$(nproc)"

# A server of this run's own (its own folder and a free port), so that a
# developer's running test database is neither reused nor stopped.
export NUVARO_TESTDB_DIR="/tmp/nuvaro-testdb-run.$$"
# shellcheck source=tests/support/ports.sh
. "$root/tests/support/ports.sh"
NUVARO_TESTDB_PORT="$(free_port)"
export NUVARO_TESTDB_PORT
stop_db() { bash "$root/scripts/testdb.sh" stop || true; rm -f "$NUVARO_TESTDB_DIR.lock"; }
trap stop_db EXIT
dbenv="$(bash scripts/testdb.sh start)"
eval "$dbenv"
export NUVARO_TEST_DB_REQUIRED=1

# Sanitizer reports end the test that hit them; leaks are reported too.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# Every libFuzzer target (<package>/fuzz/, its seeds beside it) for a short
# while, side by side, in a clang build of just them and what they link.
fuzz="$build-fuzz"
CC=clang-19 CXX=clang++-19 cmake -S . -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNUVARO_FUZZ=ON \
  -DNUVARO_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build "$fuzz" -j"$(nproc)" --target fuzz_targets
fuzz_pids=()
fuzz_names=()
while IFS=$'\t' read -r name seeds; do
  rm -rf "$fuzz/corpus/$name"
  mkdir -p "$fuzz/corpus/$name"
  cp "$seeds"/* "$fuzz/corpus/$name"
  "$fuzz/fuzz/$name" -max_total_time=20 -max_len=4096 -artifact_prefix="$fuzz/$name-" "$fuzz/corpus/$name" \
    >"$fuzz/$name.log" 2>&1 &
  fuzz_pids+=($!)
  fuzz_names+=("$name")
done <"$fuzz/fuzz/targets"
fuzz_failed=0
for i in "${!fuzz_pids[@]}"; do
  if ! wait "${fuzz_pids[$i]}"; then
    tail -40 "$fuzz/${fuzz_names[$i]}.log"
    echo "fuzzing ${fuzz_names[$i]} found a fault (the input that shows it: $fuzz/${fuzz_names[$i]}-*)" >&2
    fuzz_failed=1
  fi
done
if [ "$fuzz_failed" != 0 ]; then
  exit 1
fi

(cd "$build" && ctest --output-on-failure --no-tests=error --timeout 600 -j"$(nproc)" "$@")

# The packages that run threads of their own (tests labelled tsan) once more
# under ThreadSanitizer, in a build of just those. Skipped when ctest was given
# a selection, or with NUVARO_SKIP_TSAN=1. The TLS close test is left out: it
# waits for a write to stall within a time the sanitizer's slowdown under a
# loaded machine can miss, and then hangs on the stalled write.
if [ $# -eq 0 ] && [ "${NUVARO_SKIP_TSAN:-0}" != 1 ]; then
  tsan="$build-tsan"
  cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNUVARO_TSAN=ON "${launcher[@]}" >/dev/null
  cmake --build "$tsan" -j"$(nproc)" --target tsan_tests
  export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
  (cd "$tsan" && ctest --output-on-failure --no-tests=error --timeout 600 -j"$(nproc)" -L tsan \
    -E '^Conn\.CloseIsBoundedWhenThePeerStopsReading$')
fi
