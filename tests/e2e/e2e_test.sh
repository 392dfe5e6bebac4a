#!/usr/bin/env bash
# End to end: the real program, run from a temporary install folder with the
# shipped configuration file, as a new user runs it.
#
#   e2e_test.sh <nuvaro binary> <source dir> serve|refuse|crash
#
#   serve   start, use the mount, stop with SIGTERM: status 0, the mount
#           gone, the shut-down lines in the log
#   refuse  a storage folder that overlaps the mount point, a mount that
#           cannot be made: status 1
#   crash   kill -9 mid-upload: the mount goes away with the process, the
#           next start mounts again and clears what the upload left in the
#           temp folder; SIGINT and SIGHUP stop a run like SIGTERM
#   stop    a stop signal, then a second one 0.05-0.3 s later (an impatient
#           Ctrl-C, a service manager's stop during one), again and again:
#           every stop runs to its end, status 0 with the shut-down lines
#
# Each run lives in a mount namespace of its own with a private copy of /etc
# and a Samba configuration whose folders are the run's own, so the accounts,
# Samba accounts and mounts it makes never reach the machine; its users have
# names that no account of the machine holds. Its records live in a scratch
# database on the test server (scripts/testdb.sh).
set -euo pipefail

prog="$1"
src="$2"
case_name="$3"

if [ -z "${NUVARO_E2E_NS:-}" ]; then
  exec env NUVARO_E2E_NS=1 unshare --mount --propagation private bash "$0" "$@"
fi

# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"
[ "$(id -u)" = 0 ] || skip "runs as root"
[ -w /dev/fuse ] || skip "no /dev/fuse"
for v in HOST PORT USER PASSWORD; do
  eval "[ -n \"\${NUVARO_TEST_DB_$v:-}\" ]" || skip "no test database: run scripts/testdb.sh start and export its settings"
done

T="$(mktemp -d /tmp/nuvaro-e2e.XXXXXX)"
chmod 755 "$T"
I="$T/inst"            # the install folder
D="$T/data"
store="$D/fusestore"   # shares a text prefix with the mount point, but lies beside it
mnt="$D/fuse"
pids=()
dbname="nuvaro_e2e_$$_$RANDOM"

cleanup() {
  local rc=$?
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  fusermount -u -z "$mnt" 2>/dev/null || true
  if [ "$rc" -ne 0 ] && [ -f "$I/log/server" ]; then
    echo "---- last lines of the server's log" >&2
    tail -n 40 "$I/log/server" >&2 || true
  fi
  mysql_cmd -e "DROP DATABASE IF EXISTS \`$dbname\`" 2>/dev/null || true
  umount -l /etc 2>/dev/null || true
  rm -rf --one-file-system "$T"
  exit "$rc"
}
trap cleanup EXIT

# ---- the machine's side, private to this run ---------------------------------

cp -a /etc "$T/etc"
mount --bind "$T/etc" /etc
private_machine_side "$T"
# Every case's Samba programs, smbpasswd for the server's users included,
# work on this run's folders; start_smbd adds the share.
smb_global "$T/smb" 445 >/etc/samba/smb.conf

alice="$(free_user alice)"
bob="$(free_user bob)"
carol="$(free_user carol)"

umask 077
cat >"$T/my.cnf" <<CNF
[client]
host=$NUVARO_TEST_DB_HOST
port=$NUVARO_TEST_DB_PORT
user=$NUVARO_TEST_DB_USER
password=$NUVARO_TEST_DB_PASSWORD
CNF
umask 022
mysql_cmd() { mariadb --defaults-extra-file="$T/my.cnf" "$@"; }
mysql_cmd -e "CREATE DATABASE \`$dbname\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"
mysql_cmd "$dbname" <"$src/schema/nuvaro.sql"

# ---- the install folder --------------------------------------------------------

mkdir -p "$I/bin" "$I/conf" "$I/html" "$store" "$mnt" "$D/temp"
cp "$prog" "$I/bin/nuvaro"
cp "$src/conf/config.yaml" "$I/conf/config.yaml"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -keyout "$I/conf/server.key" -out "$I/conf/server.crt" 2>/dev/null
chmod 600 "$I/conf/server.key"

