#!/usr/bin/env bash
# Sets up everything the server needs on this machine and runs it in the
# foreground. As root on Debian 12; safe to run again: what was made once
# (database, secrets, certificate, configuration) is kept and reused, the
# program is rebuilt only when its sources changed and installed only when it
# differs from the installed one.
#
# Ctrl-C, SIGTERM or SIGHUP to this script stops the server (it unmounts),
# then the smbd and the database this script started; the exit status is the
# server's (0 on a clean stop). Before the server runs (while building, say)
# it ends the script with 128 + the signal's number. One run at a time: a
# second one is refused. The folders, ports and log are the installed
# configuration's (conf/config.yaml, which may be edited), with their
# environment overrides.
#
#   NUVARO_HOME   install folder: bin/, conf/, log/, html/   (/opt/nuvaro)
#   NUVARO_DATA   storage/, fuse/ (the mount), temp/, db/    (/srv/nuvaro)
#   NUVARO_DB_PORT  the private MariaDB's port on 127.0.0.1  (3307)
#   NUVARO_PLAIN_PORT / NUVARO_TLS_PORT  the REST ports, first run only (8080 / 8443)
#   NUVARO_JOBS   parallel build jobs (all cores)
#   NUVARO_BINARY a nuvaro program built elsewhere: installed as it is, and
#                 neither packages nor a build are made (the tests use it)
#
# Starting the installed program by hand, without this script: the database
# must run, and the program needs the variables of conf/secrets.env (without
# them it ends with "panic: JWT secret is empty"; without the database with
# "panic: Can't connect to server on '127.0.0.1' (115)"):
#
#   setsid mariadbd --no-defaults --user=root --datadir=/srv/nuvaro/db/data \
#     --socket=/srv/nuvaro/db/mysqld.sock --pid-file=/srv/nuvaro/db/mysqld.pid \
#     --port=3307 --bind-address=127.0.0.1 --skip-name-resolve \
#     --log-error=/srv/nuvaro/db/error.log --character-set-server=utf8mb4 \
#     --collation-server=utf8mb4_general_ci &
#   set -a; . /opt/nuvaro/conf/secrets.env; set +a
#   /opt/nuvaro/bin/nuvaro -i /opt/nuvaro
set -euo pipefail
# The whole script is read before it runs: bash reads a script as it goes, and
# a checkout that changes this file while a run waits on its server would
# otherwise make the rest of the run read other lines.
{
cd "$(dirname "$0")/.."
src="$(pwd)"
# shellcheck source=scripts/run-lib.sh
. scripts/run-lib.sh
home="${NUVARO_HOME:-/opt/nuvaro}"
data="${NUVARO_DATA:-/srv/nuvaro}"
db_port="${NUVARO_DB_PORT:-3307}"
build="${NUVARO_BUILD_DIR:-$src/build-run}"

if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: run as root (the server mounts a filesystem and manages accounts)" >&2
  exit 1
fi

# ---- one run at a time -----------------------------------------------------------

# Held on descriptor 9 for as long as this script runs; the daemons it starts
# do not inherit it. The file names the holder.
lock=/run/lock/nuvaro-run.lock
mkdir -p "$(dirname "$lock")"
exec 9<>"$lock"
if ! flock -n 9; then
  holder="$(cat "$lock" 2>/dev/null || true)"
  echo "run.sh: refused: another run.sh is running (${holder:-it is starting up}); stop it first (Ctrl-C in its terminal, or kill -TERM <its pid>)" >&2
  exit 1
fi
echo "pid $$, install folder $home, data folder $data, since $(date '+%F %T')" >"$lock"

# ---- stop signals and the end --------------------------------------------------------

# A stop signal is passed on to the command run as $child (the build, then the
# server); taken between such commands, it ends the script at once. Either
# way the exit hook then stops what this script started.
child=""
in_child=0
trapped=0
stop_sig=""
on_signal() {
  trapped=1
  stop_sig="$1"
  if [ -n "$child" ]; then
    kill -"$1" "$child" 2>/dev/null || true
  elif [ "$in_child" = 0 ]; then
    exit $((128 + $(kill -l "$1")))
  fi
}
trap 'on_signal TERM' TERM
trap 'on_signal INT' INT
trap 'on_signal HUP' HUP

# Starts a command in the background as $child. A background command starts
# with SIGINT ignored; it gets back the default a foreground command has.
start_child() {
  in_child=1
  env --default-signal=INT "$@" 9>&- &
  child=$!
  if [ -n "$stop_sig" ]; then kill -"$stop_sig" "$child" 2>/dev/null || true; fi
}

# Waits for $child to end; its exit status in $child_status. A wait cut short
# by a stop signal is taken up again; a wait that answers 127 after the trap
# ran means the status was already had.
wait_child() {
  local r first=1
  child_status=0
  while :; do
    trapped=0
    r=0
    wait "$child" || r=$?
    if [ "$r" = 127 ] && [ "$first" = 0 ]; then break; fi
    first=0
    child_status=$r
    [ "$trapped" = 1 ] || break
  done
  child=""
  in_child=0
}

# Runs a command as $child and waits for it; a stop signal during it ends the
# script, a failure too.
run_child() {
  start_child "$@"
  wait_child
  if [ -n "$stop_sig" ]; then exit $((128 + $(kill -l "$stop_sig"))); fi
  if [ "$child_status" != 0 ]; then exit "$child_status"; fi
}

started_db=0
smbd_pid=""
dbdir="$data/db"
dbsock="$dbdir/mysqld.sock"
dbpid="$dbdir/mysqld.pid"

db_pid() {
  [ -s "$dbpid" ] || return 1
  local pid
  pid="$(cat "$dbpid")"
  kill -0 "$pid" 2>/dev/null || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- "--datadir=$dbdir/data" || return 1
  echo "$pid"
}
db_client() { mariadb --no-defaults --protocol=socket --socket="$dbsock" -uroot "$@"; }

# Sends SIGTERM to the pid and waits for it to end (at most a minute).
stop_pid() {
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 1 300); do kill -0 "$1" 2>/dev/null || break; sleep 0.2; done
}

