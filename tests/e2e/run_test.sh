#!/usr/bin/env bash
# scripts/run.sh as an operator runs it, with a program built beforehand:
# the first run sets everything up, the ready line names the addresses, a
# second run.sh is refused while one runs, and a stop signal to run.sh itself
# (TERM, INT, HUP) stops the server, the smbd run.sh started and the
# database, with status 0 and the mount gone; an smbd that ran before stays.
#
#   run_test.sh <nuvaro binary> <source dir>
#
# Everything lives in namespaces of the test's own: a mount namespace with a
# private copy of /etc, an empty /run and a tmpfs for the install and data
# folders, and a process namespace, so that run.sh sees no smbd of the
# machine and every process it leaves behind can be counted (and ends with
# the test). Its smbd listens on a loopback port of the test's choosing, with
# folders of the test's own, and its user has a name that no account of the
# machine holds.
set -euo pipefail

prog="$1"
src="$2"

if [ -z "${NUVARO_E2E_NS:-}" ]; then
  exec env NUVARO_E2E_NS=1 unshare --mount --pid --fork --mount-proc --propagation private bash "$0" "$@"
fi

# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"
[ "$(id -u)" = 0 ] || skip "runs as root"
[ -w /dev/fuse ] || skip "no /dev/fuse"
for p in smbd smbclient mariadbd mariadb-install-db; do
  command -v "$p" >/dev/null || skip "no $p"
done

T="$(mktemp -d /tmp/nuvaro-run.XXXXXX)"
chmod 755 "$T"
home="$T/home"
data="$T/data"
mnt="$data/fuse"
runs=()

cleanup() {
  local rc=$?
  set +e
  for p in "${runs[@]}"; do kill -KILL "$p" 2>/dev/null; done
  fusermount -u -z "$mnt" 2>/dev/null
  if [ "$rc" -ne 0 ]; then
    echo "---- run.sh's output" >&2
    cat "$T/run.out" >&2 2>/dev/null
    echo "---- last lines of the server's log" >&2
    tail -n 30 "$home/log/server" >&2 2>/dev/null
  fi
  # The process namespace ends with this script: whatever still runs in it
  # is killed, and the mounts of the namespace go with it.
  umount -l /etc /run "$T" 2>/dev/null
  rmdir "$T" 2>/dev/null
  exit "$rc"
}
trap cleanup EXIT

# ---- the machine's side, private to this run ---------------------------------

mount -t tmpfs -o size=1g tmpfs "$T"
mkdir "$T/etc"
cp -a /etc/. "$T/etc"
mount --bind "$T/etc" /etc
mount -t tmpfs -o size=16m tmpfs /run
private_machine_side "$T"
alice="$(free_user alice)"

smb_port="$(free_port)"
{
  smb_global "$T/smb" "$smb_port"
  # Debian's stock section: each user's account home directory.
  cat <<'SMB'

[homes]
   comment = Home Directories
   browseable = no
   read only = yes
   valid users = %S
SMB
} >/etc/samba/smb.conf

plain_port="$(free_port)"
tls_port="$(free_port)"
export NUVARO_HOME="$home" NUVARO_DATA="$data" NUVARO_BINARY="$prog"
NUVARO_DB_PORT="$(free_port)"
export NUVARO_DB_PORT NUVARO_PLAIN_PORT="$plain_port" NUVARO_TLS_PORT="$tls_port"
# As in the other end-to-end tests: a sanitizer build's fork of fusermount
# can hang on the allocation-stack store.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}malloc_context_size=0"
host="$(hostname)"
cert="$home/conf/server.crt"
https="https://localhost:$tls_port/v1"

# ---- helpers ---------------------------------------------------------------------

# The pids of running (not dead) processes of that name in this namespace.
running() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(cat "$p/comm" 2>/dev/null)" = "$1" ] || continue
    grep -q '^State:[[:space:]]*Z' "$p/status" 2>/dev/null && continue
    echo "${p#/proc/}"
  done
}