plain_port="$(free_port)"
tls_port="$(free_port)"
file_key="$(openssl rand -base64 16)"
export NUVARO_DB_PASSWORD="$NUVARO_TEST_DB_PASSWORD"
export NUVARO_JWT_SECRET_B64="$(openssl rand -base64 32)"
export NUVARO_FILE_ENCRYPT_KEY="$file_key"
export FILE_ENCRYPT_USE=true
export DB_IP="$NUVARO_TEST_DB_HOST" DB_PORT="$NUVARO_TEST_DB_PORT" DB_USERID="$NUVARO_TEST_DB_USER" DB_DBNAME="$dbname"
export FOLDER_STORAGE="$store" FOLDER_FUSE="$mnt" FOLDER_TEMP="$D/temp"
export RESTAPI_PLAIN_USE=true RESTAPI_PLAIN_PORT="$plain_port" RESTAPI_TLS_USE=true RESTAPI_TLS_PORT="$tls_port"
export LOG_LEVEL=debug
# The mount forks fusermount while other threads run. In a sanitizer build
# the forked child can then hang in the sanitizer's allocation-stack store,
# whose lock another thread held at the fork (the C library's own allocator
# is safe there). Without allocation stacks that store is never locked.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}malloc_context_size=0"
plain="http://127.0.0.1:$plain_port/v1"
log="$I/log/server"

# ---- helpers ---------------------------------------------------------------------

# Starts the server in the background; its pid in $server. A background
# command of a script starts with SIGINT ignored: give it back its default,
# as a terminal's foreground run has it.
start() {
  env --default-signal=INT "$I/bin/nuvaro" >>"$T/console" 2>&1 &
  server=$!
  pids+=("$server")
}

# Waits until the mount is up (and the server still runs).
# Waits are generous: CI runs this beside every other test on a busy machine.
wait_mount() {
  local until=$((SECONDS + 120))
  while [ "$SECONDS" -lt "$until" ]; do
    mounted "$mnt" && return 0
    kill -0 "$server" 2>/dev/null || fail "the server ended during start-up: $(cat "$T/console")"
    sleep 0.1
  done
  fail "no mount after 120s"
}

# Waits for the server's end; its exit status in $status.
wait_end() {
  status=0
  local until=$((SECONDS + 120))
  while [ "$SECONDS" -lt "$until" ]; do
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$server" 2>/dev/null && fail "the server still runs after 120s"
  wait "$server" || status=$?
}

expect_log() {
  grep -qF -- "$1" "$log" || fail "no log line with: $1"
}

# ---- the cases -------------------------------------------------------------------

# curl against the plain port: METHOD PATH [curl options...]; the body in
# $body, the status in $code.
api() {
  local method="$1" path="$2"
  shift 2
  code="$(curl -sS -o "$T/body" -w '%{http_code}' -X "$method" "$@" "$plain$path")" || fail "curl $method $path"
  body="$(cat "$T/body")"
}
expect_ok() {
  [ "$code" = 200 ] && [ "$(member code)" = 0 ] || fail "$1: status $code, answer $body"
}

wait_port() {
  local until=$((SECONDS + 120))
  while [ "$SECONDS" -lt "$until" ]; do
    curl -s -o /dev/null "$plain/ver" && return 0
    sleep 0.1
  done
  fail "the plain port does not answer"
}

# smbd of this run: its own configuration and folders, and a network of its
# own where it listens on the standard port, which every client expects
# (smbcacls takes no other). Clients reach it through `smb`.
start_smbd() {
  {
    smb_global "$T/smb" 445
    cat <<SMB

[home]
	path = $mnt/users/%U
	valid users = %U
	read only = no
	browseable = no
	guest ok = no
SMB
  } >/etc/samba/smb.conf
  unshare --net sh -c 'ip link set lo up && exec smbd --foreground --no-process-group -s /etc/samba/smb.conf' \
    </dev/null >"$T/smb/smbd.out" 2>&1 &
  smbd_pid=$!
  pids+=("$smbd_pid")
  local until=$((SECONDS + 120))
  while [ "$SECONDS" -lt "$until" ]; do
    [ -s "$T/smb/pid/smbd.pid" ] && return 0
    sleep 0.1
  done
  fail "smbd did not start: $(cat "$T/smb/smbd.out")"
}

