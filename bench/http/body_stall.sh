#!/usr/bin/env bash
# Slow-body attacks against both listeners of our HTTP server, on loopback,
# with what they cost the other clients and what the defence costs an
# honest upload:
#   - attacks from 127.0.0.1 with CONNS (1,030) connections that each send
#     "POST /v1/auth" and then: no body (stall), one byte every GAP s (below
#     the time-out, so no single wait is long) of a 100,000-byte body
#     (trickle), or the trickle with every connection the
#     server ends opened again at once (trickle+reopen); meanwhile a client
#     at another address (127.0.0.2) and one at the attacker's own address
#     ask GET /v1/ver every 0.25 s: seconds until each is first answered 200
#     (at most MAX);
#   - a 1 GiB upload (UPLOAD_MIB, PUT /v1/file/..., multipart, curl) over
#     each listener: MB/s, the median of REPS;
#   - a slow but steady upload (512 KiB at 64 KiB/s, curl --limit-rate) over
#     each listener: its status and time.
# The server serves the program's own router with the header time-out
# TIMEOUT_MS (5,000; the server's default is 30,000). With a second build
# folder (BEFORE, e.g. one of the code before a change) every measurement
# runs against that build's server too, in the same run, and the summary
# gives the upload ratio. Files live on a tmpfs of the bench's own.
#
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUVARO_BENCH=ON -DNUVARO_TESTS=OFF
#   cmake --build build-release --target http_bench_server
#   bash bench/http/body_stall.sh [build-release] [BEFORE build folder]
#
# Environment: CONNS (1030), MAX (s, 40), GAP (s, 2), TIMEOUT_MS (5000),
# VARIANTS ("stall trickle trickle+reopen"), UPLOAD_MIB (1024), REPS (5),
# USER_ID (daemon: an account the machine has, since uploads hand their
# files to it).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/http/lib.sh
. "$here/lib.sh"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build-release}"
before="${2:-}"
CONNS="${CONNS:-1030}"
MAX="${MAX:-40}"
GAP="${GAP:-2}"
TIMEOUT_MS="${TIMEOUT_MS:-5000}"
VARIANTS="${VARIANTS:-stall trickle trickle+reopen}"
UPLOAD_MIB="${UPLOAD_MIB:-1024}"
REPS="${REPS:-5}"
USER_ID="${USER_ID:-daemon}"
for b in "$build" ${before:+"$before"}; do
  [ -x "$b/bench/http/http_bench_server" ] || { echo "no $b/bench/http/http_bench_server" >&2; exit 1; }
done
for t in curl openssl python3; do command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }; done
id "$USER_ID" >/dev/null || { echo "no account $USER_ID" >&2; exit 1; }
ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)"

# The source file and, while it is written, one upload and its temporary copy.
work="$(mktemp -d /tmp/nuvaro-stall.XXXXXX)"
mount -t tmpfs -o "size=$((2 * UPLOAD_MIB + 256))m,mode=0700" nuvaro-stall "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.5
  umount -l "$work" 2>/dev/null || true
  rmdir "$work" 2>/dev/null || true
}
trap cleanup EXIT

make_cert "$work"
mkdir -p "$work/www"
head -c $((UPLOAD_MIB * 1024 * 1024)) /dev/urandom >"$work/up.bin"
head -c $((512 * 1024)) /dev/urandom >"$work/slow.bin"

# start NAME BUILD: a server over its own storage; sets <NAME>_P, <NAME>_T.
start() {
  local name="$1" b="$2" p t
  mkdir -p "$work/$name/storage/users/$USER_ID" "$work/$name/storage/shared" "$work/$name/temp"
  chown "$USER_ID" "$work/$name/storage/users/$USER_ID"
  p="$(freeport)"; t="$(freeport)"
  "$b/bench/http/http_bench_server" --plain "$p" --tls "$t" --cert "$work/cert.pem" --key "$work/key.pem" \
    --root "$work/www" --log /dev/null --level error --timeout "$TIMEOUT_MS" \
    --storage "$work/$name/storage" --temp "$work/$name/temp" --token-for "$USER_ID" >"$work/$name.out" 2>&1 &
  pids+=($!)
  wait_ready "$work/$name.out"
  printf -v "${name}_P" '%s' "$p"
  printf -v "${name}_T" '%s' "$t"
}
names=(after)
start after "$build"
if [ -n "$before" ]; then
  names+=(before)
  start before "$before"
