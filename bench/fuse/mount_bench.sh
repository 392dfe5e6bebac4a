#!/usr/bin/env bash
# Throughput of the mounted gateway beside its peers, measured in one run:
#
#   raw        the storage folder itself
#   bindfs     a plain libfuse 2 passthrough (same mount options, multi-threaded)
#              over the same storage folder, files at the same depth
#   gw         the gateway, encryption off, over the same folder
#   gw-enc     the gateway, encryption on
#   gocryptfs  an encrypting FUSE filesystem
#
# For each: sequential write and read of one file with dd (128 KiB and 1 MiB
# blocks) and `ls -l` of a folder of many files; then the ratios the gateway
# is held to (plain gateway vs bindfs, encrypted vs plain and vs gocryptfs).
#
#   bench/fuse/mount_bench.sh [-b build-dir] [-s MiB] [-n files] [-r reps] [-w work-dir]
#
# Needs root, /dev/fuse, bindfs and gocryptfs (scripts/install-deps.sh), the
# throwaway database (eval "$(scripts/testdb.sh env)") and a Release build
# with the tests on (the harness): cmake -S . -B build-rel -G Ninja
# -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel --target nuvaro_fuse_harness
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$root/build-rel"
size_mib=1024
files=10000
reps=3
workbase=/var/tmp
while getopts "b:s:n:r:w:" o; do
  case "$o" in
    b) build="$OPTARG" ;;
    s) size_mib="$OPTARG" ;;
    n) files="$OPTARG" ;;
    r) reps="$OPTARG" ;;
    w) workbase="$OPTARG" ;;
    *) sed -n '2,22p' "$0"; exit 2 ;;
  esac
done

harness="$build/tests/fuse/nuvaro_fuse_harness"
[ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 1; }
[ -x "$harness" ] || { echo "no harness at $harness (build nuvaro_fuse_harness)" >&2; exit 1; }
for p in bindfs gocryptfs fusermount mariadb dd; do
  command -v "$p" >/dev/null || { echo "missing $p (scripts/install-deps.sh)" >&2; exit 1; }
done
: "${NUVARO_TEST_DB_HOST:?eval \"\$(scripts/testdb.sh env)\" first}"

work="$(mktemp -d "$workbase/nuvaro-bench.XXXXXX")"
dbname="nuvaro_bench_$$"
pids=()
mounts=()

db() {
  MYSQL_PWD="$NUVARO_TEST_DB_PASSWORD" mariadb --no-defaults -h "$NUVARO_TEST_DB_HOST" -P "$NUVARO_TEST_DB_PORT" \
    -u "$NUVARO_TEST_DB_USER" "$@"
}

