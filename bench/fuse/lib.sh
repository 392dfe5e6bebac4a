# shellcheck shell=bash
# Shared by the benchmarks in this folder (sourced, not run): a mount
# namespace of the run's own, scratch storage on a real block filesystem, the
# gateway and its FUSE peers, medians, and the clean-up of all of it.
#
# The storage is a loop ext4 filesystem whose image lives on a tmpfs made for
# the run: dropping the page cache then makes reads cold for real (it does
# nothing on a tmpfs), and nothing the benchmark writes reaches the machine's
# own disk.

# Runs the calling script again in a mount namespace of its own, so its
# mounts are seen by nobody else and go with it even if it is killed.
bench_own_namespace() {
  if [ -z "${NUVARO_BENCH_NS:-}" ]; then
    exec env NUVARO_BENCH_NS=1 unshare --mount --propagation private bash "$0" "$@"
  fi
}

# The calling script's opening comment.
bench_usage() { awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0" >&2; }

bench_require() {
  [ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 1; }
  [ -w /dev/fuse ] || { echo "no /dev/fuse" >&2; exit 1; }
  local p
  for p in "$@"; do
    command -v "$p" >/dev/null || { echo "missing $p (scripts/install-deps.sh)" >&2; exit 1; }
  done
}

# What the clean-up undoes, in this order: commands (smbd and the like),
# FUSE mounts and their processes, the database, the loop filesystem, the
# tmpfs.
bench_undo=()
bench_fuse_mounts=()
bench_pids=()
bench_dbname=""
bench_scratch=""
bench_work=""
bench_img=""

bench_cleanup() {
  local rc=$? c m p
  trap - EXIT INT TERM
  set +e
  for c in "${bench_undo[@]}"; do eval "$c"; done
  for m in "${bench_fuse_mounts[@]}"; do mountpoint -q "$m" && fusermount -u "$m" 2>/dev/null; done
  for p in "${bench_pids[@]}"; do
    for _ in $(seq 1 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$p" 2>/dev/null && kill -9 "$p"
    wait "$p" 2>/dev/null
  done
  for m in "${bench_fuse_mounts[@]}"; do mountpoint -q "$m" && umount -l "$m"; done
  [ -n "$bench_dbname" ] && bench_db -e "DROP DATABASE IF EXISTS \`$bench_dbname\`" 2>/dev/null
  if [ -n "$bench_work" ] && mountpoint -q "$bench_work"; then
    umount "$bench_work" 2>/dev/null || umount -l "$bench_work"
  fi
  # The loop device was attached with autoclear by mount; detach it here only
  # if it is still attached to this run's image.
  if [ -n "$bench_img" ]; then
    for c in $(losetup -j "$bench_img" -O NAME -n 2>/dev/null); do losetup -d "$c"; done
  fi
  if [ -n "$bench_scratch" ]; then
    mountpoint -q "$bench_scratch" && { umount "$bench_scratch" 2>/dev/null || umount -l "$bench_scratch"; }
    rmdir "$bench_scratch" 2>/dev/null
  fi
  exit "$rc"
}

# One benchmark run at a time on the machine: two would drop each other's
# caches and share the cores. The lock is held on descriptor 9, which the
# programs started here do not keep.
bench_exclusive() {
  exec 9>/tmp/nuvaro-bench.lock
  if ! flock -n 9; then
    echo "waiting for another benchmark run to end" >&2
    flock 9
  fi
}

bench_traps() {
  trap bench_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# A tmpfs of $1 MiB under $2 holding an ext4 image of $3 MiB, mounted through
# a loop device. Sets bench_scratch (the tmpfs) and bench_work (the ext4).
# Refuses when the machine has too little memory for it and $4 MiB of page
# cache besides.
bench_scratch_fs() {
  local tmpfs_mib="$1" base="$2" img_mib="$3" cache_mib="$4" avail_mib
  avail_mib=$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo)
  if [ "$avail_mib" -lt $((tmpfs_mib + cache_mib + 1024)) ]; then
    echo "too little memory: ${avail_mib} MiB available, want $((tmpfs_mib + cache_mib + 1024)) MiB (try -s)" >&2
    exit 1
  fi
  bench_scratch="$(mktemp -d "$base/nuvaro-bench.XXXXXX")"
  mount -t tmpfs -o "size=${tmpfs_mib}m,mode=0755" nuvaro-bench "$bench_scratch"
  bench_img="$bench_scratch/disk.img"
  truncate -s "${img_mib}M" "$bench_img"
  # Inode tables and journal made now, not by a background thread during the run.
  mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0,nodiscard "$bench_img"
  bench_work="$bench_scratch/fs"
  mkdir "$bench_work"
  mount -o loop "$bench_img" "$bench_work"
  chmod 0755 "$bench_work"
}

# Clean pages only are dropped: the filesystem under $@ is synced first.
bench_drop_caches() {
  sync -f "$bench_work" "$@"
  echo 3 >/proc/sys/vm/drop_caches
}

bench_wait_mount() {
  for _ in $(seq 1 300); do mountpoint -q "$1" && return 0; sleep 0.05; done
  echo "no mount at $1" >&2
  return 1
}

bench_db() {
  MYSQL_PWD="$NUVARO_TEST_DB_PASSWORD" mariadb --no-defaults -h "$NUVARO_TEST_DB_HOST" -P "$NUVARO_TEST_DB_PORT" \
    -u "$NUVARO_TEST_DB_USER" "$@"
}

bench_db_create() {
  : "${NUVARO_TEST_DB_HOST:?eval \"\$(scripts/testdb.sh env)\" first}"
  bench_dbname="nuvaro_bench_$$"
  bench_db -e "CREATE DATABASE \`$bench_dbname\`"
  bench_db "$bench_dbname" <"$1/schema/nuvaro.sql"
}

# The gateway from an install folder $bench_work/$1 with encryption $2 (true
# or false), served by the harness $3; its folder shared/bench is EDIT. The
# mount is $bench_work/$1/mnt.
bench_start_gateway() {
  local enc="$2" harness="$3" inst="$bench_work/$1"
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
  dbName: $bench_dbname
  timeout: 5s
folder:
  storage: $inst/storage
  fuse: $inst/mnt
  temp: $inst/temp
fileEncrypt:
  use: $enc
  key: AAECAwQFBgcICQoLDA0ODw==
EOF
  bench_db "$bench_dbname" -e \
    "INSERT INTO tbl_folder (f_path, f_svc_mode) VALUES ('$inst/storage/shared/bench', 'EDIT')"
  # -p: the harness ends with this script, whatever ends it.
  "$harness" -i "$inst" -p >"$inst/harness.out" 2>&1 9>&- &
  bench_pids+=("$!")
  bench_fuse_mounts+=("$inst/mnt")
  bench_wait_mount "$inst/mnt"
}

# bindfs over $1 at $2 with the gateway's mount options; $3 is empty or
# --multithreaded.
bench_start_bindfs() {
  mkdir -p "$2"
  # shellcheck disable=SC2086
  bindfs -f $3 -o allow_other,nonempty,auto_unmount,big_writes "$1" "$2" >/dev/null 2>&1 9>&- &
  bench_pids+=("$!")
  bench_fuse_mounts+=("$2")
  bench_wait_mount "$2"
}

# gocryptfs with its cipher folder $1 mounted at $2.
bench_start_gocryptfs() {
  mkdir -p "$1" "$2"
  printf 'bench-pass\n' >"$bench_scratch/gocrypt.pass"
  gocryptfs -q -init -scryptn 10 -passfile "$bench_scratch/gocrypt.pass" "$1" >/dev/null
  gocryptfs -fg -q -nosyslog -allow_other -passfile "$bench_scratch/gocrypt.pass" "$1" "$2" >/dev/null 2>&1 9>&- &
  bench_pids+=("$!")
  bench_fuse_mounts+=("$2")
  bench_wait_mount "$2"
}

# The median of the numbers given.
bench_median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

bench_load() { echo "machine load: $(uptime | sed 's/.*load average/load average/'), $(nproc) cores"; }
