#!/usr/bin/env bash
# The gateway through Samba, as a Windows user sees it: smbd of this run
# serves three shares with the same share options (those the server writes
# for a shared folder),
#
#   plain   a plain folder on the storage filesystem (the peer)
#   gw      the plain gateway's mount
#   gw-enc  the encrypted gateway's mount
#
# and smbclient (SMB3, loopback) puts a file to each and gets it back, the
# caches dropped between the two so the get reads from the storage. Every
# repetition runs every share in turn (starting with the next one each time);
# each figure is the median of the repetitions, timed by smbclient itself.
# Then each share's times against the plain folder's, and the target (at most
# 1.25 times as long either way).
#
# Everything lives in a mount namespace of the run's own: the storage is a
# loop ext4 filesystem on a tmpfs made for the run, /etc is a private copy (the
# SMB account is made there and never reaches the machine), smbd has its own
# configuration, folders and port on loopback. All of it is undone at the
# end, also on error or Ctrl-C.
#
#   bench/fuse/samba_bench.sh [-b build-dir] [-s MiB] [-r reps] [-t tmp-dir] [-v]
#
#   -s  file size (1024)   -r  repetitions (5)   -t  where the tmpfs is mounted (/tmp)
#   -v  every repetition's figure as well
#
# Needs root, /dev/fuse, samba and smbclient (scripts/install-deps.sh), the
# throwaway database (eval "$(scripts/testdb.sh env)") and the harness of a
# Release build (see mount_bench.sh). Memory: a tmpfs of three times the file
# size plus 0.6 GiB, and the page cache.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
# shellcheck source=bench/fuse/lib.sh
. "$here/lib.sh"
bench_own_namespace "$@"

build="$root/build-rel"
size_mib=1024
reps=5
tmpbase=/tmp
verbose=0
while getopts "b:s:r:t:v" o; do
  case "$o" in
    b) build="$OPTARG" ;;
    s) size_mib="$OPTARG" ;;
    r) reps="$OPTARG" ;;
    t) tmpbase="$OPTARG" ;;
    v) verbose=1 ;;
    *) bench_usage; exit 2 ;;
  esac
done

harness="$build/tests/fuse/nuvaro_fuse_harness"
bench_require smbd smbclient smbpasswd useradd fusermount mariadb mkfs.ext4 losetup python3
[ -x "$harness" ] || { echo "no harness at $harness (build nuvaro_fuse_harness)" >&2; exit 1; }

bench_exclusive
echo "start: $(date -u '+%F %T') UTC, $(git -C "$root" log -1 --format='%h %s' 2>/dev/null | cut -c1-72)"
bench_load

bench_traps
img_mib=$((2 * size_mib + 512))
bench_scratch_fs $((img_mib + size_mib + 64)) "$tmpbase" "$img_mib" $((2 * size_mib))
bench_db_create "$root"
work="$bench_work"
smb="$bench_scratch/smb"

# The account smbd serves, in a private copy of /etc.
cp -a /etc "$bench_scratch/etc"
mount --bind "$bench_scratch/etc" /etc
bench_undo+=("umount -l /etc")
user=nvbench
useradd -M -N -d /nonexistent -s /usr/sbin/nologin "$user"

bench_start_gateway gw false "$harness"
bench_start_gateway gw-enc true "$harness"
mkdir -p "$work/plain"
chmod 0777 "$work/plain"

declare -A dir=(
  [plain]="$work/plain"
  [gw]="$work/gw/mnt/shared/bench"
  [gw-enc]="$work/gw-enc/mnt/shared/bench"
)
shares=(plain gw gw-enc)

# shellcheck source=tests/e2e/lib.sh
. "$root/tests/e2e/lib.sh"
smb_port="$(free_port)"
{
  smb_global "$smb" "$smb_port"
  for s in "${shares[@]}"; do
    cat <<SMB

[$s]
	path = ${dir[$s]}
	read only = no
	browseable = Yes
	writable = Yes
	guest ok = no
	create mask = 0777
	directory mask = 0777
	valid users = $user
SMB
  done
} >"$smb/smb.conf"

pw="$(head -c 12 /dev/urandom | base64)"
printf '%s\n%s\n' "$pw" "$pw" | smbpasswd -c "$smb/smb.conf" -a -s "$user" >/dev/null
(
  umask 077
  printf 'username = %s\npassword = %s\n' "$user" "$pw" >"$smb/auth"
)

