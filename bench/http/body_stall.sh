#!/usr/bin/env bash
# The stalled-body attack against both listeners of our HTTP server, on
# loopback: CONNS (1,030) connections each send "POST /v1/auth" with
# "Content-Length: 20" and never the body; then new clients ask GET /v1/ver
# until one is answered 200 (at most MAX seconds). The server serves the
# program's own router with the header time-out TIMEOUT_MS (unset: the
# server's default of 30 s), which also bounds each wait for body bytes.
#
#   cmake --build build-release --target http_bench_server
#   bash bench/http/body_stall.sh [build-release]
#
# Environment: CONNS (1030), MAX (s, 90), TIMEOUT_MS, BIN (another
# http_bench_server to measure, e.g. one built before a change).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/http/lib.sh
. "$here/lib.sh"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build-release}"
server="${BIN:-$build/bench/http/http_bench_server}"
CONNS="${CONNS:-1030}"
MAX="${MAX:-90}"
[ -x "$server" ] || { echo "no $server: build the target http_bench_server first" >&2; exit 1; }
ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)"

work="$(mktemp -d /dev/shm/nuvaro-stall.XXXXXX)"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

P="$(freeport)"; T="$(freeport)"
make_cert "$work"
mkdir -p "$work/www"
args=(--plain "$P" --tls "$T" --cert "$work/cert.pem" --key "$work/key.pem" --root "$work/www" --log "$work/log")
[ -n "${TIMEOUT_MS:-}" ] && args+=(--timeout "$TIMEOUT_MS")
"$server" "${args[@]}" >"$work/out" 2>&1 &
pid=$!
wait_ready "$work/out"

echo "header/body time-out: ${TIMEOUT_MS:-default} ms; $CONNS stalled connections per listener"
python3 "$here/body_stall.py" "$P" --conns "$CONNS" --max "$MAX"
# The plain attack's connections are gone (closed by us at its end) before
# the TLS one starts; wait until the server has let them all go.
sleep 2
python3 "$here/body_stall.py" "$T" --tls --conns "$CONNS" --max "$MAX"
