#!/usr/bin/env bash
# HTTP throughput of our server against nginx on loopback, in one run:
#   - GET /v1/ver on 64 keep-alive connections (wrk), plain and TLS: requests/s
#     and p99 latency; nginx answers the same bytes with the same CORS
#     headers, its access log on as ours is;
#   - a 1 GiB static download (tmpfs) with curl, plain and TLS: MB/s;
#   - threads and RSS with 1,000 idle keep-alive connections.
# Each measurement alternates ours and nginx REPS times; the median counts.
#
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUVARO_BENCH=ON -DNUVARO_TESTS=OFF
#   cmake --build build-release --target http_bench_server
#   bash bench/http/http_bench.sh [build-release]
#
#   - with USERS=1 (the default when MariaDB is installed), a throwaway
#     MariaDB on tmpfs behind the stores: POST /v1/auth (login: password
#     hash, two tokens, a LOGIN event) and GET /v1/user/:id with a token
#     (token check, one row read), against nginx's /v1/ver; the server first
#     prints what the pieces cost one at a time ("micro:").
#
# Environment: DUR (s per wrk run, 10), CONNS (64), THREADS (wrk threads, 4),
# REPS (3), SIZE_MIB (download size, 1024), ONLY=users (GET /v1/ver plain and
# the database cases alone), SIMPLE=1 (a bare router instead of
# the program's own), NGINX_WORKERS (auto).
#
# SERVER_ARGS: more arguments for http_bench_server (e.g. "--level error" to
# see what the log lines cost, "--db-idle 64" to keep the database
# connections of 64 clients open instead of the pool's 2).
#
# More cases: add a line to the case table at the bottom (see add_case); a
# wrk case with a method or body takes a Lua script through WRK_ARGS, e.g.
#   # Cases that need the database; ONLY=users runs these alone.
  WRK_ARGS="-s $here/login.lua" add_case "POST /v1/auth" wrk "$OURS/v1/auth" "$NGINX/v1/auth"
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/http/lib.sh
. "$here/lib.sh"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build-release}"
server="$build/bench/http/http_bench_server"
DUR="${DUR:-10}"
CONNS="${CONNS:-64}"
THREADS="${THREADS:-4}"
REPS="${REPS:-3}"
SIZE_MIB="${SIZE_MIB:-1024}"
NGINX_WORKERS="${NGINX_WORKERS:-auto}"

[ -x "$server" ] || { echo "no $server: build the target http_bench_server first" >&2; exit 1; }
for t in wrk nginx curl openssl python3; do
  command -v "$t" >/dev/null || { echo "missing $t (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

work="$(mktemp -d /dev/shm/nuvaro-http-bench.XXXXXX)"
ours_pid=""
cleanup() {
  [ -n "$ours_pid" ] && kill "$ours_pid" 2>/dev/null || true
  [ -n "${NUVARO_TESTDB_DIR:-}" ] && bash "$root/scripts/testdb.sh" stop >/dev/null 2>&1 || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  sleep 0.5
  rm -rf "$work"
}
trap cleanup EXIT

OP="$(free_port)"; OT="$(free_port)"; NP="$(free_port)"; NT="$(free_port)"

make_cert "$work"
mkdir -p "$work/www"
echo '<html>bench</html>' >"$work/www/index.html"
dd if=/dev/urandom of="$work/www/big.bin" bs=1M count="$SIZE_MIB" status=none

args=(--plain "$OP" --tls "$OT" --cert "$work/cert.pem" --key "$work/key.pem" --root "$work/www" --log "$work/nuvaro.log")
USERS="${USERS:-$(command -v mariadbd >/dev/null || [ -x /usr/sbin/mariadbd ] && echo 1 || echo 0)}"
if [ "$USERS" = 1 ] && [ "${SIMPLE:-0}" != 1 ]; then
  export NUVARO_TESTDB_DIR="$work/db" NUVARO_TESTDB_PORT="$(free_port)"
  eval "$(bash "$root/scripts/testdb.sh" start)"
  args+=(--db "$NUVARO_TEST_DB_HOST:$NUVARO_TEST_DB_PORT:$NUVARO_TEST_DB_USER:$NUVARO_TEST_DB_PASSWORD:$NUVARO_TEST_DB_NAME")
else
  USERS=0
fi
[ "${SIMPLE:-0}" = 1 ] && args+=(--simple)
# shellcheck disable=SC2206
args+=(${SERVER_ARGS:-})
"$server" "${args[@]}" >"$work/server.out" 2>&1 &
ours_pid=$!
wait_ready "$work/server.out"

# nginx answers exactly our bytes.
curl -s "http://127.0.0.1:$OP/v1/ver" >"$work/ver.json"
[ -s "$work/ver.json" ] || { echo "our /v1/ver answered nothing" >&2; exit 1; }
body="$(cat "$work/ver.json")"
cat >"$work/nginx.conf" <<EOF
user root;
worker_processes $NGINX_WORKERS;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 8192; }
http {
  access_log $work/nginx-access.log;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 120s;
  keepalive_requests 1000000000;
  types { text/html html; application/octet-stream bin; }
  server {
    listen 127.0.0.1:$NP;
    listen 127.0.0.1:$NT ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    root $work/www;
    location = /v1/ver {
      default_type application/json;
      add_header Access-Control-Allow-Headers "Content-Type, Authorization, Origin" always;
      add_header Access-Control-Allow-Credentials "true" always;
      add_header Access-Control-Allow-Origin "*" always;
      add_header Access-Control-Allow-Methods "GET, DELETE, POST, PATCH, PUT, HEAD" always;
      return 200 '$body
';
    }
  }
}
EOF
nginx -e "$work/nginx-error.log" -p "$work" -c "$work/nginx.conf"
for _ in $(seq 50); do [ -s "$work/nginx.pid" ] && break; sleep 0.1; done
cmp -s <(curl -s "http://127.0.0.1:$NP/v1/ver") "$work/ver.json" || { echo "nginx answers other bytes" >&2; exit 1; }
cmp -s <(curl -sk "https://127.0.0.1:$OT/v1/ver") "$work/ver.json" || { echo "our TLS port answers other bytes" >&2; exit 1; }

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# wrk: "requests/s p99-ms" for a URL.
run_wrk() {
  local out
  # shellcheck disable=SC2086
  out="$(wrk -t"$THREADS" -c"$CONNS" -d"${DUR}s" --latency --timeout 10s ${WRK_ARGS:-} "$1")"
  local rps p99
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p99="$(awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; print v}' <<<"$out")"
  echo "$rps $p99"
}
# curl: download speed in MB/s.
run_curl() { curl -sk -o /dev/null -w '%{speed_download}\n' "$1" | awk '{printf "%.1f\n", $1/1e6}'; }

