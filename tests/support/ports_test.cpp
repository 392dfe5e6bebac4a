#include "tests/support/ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace nuvaro::testsupport {
namespace {

// Binds a listener on 127.0.0.1:port; -1 when that fails.
int listenOn(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 1) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Every port given is outside the ephemeral range, where another program's
// outgoing connection could take it before the test's server listens, and
// can be listened on.
TEST(FreePort, OutsideTheEphemeralRangeAndFree) {
  const PortRange eph = EphemeralPorts();
  ASSERT_LE(eph.first, eph.last);
  for (int i = 0; i < 50; ++i) {
    const int port = FreePort();
    SCOPED_TRACE(port);
    EXPECT_GE(port, 1024);
    EXPECT_LE(port, 65535);
    EXPECT_TRUE(port < eph.first || port > eph.last);
    const int s = listenOn(port);
    EXPECT_GE(s, 0);
    if (s >= 0) ::close(s);
  }
}

}  // namespace
}  // namespace nuvaro::testsupport
