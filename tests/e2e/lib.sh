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

# Whether a mount sits on the path.
mounted() { awk -v p="$1" '$5 == p { found = 1 } END { exit !found }' /proc/self/mountinfo; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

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
