#!/usr/bin/env bash
# Uploads under load, every byte checked, against nginx's WebDAV PUT in the
# same run, everything on a small tmpfs of its own and on loopback:
#   - mixed: CLIENTS clients for SECONDS s (at most MAX_OPS requests) in one
#     user folder: uploads (overwrite on), downloads compared byte for byte,
#     listings that must name every file, and uploads into Trash removed at
#     once by DELETE; wrong answers counted, upload p50/p99;
#   - serial: one client uploads COUNT files of 4 KiB into a user folder that
#     holds FILES files: the cost of one upload there.
# With a second build folder (BEFORE) the same runs go against that build's
# server too, so a change can be measured against the code before it.
#
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUVARO_BENCH=ON -DNUVARO_TESTS=OFF
#   cmake --build build-release --target http_bench_server upload_load
#   bash bench/http/upload_bench.sh [build-release] [BEFORE build folder]
#
# Environment: CLIENTS (64), RUN_SECONDS (20), MAX_OPS (400000), FILES (20000),
# COUNT (300), TMPFS_SIZE (1g), USER_ID (daemon: an account the machine has,
# since uploads hand their files to it).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/http/lib.sh
. "$here/lib.sh"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build-release}"
before="${2:-}"
CLIENTS="${CLIENTS:-64}"
SECONDS_RUN="${RUN_SECONDS:-20}"
MAX_OPS="${MAX_OPS:-400000}"
FILES="${FILES:-20000}"
COUNT="${COUNT:-300}"
TMPFS_SIZE="${TMPFS_SIZE:-1g}"
USER_ID="${USER_ID:-daemon}"
load="$build/bench/http/upload_load"

for b in "$build" ${before:+"$before"}; do
  [ -x "$b/bench/http/http_bench_server" ] || { echo "no $b/bench/http/http_bench_server" >&2; exit 1; }
done
[ -x "$load" ] || { echo "no $load: build the target upload_load" >&2; exit 1; }
command -v nginx >/dev/null || { echo "missing nginx" >&2; exit 1; }
id "$USER_ID" >/dev/null || { echo "no account $USER_ID" >&2; exit 1; }

work="$(mktemp -d /tmp/nuvaro-upload-bench.XXXXXX)"
mount -t tmpfs -o "size=$TMPFS_SIZE,mode=0700" nuvaro-upload-bench "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  sleep 0.5
  umount -l "$work" 2>/dev/null || true
  rmdir "$work" 2>/dev/null || true
}
trap cleanup EXIT

# A folder of FILES small files, as a user's folder with many photos has.
fill() {
  mkdir -p "$1"
  python3 - "$1" "$FILES" <<'PY'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    with open(os.path.join(d, "p%05d.jpg" % i), "wb") as f:
        f.write(b"x" * 512)
PY
}

# ours NAME BUILD: a server over a fresh storage; sets PORT and TOKEN.
ours() {
  local name="$1" b="$2" out="$work/$name.out"
  rm -rf "$work/$name"
  mkdir -p "$work/$name/storage/users/$USER_ID" "$work/$name/storage/shared" "$work/$name/temp" "$work/www"
  chown "$USER_ID" "$work/$name/storage/users/$USER_ID"
  PORT="$(free_port)"
  "$b/bench/http/http_bench_server" --plain "$PORT" --root "$work/www" --log /dev/null --level error \
    --storage "$work/$name/storage" --temp "$work/$name/temp" --token-for "$USER_ID" >"$out" 2>&1 &
  pids+=("$!")
  SERVER=$!
  for _ in $(seq 1 200); do grep -q '^ready' "$out" && break; sleep 0.05; done
  TOKEN="$(sed -n 's/^token=//p' "$out")"
  [ -n "$TOKEN" ] || { echo "server $name did not start: $(cat "$out")" >&2; exit 1; }
}