# Runs an SMB client in smbd's network.
smb() { nsenter --net="/proc/$smbd_pid/ns/net" "$@"; }

# The calls of the README's first session, as a client makes them: the
# answers it shows and what it says of overwrite, list, Range and refresh.
readme_calls() {
  local tok="$1" want refresh
  body="$2"
  [ "$(member needResetPwd)" = true ] || fail "a new user's login: needResetPwd is not true: $body"
  refresh="$(member refresh)"
  api PUT "/file/$alice/docs/hello.bin" -H "Authorization: Bearer $tok" -F "file=@$T/hello.bin"
  [ "$code" = 403 ] && [ "$(member code)" = 22002 ] || fail "upload over a file: status $code, answer $body"
  api PUT "/file/$alice/docs/hello.bin?overwrite=true" -H "Authorization: Bearer $tok" -F "file=@$T/hello.bin"
  expect_ok "upload with overwrite"
  api GET "/file/list/$alice/docs" -H "Authorization: Bearer $tok"
  expect_ok "list"
  want="$(stat -c %s "$T/hello.bin")"
  python3 -c 'import json, sys; l = json.load(sys.stdin)["list"]; sys.exit(not (len(l) == 1 and l[0]["name"] == "hello.bin" and l[0]["size"] == int(sys.argv[1]) and l[0]["hasChild"] is False))' \
    "$want" <<<"$body" || fail "list: $body"
  api GET "/file/$alice/docs/hello.bin" -H "Authorization: Bearer $tok" -H 'Range: bytes=0-13'
  [ "$code" = 206 ] && [ "$body" = "hello, storage" ] || fail "range download: status $code, answer $body"
  api PATCH /auth -H "Authorization: Bearer $refresh" -d "{\"access\":\"$tok\"}"
  expect_ok "refresh"
  [ -n "$(member access)" ] && [ "$(member refresh)" = "$refresh" ] || fail "refresh: $body"
}

