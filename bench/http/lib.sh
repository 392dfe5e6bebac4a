# shellcheck shell=bash
# Shared by the benchmarks in this folder (sourced, not run): loopback ports,
# a throwaway certificate, and the wait for http_bench_server to serve.

# free_port: a TCP port that nothing holds now, outside the ephemeral range.
# shellcheck source=tests/support/ports.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../tests/support/ports.sh"

# make_cert DIR: a self-signed certificate for 127.0.0.1, good for a day, in
# DIR/cert.pem with its key in DIR/key.pem.
make_cert() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1/key.pem" -out "$1/cert.pem" -days 1 \
    -subj /CN=127.0.0.1 2>/dev/null
}

# wait_ready OUT: waits up to 5 s for the server writing to the file OUT to
# say "ready"; otherwise shows what it wrote and ends the run.
wait_ready() {
  for _ in $(seq 50); do grep -q ready "$1" 2>/dev/null && break; sleep 0.1; done
  grep -q ready "$1" || { cat "$1"; exit 1; }
}
