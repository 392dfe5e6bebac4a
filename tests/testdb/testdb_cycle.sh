#!/usr/bin/env bash
# scripts/testdb.sh in its own folder and on a free port: a second start only
# prints the settings, stop and start cycles leave nothing behind, the test
# user reaches nuvaro% databases only, and the schema is in place.
set -uo pipefail
script="$1"
export NUVARO_TESTDB_DIR="$(mktemp -u /tmp/nuvaro-testdb-cycle.XXXXXX)"
# shellcheck source=tests/support/ports.sh
. "$(dirname "$0")/../support/ports.sh"
NUVARO_TESTDB_PORT="$(free_port)"
export NUVARO_TESTDB_PORT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
cleanup() { bash "$script" stop >/dev/null 2>&1; rm -f "$NUVARO_TESTDB_DIR.lock"; }
trap cleanup EXIT

sql() {  # user password database statement
  mariadb --no-defaults --protocol=tcp -h127.0.0.1 -P"$NUVARO_TESTDB_PORT" -u"$1" -p"$2" -N -B ${3:+"$3"} -e "$4"
}

first="$(bash "$script" start)" || fail "first start"
second="$(bash "$script" start)" || fail "second start"
[ "$first" = "$second" ] || fail "a start while running must print the same settings"
[ "$(bash "$script" env)" = "$first" ] || fail "env differs from start"
eval "$first"
[ "$NUVARO_TEST_DB_PORT" = "$NUVARO_TESTDB_PORT" ] || fail "port $NUVARO_TEST_DB_PORT, want $NUVARO_TESTDB_PORT"
[ "$NUVARO_TEST_DB_HOST" = 127.0.0.1 ] || fail "host $NUVARO_TEST_DB_HOST"
[ ${#NUVARO_TEST_DB_PASSWORD} -ge 16 ] || fail "password too short"
pid="$(cat "$NUVARO_TESTDB_DIR/mysqld.pid")"

u="$NUVARO_TEST_DB_USER" p="$NUVARO_TEST_DB_PASSWORD"
tables="$(sql "$u" "$p" nuvaro 'show tables' | tr '\n' ' ')"
[ "$tables" = "tbl_event_log tbl_folder tbl_props tbl_user " ] || fail "tables: $tables"
sql "$u" "$p" "" 'create database nuvaro_t_cycle; drop database nuvaro_t_cycle' || fail "scratch database refused"
if sql "$u" "$p" "" 'create database other_db' 2>/dev/null; then fail "user may create databases outside nuvaro%"; fi
if sql "$u" wrong-password nuvaro 'select 1' 2>/dev/null; then fail "a wrong password was accepted"; fi
# Bound to loopback only.
if ss -ltn 2>/dev/null | awk '{print $4}' | grep -q "^\(0.0.0.0\|\*\|\[::\]\):$NUVARO_TESTDB_PORT$"; then
  fail "listens beyond 127.0.0.1"
fi

bash "$script" stop || fail "first stop"
bash "$script" stop || fail "second stop"
kill -0 "$pid" 2>/dev/null && fail "server $pid still runs after stop"
[ -e "$NUVARO_TESTDB_DIR" ] && fail "$NUVARO_TESTDB_DIR left behind"
if bash "$script" env >/dev/null 2>&1; then fail "env succeeds while stopped"; fi

third="$(bash "$script" start)" || fail "start after stop"
eval "$third"
[ "$NUVARO_TEST_DB_PASSWORD" != "$p" ] || fail "a fresh start must make a fresh password"
sql "$NUVARO_TEST_DB_USER" "$NUVARO_TEST_DB_PASSWORD" nuvaro 'select count(*) from tbl_user' >/dev/null || fail "restarted server unusable"
bash "$script" stop || fail "final stop"

# A folder that is not the script's own is never removed.
mkdir -p "$NUVARO_TESTDB_DIR"
touch "$NUVARO_TESTDB_DIR/precious"
if bash "$script" start >/dev/null 2>&1; then fail "started over a foreign folder"; fi
bash "$script" stop >/dev/null 2>&1
[ -e "$NUVARO_TESTDB_DIR/precious" ] || fail "a foreign folder was removed"
rm -rf "$NUVARO_TESTDB_DIR"

if [ "$failures" -eq 0 ]; then echo "1 passed, 0 failed"; exit 0; fi
echo "0 passed, 1 failed ($failures checks)"
exit 1
