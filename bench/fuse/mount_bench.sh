#!/usr/bin/env bash
# Throughput of the mounted gateway beside its peers, measured in one run:
#
#   raw        the storage folder itself
#   bindfs     a plain libfuse 2 passthrough, single-threaded, with the
#              gateway's mount options (big_writes), over the same storage
#              folder, files at the same depth
#   bindfs-mt  the same, multi-threaded (as the gateway's loop is)
#   gw         the gateway, encryption off, over the same folder
#   gw-enc     the gateway, encryption on
#   gocryptfs  an encrypting FUSE filesystem
#
# For each, with 128 KiB and 1 MiB blocks:
#   warm  dd write (no sync), then dd read of the file still in the cache
#   cold  dd write with fsync, caches dropped, dd read
# and `ls -l` of a folder of many files made through the peer. Every
# repetition runs every peer in turn (starting with the next one each time),
# so a busy moment of the machine falls on all of them alike; each figure is
# the median of the repetitions. Then the ratios and the targets the gateway
# is held to, each marked met or not.
#
# The storage of every peer is one loop ext4 filesystem on a tmpfs made for
# the run (so dropping the cache makes the read cold, and nothing touches the
# machine's disk); everything is undone at the end, also on error or Ctrl-C.
#
#   bench/fuse/mount_bench.sh [-b build-dir] [-s MiB] [-n files] [-r reps]
#                             [-P peer,peer...] [-F form,form...] [-t tmp-dir] [-v]
#
#   -s  file size (1024)      -n  files listed (10000)   -r  repetitions (5)
#   -P  peers to run (all)    -F  forms: warm, cold, ls (all)
#   -t  where the tmpfs is mounted (/tmp)   -v  every repetition's figure as well
#
# Needs root, /dev/fuse, bindfs and gocryptfs (scripts/install-deps.sh), the
# throwaway database (eval "$(scripts/testdb.sh env)") and a Release build
# with the tests on (the harness): cmake -S . -B build-rel -G Ninja
# -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel --target nuvaro_fuse_harness
# Memory: a tmpfs of twice the file size plus 0.6 GiB, and the page cache.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
# shellcheck source=bench/fuse/lib.sh
. "$here/lib.sh"
bench_own_namespace "$@"

build="$root/build-rel"
size_mib=1024
files=10000
reps=5
tmpbase=/tmp
all_peers=(raw bindfs bindfs-mt gw gw-enc gocryptfs)
peers=("${all_peers[@]}")
forms=(warm cold ls)
verbose=0
while getopts "b:s:n:r:P:F:t:v" o; do
  case "$o" in
    b) build="$OPTARG" ;;
    s) size_mib="$OPTARG" ;;
    n) files="$OPTARG" ;;
    r) reps="$OPTARG" ;;
    P) IFS=, read -r -a peers <<<"$OPTARG" ;;
    F) IFS=, read -r -a forms <<<"$OPTARG" ;;
    t) tmpbase="$OPTARG" ;;
    v) verbose=1 ;;
    *) bench_usage; exit 2 ;;
  esac
done
for p in "${peers[@]}"; do
  [[ " ${all_peers[*]} " == *" $p "* ]] || { echo "unknown peer $p (${all_peers[*]})" >&2; exit 2; }
done
for p in "${forms[@]}"; do
  [[ " warm cold ls " == *" $p "* ]] || { echo "unknown form $p (warm cold ls)" >&2; exit 2; }
done
form() { [[ " ${forms[*]} " == *" $1 "* ]]; }

harness="$build/tests/fuse/nuvaro_fuse_harness"
bench_require bindfs gocryptfs fusermount mariadb dd mkfs.ext4 losetup
[ -x "$harness" ] || { echo "no harness at $harness (build nuvaro_fuse_harness)" >&2; exit 1; }

bench_exclusive
echo "start: $(date -u '+%F %T') UTC, $(git -C "$root" log -1 --format='%h %s' 2>/dev/null | cut -c1-72)"
bench_load

