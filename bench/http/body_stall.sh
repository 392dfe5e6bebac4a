#!/usr/bin/env bash
# Attacks on the connections of both listeners of our HTTP server, on
# loopback, with what they cost the other clients and the server, and what
# the defences cost honest transfers:
#   - slow bodies (body_stall.py) from 127.0.0.1 with CONNS (1,030)
#     connections that each send "POST /v1/auth" and then: no body (stall),
#     one byte every GAP s (below the time-out, so no single wait is long) of
#     a 100,000-byte body (trickle), or the trickle with every connection the
#     server ends opened again at once (trickle+reopen);
#   - what one connection can make the server hold (conn_attack.py, KINDS),
#     PER_ADDR (260) connections from each of 1 and of 5 addresses (SPREADS,
#     127.0.0.1 to 127.0.0.5): endless chunk lines (chunkext: "1;" and "a"
#     bytes; zeros: a chunk size of endless "0"; trailer: trailer lines that
#     never end), clients that never read their answers (slowread: ~600 KB of
#     pipelined GET /v1/ver through a 4 KiB receive buffer; download: a file
#     asked for and never read) and kept-alive clients that wait INTERVAL s
#     (100) between requests (idle); "+reopen" opens every connection the
#     server ends again at once;
#   meanwhile a client at another address (127.0.0.6) and one at the
#   attacker's own address ask GET /v1/ver every 0.25 s: seconds until each
#   is first answered 200 (at most MAX; an attack goes on for at least
#   HOLD s); the connections the server holds from the attacker's addresses
#   (its slots, from /proc/net/tcp; at the start, the most, at the end) and
#   the server's resident memory (before, peak);
#   - a 1 GiB upload (UPLOAD_MIB, PUT /v1/file/..., multipart) and download
#     (GET /v1/file/...) with curl over each listener: MB/s, the median of
#     REPS runs, the builds alternated;
#   - a slow but steady upload (512 KiB at 64 KiB/s, curl --limit-rate) and
#     download (1 MiB at 64 KiB/s through a 16 KiB receive buffer) over each
#     listener: status and time.
# Each attack also shows the slots held every 2 s. Every attack runs against
# a server of its own, started for it (so that its peak memory is its own). The server serves the program's own router with
# the header time-out TIMEOUT_MS (5,000; the server's default is 30,000).
# With a second build folder (BEFORE, e.g. one of the code before a change)
# every measurement runs against that build's server too, in the same run,
# and the summary gives the ratios. Files live on a tmpfs of the bench's own;
# traffic stays on loopback; the streaming attacks stop sending at 2 GiB or
# when the server reaches RSS_CAP MiB.
#
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUVARO_BENCH=ON -DNUVARO_TESTS=OFF
#   cmake --build build-release --target http_bench_server
#   bash bench/http/body_stall.sh [build-release] [BEFORE build folder]
#   # kept-alive clients against a full listener, where the idle limit (which
#   # follows the header time-out) is longer than the attack:
#   VARIANTS= KINDS=idle TRANSFERS=0 TIMEOUT_MS=30000 bash bench/http/body_stall.sh build-release BEFORE
#
# Environment: VARIANTS ("stall trickle trickle+reopen"; "" for none), CONNS
# (1030), GAP (s, 2), KINDS ("chunkext+reopen zeros+reopen trailer+reopen
# slowread download idle"; "" for none), SPREADS ("1 5"), PER_ADDR (260),
# INTERVAL (s, 100), HOLD (s, 10), MAX (s, 30), RSS_CAP (MiB, 2048),
# LISTENERS ("plain tls"), TIMEOUT_MS (5000), TRANSFERS (1; 0 skips the
# uploads and downloads), UPLOAD_MIB (1024), REPS (7), USER_ID (daemon: an
# account the machine has, since uploads hand their files to it).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/http/lib.sh
. "$here/lib.sh"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build-release}"
before="${2:-}"
VARIANTS="${VARIANTS-stall trickle trickle+reopen}"
CONNS="${CONNS:-1030}"
GAP="${GAP:-2}"
KINDS="${KINDS-chunkext+reopen zeros+reopen trailer+reopen slowread download idle}"
SPREADS="${SPREADS:-1 5}"
PER_ADDR="${PER_ADDR:-260}"
INTERVAL="${INTERVAL:-100}"
HOLD="${HOLD:-10}"
MAX="${MAX:-30}"
RSS_CAP="${RSS_CAP:-2048}"
LISTENERS="${LISTENERS:-plain tls}"
TIMEOUT_MS="${TIMEOUT_MS:-5000}"
TRANSFERS="${TRANSFERS:-1}"
UPLOAD_MIB="${UPLOAD_MIB:-1024}"
REPS="${REPS:-7}"
USER_ID="${USER_ID:-daemon}"
for b in "$build" ${before:+"$before"}; do
  [ -x "$b/bench/http/http_bench_server" ] || { echo "no $b/bench/http/http_bench_server" >&2; exit 1; }