# What a new user does over REST, SMB and the mount.
rest_steps() {
  local admin_pw='Adm1n pass' alice_pw='al1ce-Pass'
  # The first administrator, then its login, over TLS.
  api PUT /server/init -d "{\"adminID\":\"admin\",\"adminPwd\":\"$admin_pw\",\"adminName\":\"Admin\",\"serverName\":\"e2e\"}"
  expect_ok "server init"
  code="$(curl -sS -o "$T/body" -w '%{http_code}' --cacert "$I/conf/server.crt" -X POST \
    -d "{\"id\":\"admin\",\"pwd\":\"$admin_pw\"}" "https://localhost:$tls_port/v1/auth")" || fail "login over TLS"
  body="$(cat "$T/body")"
  expect_ok "admin login"
  [ "$(member authority)" = ADMIN ] || fail "admin login: $body"
  local admin_tok
  admin_tok="$(member access)"

  # A user, who logs in and uploads a file with encryption on.
  api PUT "/user/$alice" -H "Authorization: Bearer $admin_tok" \
    -d "{\"pwd\":\"$alice_pw\",\"name\":\"Alice\",\"authority\":\"USER\",\"svcMode\":\"EDIT\"}"
  expect_ok "user add"
  api POST /auth -d "{\"id\":\"$alice\",\"pwd\":\"$alice_pw\"}"
  expect_ok "user login"
  local tok login="$body"
  tok="$(member access)"

  # Not a multiple of the cipher's block, and repeated blocks as well.
  { printf 'hello, storage\n'; head -c 70000 /dev/urandom; printf '%.0s0123456789abcdef' $(seq 1 8); } >"$T/hello.bin"
  api PUT "/file/$alice/docs/hello.bin" -H "Authorization: Bearer $tok" -F "file=@$T/hello.bin"
  expect_ok "upload"
  curl -sS -f -o "$T/download.bin" -H "Authorization: Bearer $tok" "$plain/file/$alice/docs/hello.bin" ||
    fail "download"
  cmp -s "$T/hello.bin" "$T/download.bin" || fail "the download differs from the upload"
  readme_calls "$tok" "$login"

  # The stored container, read with openssl: a 24-byte signature, the plain
  # size as 8 bytes big-endian, then AES-128 blocks under the file key.
  local stored="$store/users/$alice/docs/hello.bin" size key
  [ -f "$stored" ] || fail "nothing stored at $stored"
  # What the upload made is the user's: the file and the folder on its way.
  [ "$(stat -c %U "$stored")" = "$alice" ] || fail "the upload is owned by $(stat -c %U "$stored"), not $alice"
  [ "$(stat -c %U "$(dirname "$stored")")" = "$alice" ] || fail "the folder the upload made is not $alice's"
  cmp -s "$stored" "$T/hello.bin" && fail "the file is stored in the clear"
  size="$(od -An -tu1 -j24 -N8 "$stored" | awk '{ v = 0; for (i = 1; i <= NF; i++) v = v * 256 + $i; print v }')"
  [ "$size" = "$(stat -c %s "$T/hello.bin")" ] || fail "container size field $size"
  key="$(printf '%s' "$file_key" | base64 -d | od -An -tx1 | tr -d ' \n')"
  tail -c +33 "$stored" | openssl enc -d -aes-128-ecb -K "$key" -nopad | head -c "$size" >"$T/decrypted.bin"
  cmp -s "$T/hello.bin" "$T/decrypted.bin" || fail "openssl does not decrypt the stored container to the upload"

  # The same file through the mount, read as the user.
  runuser -u "$alice" -- cat "$mnt/users/$alice/docs/hello.bin" >"$T/mounted.bin" || fail "read through the mount"
  cmp -s "$T/hello.bin" "$T/mounted.bin" || fail "the mount shows other bytes than the upload"

  # Over SMB the owner sets an ACL on her own folder, as on any disk, and it
  # is kept with the folder.
  printf 'username = %s\npassword = %s\n' "$alice" "$alice_pw" >"$T/smb.auth"
  local acls
  acls="$(smb smbcacls "//127.0.0.1/home" docs -A "$T/smb.auth" -m SMB3 -a 'ACL:nobody:ALLOWED/0x0/READ' 2>&1)" ||
    fail "smbcacls as the owner: $acls"
  acls="$(smb smbcacls "//127.0.0.1/home" docs -A "$T/smb.auth" -m SMB3 2>&1)" || fail "smbcacls: $acls"
  grep -q 'ACL:.*nobody:ALLOWED' <<<"$acls" || fail "the owner's ACL entry is not there: $acls"
  python3 -c 'import os, sys; os.getxattr(sys.argv[1], "system.posix_acl_access")' "$store/users/$alice/docs" ||
    fail "no ACL kept with the folder"

  # A shared folder for the user, listed over SMB by smbd of this run.
  api PUT /shared/team -H "Authorization: Bearer $admin_tok" -d "{\"svcMode\":\"EDIT\",\"validUsers\":\"$alice\"}"
  expect_ok "shared folder add"
  grep -q '^\[team\]' /etc/samba/smb.conf || fail "no share section for the shared folder"
  grep -q "path = $mnt/shared/team" /etc/samba/smb.conf || fail "the share does not point into the mount"
  printf 'made over the mount\n' | runuser -u "$alice" -- tee "$mnt/shared/team/note.txt" >/dev/null ||
    fail "write into the shared folder through the mount"
  local listing
  listing="$(smb smbclient "//127.0.0.1/team" -A "$T/smb.auth" -m SMB3 -c ls 2>&1)" ||
    fail "smbclient: $listing"
  grep -q 'note.txt' <<<"$listing" || fail "the share does not list note.txt: $listing"
  # Another user, not on the share's list, is not let in.
  api PUT "/user/$bob" -H "Authorization: Bearer $admin_tok" \
    -d "{\"pwd\":\"$alice_pw\",\"name\":\"Bob\",\"authority\":\"USER\",\"svcMode\":\"EDIT\"}"
  expect_ok "second user add"
  printf 'username = %s\npassword = %s\n' "$bob" "$alice_pw" >"$T/smb.auth"
  listing="$(smb smbclient "//127.0.0.1/team" -A "$T/smb.auth" -m SMB3 -c ls 2>&1)" &&
    fail "the share let in a user who is not on its list: $listing"
  grep -q NT_STATUS_ACCESS_DENIED <<<"$listing" || fail "$bob on the share: $listing"
  return 0
}