cleanup() {
  set +e
  for m in "${mounts[@]}"; do mountpoint -q "$m" && fusermount -u "$m"; done
  for p in "${pids[@]}"; do
    for _ in $(seq 1 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$p" 2>/dev/null && kill -9 "$p"
  done
  for m in "${mounts[@]}"; do mountpoint -q "$m" && umount -l "$m"; done
  db -e "DROP DATABASE IF EXISTS \`$dbname\`" 2>/dev/null
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

wait_mount() {
  for _ in $(seq 1 300); do mountpoint -q "$1" && return 0; sleep 0.05; done
  echo "no mount at $1" >&2
  return 1
}

db -e "CREATE DATABASE \`$dbname\`"
db "$dbname" <"$root/schema/nuvaro.sql"

# The gateway from an install folder: storage $1, encryption $2.
start_gateway() {
  local name="$1" enc="$2" inst="$work/$1"
  mkdir -p "$inst/conf" "$inst/storage/shared/bench" "$inst/mnt"
  chmod 0777 "$inst/storage/shared" "$inst/storage/shared/bench"
  cat >"$inst/conf/config.yaml" <<EOF
log:
  path: $inst/log/server
  level: info
db:
  ip: $NUVARO_TEST_DB_HOST
  port: $NUVARO_TEST_DB_PORT
  userID: $NUVARO_TEST_DB_USER
  userPW: \${NUVARO_TEST_DB_PASSWORD}
  dbName: $dbname
  timeout: 5s
folder:
  storage: $inst/storage
  fuse: $inst/mnt
  temp: $inst/temp
fileEncrypt:
  use: $enc
  key: AAECAwQFBgcICQoLDA0ODw==
EOF
  db "$dbname" -e "INSERT INTO tbl_folder (f_path, f_svc_mode) VALUES ('$inst/storage/shared/bench', 'EDIT')"
  "$harness" -i "$inst" >"$inst/harness.out" 2>&1 &
  pids+=("$!")
  mounts+=("$inst/mnt")
  wait_mount "$inst/mnt"
}

start_gateway gw false
start_gateway gw-enc true
raw="$work/gw/storage/shared/bench"

mkdir -p "$work/bindfs"
bindfs --multithreaded -o allow_other,nonempty,auto_unmount,hard_remove,big_writes "$work/gw/storage" "$work/bindfs"
mounts+=("$work/bindfs")
wait_mount "$work/bindfs"

mkdir -p "$work/gocrypt-cipher" "$work/gocrypt"
printf 'bench-pass\n' >"$work/gocrypt.pass"
gocryptfs -q -init -scryptn 10 -passfile "$work/gocrypt.pass" "$work/gocrypt-cipher" >/dev/null
gocryptfs -q -nosyslog -allow_other -passfile "$work/gocrypt.pass" "$work/gocrypt-cipher" "$work/gocrypt"
mounts+=("$work/gocrypt")
wait_mount "$work/gocrypt"

declare -A dir=(
  [raw]="$raw"
  [bindfs]="$work/bindfs/shared/bench"
  [gw]="$work/gw/mnt/shared/bench"
  [gw-enc]="$work/gw-enc/mnt/shared/bench"
  [gocryptfs]="$work/gocrypt"
)
peers=(raw bindfs gw gw-enc gocryptfs)
declare -A result

# dd's own rate in bytes per second (its last line: "N bytes ... copied, S s, ...").
dd_rate() {
  awk '/copied/ { for (i = 1; i <= NF; i++) if ($i == "s,") s = $(i-1); print $1 / s }'
}

since() { awk -v a="$(date +%s.%N)" -v b="$1" 'BEGIN { print a - b }'; }
best() { printf '%s\n' "$@" | sort -g | tail -1; }
least() { printf '%s\n' "$@" | sort -g | head -1; }

# Every repetition runs every peer in turn, so that a busy moment of the
# machine falls on all of them alike; each figure is the best repetition.
bytes=$((size_mib * 1048576))
for _ in $(seq 1 "$reps"); do
  for peer in "${peers[@]}"; do
    d="${dir[$peer]}"
    for blk in 131072 1048576; do
      bs=$([ "$blk" = 131072 ] && echo 128K || echo 1M)
      rm -f "$d/big.tmp"
      result[$peer,write-$bs]+=" $(dd if=/dev/zero of="$d/big.tmp" bs="$blk" count=$((bytes / blk)) 2>&1 | dd_rate)"
      result[$peer,read-$bs]+=" $(dd if="$d/big.tmp" of=/dev/null bs="$blk" 2>&1 | dd_rate)"
      rm -f "$d/big.tmp"
    done
  done
done
# Many small files, made through the peer itself; listed once the kernel's
# cached attributes (1 s) have gone.
for peer in "${peers[@]}"; do
  d="${dir[$peer]}"
  many="$d/many-$peer"  # raw, bindfs and gw share one folder
  mkdir "$many"
  start=$(date +%s.%N)
  (cd "$many" && for i in $(seq 1 "$files"); do : >"f$i"; done)
  result[$peer,create]="$(since "$start")"
done
for _ in $(seq 1 "$reps"); do
  sleep 1.2
  for peer in "${peers[@]}"; do
    start=$(date +%s.%N)
    ls -l "${dir[$peer]}/many-$peer" >/dev/null
    result[$peer,ls]+=" $(since "$start")"
  done
done
for peer in "${peers[@]}"; do
  for k in write-128K write-1M read-128K read-1M; do
    # shellcheck disable=SC2086
    result[$peer,$k]="$(best ${result[$peer,$k]})"
  done
  # shellcheck disable=SC2086
  result[$peer,ls]="$(least ${result[$peer,ls]})"
done

mb() { awk -v v="$1" 'BEGIN { printf "%8.0f", v / 1e6 }'; }
sec() { awk -v v="$1" 'BEGIN { printf "%8.3f", v }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%5.2f", a / b }'; }

echo
echo "size ${size_mib} MiB, ${files} files, best of ${reps}; MB/s, seconds"
printf '%-10s %8s %8s %8s %8s %8s %8s\n' peer w128K w1M r128K r1M "create" "ls -l"
for peer in "${peers[@]}"; do
  printf '%-10s %s %s %s %s %s %s\n' "$peer" \
    "$(mb "${result[$peer,write-128K]}")" "$(mb "${result[$peer,write-1M]}")" \
    "$(mb "${result[$peer,read-128K]}")" "$(mb "${result[$peer,read-1M]}")" \
    "$(sec "${result[$peer,create]}")" "$(sec "${result[$peer,ls]}")"
done

echo
echo "ratios (above 1: the first is faster)"
printf '%-22s %6s %6s %6s %6s %6s %6s\n' "" w128K w1M r128K r1M create "ls -l"
row() {
  local a="$1" b="$2"
  printf '%-22s %6s %6s %6s %6s %6s %6s\n' "$a / $b" \
    "$(ratio "${result[$a,write-128K]}" "${result[$b,write-128K]}")" \
    "$(ratio "${result[$a,write-1M]}" "${result[$b,write-1M]}")" \
    "$(ratio "${result[$a,read-128K]}" "${result[$b,read-128K]}")" \
    "$(ratio "${result[$a,read-1M]}" "${result[$b,read-1M]}")" \
    "$(ratio "${result[$b,create]}" "${result[$a,create]}")" \
    "$(ratio "${result[$b,ls]}" "${result[$a,ls]}")"
}
row gw bindfs
row gw-enc gw
row gw-enc gocryptfs
row bindfs raw
echo "targets: gw / bindfs >= 0.90; gw-enc / gw >= 0.75; gw-enc / gocryptfs >= 1.00"