bench_traps
img_mib=$((2 * size_mib + 512))
bench_scratch_fs $((img_mib + 64)) "$tmpbase" "$img_mib" $((2 * size_mib))
bench_db_create "$root"
work="$bench_work"

has() { [[ " ${peers[*]} " == *" $1 "* ]]; }
# The plain gateway's storage also serves raw and both bindfs mounts.
# The process serving each FUSE peer, for its CPU time.
declare -A daemon
bench_start_gateway gw false "$harness"
daemon[gw]="${bench_pids[-1]}"
if has gw-enc; then
  bench_start_gateway gw-enc true "$harness"
  daemon[gw-enc]="${bench_pids[-1]}"
fi
if has bindfs; then
  bench_start_bindfs "$work/gw/storage" "$work/bindfs" ""
  daemon[bindfs]="${bench_pids[-1]}"
fi
if has bindfs-mt; then
  bench_start_bindfs "$work/gw/storage" "$work/bindfs-mt" --multithreaded
  daemon[bindfs-mt]="${bench_pids[-1]}"
fi
if has gocryptfs; then
  bench_start_gocryptfs "$work/gocrypt-cipher" "$work/gocrypt"
  daemon[gocryptfs]="${bench_pids[-1]}"
fi

declare -A dir=(
  [raw]="$work/gw/storage/shared/bench"
  [bindfs]="$work/bindfs/shared/bench"
  [bindfs-mt]="$work/bindfs-mt/shared/bench"
  [gw]="$work/gw/mnt/shared/bench"
  [gw-enc]="$work/gw-enc/mnt/shared/bench"
  [gocryptfs]="$work/gocrypt"
)
declare -A result samples cpu

# dd's own rate in bytes per second (its last line: "N bytes ... copied, S s, ...").
dd_rate() {
  awk '/copied/ { for (i = 1; i <= NF; i++) if ($i == "s,") s = $(i-1); print $1 / s }'
}
# CPU seconds (user and system, every thread) the peer's FUSE process has
# used so far; 0 for raw. The fields after the command's closing parenthesis
# start with the state, so utime and stime are the 12th and 13th.
tick="$(getconf CLK_TCK)"
cpu_of() {
  local pid="${daemon[$1]:-}"
  [ -n "$pid" ] || { echo 0; return; }
  sed 's/.*) //' "/proc/$pid/stat" | awk -v t="$tick" '{ print ($12 + $13) / t }'
}
since() { awk -v a="$(date +%s.%N)" -v b="$1" 'BEGIN { print a - b }'; }

# A file removed through a gateway would go to its folder's trash but for
# its .tmp name; emptied from the storage side all the same, so the trash
# never fills the filesystem.
empty_trash() { rm -rf "$work"/gw*/storage/shared/bench/Trash; }

