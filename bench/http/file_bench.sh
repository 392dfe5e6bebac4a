#!/usr/bin/env bash
# File transfers through the file routes against their peers, in one run on
# loopback, everything on tmpfs (/dev/shm):
#   - upload of SIZE_MIB (PUT /v1/file/:userID/*path, multipart, curl) plain
#     and encrypted, over plain TCP and TLS, against a plain dd write of the
#     same bytes;
#   - download (GET /v1/file/:userID/*path) of the same size, a plain file and
#     a container, over plain TCP and TLS, against nginx serving the file;
#   - the servers' resident memory before, after and at its peak.
# Each measurement alternates ours and the peer REPS times; the median counts.
#
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUVARO_BENCH=ON -DNUVARO_TESTS=OFF
#   cmake --build build-release --target http_bench_server
#   bash bench/http/file_bench.sh [build-release]
#
# Environment: REPS (3), SIZE_MIB (1024). Needs about 4 x SIZE_MIB of tmpfs.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/http/lib.sh
. "$here/lib.sh"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build-release}"
server="$build/bench/http/http_bench_server"
REPS="${REPS:-3}"
SIZE_MIB="${SIZE_MIB:-1024}"
# The folder's owner: chown -R runs for real after each upload, so an account
# the machine has.
USER_ID="${USER_ID:-daemon}"

[ -x "$server" ] || { echo "no $server: build the target http_bench_server first" >&2; exit 1; }
for t in nginx curl openssl python3 dd; do
  command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }
done

work="$(mktemp -d /dev/shm/nuvaro-file-bench.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  sleep 0.5
  rm -rf "$work"
}
trap cleanup EXIT

make_cert "$work"
mkdir -p "$work/www"
dd if=/dev/urandom of="$work/www/big.bin" bs=1M count="$SIZE_MIB" status=none
bytes=$((SIZE_MIB * 1024 * 1024))

# start NAME KEYHEX: a server over its own storage; sets <NAME>_P, <NAME>_T,
# <NAME>_PID and TOKEN.
start() {
  local name="$1" key="$2" p t
  mkdir -p "$work/$name/storage/users/$USER_ID" "$work/$name/storage/shared" "$work/$name/temp"
  p="$(free_port)"; t="$(free_port)"
  local -a args=(--plain "$p" --tls "$t" --cert "$work/cert.pem" --key "$work/key.pem" --root "$work/www"
                 --log "$work/$name.log" --storage "$work/$name/storage" --temp "$work/$name/temp"
                 --token-for "$USER_ID")
  [ -n "$key" ] && args+=(--file-key "$key")
  "$server" "${args[@]}" >"$work/$name.out" 2>&1 &
  pids+=($!)
  wait_ready "$work/$name.out"
  printf -v "${name}_P" '%s' "$p"
  printf -v "${name}_T" '%s' "$t"
  printf -v "${name}_PID" '%s' "$!"
  TOKEN="$(sed -n 's/^token=//p' "$work/$name.out")"
}
start plain ""
start enc 000102030405060708090a0b0c0d0e0f
# The plain download serves the very file nginx serves.
ln "$work/www/big.bin" "$work/plain/storage/users/$USER_ID/big.bin"

NP="$(free_port)"; NT="$(free_port)"
cat >"$work/nginx.conf" <<EOF
user root;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log $work/nginx-access.log;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  sendfile on;
  tcp_nopush on;
  types { application/octet-stream bin; }
  server {
    listen 127.0.0.1:$NP;
    listen 127.0.0.1:$NT ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    root $work/www;
  }
}
EOF
nginx -e "$work/nginx-error.log" -p "$work" -c "$work/nginx.conf"
for _ in $(seq 50); do [ -s "$work/nginx.pid" ] && break; sleep 0.1; done

