#!/usr/bin/env bash
# The port helper that the end-to-end scripts, scripts/test.sh and the
# benchmarks share: every port it gives is free and outside the machine's
# ephemeral range, where another program's outgoing connection could take it
# before the test's server listens.
#
#   ports_test.sh <source dir>
set -uo pipefail
src="$1"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

read -r lo hi </proc/sys/net/ipv4/ip_local_port_range
for lib in tests/e2e/lib.sh bench/http/lib.sh tests/support/ports.sh; do
  for _ in 1 2 3 4 5; do
    # shellcheck disable=SC1090
    p="$(. "$src/$lib" && free_port)" || { fail "$lib: free_port failed"; break; }
    if ! [[ "$p" =~ ^[0-9]+$ ]] || [ "$p" -lt 1024 ] || [ "$p" -gt 65535 ]; then
      fail "$lib: not a port: '$p'"
      break
    fi
    [ "$p" -lt "$lo" ] || [ "$p" -gt "$hi" ] || fail "$lib: port $p lies in the ephemeral range $lo-$hi"
    python3 -c 'import socket, sys; socket.create_server(("127.0.0.1", int(sys.argv[1]))).close()' "$p" ||
      fail "$lib: port $p cannot be listened on"
  done
done

# The choice itself, for other ranges, and a port already held.
PYTHONPATH="$src/tests/support" python3 - <<'PY' || fail "free_port.py"
import socket
import free_port as fp

ok = True
def check(what, got, want):
    global ok
    if got != want:
        print("FAIL: %s: %r, want %r" % (what, got, want))
        ok = False

for rng, want in [
    ((32768, 60999), [(10000, 32767), (61000, 65535)]),
    ((1024, 65000), [(65001, 65535)]),
    ((10000, 65535), [(1024, 9999)]),  # below 10000 only when nothing else is left
    ((1024, 65535), []),
]:
    fp.ephemeral_range = lambda rng=rng: rng
    check("candidates for %s-%s" % rng, fp.candidates(), want)

fp.ephemeral_range = lambda: (1024, 65535)
try:
    fp.free_port()
    check("a full ephemeral range", "a port", "an error")
except RuntimeError:
    pass

for addr in ("127.0.0.1", "::1"):
    try:
        held = socket.create_server((addr, 0), family=socket.AF_INET6 if ":" in addr else socket.AF_INET)
    except OSError:
        continue  # no IPv6 here
    check("a port held on %s" % addr, fp.bindable(held.getsockname()[1]), False)
    held.close()
raise SystemExit(0 if ok else 1)
PY

[ "$failures" = 0 ] || exit 1
echo "ok"