done
for t in curl openssl python3; do command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }; done
id "$USER_ID" >/dev/null || { echo "no account $USER_ID" >&2; exit 1; }
ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)"

# The source file (also the file downloaded, linked into each server's
# storage) and, while it is written, one upload and its temporary copy.
work="$(mktemp -d /tmp/nuvaro-stall.XXXXXX)"
mount -t tmpfs -o "size=$((2 * UPLOAD_MIB + 256))m,mode=0700" nuvaro-stall "$work"
declare -A spid
cleanup() {
  for p in "${spid[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.5
  umount -l "$work" 2>/dev/null || true
  rmdir "$work" 2>/dev/null || true
}
trap cleanup EXIT

make_cert "$work"
mkdir -p "$work/www"
head -c $((UPLOAD_MIB * 1024 * 1024)) /dev/urandom >"$work/up.bin"
head -c $((512 * 1024)) /dev/urandom >"$work/slow.bin"
head -c $((1024 * 1024)) /dev/urandom >"$work/slowdown.bin"

names=(after)
[ -n "$before" ] && names+=(before)
declare -A bdir=([after]="$build" [before]="$before")
for name in "${names[@]}"; do
  d="$work/$name/storage/users/$USER_ID"
  mkdir -p "$d" "$work/$name/storage/shared" "$work/$name/temp"
  chown "$USER_ID" "$d"
  ln "$work/up.bin" "$d/down.bin"
  ln "$work/slowdown.bin" "$d/slowdown.bin"
done

# start NAME: a server of that build over its own storage; sets <NAME>_P,
# <NAME>_T (ports), <NAME>_K (its token) and spid[NAME].
start() {
  local name="$1" p t
  p="$(free_port)"; t="$(free_port)"
  "${bdir[$name]}/bench/http/http_bench_server" --plain "$p" --tls "$t" --cert "$work/cert.pem" \
    --key "$work/key.pem" --root "$work/www" --log /dev/null --level error --timeout "$TIMEOUT_MS" \
    --storage "$work/$name/storage" --temp "$work/$name/temp" --token-for "$USER_ID" >"$work/$name.out" 2>&1 &
  spid[$name]=$!
  wait_ready "$work/$name.out"
  printf -v "${name}_P" '%s' "$p"
  printf -v "${name}_T" '%s' "$t"
  printf -v "${name}_K" '%s' "$(sed -n 's/^token=//p' "$work/$name.out")"
}
stop() {
  kill "${spid[$1]}" 2>/dev/null || true
  wait "${spid[$1]}" 2>/dev/null || true
  unset "spid[$1]"
}
port() { local v="${1}_P"; [ "$2" = tls ] && v="${1}_T"; echo "${!v}"; }
addrs() { local i out=127.0.0.1; for i in $(seq 2 "$1"); do out+=",127.0.0.$i"; done; echo "$out"; }

echo "header time-out ${TIMEOUT_MS} ms; probes from 127.0.0.6 and from the attacker's own address"
echo "load on the machine at the start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
declare -A first res
for variant in $VARIANTS; do
  mode="${variant%+reopen}"
  extra=()
  [ "$mode" != "$variant" ] && extra+=(--reopen)
  for lis in $LISTENERS; do
    for name in "${names[@]}"; do
      tls=(); [ "$lis" = tls ] && tls=(--tls)
      echo "== $name, $lis, $variant, $CONNS connections from 127.0.0.1 (load $(cut -d' ' -f1 /proc/loadavg))"
      start "$name"
      python3 "$here/body_stall.py" "$(port "$name" "$lis")" "${tls[@]}" --mode "$mode" "${extra[@]}" \
        --conns "$CONNS" --max "$MAX" --gap "$GAP" --other 127.0.0.6 | tee "$work/run.out" | grep -v '^RESULT'
      stop "$name"
      while read -r _ _ _ who secs; do first[$name,$lis,$variant,$who]="$secs"; done < <(grep '^RESULT' "$work/run.out")
    done
  done
