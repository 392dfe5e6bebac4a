# shellcheck shell=bash
# Helpers of the end-to-end scripts (sourced).

skip() {
  if [ "${NUVARO_TEST_DB_REQUIRED:-}" = 1 ]; then
    echo "FAIL: $*" >&2
    exit 1
  fi
  echo "SKIP: $*"
  exit 77
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Waits up to SECONDS for a command to succeed: SECONDS COMMAND...; fails
# with a false status after that.
wait_until() {
  local until=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$until" ] || return 1
    sleep 0.1
  done
}

# Whether a mount sits on the path.
mounted() { awk -v p="$1" '$5 == p { found = 1 } END { exit !found }' /proc/self/mountinfo; }

# free_port: a TCP port that nothing holds now, outside the ephemeral range.
# shellcheck source=tests/support/ports.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/ports.sh"

# A name for a test's user that no account of the machine holds: the stem $1
# and a random suffix, lower-case letters and digits, well inside the length
# limits of useradd and Samba.
free_user() {
  local name
  while :; do
    name="$1$(od -An -N4 -tx4 /dev/urandom | tr -d ' \n')"
    getent passwd "$name" >/dev/null || break
  done
  echo "$name"
}

# For a script in a mount namespace of its own, with /etc already a private
# copy: what making accounts writes outside /etc (useradd clears the new
# uid's records in the login and failure logs) becomes a private copy in $1,
# and each of Samba's built-in state, cache and lock folders an empty tmpfs,
# so nothing a run does reaches the machine's Samba database, whatever
# configuration a program reads. samba_untouched fails the run if anything
# was written to those folders.
private_machine_side() {
  local f d private
  for f in /var/log/lastlog /var/log/faillog; do
    [ -f "$f" ] || continue
    cp -a "$f" "$1/${f##*/}"
    mount --bind "$1/${f##*/}" "$f"
  done
  samba_dirs=()
  for d in $(smbd -b | awk '$1 == "STATEDIR:" || $1 == "CACHEDIR:" || $1 == "LOCKDIR:" { print $2 }'); do
    [ -d "$d" ] || continue
    mount -t tmpfs -o size=16m,mode=0755 tmpfs "$d"
    samba_dirs+=("$d")
  done
  # The passdb's folder, so that a program that writes the default database
  # shows up here rather than failing on a missing folder.
  private="$(smbd -b | awk '$1 == "PRIVATE_DIR:" { print $2 }')"
  for d in "${samba_dirs[@]}"; do
    case "$private" in "$d"/*) mkdir -p "$private" ;; esac
  done
  samba_before="$(samba_files)"
}

samba_files() { [ "${#samba_dirs[@]}" = 0 ] || find "${samba_dirs[@]}" -mindepth 1 | sort; }

samba_untouched() {
  local now
  now="$(samba_files)"
  [ "$now" = "$samba_before" ] || fail "written to Samba's own folders of the machine: $(comm -13 <(echo "$samba_before") <(echo "$now") | tr '\n' ' ')"
}

# The [global] section of an smbd of the test's own: its port on loopback and
# every folder of its own below $1 (made here).
smb_global() {
  local dir="$1" port="$2"
  mkdir -p "$dir/private" "$dir/state" "$dir/cache" "$dir/lock" "$dir/pid" "$dir/log"
  cat <<SMB
[global]
	server role = standalone server
	smb ports = $port
	interfaces = lo
	bind interfaces only = yes
	private dir = $dir/private
	state directory = $dir/state
	cache directory = $dir/cache
	lock directory = $dir/lock
	pid directory = $dir/pid
	ncalrpc dir = $dir/lock/ncalrpc
	log file = $dir/log/%m.log
	passdb backend = tdbsam:$dir/private/passdb.tdb
	map to guest = never
	load printers = no
	printing = bsd
	printcap name = /dev/null
	disable spoolss = yes
SMB
}

# A member of the JSON answer in $body.
member() { python3 -c 'import json,sys; v=json.load(sys.stdin)[sys.argv[1]]; print(v if isinstance(v, str) else json.dumps(v))' "$1" <<<"$body"; }

# Sets the server up with its first administrator (password "Adm1n pass",
# token in $admin_tok) and adds a user of mode EDIT: ID NAME PASSWORD. Uses
# the sourcing script's api and expect_ok.
admin_and_user() {
  local admin_pw='Adm1n pass'
  api PUT /server/init -d "{\"adminID\":\"admin\",\"adminPwd\":\"$admin_pw\",\"adminName\":\"Admin\",\"serverName\":\"e2e\"}"
  expect_ok "server init"
  api POST /auth -d "{\"id\":\"admin\",\"pwd\":\"$admin_pw\"}"
  expect_ok "admin login"
  admin_tok="$(member access)"
  api PUT "/user/$1" -H "Authorization: Bearer $admin_tok" \
    -d "{\"pwd\":\"$3\",\"name\":\"$2\",\"authority\":\"USER\",\"svcMode\":\"EDIT\"}"
  expect_ok "user add"
}