# Whether the process runs (a zombie does not).
alive() { [ -e "/proc/$1" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }

# Starts run.sh as a terminal starts it (SIGINT at its default); its pid in
# $run, its output in $T/run.out. Waits for its ready line.
start_run() {
  # Emptied here, before the start: the previous run's ready line must not count.
  : >"$T/run.out"
  env --default-signal=INT bash "$src/scripts/run.sh" >>"$T/run.out" 2>&1 &
  run=$!
  runs+=("$run")
  local until=$((SECONDS + 300)) t0
  t0="$(date +%s%N)"
  while [ "$SECONDS" -lt "$until" ]; do
    if grep -q '^run.sh: ready:' "$T/run.out"; then
      # How long a start of a built tree takes, for whoever tunes it.
      echo "run.sh ready after $((($(date +%s%N) - t0) / 1000000)) ms"
      return 0
    fi
    alive "$run" || fail "run.sh ended before it was ready"
    sleep 0.1
  done
  fail "run.sh not ready after 300s"
}

# Sends the signal to run.sh's own pid and waits for its end: status 0, the
# mount gone, no server and no database left, and no smbd unless one ran
# before (its pid in $1).
stop_run() {
  local sig="$1" before_smbd="${2:-}" status=0 until=$((SECONDS + 120))
  kill -"$sig" "$run"
  while alive "$run"; do
    [ "$SECONDS" -lt "$until" ] || fail "SIG$sig: run.sh still runs after 120s"
    sleep 0.1
  done
  wait "$run" || status=$?
  [ "$status" = 0 ] || fail "SIG$sig: run.sh ended with status $status, want 0"
  mounted "$mnt" && fail "SIG$sig: the mount is still there"
  [ -z "$(running nuvaro)" ] || fail "SIG$sig: the server still runs"
  [ -z "$(running mariadbd)" ] || fail "SIG$sig: the database still runs"
  if [ -n "$before_smbd" ]; then
    [ "$(running smbd)" = "$before_smbd" ] || fail "SIG$sig: the smbd that ran before: $(running smbd), want $before_smbd"
  else
    # Its connection processes end soon after it.
    until=$((SECONDS + 60))
    while [ -n "$(running smbd)" ]; do
      [ "$SECONDS" -lt "$until" ] || fail "SIG$sig: the smbd run.sh started still runs"
      sleep 0.1
    done
  fi
  grep -q "stopped the database" "$T/run.out" || fail "SIG$sig: no word of the database's stop"
}

# curl over TLS, trusting the made certificate: METHOD PATH [options]; the
# answer in $body.
api() {
  local method="$1" path="$2"
  shift 2
  body="$(curl -sS --cacert "$cert" -X "$method" "$@" "$https$path")" || fail "curl $method $path"
}
expect_ok() { [ "$(member code)" = 0 ] || fail "$1: $body"; }

# ---- the runs -----------------------------------------------------------------

alice_pw='al1ce-Pass'

# The first run, with no smbd running.
start_run
grep -qxF "run.sh: ready: https://$host:$tls_port/v1 (certificate $cert), http://$host:$plain_port/v1, SMB \\\\$host\\home" \
  "$T/run.out" || fail "ready line: $(grep 'ready:' "$T/run.out")"
grep -qF "curl -s --cacert $cert -X PUT $https/server/init" "$T/run.out" || fail "no HTTPS hint for the set-up"
grep -qF "curl -s --cacert $cert -X POST $https/auth" "$T/run.out" || fail "no HTTPS hint for the login"
grep -q 'http://' <(grep '^ *curl' "$T/run.out") && fail "a hint over plain HTTP"
[ -n "$(running smbd)" ] || fail "run.sh started no smbd"

admin_and_user "$alice" Alice "$alice_pw"
printf 'mine\n' | runuser -u "$alice" -- tee "$mnt/users/$alice/note.txt" >/dev/null || fail "write through the mount"

# Over SMB the user sees the share home, which is her folder, and no share of
# her name from the stock home-directory section.
printf 'username = %s\npassword = %s\n' "$alice" "$alice_pw" >"$T/smb.auth"
listing="$(smbclient -L //127.0.0.1 -p "$smb_port" -A "$T/smb.auth" -m SMB3 -g 2>&1)" || fail "share list: $listing"
grep -q '^Disk|home|' <<<"$listing" || fail "the share list lacks home: $listing"
grep -q "^Disk|$alice|" <<<"$listing" && fail "the share list offers the stock home directory: $listing"
listing="$(smbclient //127.0.0.1/home -p "$smb_port" -A "$T/smb.auth" -m SMB3 -c ls 2>&1)" || fail "smbclient: $listing"
grep -q 'note.txt' <<<"$listing" || fail "home does not show the user's folder: $listing"

# A second run.sh while this one runs: refused before it touches anything.
bin_before="$(stat -c '%i %Y' "$home/bin/nuvaro")"
conf_before="$(md5sum /etc/samba/smb.conf "$home/conf/config.yaml")"
status=0
# Another program than the installed one: installed, it would show.
printf '#!/bin/sh\nexit 3\n' >"$T/other"
env NUVARO_BINARY="$T/other" bash "$src/scripts/run.sh" >"$T/second.out" 2>&1 || status=$?
[ "$status" = 1 ] || fail "second run.sh: status $status, want 1: $(cat "$T/second.out")"
grep -q "refused: another run.sh is running (pid $run, install folder $home" "$T/second.out" ||
  fail "second run.sh does not name the running one: $(cat "$T/second.out")"
[ "$(stat -c '%i %Y' "$home/bin/nuvaro")" = "$bin_before" ] || fail "the second run.sh replaced the program"
[ "$(md5sum /etc/samba/smb.conf "$home/conf/config.yaml")" = "$conf_before" ] || fail "the second run.sh changed a file"
curl -sS -o /dev/null --cacert "$cert" "$https/ver" || fail "the first run no longer answers"

stop_run TERM

# Started again, unchanged: the program is not installed again, the records
# are kept; stopped with SIGINT (Ctrl-C).
start_run
[ "$(stat -c '%i %Y' "$home/bin/nuvaro")" = "$bin_before" ] || fail "an unchanged program was installed again"
api POST /auth -d "{\"id\":\"$alice\",\"pwd\":\"$alice_pw\"}"
expect_ok "user login after a restart"
stop_run INT

# An smbd that ran before run.sh is left running; stopped with SIGHUP.
# In a session of its own: smbd signals its process group when it ends.
setsid smbd --foreground --no-process-group </dev/null >"$T/smbd.out" 2>&1 &
ours=$!
until=$((SECONDS + 60))
until smbcontrol smbd ping >/dev/null 2>&1; do
  [ "$SECONDS" -lt "$until" ] || fail "smbd of the test did not start: $(cat "$T/smbd.out")"
  sleep 0.1
done
start_run
stop_run HUP "$ours"
grep -q 'started smbd' "$T/run.out" && fail "run.sh started an smbd beside the running one"
kill -TERM "$ours"
wait "$ours" || true

samba_untouched
echo "PASS: run"