stop_db() {
  local pid
  if [ "$started_db" = 1 ] && pid="$(db_pid)"; then
    stop_pid "$pid"
    echo "run.sh: stopped the database"
  fi
}

finish() {
  local rc=$?
  trap '' TERM INT HUP
  if [ -n "$smbd_pid" ]; then
    stop_pid "$smbd_pid"
    echo "run.sh: stopped smbd"
  fi
  stop_db
  exit "$rc"
}
trap finish EXIT

# ---- packages and the program -------------------------------------------------

if [ -n "${NUVARO_BINARY:-}" ]; then
  program="$NUVARO_BINARY"
else
  bash scripts/install-deps.sh run
  # Configured once; the build itself re-runs cmake when a CMakeLists.txt
  # changes, and compiles and links only what changed. ninja itself, not
  # through cmake, so that a stop signal ends the compilers too.
  if [ ! -f "$build/build.ninja" ]; then
    run_child cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUVARO_TESTS=OFF
  fi
  run_child ninja -C "$build" -j"${NUVARO_JOBS:-$(nproc)}" nuvaro
  program="$build/nuvaro"
fi
install -d -m 755 "$home" "$home/bin" "$home/html"
install -d -m 750 "$home/conf" "$home/log"
if ! cmp -s "$program" "$home/bin/nuvaro"; then
  install -m 755 "$program" "$home/bin/nuvaro"
fi

install -d -m 755 "$data"
install -d -m 700 "$data/db"

# ---- secrets, made once --------------------------------------------------------

secrets="$home/conf/secrets.env"
if [ ! -s "$secrets" ]; then
  (
    umask 077
    {
      echo "NUVARO_DB_PASSWORD=$(openssl rand -hex 24)"
      echo "NUVARO_JWT_SECRET_B64=$(openssl rand -base64 32)"
      echo "NUVARO_FILE_ENCRYPT_KEY=$(openssl rand -base64 16)"
    } >"$secrets.new"
    mv "$secrets.new" "$secrets"
  )
  echo "run.sh: made the database password, token secret and file key in $secrets (keep a copy: files stored encrypted cannot be read without the file key)"
