#!/usr/bin/env bash
# The helpers of scripts/run.sh (scripts/run-lib.sh) on files and processes
# of the test's own: the configuration's values as the server takes them,
# the smbd that reads a given smb.conf, run.sh's share [home], and the fatal
# lines of a server log.
#
#   run_lib_test.sh <source dir>
set -euo pipefail

src="$1"
# shellcheck source=tests/e2e/lib.sh
. "$(dirname "$0")/lib.sh"
# shellcheck source=scripts/run-lib.sh
. "$src/scripts/run-lib.sh"

T="$(mktemp -d /tmp/nuvaro-runlib.XXXXXX)"
pids=()
cleanup() {
  local rc=$?
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$T"
  exit "$rc"
}
trap cleanup EXIT

expect() { [ "$2" = "$3" ] || fail "$1: got \"$2\", want \"$3\""; }

# ---- the configuration ----------------------------------------------------------

cat >"$T/config.yaml" <<'YAML'
# a comment: folder: nothing
restapi:
  Plain:
    use: TRUE
    port: 8081   # after a comment
  tls:
    use: false
    port: "9443"
  trustedProxies: []
log:
  path: ${INSTALL_DIR}/log/server
folder:
    storage: '/srv/with # hash'
    FUSE: ${BASE}/fuse/
    temp: $BASE/t
db:
  port: 3307
YAML
mapfile -t got < <(conf_get "$T/config.yaml" restapi.plain.use RESTAPI.PLAIN.PORT restapi.tls.port restapi.tls.use \
  folder.storage folder.fuse folder.temp db.port restapi.port missing.key log.path)
want=(TRUE 8081 9443 false '/srv/with # hash' '${BASE}/fuse/' '$BASE/t' 3307 '' '' '${INSTALL_DIR}/log/server')
for i in "${!want[@]}"; do expect "conf_get #$i" "${got[$i]:-}" "${want[$i]}"; done

# Overrides win unless empty; every value is expanded.
mapfile -t got < <(BASE=/data FOLDER_TEMP='' RESTAPI_TLS_PORT=7443 \
  conf_values "$T/config.yaml" /opt/q folder.fuse folder.temp restapi.tls.port log.path folder.storage)
want=(/data/fuse/ /data/t 7443 /opt/q/log/server '/srv/with # hash')
for i in "${!want[@]}"; do expect "conf_values #$i" "${got[$i]:-}" "${want[$i]}"; done
expect "unset variable" "$(conf_expand 'a${NOPE_UNSET}b' /x)" "ab"
expect "a lone dollar" "$(conf_expand 'a$' /x)" 'a$'
expect "abs_path relative" "$(cd /srv && abs_path ./x/../y/)" /srv/y
expect "abs_path empty" "$(abs_path '')" ""

# ---- run.sh's share [home] ------------------------------------------------------

cat >"$T/own.conf" <<'SMB'
[global]
   path = /not/a/share
[ Home ]
   comment = Quillstow user folder
   path = /old/fuse/users/%U
   valid users = %U
[team]
   path = /old/fuse/shared/team
SMB
printf '[home]\n  path = /elsewhere/users/%%u \n' >"$T/other.conf"
printf '[homes]\n  browseable = no\n' >"$T/none.conf"
expect "own [home]" "$(home_share "$T/own.conf")" "own /old/fuse/users/%U"
expect "another [home]" "$(home_share "$T/other.conf")" "other /elsewhere/users/%U"
expect "no [home]" "$(home_share "$T/none.conf")" ""
set_home_path "$T/own.conf" /new/fuse/users/%U >"$T/moved.conf"
expect "moved [home]" "$(home_share "$T/moved.conf")" "own /new/fuse/users/%U"
expect "what else changed" "$(diff "$T/own.conf" "$T/moved.conf" | grep -c '^[<>]')" 2
grep -qx '   path = /old/fuse/shared/team' "$T/moved.conf" || fail "another section's path changed: $(cat "$T/moved.conf")"