# Columns: w/r warm write and read, W/R write with fsync and read after the
# caches were dropped; the seconds to make and to list the small files.
cols=()
form warm && cols+=(w128K w1M r128K r1M)
form cold && cols+=(W128K W1M R128K R1M)
tcols=()
form ls && tcols+=(create ls)
bytes=$((size_mib * 1048576))
n=${#peers[@]}
for rep in $(seq 0 $((reps - 1))); do
  [ ${#cols[@]} -gt 0 ] || break
  for i in $(seq 0 $((n - 1))); do
    peer="${peers[$(((rep + i) % n))]}"
    d="${dir[$peer]}"
    f="$d/big.tmp"
    cpu0="$(cpu_of "$peer")"
    for blk in 131072 1048576; do
      bs=$([ "$blk" = 131072 ] && echo 128K || echo 1M)
      count=$((bytes / blk))
      if form warm; then
        rm -f "$f"
        result[$peer,w$bs]+=" $(dd if=/dev/zero of="$f" bs="$blk" count="$count" 2>&1 | dd_rate)"
        # Written back before the read, so that neither this read nor the
        # next peer's write pays for this write's writeback.
        sync -f "$work"
        result[$peer,r$bs]+=" $(dd if="$f" of=/dev/null bs="$blk" 2>&1 | dd_rate)"
        rm -f "$f"
        empty_trash
        sync -f "$work"
      fi
      if form cold; then
        rm -f "$f"
        result[$peer,W$bs]+=" $(dd if=/dev/zero of="$f" bs="$blk" count="$count" conv=fsync 2>&1 | dd_rate)"
        bench_drop_caches "$d"
        result[$peer,R$bs]+=" $(dd if="$f" of=/dev/null bs="$blk" 2>&1 | dd_rate)"
        rm -f "$f"
        empty_trash
        sync -f "$work"
      fi
    done
    cpu["$peer"]="$(awk -v a="${cpu[$peer]:-0}" -v b="$cpu0" -v c="$(cpu_of "$peer")" 'BEGIN { print a + c - b }')"
  done
  echo "repetition $((rep + 1)) of $reps done ($(date -u +%T))"
done

# Many small files, made through the peer itself; listed once the kernel's
# cached attributes (1 s) have gone.
if form ls; then
  for peer in "${peers[@]}"; do
    many="${dir[$peer]}/many-$peer" # raw and the bindfs mounts share gw's folder
    mkdir "$many"
    start=$(date +%s.%N)
    (cd "$many" && for i in $(seq 1 "$files"); do : >"f$i"; done)
    result[$peer,create]="$(since "$start")"
  done
  sync -f "$work"
  for rep in $(seq 0 $((reps - 1))); do
    sleep 1.2
    for i in $(seq 0 $((n - 1))); do
      peer="${peers[$(((rep + i) % n))]}"
      start=$(date +%s.%N)
      ls -l "${dir[$peer]}/many-$peer" >/dev/null
      result[$peer,ls]+=" $(since "$start")"
    done
  done
fi
for peer in "${peers[@]}"; do
  for k in "${cols[@]}" "${tcols[@]}"; do
    samples[$peer,$k]="${result[$peer,$k]}"
    # shellcheck disable=SC2086
    result[$peer,$k]="$(bench_median ${result[$peer,$k]})"
  done
done

# A figure as shown: MB/s for the rates, seconds for the times.
show() {
  case "$2" in
    create | ls) awk -v v="$1" 'BEGIN { printf "%7.3f", v }' ;;
    *) awk -v v="$1" 'BEGIN { printf "%7.0f", v / 1e6 }' ;;
  esac
}
# A ratio above 1 means $1 is faster: rates divide as they are, times the
# other way round.
ratio() {
  case "$3" in
    create | ls) awk -v a="$2" -v b="$1" 'BEGIN { printf "%.2f", a / b }' ;;
    *) awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }' ;;
  esac
}
# The column's heading ("ls" is `ls -l`).
head_of() { [ "$1" = ls ] && echo "ls -l" || echo "$1"; }
all_cols=("${cols[@]}" "${tcols[@]}")
headings=()
for k in "${all_cols[@]}"; do headings+=("$(head_of "$k")"); done

echo
echo "size ${size_mib} MiB, ${files} files, median of ${reps}; MB/s, seconds"
echo "w r: warm write, read   W R: write with fsync, read with the caches dropped"
printf '%-10s' peer
printf ' %7s' "${headings[@]}"
echo
for peer in "${peers[@]}"; do
  printf '%-10s' "$peer"
  for k in "${all_cols[@]}"; do printf ' %s' "$(show "${result[$peer,$k]}" "$k")"; done
  echo
done