fi
chmod 600 "$secrets"
set -a
# shellcheck disable=SC1090
. "$secrets"
set +a

# ---- the private database ------------------------------------------------------

if ! db_pid >/dev/null; then
  if [ ! -d "$dbdir/data/mysql" ]; then
    mariadb-install-db --no-defaults --datadir="$dbdir/data" --user=root \
      --auth-root-authentication-method=socket --skip-test-db >"$dbdir/install.log" 2>&1 || {
      cat "$dbdir/install.log" >&2
      exit 1
    }
  fi
  setsid mariadbd --no-defaults --user=root --datadir="$dbdir/data" --socket="$dbsock" \
    --pid-file="$dbpid" --port="$db_port" --bind-address=127.0.0.1 --skip-name-resolve \
    --log-error="$dbdir/error.log" --character-set-server=utf8mb4 \
    --collation-server=utf8mb4_general_ci </dev/null >/dev/null 2>&1 9>&- &
  started_db=1
  for _ in $(seq 1 300); do
    mariadb-admin --no-defaults --protocol=socket --socket="$dbsock" -uroot ping >/dev/null 2>&1 && break
    sleep 0.2
  done
  mariadb-admin --no-defaults --protocol=socket --socket="$dbsock" -uroot ping >/dev/null 2>&1 || {
    tail -n 20 "$dbdir/error.log" >&2
    echo "run.sh: the database did not start" >&2
    exit 1
  }
fi

if [ ! -e "$dbdir/.schema" ]; then
  db_client <<SQL
CREATE DATABASE IF NOT EXISTS nuvaro CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
CREATE USER IF NOT EXISTS 'nuvaro'@'127.0.0.1' IDENTIFIED BY '$NUVARO_DB_PASSWORD';
CREATE USER IF NOT EXISTS 'nuvaro'@'localhost' IDENTIFIED BY '$NUVARO_DB_PASSWORD';
GRANT ALL PRIVILEGES ON nuvaro.* TO 'nuvaro'@'127.0.0.1';
GRANT ALL PRIVILEGES ON nuvaro.* TO 'nuvaro'@'localhost';
FLUSH PRIVILEGES;
SQL
  db_client nuvaro <"$src/schema/nuvaro.sql"
  touch "$dbdir/.schema"
  echo "run.sh: database nuvaro made on 127.0.0.1:$db_port"
fi

# ---- configuration and certificate ---------------------------------------------

conf="$home/conf/config.yaml"
if [ ! -e "$conf" ]; then
  install -d -m 755 "$data/fuse"
  install -d -m 700 "$data/storage" "$data/temp"
  sed -e "s|^\(  storage:\).*|\1 $data/storage|" \
      -e "s|^\(  fuse:\).*|\1 $data/fuse|" \
      -e "s|^\(  temp:\).*|\1 $data/temp|" \
      -e "/^db:/,/^[a-z]/ s|^\(  port:\).*|\1 $db_port|" \
      -e "/^restapi:/,/^[a-z]/ s|^\(    port:\) 8080|\1 ${NUVARO_PLAIN_PORT:-8080}|" \
      -e "/^restapi:/,/^[a-z]/ s|^\(    port:\) 8443|\1 ${NUVARO_TLS_PORT:-8443}|" \
      -e "/^fileEncrypt:/,/^[a-z]/ s|^\(  use:\).*|\1 true|" \
      "$src/conf/config.yaml" >"$conf.new"
  chmod 640 "$conf.new"
  mv "$conf.new" "$conf"
  echo "run.sh: wrote $conf"
fi

# The ports, folders and log the server uses: the configuration's, or
# their environment overrides.
mapfile -t cv < <(conf_values "$conf" "$home" restapi.plain.use restapi.plain.port restapi.tls.use \
  restapi.tls.port folder.storage folder.fuse log.path)
