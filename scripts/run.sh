#!/usr/bin/env bash
# Sets up everything the server needs on this machine and runs it in the
# foreground (Ctrl-C stops it and unmounts). As root on Debian 12; safe to run
# again: what was made once (database, secrets, certificate, configuration)
# is kept and reused.
#
#   NUVARO_HOME   install folder: bin/, conf/, log/, html/   (/opt/nuvaro)
#   NUVARO_DATA   storage/, fuse/ (the mount), temp/, db/    (/srv/nuvaro)
#   NUVARO_DB_PORT  the private MariaDB's port on 127.0.0.1  (3307)
#   NUVARO_PLAIN_PORT / NUVARO_TLS_PORT  the REST ports, first run only (8080 / 8443)
#   NUVARO_JOBS   parallel build jobs (all cores)
set -euo pipefail
cd "$(dirname "$0")/.."
src="$(pwd)"
home="${NUVARO_HOME:-/opt/nuvaro}"
data="${NUVARO_DATA:-/srv/nuvaro}"
db_port="${NUVARO_DB_PORT:-3307}"
build="${NUVARO_BUILD_DIR:-$src/build-run}"

if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: run as root (the server mounts a filesystem and manages accounts)" >&2
  exit 1
fi

# ---- packages and the program -------------------------------------------------

bash scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUVARO_TESTS=OFF >/dev/null
cmake --build "$build" -j"${NUVARO_JOBS:-$(nproc)}" --target nuvaro
install -d -m 755 "$home" "$home/bin" "$home/html"
install -d -m 750 "$home/conf" "$home/log"
install -m 755 "$build/nuvaro" "$home/bin/nuvaro"

storage="$data/storage"
mnt="$data/fuse"
temp="$data/temp"
install -d -m 755 "$data" "$mnt"
install -d -m 700 "$storage" "$temp" "$data/db"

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

started_db=0
if ! db_pid >/dev/null; then
  first_db=0
  if [ ! -d "$dbdir/data/mysql" ]; then
    first_db=1
    mariadb-install-db --no-defaults --datadir="$dbdir/data" --user=root \
      --auth-root-authentication-method=socket --skip-test-db >"$dbdir/install.log" 2>&1 || {
      cat "$dbdir/install.log" >&2
      exit 1
    }
  fi
  setsid mariadbd --no-defaults --user=root --datadir="$dbdir/data" --socket="$dbsock" \
    --pid-file="$dbpid" --port="$db_port" --bind-address=127.0.0.1 --skip-name-resolve \
    --log-error="$dbdir/error.log" --character-set-server=utf8mb4 \
    --collation-server=utf8mb4_general_ci </dev/null >/dev/null 2>&1 &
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

stop_db() {
  local pid
  if [ "$started_db" = 1 ] && pid="$(db_pid)"; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
  fi
}
trap stop_db EXIT

# ---- configuration and certificate ---------------------------------------------

conf="$home/conf/config.yaml"
if [ ! -e "$conf" ]; then
  sed -e "s|^\(  storage:\).*|\1 $storage|" \
      -e "s|^\(  fuse:\).*|\1 $mnt|" \
      -e "s|^\(  temp:\).*|\1 $temp|" \
      -e "/^db:/,/^[a-z]/ s|^\(  port:\).*|\1 $db_port|" \
      -e "/^restapi:/,/^[a-z]/ s|^\(    port:\) 8080|\1 ${NUVARO_PLAIN_PORT:-8080}|" \
      -e "/^restapi:/,/^[a-z]/ s|^\(    port:\) 8443|\1 ${NUVARO_TLS_PORT:-8443}|" \
      -e "/^fileEncrypt:/,/^[a-z]/ s|^\(  use:\).*|\1 true|" \
      "$src/conf/config.yaml" >"$conf.new"
  chmod 640 "$conf.new"
  mv "$conf.new" "$conf"
  echo "run.sh: wrote $conf"
fi

if [ ! -s "$home/conf/server.crt" ] || [ ! -s "$home/conf/server.key" ]; then
  host="$(hostname)"
  (
    umask 077
    openssl req -x509 -newkey rsa:2048 -nodes -days 825 -subj "/CN=$host" \
      -addext "subjectAltName=DNS:$host,DNS:localhost,IP:127.0.0.1" \
      -keyout "$home/conf/server.key" -out "$home/conf/server.crt" 2>/dev/null
  )
  chmod 644 "$home/conf/server.crt"
  echo "run.sh: made a self-signed TLS certificate for $host in $home/conf/server.crt"
fi

# ---- Samba -----------------------------------------------------------------------

# Each user's own folder through the mount (never the storage side), for that
# user alone, unless the configuration already has such a share.
smbconf=/etc/samba/smb.conf
mkdir -p /etc/samba
touch "$smbconf"
if ! grep -Eq "^[[:space:]]*path[[:space:]]*=[[:space:]]*$mnt/users/%[Uu][[:space:]]*$" "$smbconf"; then
  cp -p "$smbconf" "$smbconf.bak"
  cat >>"$smbconf" <<SMB

[home]
   comment = Quillstow user folder
   path = $mnt/users/%U
   valid users = %U
   read only = no
   browseable = no
   guest ok = no
SMB
  echo "run.sh: added the share [home] ($mnt/users/%U) to $smbconf"
fi
if ! pidof smbd >/dev/null; then
  if ! systemctl start smbd 2>/dev/null; then
    smbd -D
  fi
  echo "run.sh: started smbd"
fi

# ---- run ----------------------------------------------------------------------------

plain_port="$(awk '/^restapi:/{r=1} r && /^  plain:/{p=1} p && /port:/{print $2; exit}' "$conf")"
cat <<HELP

The server starts now (Ctrl-C stops it). In another shell, as any user:

  # once: the first administrator
  curl -s -X PUT http://127.0.0.1:$plain_port/v1/server/init \\
       -d '{"adminID":"admin","adminPwd":"choose-a-password","adminName":"Admin","serverName":"$(hostname)"}'
  # log in: the answer's "access" is the bearer token for the other routes
  curl -s -X POST http://127.0.0.1:$plain_port/v1/auth -d '{"id":"admin","pwd":"choose-a-password"}'

Log: $home/log/server   Mount: $mnt   Storage: $storage

HELP

status=0
"$home/bin/nuvaro" -i "$home" || status=$?
exit "$status"