case_serve() {
  start_smbd
  start
  wait_mount
  wait_port
  expect_log "Quillstow Veyra version=1.0.0.184 buildstamp="
  expect_log "storage=$store/ fuse=$mnt/"
  expect_log "Starting Server at :$plain_port"
  expect_log "Starting TLS Server at :$tls_port"
  # The service folders, seen through the mount.
  [ -d "$store/users" ] && [ -d "$store/shared" ] || fail "no service folders in the storage"
  ls "$mnt" | grep -qx users || fail "users not listed in the mount"

  # The same answer over TLS, trusting the server's own certificate.
  local ver
  ver="$(curl -sS --cacert "$I/conf/server.crt" "https://localhost:$tls_port/v1/ver")" || fail "no answer over TLS"
  grep -q '"version":"1.0.0.184"' <<<"$ver" || fail "TLS answer: $ver"

  rest_steps

  kill -TERM "$server"
  wait_end
  [ "$status" = 0 ] || fail "SIGTERM: exit status $status, want 0"
  mounted "$mnt" && fail "the mount is still there after the server ended"
  expect_log "The nuvaro's fuse has been shutdown with the result code 0"
  expect_log "The nuvaro has been shutdown"
}

case_refuse() {
  # The storage inside the mount point, equal to it, and holding it.
  local s f
  for pair in "$mnt/storage|$mnt" "$mnt|$mnt" "$D|$mnt"; do
    s="${pair%%|*}"
    f="${pair##*|}"
    FOLDER_STORAGE="$s" FOLDER_FUSE="$f" start
    wait_end
    [ "$status" = 1 ] || fail "storage=$s fuse=$f: exit status $status, want 1"
    expect_log "storage dir can't contains fuse dir, storage=$s fuse=$f"
    mounted "$f" && fail "storage=$s fuse=$f: mounted anyway"
  done
  [ -z "$(ls -A "$mnt")" ] || fail "a refused start left files in the mount point: $(ls -A "$mnt")"
  grep -q "Quillstow Veyra" "$log" && fail "a refused start wrote the banner"

  # A mount that cannot be made (no FUSE device in this namespace) is a
  # failed start, not a normal end.
  mount --bind /dev/null /dev/fuse
  start
  wait_end
  umount /dev/fuse
  [ "$status" = 1 ] || fail "a start whose mount failed: exit status $status, want 1"
  grep "The nuvaro's fuse has been shutdown with the result code" "$log" | grep -vq "result code 0$" ||
    fail "no shut-down line with the mount's failure"
  mounted "$mnt" && fail "mounted without a FUSE device"
  return 0
}

