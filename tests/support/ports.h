#pragma once
// Ports for servers that a test starts and points something at before they
// listen (a relay, another program).

namespace nuvaro::testsupport {

// A TCP port that nothing holds now, on any address, chosen at random outside
// the machine's ephemeral range (/proc/sys/net/ipv4/ip_local_port_range): a
// port from binding port 0 lies in that range, where any program's outgoing
// connection may take it before the test's server listens. Throws
// std::runtime_error when none is found. The shell and Python helpers are
// tests/support/ports.sh and free_port.py.
int FreePort();

// The ephemeral range as (first, last).
struct PortRange {
  int first;
  int last;
};
PortRange EphemeralPorts();

}  // namespace nuvaro::testsupport