done

for kind in $KINDS; do
  k="${kind%+reopen}"
  extra=()
  [ "$k" != "$kind" ] && extra+=(--reopen)
  for lis in $LISTENERS; do
    for n in $SPREADS; do
      for name in "${names[@]}"; do
        tls=(); [ "$lis" = tls ] && tls=(--tls)
        echo "== $name, $lis, $kind, $PER_ADDR connections from each of $n address(es) (load $(cut -d' ' -f1 /proc/loadavg))"
        start "$name"
        tok="${name}_K"
        python3 "$here/conn_attack.py" "$(port "$name" "$lis")" "${tls[@]}" --kind "$k" "${extra[@]}" \
          --srcs "$(addrs "$n")" --per-addr "$PER_ADDR" --pid "${spid[$name]}" --hold "$HOLD" --max "$MAX" \
          --interval "$INTERVAL" --rss-cap "$RSS_CAP" --path "/v1/file/$USER_ID/down.bin" --token "${!tok}" \
          | tee "$work/run.out" | grep -v '^RESULT'
        stop "$name"
        res[$name,$kind,$lis,$n]="$(sed -n 's/^RESULT //p' "$work/run.out")"
      done
    done
  done
done

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# upload URL FILE TOKEN [curl options]: "status MB/s seconds" of an upload.
upload() {
  local url="$1" file="$2" tok="$3"; shift 3
  curl -sk -X PUT -H "Authorization: Bearer $tok" -F "file=@$file" -o /dev/null "$@" \
    -w '%{http_code} %{speed_upload} %{time_total}' "$url" || true
}
# download URL TOKEN: "status MB/s bytes" of a download.
download() {
  curl -sk -H "Authorization: Bearer $2" -o /dev/null -w '%{http_code} %{speed_download} %{size_download}' \
    "$1" || true
}
declare -A speed dspeed slow slowd
if [ "$TRANSFERS" = 1 ]; then
  for lis in $LISTENERS; do
    scheme=http; [ "$lis" = tls ] && scheme=https
    for name in "${names[@]}"; do
      : >"$work/$name.$lis.up"; : >"$work/$name.$lis.down"
      start "$name"
    done
    for _ in $(seq "$REPS"); do
      for name in "${names[@]}"; do
        tok="${name}_K"
        base="$scheme://127.0.0.1:$(port "$name" "$lis")/v1/file/$USER_ID"
        read -r code bps _ <<<"$(upload "$base/up.bin?overwrite=true" "$work/up.bin" "${!tok}")"
        [ "$code" = 200 ] || { echo "$name $lis upload answered $code" >&2; exit 1; }
        rm -f "$work/$name/storage/users/$USER_ID/up.bin"
        awk -v b="$bps" 'BEGIN {printf "%.1f\n", b / 1e6}' >>"$work/$name.$lis.up"
        read -r code bps size <<<"$(download "$base/down.bin" "${!tok}")"
        { [ "$code" = 200 ] && [ "$size" = $((UPLOAD_MIB * 1024 * 1024)) ]; } ||
          { echo "$name $lis download answered $code with $size bytes" >&2; exit 1; }
        awk -v b="$bps" 'BEGIN {printf "%.1f\n", b / 1e6}' >>"$work/$name.$lis.down"
      done
    done
    for name in "${names[@]}"; do
      echo "$name, $lis: uploads of $UPLOAD_MIB MiB at $(tr '\n' ' ' <"$work/$name.$lis.up")MB/s;" \
        "downloads at $(tr '\n' ' ' <"$work/$name.$lis.down")MB/s"
      speed[$name,$lis]="$(median <"$work/$name.$lis.up")"
      dspeed[$name,$lis]="$(median <"$work/$name.$lis.down")"
      tok="${name}_K"
      base="$scheme://127.0.0.1:$(port "$name" "$lis")/v1/file/$USER_ID"
      read -r code _ secs <<<"$(upload "$base/slow.bin?overwrite=true" "$work/slow.bin" "${!tok}" --limit-rate 64k)"
      slow[$name,$lis]="$code in ${secs} s"
      tls=(); [ "$lis" = tls ] && tls=(--tls)
      line="$(python3 "$here/conn_attack.py" "$(port "$name" "$lis")" "${tls[@]}" --kind steady --max 60 \
        --path "/v1/file/$USER_ID/slowdown.bin" --token "${!tok}" | sed -n 's/^RESULT steady //p')"
      slowd[$name,$lis]="$(echo "$line" | awk '{for (i = 1; i <= NF; i++) {split($i, kv, "="); v[kv[1]] = kv[2]}}
        END {printf "%s with %s bytes in %s s", v["status"], v["bytes"], v["secs"]}')"
      stop "$name"
    done
  done