nginx_start() {
  rm -rf "$work/dav" "$work/nginx"
  mkdir -p "$work/dav/$USER_ID" "$work/nginx"
  PORT="$(free_port)"
  cat >"$work/nginx/nginx.conf" <<CONF
user root;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  client_max_body_size 16m;
  server {
    listen 127.0.0.1:$PORT;
    location /dav/ {
      alias $work/dav/;
      dav_methods PUT DELETE;
      create_full_put_path on;
      dav_access user:rw;
    }
  }
}
CONF
  nginx -c "$work/nginx/nginx.conf"
  for _ in $(seq 1 100); do [ -f "$work/nginx.pid" ] && break; sleep 0.05; done
}
nginx_stop() {
  kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  for _ in $(seq 1 100); do [ -f "$work/nginx.pid" ] || break; sleep 0.05; done
}

declare -A p99 serial_ms
run_ours() {
  local name="$1" b="$2"
  ours "$name" "$b"
  echo "== $name: mixed, $CLIENTS clients, ${SECONDS_RUN}s"
  "$load" mixed --port "$PORT" --token "$TOKEN" --user "$USER_ID" --clients "$CLIENTS" --seconds "$SECONDS_RUN" \
    --max-ops "$MAX_OPS" | tee "$work/$name.mixed"
  p99[$name]="$(sed -n 's/.*p99=\([0-9.]*\).*/\1/p' "$work/$name.mixed")"
  kill "$SERVER"; wait "$SERVER" 2>/dev/null || true
  ours "$name" "$b"
  fill "$work/$name/storage/users/$USER_ID"
  chown -R "$USER_ID" "$work/$name/storage/users/$USER_ID"
  echo "== $name: serial, $COUNT uploads of 4 KiB into a folder of $FILES files"
  "$load" serial --port "$PORT" --token "$TOKEN" --user "$USER_ID" --count "$COUNT" --size 4096 |
    tee "$work/$name.serial"
  serial_ms[$name]="$(sed -n 's/.*mean_ms=\([0-9.]*\).*/\1/p' "$work/$name.serial")"
  kill "$SERVER"; wait "$SERVER" 2>/dev/null || true
  rm -rf "$work/$name"
}

run_nginx() {
  nginx_start
  echo "== nginx WebDAV: mixed, $CLIENTS clients, ${SECONDS_RUN}s"
  "$load" mixed --dav --port "$PORT" --user "$USER_ID" --clients "$CLIENTS" --seconds "$SECONDS_RUN" \
    --max-ops "$MAX_OPS" | tee "$work/nginx.mixed"
  p99[nginx]="$(sed -n 's/.*p99=\([0-9.]*\).*/\1/p' "$work/nginx.mixed")"
  rm -rf "$work/dav/$USER_ID"
  fill "$work/dav/$USER_ID"
  echo "== nginx WebDAV: serial, $COUNT uploads of 4 KiB into a folder of $FILES files"
  "$load" serial --dav --port "$PORT" --user "$USER_ID" --count "$COUNT" --size 4096 | tee "$work/nginx.serial"
  serial_ms[nginx]="$(sed -n 's/.*mean_ms=\([0-9.]*\).*/\1/p' "$work/nginx.serial")"
  nginx_stop
  rm -rf "$work/dav"
}

run_ours after "$build"
[ -n "$before" ] && run_ours before "$before"
run_nginx

ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print('%.2f' % (a/b) if b else 'n/a')" "$1" "$2"; }
echo
echo "== summary (ratios against nginx's WebDAV PUT in this run)"
for name in after ${before:+before}; do
  echo "$name: upload p99 ${p99[$name]} ms (x$(ratio "${p99[$name]}" "${p99[nginx]}") nginx)," \
    "one upload in a folder of $FILES files ${serial_ms[$name]} ms (x$(ratio "${serial_ms[$name]}" "${serial_ms[nginx]}") nginx)"
done
echo "nginx: upload p99 ${p99[nginx]} ms, one upload in a folder of $FILES files ${serial_ms[nginx]} ms"