fi
TOKEN="$(sed -n 's/^token=//p' "$work/after.out")"

echo "header time-out ${TIMEOUT_MS} ms; $CONNS attack connections from 127.0.0.1; a byte every ${GAP} s when trickled"
echo "load on the machine at the start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
declare -A first
for variant in $VARIANTS; do
  mode="${variant%+reopen}"
  extra=()
  [ "$mode" != "$variant" ] && extra+=(--reopen)
  for lis in plain tls; do
    for name in "${names[@]}"; do
      var="${name}_P"; [ "$lis" = tls ] && var="${name}_T"
      tls=(); [ "$lis" = tls ] && tls=(--tls)
      echo "== $name, $lis, $variant"
      python3 "$here/body_stall.py" "${!var}" "${tls[@]}" --mode "$mode" "${extra[@]}" --conns "$CONNS" \
        --max "$MAX" --gap "$GAP" | tee "$work/run.out" | grep -v '^RESULT'
      while read -r _ _ _ who secs; do first[$name,$lis,$variant,$who]="$secs"; done < <(grep '^RESULT' "$work/run.out")
      # The attack's connections are closed; let the server let them all go.
      sleep 2
    done
  done
done

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# upload URL [curl options]: "status MB/s seconds" of an upload of a file.
upload() {
  local url="$1" file="$2"; shift 2
  curl -sk -X PUT -H "Authorization: Bearer $TOKEN" -F "file=@$file" -o /dev/null "$@" \
    -w '%{http_code} %{speed_upload} %{time_total}' "$url" || true
}
declare -A speed slow
for lis in plain tls; do
  for name in "${names[@]}"; do : >"$work/$name.$lis.speeds"; done
  for _ in $(seq "$REPS"); do
    for name in "${names[@]}"; do
      var="${name}_P"; scheme=http; [ "$lis" = tls ] && { var="${name}_T"; scheme=https; }
      read -r code bps _ <<<"$(upload "$scheme://127.0.0.1:${!var}/v1/file/$USER_ID/up.bin?overwrite=true" "$work/up.bin")"
      [ "$code" = 200 ] || { echo "$name $lis upload answered $code" >&2; exit 1; }
      rm -f "$work/$name/storage/users/$USER_ID/up.bin"
      awk -v b="$bps" 'BEGIN {printf "%.1f\n", b / 1e6}' >>"$work/$name.$lis.speeds"
    done
  done
  for name in "${names[@]}"; do
    echo "$name, $lis: uploads of $UPLOAD_MIB MiB at $(tr '\n' ' ' <"$work/$name.$lis.speeds")MB/s"
    speed[$name,$lis]="$(median <"$work/$name.$lis.speeds")"
    var="${name}_P"; scheme=http; [ "$lis" = tls ] && { var="${name}_T"; scheme=https; }
    read -r code _ secs <<<"$(upload "$scheme://127.0.0.1:${!var}/v1/file/$USER_ID/slow.bin?overwrite=true" \
      "$work/slow.bin" --limit-rate 64k)"
    slow[$name,$lis]="$code in ${secs} s"
  done
done

ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print('%.2f' % (a/b) if b else 'n/a')" "$1" "$2"; }
show() { [ "$1" = -1.0 ] && echo "none in ${MAX}s" || echo "$1 s"; }
echo
echo "== summary: seconds until a client is first answered 200 while the attack runs (header time-out ${TIMEOUT_MS} ms)"
for variant in $VARIANTS; do
  for lis in plain tls; do
    line="$(printf '%-15s %-5s' "$variant" "$lis")"
    for name in "${names[@]}"; do
      line+="  $name: other address $(show "${first[$name,$lis,$variant,other]}"), same $(show "${first[$name,$lis,$variant,same]}");"
    done
    echo "$line"
  done
done
echo "== uploads (median of $REPS, MB/s) and a 512 KiB upload at 64 KiB/s"
for lis in plain tls; do
  line="$lis: after ${speed[after,$lis]} MB/s"
  [ -n "$before" ] && line+=", before ${speed[before,$lis]} MB/s, after/before x$(ratio "${speed[after,$lis]}" "${speed[before,$lis]}")"
  line+="; slow upload after: ${slow[after,$lis]}"
  [ -n "$before" ] && line+=", before: ${slow[before,$lis]}"
  echo "$line"
done
echo "load on the machine at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