# In a process group of its own: smbd ends its whole group when it stops.
setsid smbd --foreground --no-process-group -s "$smb/smb.conf" </dev/null >"$smb/smbd.out" 2>&1 9>&- &
smbd_pid=$!
bench_pids+=("$smbd_pid")
bench_undo=("kill -TERM $smbd_pid 2>/dev/null" "${bench_undo[@]}")
for _ in $(seq 1 600); do
  [ -s "$smb/pid/smbd.pid" ] && break
  kill -0 "$smbd_pid" 2>/dev/null || { cat "$smb/smbd.out" >&2; exit 1; }
  sleep 0.1
done
[ -s "$smb/pid/smbd.pid" ] || { echo "smbd did not start: $(cat "$smb/smbd.out")" >&2; exit 1; }

src="$bench_scratch/src.bin"
head -c $((size_mib * 1048576)) /dev/zero >"$src"

# smbclient's own transfer time in seconds: its line ends with
# "(R kb/s) (average R kb/s)" (or KiloBytes/sec), R in KiB per second.
smb_run() {
  local share="$1" cmd="$2" out rate
  out="$(smbclient "//127.0.0.1/$share" -p "$smb_port" -A "$smb/auth" -m SMB3 -c "$cmd" 2>&1)" ||
    { echo "smbclient $share $cmd: $out" >&2; return 1; }
  rate="$(sed -n 's/.*(\([0-9.]*\) [kK][^)]*) (average .*/\1/p' <<<"$out" | tail -1)"
  [ -n "$rate" ] || { echo "smbclient $share $cmd: no rate in: $out" >&2; return 1; }
  awk -v r="$rate" -v b="$((size_mib * 1048576))" 'BEGIN { print b / 1024 / r }'
}

# A file removed through a gateway goes to its folder's trash; emptied from
# the storage side, so the trash never fills the filesystem.
empty_trash() { rm -rf "$work"/gw*/storage/shared/bench/Trash; }

declare -A result samples
n=${#shares[@]}
for rep in $(seq 0 $((reps - 1))); do
  for i in $(seq 0 $((n - 1))); do
    s="${shares[$(((rep + i) % n))]}"
    rm -f "${dir[$s]}/big.bin"
    sync -f "$work"
    result[$s,put]+=" $(smb_run "$s" "put $src big.bin")"
    bench_drop_caches "${dir[$s]}"
    result[$s,get]+=" $(smb_run "$s" "get big.bin /dev/null")"
    rm -f "${dir[$s]}/big.bin"
    empty_trash
  done
  echo "repetition $((rep + 1)) of $reps done ($(date -u +%T))"
done
for s in "${shares[@]}"; do
  for k in put get; do
    samples[$s,$k]="${result[$s,$k]}"
    # shellcheck disable=SC2086
    result[$s,$k]="$(bench_median ${result[$s,$k]})"
  done
done

echo
echo "size ${size_mib} MiB, median of ${reps}; seconds (MB/s), the get with the caches dropped"
printf '%-8s %18s %18s\n' share put get
for s in "${shares[@]}"; do
  printf '%-8s' "$s"
  for k in put get; do
    awk -v t="${result[$s,$k]}" -v b="$((size_mib * 1048576))" 'BEGIN { printf " %9.3f (%6.0f)", t, b / t / 1e6 }'
  done
  echo
done

if [ "$verbose" = 1 ]; then
  echo
  echo "every repetition, seconds (in the order run)"
  for s in "${shares[@]}"; do
    for k in put get; do
      # shellcheck disable=SC2086
      printf '  %-8s %-4s%s\n' "$s" "$k" "$(printf ' %.3f' ${samples[$s,$k]})"
    done
  done
fi

echo
echo "time against the plain folder (target: at most 1.25)"
met_all=1
for s in gw gw-enc; do
  line="" bad=""
  for k in put get; do
    r="$(awk -v a="${result[$s,$k]}" -v b="${result[plain,$k]}" 'BEGIN { printf "%.2f", a / b }')"
    line+=" $k $r"
    awk -v r="$r" 'BEGIN { exit !(r <= 1.25) }' || bad+=" $k"
  done
  if [ -z "$bad" ]; then
    printf '  met      %-16s <= 1.25:%s\n' "$s / plain" "$line"
  else
    printf '  NOT met  %-16s <= 1.25:%s (over:%s)\n' "$s / plain" "$line" "$bad"
    met_all=0
  fi
done
echo
bench_load
echo "end: $(date -u '+%F %T') UTC"
[ "$met_all" = 1 ] && echo "all targets met" || echo "some targets not met"