plain_use="${cv[0],,}"
plain_port="${cv[1]}"
tls_use="${cv[2],,}"
tls_port="${cv[3]}"
storage="$(abs_path "${cv[4]}")"
mnt="$(abs_path "${cv[5]}")"
server_log="$(abs_path "${cv[6]}")"

cert="$home/conf/server.crt"
host="$(hostname)"
if [ ! -s "$cert" ] || [ ! -s "$home/conf/server.key" ]; then
  (
    umask 077
    openssl req -x509 -newkey rsa:2048 -nodes -days 825 -subj "/CN=$host" \
      -addext "subjectAltName=DNS:$host,DNS:localhost,IP:127.0.0.1" \
      -keyout "$home/conf/server.key" -out "$cert" 2>/dev/null
  )
  chmod 644 "$cert"
  echo "run.sh: made a self-signed TLS certificate for $host in $cert"
fi

# ---- Samba -----------------------------------------------------------------------

# Each user's own folder through the mount (never the storage side), for that
# user alone, as [home]. The [home] this script wrote follows the mount of
# the configuration; a [home] of another kind is left as it is (the server
# never writes one).
smbconf=/etc/samba/smb.conf
mkdir -p /etc/samba
touch "$smbconf"
# The file as it was before this run changed it (not smb.conf.bak, which the
# server's directory join keeps for itself).
backed_up=0
back_up_smbconf() {
  if [ "$backed_up" = 0 ]; then cp -p "$smbconf" "$smbconf.run.bak"; fi
  backed_up=1
}
home_path="$mnt/users/%U"
share="$(home_share "$smbconf")"
if [ "$share" = "own $home_path" ] || [ "$share" = "other $home_path" ]; then
  :
elif [ "${share%% *}" = own ]; then
  back_up_smbconf
  set_home_path "$smbconf" "$home_path" >"$smbconf.new"
  chmod --reference="$smbconf" "$smbconf.new"
  mv "$smbconf.new" "$smbconf"
  echo "run.sh: the share [home] in $smbconf now follows the mount: $home_path (was ${share#own })"
elif [ -n "$share" ]; then
  echo "run.sh: $smbconf has a share [home] of another path: users cannot reach their folders over SMB until it is renamed" >&2
else
  back_up_smbconf
  cat >>"$smbconf" <<SMB

[home]
   comment = Quillstow user folder
   path = $home_path
   valid users = %U
   read only = no
   browseable = yes
   guest ok = no
SMB
  echo "run.sh: added the share [home] ($home_path) to $smbconf"
