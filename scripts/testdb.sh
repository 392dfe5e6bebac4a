#!/usr/bin/env bash
# A throwaway MariaDB server for the tests: its own data folder, port and
# socket on 127.0.0.1, never the machine's own server or its files.
#
#   scripts/testdb.sh start   start it (or, when it runs, just print its settings)
#   scripts/testdb.sh env     print the connection settings as export lines
#   scripts/testdb.sh stop    stop it by its pid and remove its data
#
# NUVARO_TESTDB_DIR (default /tmp/nuvaro-testdb) and NUVARO_TESTDB_PORT
# (default 33061) choose where it lives.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
schema="$here/../schema/nuvaro.sql"
state="${NUVARO_TESTDB_DIR:-/tmp/nuvaro-testdb}"
port="${NUVARO_TESTDB_PORT:-33061}"
data="$state/data"
sock="$state/mysqld.sock"
pidfile="$state/mysqld.pid"
envfile="$state/env"
errlog="$state/error.log"
dbname=nuvaro
dbuser=nuvaro_test

find_prog() {
  for p in "$@"; do
    if command -v "$p" >/dev/null 2>&1; then command -v "$p"; return 0; fi
    for d in /usr/sbin /usr/bin /usr/local/sbin /usr/local/bin; do
      if [ -x "$d/$p" ]; then echo "$d/$p"; return 0; fi
    done
  done
  echo "testdb: none of $* found; run scripts/install-deps.sh" >&2
  return 1
}

server_pid() {
  [ -s "$pidfile" ] || return 1
  local pid
  pid="$(cat "$pidfile")"
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 1
  # The pid must still be our server, not a recycled number.
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- "--datadir=$data" || return 1
  echo "$pid"
}

client() {
  "$mariadb" --no-defaults --protocol=socket --socket="$sock" -uroot "$@"
}

print_env() {
  if [ ! -s "$envfile" ] || ! server_pid >/dev/null; then
    echo "testdb: not running (scripts/testdb.sh start)" >&2
    return 1
  fi
  cat "$envfile"
}

stop_server() {
  local pid
  if pid="$(server_pid)"; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 600); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      echo "testdb: server $pid did not stop in 60s, killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
      sleep 0.5
    fi
  fi
  # Only ever a folder this script made (it holds the marker file): a
  # mistyped NUVARO_TESTDB_DIR must not remove anything else.
  if [ -d "$state" ] && [ -f "$state/.nuvaro-testdb" ]; then
    rm -rf --one-file-system "$state"
  fi
}

start_server() {
  if server_pid >/dev/null && [ -s "$envfile" ]; then
    cat "$envfile"
    return 0
  fi
  # A stale folder from an earlier run that died: start afresh.
  stop_server
  if [ -e "$state" ]; then
    echo "testdb: $state exists and is not ours; remove it or set NUVARO_TESTDB_DIR" >&2
    return 1
  fi
  mkdir -p "$state/tmp"
  chmod 700 "$state"
  touch "$state/.nuvaro-testdb"

  "$install_db" --no-defaults --datadir="$data" --user=root \
    --auth-root-authentication-method=socket --skip-test-db \
    >"$state/install.log" 2>&1 || {
    cat "$state/install.log" >&2
    echo "testdb: mariadb-install-db failed" >&2
    return 1
  }

  # setsid: the server outlives this script and the shell that ran it.
  setsid "$mariadbd" --no-defaults --user=root \
    --datadir="$data" --socket="$sock" --pid-file="$pidfile" --port="$port" \
    --bind-address=127.0.0.1 --skip-name-resolve --log-error="$errlog" \
    --tmpdir="$state/tmp" --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    --innodb-buffer-pool-size=64M --innodb-log-file-size=16M --innodb-flush-log-at-trx-commit=2 \
    --max-connections=500 --skip-log-bin \
    </dev/null >/dev/null 2>&1 9>&- &
  local pid=$!
  for _ in $(seq 1 600); do
    if "$admin" --no-defaults --protocol=socket --socket="$sock" -uroot ping >/dev/null 2>&1; then
      break
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      cat "$errlog" >&2 || true
      echo "testdb: the server ended during start-up" >&2
      return 1
    fi
    sleep 0.1
  done
  if ! "$admin" --no-defaults --protocol=socket --socket="$sock" -uroot ping >/dev/null 2>&1; then
    tail -n 30 "$errlog" >&2 || true
    echo "testdb: the server did not answer in 60s" >&2
    return 1
  fi
  [ -s "$pidfile" ] || echo "$pid" >"$pidfile"

  local pw
  pw="$(openssl rand -hex 18)"
  client <<SQL
CREATE DATABASE IF NOT EXISTS \`$dbname\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
CREATE USER '$dbuser'@'127.0.0.1' IDENTIFIED BY '$pw';
CREATE USER '$dbuser'@'localhost' IDENTIFIED BY '$pw';
GRANT ALL PRIVILEGES ON \`nuvaro%\`.* TO '$dbuser'@'127.0.0.1';
GRANT ALL PRIVILEGES ON \`nuvaro%\`.* TO '$dbuser'@'localhost';
-- lets the database tests make a throwaway login with an awkward password
GRANT CREATE USER ON *.* TO '$dbuser'@'127.0.0.1';
GRANT CREATE USER ON *.* TO '$dbuser'@'localhost';
FLUSH PRIVILEGES;
SQL
  if [ -f "$schema" ]; then
    client "$dbname" <"$schema"
  else
    echo "testdb: $schema not found; database $dbname left empty" >&2
  fi

  umask 077
  cat >"$envfile" <<ENV
export NUVARO_TEST_DB_HOST=127.0.0.1 NUVARO_TEST_DB_PORT=$port NUVARO_TEST_DB_USER=$dbuser NUVARO_TEST_DB_PASSWORD=$pw NUVARO_TEST_DB_NAME=$dbname
ENV
  cat "$envfile"
}

cmd="${1:-}"
case "$cmd" in
  start|stop|env) ;;
  *) echo "usage: $0 start|stop|env" >&2; exit 2 ;;
esac

mariadb="$(find_prog mariadb mysql)"
admin="$(find_prog mariadb-admin mysqladmin)"
mariadbd="$(find_prog mariadbd mysqld)"
install_db="$(find_prog mariadb-install-db mysql_install_db)"

# One start or stop at a time (several test runs may share the server).
exec 9>"$state.lock"
flock 9

case "$cmd" in
  start) start_server ;;
  stop) stop_server ;;
  env) print_env ;;
esac