# ---- the smbd of a configuration ------------------------------------------------

# Processes named smbd (a copy of python3 under that name) that read one
# configuration or another, the way smbd's command line names it.
fake="$T/bin/smbd"
mkdir -p "$T/bin" "$T/cwd"
cp "$(python3 -c 'import os, sys; print(os.path.realpath(sys.executable))')" "$fake"
printf '[global]\n' >"$T/mine.conf"
cp "$T/mine.conf" "$T/cwd/rel.conf"
printf '[global]\n' >"$T/theirs.conf"
sleeper='import os, sys, time
if len(sys.argv) > 1 and sys.argv[1] == "fork" and os.fork() == 0:
    time.sleep(600)
time.sleep(600)'
smbd_with() {
  (cd "$T/cwd" && exec "$fake" -c "$sleeper" "$@") &
  pids+=("$!")
  last=$!
}
expect "no smbd of it" "$(smbd_of_conf "$T/mine.conf")" ""
smbd_with x -s "$T/theirs.conf"
smbd_with x --configfile="$T/theirs.conf"
expect "only smbds of other configurations" "$(smbd_of_conf "$T/mine.conf")" ""
for args in "-s $T/mine.conf" "--configfile=$T/mine.conf" "--configfile $T/mine.conf" "-s$T/mine.conf" "-s rel.conf"; do
  # shellcheck disable=SC2086 # the arguments as words
  smbd_with fork $args
  until [ "$(pgrep -P "$last" | wc -l)" = 1 ]; do sleep 0.05; done
  want_file="$T/mine.conf"
  [ "$args" = "-s rel.conf" ] && want_file="$T/cwd/rel.conf"
  expect "smbd $args" "$(smbd_of_conf "$want_file")" "$last"
  kill -KILL "$last" $(pgrep -P "$last")
  wait "$last" 2>/dev/null || true
done
# The same path in another mount namespace (a container's) is another file.
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
  unshare --mount --propagation private sh -c \
    'mount --bind "$1" "$2" && exec "$3" -c "import time; time.sleep(600)" -s "$2"' sh "$T/theirs.conf" "$T/mine.conf" "$fake" &
  pids+=("$!")
  until grep -q -- "-s" "/proc/$!/cmdline" 2>/dev/null && [ "$(cat "/proc/$!/comm")" = smbd ]; do sleep 0.05; done
  expect "an smbd of another mount namespace" "$(smbd_of_conf "$T/mine.conf")" ""
fi

# ---- the server's fatal lines ---------------------------------------------------

line() { printf '2026-01-02T03:04:05.000Z\t%s\tmain.cpp:1\t%s\n' "$1" "$2"; }
mkdir -p "$T/log"
line fatal "an earlier run's reason" >"$T/log/server.20260101"
ln -s server.20260101 "$T/log/server"
mark="$(log_mark "$T/log/server")"
{
  line info "starting"
  line error "fail to do one thing"
  line fatal "fail to take over folder.temp, /tmp"
} >>"$T/log/server.20260101"
expect "fatal lines since the mark" "$(fatal_lines "$T/log/server" "$mark")" "fail to take over folder.temp, /tmp"
mark="$(log_mark "$T/log/server")"
{ line error "first"; line error "storage dir can't contains fuse dir"; } >>"$T/log/server.20260101"
expect "no fatal line: the last error" "$(fatal_lines "$T/log/server" "$mark")" "storage dir can't contains fuse dir"
# A new day's file since the mark: read from its start.
mark="$(log_mark "$T/log/server")"
line panic "fail to listen TLS" >"$T/log/server.20260102"
ln -sfn server.20260102 "$T/log/server"
expect "a new file" "$(fatal_lines "$T/log/server" "$mark")" "fail to listen TLS"
expect "no log" "$(fatal_lines "$T/nolog" "$(log_mark "$T/nolog")")" ""

echo "PASS: run-lib"