fi

ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print('%.2f' % (a/b) if b else 'n/a')" "$1" "$2"; }
show() { [ "$1" = -1.0 ] || [ "$1" = -1 ] && echo "none in ${MAX}s" || echo "$1 s"; }
# field RESULT KEY: a value of a conn_attack.py result line.
field() { echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }
echo
if [ -n "$VARIANTS" ]; then
  echo "== slow bodies: seconds until a client is first answered 200 while the attack runs (header time-out ${TIMEOUT_MS} ms)"
  for variant in $VARIANTS; do
    for lis in $LISTENERS; do
      line="$(printf '%-15s %-5s' "$variant" "$lis")"
      for name in "${names[@]}"; do
        line+="  $name: other address $(show "${first[$name,$lis,$variant,other]}"), same $(show "${first[$name,$lis,$variant,same]}");"
      done
      echo "$line"
    done
  done
fi
if [ -n "$KINDS" ]; then
  echo "== connection attacks: first 200 for a client at another address / the attacker's own (s, none: not in ${MAX} s);"
  echo "   slots held from the attacker's addresses (at the start / most / at the end); server memory (MiB, before -> peak)"
  for kind in $KINDS; do
    for lis in $LISTENERS; do
      for n in $SPREADS; do
        for name in "${names[@]}"; do
          r="${res[$name,$kind,$lis,$n]}"
          p="$(field "$r" probe)"; s="$(field "$r" same)"
          [ "$p" = -1 ] && p=none; [ "$s" = -1 ] && s=none
          c=""; [ "$(field "$r" sent)" != 0 ] && c=" after $(field "$r" sent) MiB sent"
          [ "$(field "$r" capped)" = 1 ] && c+=" (memory cap)"
          printf '%-16s %-5s %d addr  %-6s  probe %-5s same %-5s  slots %4s/%4s/%4s  memory %5s -> %5s MiB%s\n' \
            "$kind" "$lis" "$n" "$name" "$p" "$s" "$(field "$r" start)" "$(field "$r" most)" "$(field "$r" end)" \
            "$(field "$r" base)" "$(field "$r" peak)" "$c"
        done
      done
    done
  done
fi
if [ "$TRANSFERS" = 1 ]; then
  echo "== transfers of $UPLOAD_MIB MiB (median of $REPS, MB/s); a 512 KiB upload and a 1 MiB download at 64 KiB/s"
  for lis in $LISTENERS; do
    line="$lis: upload after ${speed[after,$lis]}"
    [ -n "$before" ] && line+=", before ${speed[before,$lis]}, after/before x$(ratio "${speed[after,$lis]}" "${speed[before,$lis]}")"
    line+="; download after ${dspeed[after,$lis]}"
    [ -n "$before" ] && line+=", before ${dspeed[before,$lis]}, after/before x$(ratio "${dspeed[after,$lis]}" "${dspeed[before,$lis]}")"
    echo "$line"
    for name in "${names[@]}"; do
      echo "  $name: slow upload ${slow[$name,$lis]}; slow download ${slowd[$name,$lis]}"
    done
  done
fi
echo "load on the machine at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