# How much work the FUSE process does for the data it moves: its CPU seconds
# over every write and read of the run, per GiB written or read.
if [ ${#cols[@]} -gt 0 ] && [ ${#daemon[@]} -gt 0 ]; then
  moved_gib=$(awk -v r="$reps" -v c="${#cols[@]}" -v s="$size_mib" 'BEGIN { print r * c * s / 1024 }')
  printf '%-10s' "CPU s/GiB"
  for peer in "${peers[@]}"; do
    [ -n "${daemon[$peer]:-}" ] || continue
    printf ' %s %.2f' "$peer" "$(awk -v c="${cpu[$peer]:-0}" -v g="$moved_gib" 'BEGIN { print c / g }')"
  done
  echo "   (the FUSE process, all threads)"
fi

if [ "$verbose" = 1 ]; then
  echo
  echo "every repetition, MB/s and seconds (in the order run)"
  for peer in "${peers[@]}"; do
    for k in "${cols[@]}" "${tcols[@]/create/}"; do
      [ -n "$k" ] || continue
      # shellcheck disable=SC2086
      printf '  %-10s %-6s%s\n' "$peer" "$(head_of "$k")" "$(for v in ${samples[$peer,$k]}; do show "$v" "$k"; done)"
    done
  done
fi

echo
echo "ratios (above 1: the first is faster)"
printf '%-22s' ""
printf ' %6s' "${headings[@]}"
echo
row() {
  local a="$1" b="$2" k
  has "$a" && has "$b" || return 0
  printf '%-22s' "$a / $b"
  for k in "${all_cols[@]}"; do printf ' %6s' "$(ratio "${result[$a,$k]}" "${result[$b,$k]}" "$k")"; done
  echo
}
row gw bindfs
row gw bindfs-mt
row gw-enc gw
row gw-enc gocryptfs
row bindfs raw
row bindfs-mt bindfs

# A target: peers $1 / $2 at least $3 in those of the columns that follow
# that this run measured.
met_all=1
checked=0
target() {
  local a="$1" b="$2" want="$3" k r line="" bad=""
  shift 3
  has "$a" && has "$b" || return 0
  for k in "$@"; do
    [[ " ${all_cols[*]} " == *" $k "* ]] || continue
    r="$(ratio "${result[$a,$k]}" "${result[$b,$k]}" "$k")"
    line+=" $(head_of "$k") $r"
    awk -v r="$r" -v w="$want" 'BEGIN { exit !(r >= w) }' || bad+=" $(head_of "$k")"
  done
  [ -n "$line" ] || return 0
  checked=$((checked + 1))
  if [ -z "$bad" ]; then
    printf '  met      %-20s >= %.2f:%s\n' "$a / $b" "$want" "$line"
  else
    printf '  NOT met  %-20s >= %.2f:%s (short:%s)\n' "$a / $b" "$want" "$line" "$bad"
    met_all=0
  fi
  # The same ratio within each repetition: how far one run's figure can be
  # trusted.
  if [ "$verbose" = 1 ]; then
    for k in "$@"; do
      [ "$k" != create ] || continue
      [[ " ${all_cols[*]} " == *" $k "* ]] || continue
      printf '           %-20s %-6s' "" "$(head_of "$k")"
      paste -d' ' <(tr ' ' '\n' <<<"${samples[$a,$k]# }") <(tr ' ' '\n' <<<"${samples[$b,$k]# }") |
        while read -r x y; do printf ' %s' "$(ratio "$x" "$y" "$k")"; done
      echo
    done
  fi
}
echo
echo "targets"
target gw bindfs 1.0 W128K W1M R128K R1M ls
target gw-enc gw 0.9 "${all_cols[@]}"
target gw-enc gocryptfs 1.5 w128K w1M r128K r1M W128K W1M R128K R1M
[ "$checked" -gt 0 ] || echo "  none: this run measured none of their peers and columns"
echo
bench_load
echo "end: $(date -u '+%F %T') UTC"
if [ "$checked" -gt 0 ]; then
  [ "$met_all" = 1 ] && echo "all targets checked in this run met" || echo "some targets not met"
fi