fi
# A [homes] section without a path (Debian's stock one) offers each user the
# account's home directory, which the server's accounts do not have: a share
# named after the user that fails beside the working [home]. It is turned
# into comments.
if awk '
  /^[[:space:]]*\[/ { s = tolower($0); gsub(/[[:space:]]/, "", s); inh = (s == "[homes]"); if (inh) found = 1; next }
  inh && tolower($0) ~ /^[[:space:]]*path[[:space:]]*=/ { haspath = 1 }
  END { exit !(found && !haspath) }' "$smbconf"; then
  back_up_smbconf
  awk '
    /^[[:space:]]*\[/ { s = tolower($0); gsub(/[[:space:]]/, "", s); inh = (s == "[homes]")
                        if (inh) print "# Turned off by nuvaro run.sh: users reach their folder as [home]." }
    { print (inh ? "# " $0 : $0) }' "$smbconf" >"$smbconf.new"
  chmod --reference="$smbconf" "$smbconf.new"
  mv "$smbconf.new" "$smbconf"
  echo "run.sh: turned off the share [homes] in $smbconf (the accounts have no home directories; users reach their folder as [home])"
fi
# Served by the machine's own smbd, the one that reads this smb.conf: left
# running when it runs (other smbds, of a container or with a configuration
# of their own, do not serve these shares), else started for the run.
smb_served=0
if running_smbd="$(smbd_of_conf "$smbconf")" && [ -n "$running_smbd" ]; then
  smb_served=1
  echo "run.sh: Samba serves $smbconf: its smbd runs (pid $running_smbd) and is left running"
elif ! command -v smbd >/dev/null; then
  echo "run.sh: Samba does not serve: no smbd on this machine" >&2
else
  setsid smbd --foreground --no-process-group -s "$smbconf" </dev/null >/dev/null 2>&1 9>&- &
  smbd_pid=$!
  for _ in $(seq 1 100); do
    smbcontrol -s "$smbconf" smbd ping >/dev/null 2>&1 && break
    kill -0 "$smbd_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$smbd_pid" 2>/dev/null; then
    smb_served=1
    echo "run.sh: Samba serves $smbconf: started smbd (stopped again with the server)"
  else
    smbd_pid=""
    echo "run.sh: Samba does not serve: smbd did not start; see its log (testparm -s shows the log file)" >&2
  fi
fi

# ---- run ----------------------------------------------------------------------------

# The address the hints name, and the one the readiness check asks (below).
if [ "$tls_use" = true ]; then
  api="https://localhost:$tls_port/v1"
  curl_api="curl -s --cacert $cert"
  probe="https://127.0.0.1:$tls_port/v1/ver"
else
  api="http://localhost:$plain_port/v1"
  curl_api="curl -s"
  probe="http://127.0.0.1:$plain_port/v1/ver"
fi

echo
echo "The server starts now (Ctrl-C stops it). In another shell, as any user:"
echo
# The set-up of the first administrator only while there is none (or the
# database cannot tell).
admins="$(db_client -N -B nuvaro -e "SELECT COUNT(*) FROM tbl_user WHERE f_authority = 'ADMIN'" 2>/dev/null || true)"
if [ "$admins" = 0 ] || [ -z "$admins" ]; then
  cat <<HELP
  # once: the first administrator
  $curl_api -X PUT $api/server/init \\
       -d '{"adminID":"admin","adminPwd":"choose-a-password","adminName":"Admin","serverName":"$host"}'
HELP
fi
cat <<HELP
  # log in: the answer's "access" is the bearer token for the other routes
  $curl_api -X POST $api/auth -d '{"id":"admin","pwd":"choose-a-password"}'

Log: $server_log   Mount: $mnt   Storage: $storage

HELP

# In a session of its own: a Ctrl-C in the terminal then reaches this script
# alone, which passes it on once, where the server would get it twice (from
# the terminal and from here).
log_at="$(log_mark "$server_log")"
start_child setsid "$home/bin/nuvaro" -i "$home"

# Ready once the version route answers; the probe sends nothing secret, so it
# does not insist on the certificate (which may be one the operator put in).
ready=()
if [ "$tls_use" = true ]; then ready+=("https://$host:$tls_port/v1 (certificate $cert)"); fi
if [ "$plain_use" = true ]; then ready+=("http://$host:$plain_port/v1"); fi
while kill -0 "$child" 2>/dev/null; do
  if curl -s -k -o /dev/null --max-time 2 "$probe"; then
    line="run.sh: ready:"
    for a in "${ready[@]}"; do line+=" $a,"; done
    if [ "$smb_served" = 1 ]; then
      printf '%s SMB \\\\%s\\home\n' "$line" "$host"
    else
      echo "${line%,}; SMB not served"
    fi
    break
  fi
  sleep 0.2
done

wait_child
status="$child_status"
# Stopping now: later signals change neither the order nor the status.
trap '' TERM INT HUP
# A server that died without unmounting leaves a dead mount behind.
if mountpoint -q "$mnt"; then fusermount -u -z "$mnt" 2>/dev/null || true; fi
if [ "$status" != 0 ]; then
  echo "run.sh: the server ended with status $status; its log is $server_log" >&2
  # Why, as the log says (the reason of a refused start is a fatal line).
  fatal_lines "$server_log" "$log_at" | sed 's/^/run.sh:   /' >&2
fi
exit "$status"
}
