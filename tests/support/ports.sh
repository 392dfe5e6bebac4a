# shellcheck shell=bash
# Ports for tests' servers (sourced). free_port prints a TCP port that is free
# now and lies outside the machine's ephemeral range, so that no program's
# outgoing connection takes it before the server listens (see free_port.py).
free_port() { python3 "$(dirname "${BASH_SOURCE[0]}")/free_port.py"; }