case_crash() {
  start
  wait_mount
  wait_port
  # An upload on its way into the temp folder when the server dies.
  local carol_pw='car0l-Pass' admin_tok tok
  admin_and_user "$carol" Carol "$carol_pw"
  api POST /auth -d "{\"id\":\"$carol\",\"pwd\":\"$carol_pw\"}"
  expect_ok "user login"
  tok="$(member access)"
  head -c $((8 << 20)) /dev/urandom >"$T/big.bin"
  curl -sS -o /dev/null --limit-rate 256K -X PUT -H "Authorization: Bearer $tok" -F "file=@$T/big.bin" \
    "$plain/file/$carol/big.bin" 2>/dev/null &
  pids+=("$!")
  local until=$((SECONDS + 60)) left=""
  while [ "$SECONDS" -lt "$until" ]; do
    left="$(find "$D/temp" -maxdepth 1 -type f -size +64k | head -n 1)"
    [ -n "$left" ] && break
    sleep 0.1
  done
  [ -n "$left" ] || fail "the upload never reached the temp folder"
  kill -KILL "$server"
  wait_end
  [ "$status" = 137 ] || fail "kill -9: exit status $status"
  [ -f "$left" ] || fail "the killed upload left nothing to clear"
  mkdir "$D/temp/kept-folder"
  local until=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$until" ]; do
    mounted "$mnt" || break
    sleep 0.1
  done
  mounted "$mnt" && fail "the mount outlived the killed server"

  # The next starts mount again; each of the other stop signals unmounts
  # and ends the run normally.
  for sig in INT HUP; do
    if [ "$sig" = HUP ]; then
      # Without encryption the server runs with a file key that is not
      # base64, and says so without showing it.
      FILE_ENCRYPT_USE=false NUVARO_FILE_ENCRYPT_KEY='Zm9v*secret*' start
    else
      start
    fi
    wait_mount
    ls "$mnt" | grep -qx users || fail "the mount after the restart does not list users"
    [ -e "$left" ] && fail "the killed upload's temp file outlived the restart"
    [ -d "$D/temp/kept-folder" ] || fail "the start removed a folder in the temp folder"
    [ -e "$store/users/$carol/big.bin" ] && fail "the killed upload landed"
    kill -"$sig" "$server"
    wait_end
    [ "$status" = 0 ] || fail "SIG$sig: exit status $status, want 0"
    mounted "$mnt" && fail "SIG$sig: the mount is still there"
  done
  expect_log "temp dir cleared, dir=$D/temp/ removed=1"
  expect_log "fail to decode file key, it is not valid base64"
  grep -q 'secret\*' "$log" && fail "the file key shows in the log"
  return 0
}

case_stop() {
  # The second signal from the same moment (Ctrl-C reaches every process of
  # the terminal's group, and a script passes it on) to 0.3 s later, or a
  # stream of them over that time (an operator pressing Ctrl-C again and
  # again), which meets every moment of the shut-down.
  local delays=(0 0.005 0.01 0.02 0.05 0.08 0.12 0.16 0.2 0.25 0.3 stream stream stream) sigs=(TERM INT HUP)
  local rounds="${NUVARO_E2E_STOPS:-${#delays[@]}}" i first second delay how ended noted
  for ((i = 0; i < rounds; i++)); do
    first="${sigs[$((i % 3))]}"
    second="${sigs[$((i / 3 % 2))]}"
    delay="${delays[$((i % ${#delays[@]}))]}"
    how="SIG$first, then SIG$second after ${delay}s"
    [ "$delay" = stream ] && how="SIG$first, then SIG$second for 0.3s on end"
    ended="$(grep -c 'The nuvaro has been shutdown' "$log" 2>/dev/null || true)"
    start
    wait_mount
    wait_port
    kill -"$first" "$server"
    if [ "$delay" = stream ]; then
      # From this shell itself, no program to start first: the shut-down
      # may be over in a few milliseconds.
      local until=$((${EPOCHREALTIME/./} + 300000))
      while [ "${EPOCHREALTIME/./}" -lt "$until" ]; do
        kill -"$second" "$server" 2>/dev/null || break
      done
    else
      sleep "$delay"
      kill -"$second" "$server" 2>/dev/null || true
    fi
    wait_end
    [ "$status" = 0 ] || fail "round $i: $how: exit status $status, want 0"
    mounted "$mnt" && fail "round $i: $how: the mount is still there"
    [ "$(grep -c 'The nuvaro has been shutdown' "$log")" = $((ended + 1)) ] ||
      fail "round $i: $how: no shut-down line"
  done
  expect_log "The nuvaro's fuse has been shutdown with the result code 0"
  # The streams meet the shut-down itself; each note names the signal.
  noted="$(grep -c 'received while shutting down, the shut-down goes on' "$log" || true)"
  grep 'received while shutting down' "$log" | grep -vqE 'signal SIG(INT|TERM|HUP) received' &&
    fail "a note without the signal's name: $(grep 'received while shutting down' "$log")"
  [ "$noted" -gt 0 ] || fail "no signal that came during a shut-down was noted in the log"
  echo "$rounds stops, $noted second signals noted during the shut-down"
}

case "$case_name" in
  serve) case_serve ;;
  refuse) case_refuse ;;
  crash) case_crash ;;
  stop) case_stop ;;
  *) fail "unknown case $case_name" ;;
esac
samba_untouched
echo "PASS: $case_name"