rss() { awk '/^VmRSS:/ {print int($2/1024)}' "/proc/$1/status"; }
hwm() { awk '/^VmHWM:/ {print int($2/1024)}' "/proc/$1/status"; }
rss_before="plain $(rss "$plain_PID") MiB, encrypted $(rss "$enc_PID") MiB"

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
now() { date +%s.%N; }
# MB/s of a plain dd write of the test file into tmpfs.
run_dd() {
  local t0 t1
  rm -f "$work/dd.out"
  t0="$(now)"
  dd if="$work/www/big.bin" of="$work/dd.out" bs=1M status=none
  t1="$(now)"
  rm -f "$work/dd.out"
  awk -v b="$bytes" -v a="$t0" -v z="$t1" 'BEGIN {printf "%.1f\n", b / (z - a) / 1e6}'
}
# MB/s of an upload of the test file to URL; fails unless it answers 200.
run_up() {
  local out
  out="$(curl -sk -X PUT -H "Authorization: Bearer $TOKEN" -F "file=@$work/www/big.bin" -o "$work/up.json" \
    -w '%{http_code} %{speed_upload}' "$1")"
  [ "${out%% *}" = 200 ] || { echo "upload answered $out: $(cat "$work/up.json")" >&2; exit 1; }
  awk -v s="${out##* }" 'BEGIN {printf "%.1f\n", s / 1e6}'
}
# MB/s of a download; checks the size that came.
run_down() {
  local out
  out="$(curl -sk -H "Authorization: Bearer $TOKEN" -o /dev/null -w '%{http_code} %{size_download} %{speed_download}' "$1")"
  read -r code size speed <<<"$out"
  { [ "$code" = 200 ] && [ "$size" = "$bytes" ]; } || { echo "download of $1 answered $code with $size bytes" >&2; exit 1; }
  awk -v s="$speed" 'BEGIN {printf "%.1f\n", s / 1e6}'
}

results=()
# add_case NAME "OUR-COMMAND" "PEER-COMMAND"
add_case() {
  local name="$1" ours="$2" peer="$3" i
  local -a o=() p=()
  for i in $(seq "$REPS"); do
    o+=("$(eval "$ours")")
    p+=("$(eval "$peer")")
  done
  local om pm ratio
  om="$(printf '%s\n' "${o[@]}" | median)"
  pm="$(printf '%s\n' "${p[@]}" | median)"
  ratio="$(awk -v a="$om" -v b="$pm" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')"
  results+=("$(printf '| %-34s | %9s MB/s | %-6s %9s MB/s | %5s |' "$name" "$om" "${peer%% *}" "$pm" "$ratio")")
  echo "${results[-1]}"
}

up="v1/file/$USER_ID/up.bin?overwrite=true"
echo "| case (${SIZE_MIB} MiB)                     | ours           | peer                  | ratio |"
echo "|------------------------------------|----------------|-----------------------|-------|"
add_case "upload plain, TCP" "run_up http://127.0.0.1:$plain_P/$up" "run_dd"
add_case "upload plain, TLS" "run_up https://127.0.0.1:$plain_T/$up" "run_dd"
add_case "upload encrypted, TCP" "run_up http://127.0.0.1:$enc_P/$up" "run_dd"
add_case "upload encrypted, TLS" "run_up https://127.0.0.1:$enc_T/$up" "run_dd"
add_case "download plain, TCP" "run_down http://127.0.0.1:$plain_P/v1/file/$USER_ID/big.bin" \
  "run_down http://127.0.0.1:$NP/big.bin"
add_case "download plain, TLS" "run_down https://127.0.0.1:$plain_T/v1/file/$USER_ID/big.bin" \
  "run_down https://127.0.0.1:$NT/big.bin"
add_case "download encrypted, TCP" "run_down http://127.0.0.1:$enc_P/v1/file/$USER_ID/up.bin" \
  "run_down http://127.0.0.1:$NP/big.bin"
add_case "download encrypted, TLS" "run_down https://127.0.0.1:$enc_T/v1/file/$USER_ID/up.bin" \
  "run_down https://127.0.0.1:$NT/big.bin"

# The stored container is the content, encrypted.
head -c 32 "$work/enc/storage/users/$USER_ID/up.bin" | head -c 24 | grep -q "nuvaro Crypto v1.0.0" ||
  { echo "the encrypted upload is no container" >&2; exit 1; }
echo
echo "server RSS before: $rss_before"
echo "server RSS after:  plain $(rss "$plain_PID") MiB, encrypted $(rss "$enc_PID") MiB"
echo "server RSS peak:   plain $(hwm "$plain_PID") MiB, encrypted $(hwm "$enc_PID") MiB"