results=()
# add_case NAME KIND(wrk|curl) OUR-URL NGINX-URL
add_case() {
  local name="$1" kind="$2" ours="$3" theirs="$4" i
  local -a o_val=() n_val=() o_p99=() n_p99=()
  for i in $(seq "$REPS"); do
    if [ "$kind" = wrk ]; then
      read -r a b <<<"$(run_wrk "$ours")"; o_val+=("$a"); o_p99+=("$b")
      read -r a b <<<"$(run_wrk "$theirs")"; n_val+=("$a"); n_p99+=("$b")
    else
      o_val+=("$(run_curl "$ours")")
      n_val+=("$(run_curl "$theirs")")
    fi
  done
  local om nm
  om="$(printf '%s\n' "${o_val[@]}" | median)"
  nm="$(printf '%s\n' "${n_val[@]}" | median)"
  local ratio
  ratio="$(awk -v a="$om" -v b="$nm" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')"
  if [ "$kind" = wrk ]; then
    local op np
    op="$(printf '%s\n' "${o_p99[@]}" | median)"
    np="$(printf '%s\n' "${n_p99[@]}" | median)"
    results+=("$(printf '| %-28s | %12s req/s | %12s req/s | %5s | %7s ms | %7s ms |' "$name" "$om" "$nm" "$ratio" "$op" "$np")")
  else
    results+=("$(printf '| %-28s | %12s MB/s  | %12s MB/s  | %5s |         |         |' "$name" "$om" "$nm" "$ratio")")
  fi
  echo "${results[-1]}"
}

OURS="http://127.0.0.1:$OP"; OURS_TLS="https://127.0.0.1:$OT"
NGINX="http://127.0.0.1:$NP"; NGINX_TLS="https://127.0.0.1:$NT"
echo "| case                         | ours                  | nginx                 | ratio | p99 ours  | p99 nginx |"
echo "|------------------------------|-----------------------|-----------------------|-------|-----------|-----------|"
# The case table.
add_case "GET /v1/ver plain" wrk "$OURS/v1/ver" "$NGINX/v1/ver"
[ "${ONLY:-}" = users ] || add_case "GET /v1/ver TLS" wrk "$OURS_TLS/v1/ver" "$NGINX_TLS/v1/ver"
if [ "$USERS" = 1 ]; then
  TOKEN="$(awk -F= '/^usertoken=/ {print $2}' "$work/server.out")"
  export TOKEN
  grep '^micro:' "$work/server.out" >&2
  # Cases that need the database; ONLY=users runs these alone.
  WRK_ARGS="-s $here/login.lua" add_case "POST /v1/auth (login)" wrk "$OURS/v1/auth" "$NGINX/v1/ver"
  WRK_ARGS="-s $here/user_get.lua" add_case "GET /v1/user/:id, token" wrk "$OURS/v1/user/bench-user" "$NGINX/v1/ver"
fi
[ "${ONLY:-}" = users ] && exit 0
add_case "${SIZE_MIB} MiB static plain" curl "$OURS/big.bin" "$NGINX/big.bin"
add_case "${SIZE_MIB} MiB static TLS" curl "$OURS_TLS/big.bin" "$NGINX_TLS/big.bin"

# 1,000 idle keep-alive connections: threads and resident memory.
mem() {  # pids... -> "threads rss-MiB"
  local t=0 r=0 p
  for p in "$@"; do
    t=$((t + $(awk '/^Threads:/ {print $2}' "/proc/$p/status")))
    r=$((r + $(awk '/^VmRSS:/ {print $2}' "/proc/$p/status")))
  done
  echo "$t $((r / 1024))"
}
nginx_pids() { echo "$(cat "$work/nginx.pid") $(pgrep -P "$(cat "$work/nginx.pid")" | tr '\n' ' ')"; }
idle() {  # port pids...
  local port="$1"; shift
  local before after
  before="$(mem "$@")"
  exec 7> >(python3 "$here/idle_conns.py" "$port" 1000 /v1/ver >"$work/idle.out")
  for _ in $(seq 300); do grep -q open "$work/idle.out" 2>/dev/null && break; sleep 0.1; done
  sleep 1
  after="$(mem "$@")"
  exec 7>&-
  sleep 1
  echo "$before $after"
}
read -r ob_t ob_r oa_t oa_r <<<"$(idle "$OP" "$ours_pid")"
# shellcheck disable=SC2046
read -r nb_t nb_r na_t na_r <<<"$(idle "$NP" $(nginx_pids))"
echo
echo "1,000 idle keep-alive connections (threads / RSS, before -> with them):"
echo "  ours : $ob_t -> $oa_t threads, $ob_r -> $oa_r MiB"
echo "  nginx: $nb_t -> $na_t processes, $nb_r -> $na_r MiB"
