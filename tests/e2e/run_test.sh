#!/usr/bin/env bash
# scripts/run.sh as an operator runs it, with a program built beforehand:
# the first run sets everything up, the ready line names the addresses, the
# first administrator's set-up is offered only while there is none, a second
# run.sh is refused while one runs, and a stop signal to run.sh itself (TERM,
# INT, HUP) or a Ctrl-C in its terminal, also with a second signal to the
# server during its shut-down, stops the server, the smbd run.sh started and
# the database, with status 0, the shut-down lines and the mount gone. Samba:
# an smbd of the machine's configuration that ran before stays and serves,
# another smbd (a configuration of its own) does not count. A moved mount
# folder in the configuration moves the share [home] with it; a refused start
# shows the server's reason.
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

# Starts run.sh as a terminal starts it (SIGINT at its default, in a process
# group of its own, the terminal's foreground group); its pid, which is the
# group's, in $run, its output in $T/run.out. Waits for its ready line.
start_run() {
  # Emptied here, before the start: the previous run's ready line must not count.
  : >"$T/run.out"
  setsid env --default-signal=INT bash "$src/scripts/run.sh" >>"$T/run.out" 2>&1 &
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

log="$home/log/server"
shut_downs() { grep -c 'The nuvaro has been shutdown' "$log" 2>/dev/null || true; }

# Sends the signal to run.sh's own pid, or with "ctrl-c" SIGINT to its
# process group as a terminal's Ctrl-C does; with $3 and $4 a second signal
# $3 to the server $4 seconds later. Waits for run.sh's end: status 0, the
# server's shut-down lines, the mount gone, no server and no database left,
# and no smbd unless one ran before (its pid in $2).
stop_run() {
  local sig="$1" before_smbd="${2:-}" second="${3:-}" delay="${4:-}" status=0 until=$((SECONDS + 120))
  local server ended
  server="$(running nuvaro)"
  ended="$(shut_downs)"
  if [ "$sig" = ctrl-c ]; then
    kill -INT -- "-$run"
    sig="INT to the group"
  else
    kill -"$sig" "$run"
  fi
  if [ -n "$second" ]; then
    sleep "$delay"
    kill -"$second" "$server" 2>/dev/null || true
    sig="$sig, SIG$second to the server after ${delay}s"
  fi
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
  [ "$(shut_downs)" = $((ended + 1)) ] || fail "SIG$sig: the server's log lacks its shut-down line"
}

# Runs run.sh to its end in the foreground; its status in $status.
run_to_end() {
  status=0
  timeout 300 bash "$src/scripts/run.sh" >"$T/run.out" 2>&1 || status=$?
}

# Sets a folder key of the installed configuration: KEY VALUE.
set_folder() { sed -i "/^folder:/,/^[a-z]/ s|^\(  $1:\).*|\1 $2|" "$home/conf/config.yaml"; }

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
grep -q 'once: the first administrator' "$T/run.out" || fail "no hint for the first administrator on a new set-up"
[ -n "$(running smbd)" ] || fail "run.sh started no smbd"
grep -qxF "run.sh: Samba serves /etc/samba/smb.conf: started smbd (stopped again with the server)" "$T/run.out" ||
  fail "run.sh does not say that Samba serves: $(grep -i samba "$T/run.out")"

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
# An administrator exists now: no set-up hint, the login hint stays.
grep -q 'first administrator\|server/init' "$T/run.out" && fail "the set-up hint with an administrator in place"
grep -qF "curl -s --cacert $cert -X POST $https/auth" "$T/run.out" || fail "no login hint"
stop_run INT

# Ctrl-C in run.sh's terminal: the server gets it once, from run.sh (it is
# not in the terminal's process group), and a second signal to the server
# during its shut-down (an impatient operator, a service manager's stop)
# does not cut the shut-down short.
second_sigs=("" INT TERM)
for ((i = 0; i < ${NUVARO_RUN_STOPS:-6}; i++)); do
  notes="$(grep -c 'received while shutting down' "$log" || true)"
  start_run
  server="$(running nuvaro)"
  [ "$(ps -o pgid= -p "$server" | tr -d ' ')" != "$run" ] || fail "the server is in the terminal's process group"
  second="${second_sigs[$((i % 3))]}"
  delay="$(awk -v r="$RANDOM" 'BEGIN { printf "%.3f", 0.05 + 0.25 * r / 32767 }')"
  stop_run ctrl-c "" "$second" "$delay"
  if [ -z "$second" ]; then
    [ "$(grep -c 'received while shutting down' "$log" || true)" = "$notes" ] ||
      fail "a single Ctrl-C reached the server twice: $(grep 'received while shutting down' "$log" | tail -n 1)"
  fi
done

# Another smbd, with a configuration, port and folders of its own (a
# container's, a test's), does not serve this machine's shares: run.sh
# starts the machine's own and says so; the other one is left alone.
other_port="$(free_port)"
smb_global "$T/othersmb" "$other_port" >"$T/other-smb.conf"
setsid smbd --foreground --no-process-group -s "$T/other-smb.conf" </dev/null >"$T/othersmbd.out" 2>&1 &
other=$!
wait_until 60 test -s "$T/othersmb/pid/smbd.pid" || fail "the other smbd did not start: $(cat "$T/othersmbd.out")"
start_run
grep -qxF "run.sh: Samba serves /etc/samba/smb.conf: started smbd (stopped again with the server)" "$T/run.out" ||
  fail "with another smbd running: $(grep -i 'samba\|smbd' "$T/run.out")"
grep -qF "SMB \\\\$host\\home" "$T/run.out" || fail "the ready line lacks the share: $(grep 'ready:' "$T/run.out")"
listing="$(smbclient //127.0.0.1/home -p "$smb_port" -A "$T/smb.auth" -m SMB3 -c ls 2>&1)" ||
  fail "smbclient with another smbd running: $listing"
grep -q 'note.txt' <<<"$listing" || fail "home does not show the user's folder: $listing"
stop_run ctrl-c "$other"
kill -TERM "$other"
wait "$other" || true

# An smbd that ran before run.sh is left running; stopped with SIGHUP.
# In a session of its own: smbd signals its process group when it ends.
setsid smbd --foreground --no-process-group </dev/null >"$T/smbd.out" 2>&1 &
ours=$!
wait_until 60 smbcontrol smbd ping >/dev/null 2>&1 || fail "smbd of the test did not start: $(cat "$T/smbd.out")"
start_run
grep -qxF "run.sh: Samba serves /etc/samba/smb.conf: its smbd runs (pid $ours) and is left running" "$T/run.out" ||
  fail "with the machine's smbd running: $(grep -i 'samba\|smbd' "$T/run.out")"
stop_run HUP "$ours"
grep -q 'started smbd' "$T/run.out" && fail "run.sh started an smbd beside the running one"
kill -TERM "$ours"
wait "$ours" || true

# The mount folder moved in the configuration: the share [home] run.sh wrote
# follows it, the run says where the mount is, and SMB reaches the user's
# folder through it.
mnt="$data/moved"
set_folder fuse "$mnt"
start_run
grep -q "Mount: $mnt " "$T/run.out" || fail "the Mount line: $(grep 'Mount:' "$T/run.out")"
grep -qE "^[[:space:]]*path = $mnt/users/%U$" /etc/samba/smb.conf || fail "[home] does not follow the mount: $(grep -A3 '^\[home\]' /etc/samba/smb.conf)"
[ "$(grep -c '^\[home\]' /etc/samba/smb.conf)" = 1 ] || fail "more than one [home]"
mounted "$mnt" || fail "nothing mounted at the moved mount folder"
listing="$(smbclient //127.0.0.1/home -p "$smb_port" -A "$T/smb.auth" -m SMB3 -c ls 2>&1)" ||
  fail "smbclient through the moved mount: $listing"
grep -q 'note.txt' <<<"$listing" || fail "home does not show the user's folder: $listing"
stop_run TERM

# A start the server refuses (a temp folder that other accounts use): the
# terminal shows the reason the log gives.
set_folder temp /tmp
run_to_end
[ "$status" = 1 ] || fail "a refused start: status $status, want 1: $(cat "$T/run.out")"
reason="$(awk -F '\t' '$2 == "fatal" { m = $4 } END { print m }' "$log")"
[ -n "$reason" ] || fail "no fatal line in the server's log"
grep -qF "run.sh:   $reason" "$T/run.out" || fail "the terminal lacks the reason \"$reason\": $(cat "$T/run.out")"
[ -z "$(running nuvaro)$(running mariadbd)" ] || fail "a refused start left the server or the database running"

samba_untouched
echo "PASS: run"
