/*
 * Finds a TCP port by drawing at random from the ports on both sides of the kernel's ephemeral
 * range and trying a real bind on each draw. FreePort takes the range from EphemeralPorts, builds
 * the candidate ranges, and lets bindable accept or reject a draw. The probe socket is closed
 * before the port is returned, so nothing reserves it; the caller should bind it soon.
 */
#include "tests/support/ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

namespace nuvaro::testsupport {

PortRange EphemeralPorts() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  PortRange r{};
  if (f >> r.first >> r.last) return r;
  return {32768, 60999};  // the kernel's default
}

namespace {

// Whether nothing holds the port on any address: a dual-stack socket bound
// to the IPv6 wildcard, or the IPv4 one without IPv6.
bool bindable(int port) {
  int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = false;
  if (s >= 0) {
    int off = 0;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_any;
    ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  } else {
    s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ::close(s);
  return ok;
}

}  // namespace

int FreePort() {
  const PortRange eph = EphemeralPorts();
  // Below 10000 only when nothing else is left: well-known services live there.
  std::vector<PortRange> ranges;
  for (int floor : {10000, 1024}) {
    for (PortRange r : {PortRange{floor, eph.first - 1}, PortRange{std::max(floor, eph.last + 1), 65535}}) {
      // An ephemeral range that starts at or below the floor leaves nothing under it, and last <
      // first drops that side.
      if (r.first <= r.last) ranges.push_back(r);
    }
    if (!ranges.empty()) break;
  }
  if (ranges.empty()) throw std::runtime_error("no ports outside the ephemeral range");
  int total = 0;
  for (auto r : ranges) total += r.last - r.first + 1;
  std::random_device rd;
  std::uniform_int_distribution<int> pick(0, total - 1);
  for (int tries = 0; tries < 200; ++tries) {
    int n = pick(rd);
    int port = 0;
    // Walks n through the ranges laid end to end. With 32768-60999 they are 10000-32767 (22768
    // ports) and 61000-65535 (4536): n = 22770 passes the first, leaving 2, and gives 61002.
    for (auto r : ranges) {
      if (n <= r.last - r.first) {
        port = r.first + n;
        break;
      }
      n -= r.last - r.first + 1;
    }
    if (bindable(port)) return port;
  }
  throw std::runtime_error("no free port found outside the ephemeral range");
}

}  // namespace nuvaro::testsupport
