#pragma once
// The host's network inventory, taken once when the process starts: every
// interface that is up with its addresses and hardware address, the set of
// the host's own address texts, and the host name. Changes of the network
// after start are not seen. Everything here is read without a lock.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error/error.h"

namespace nuvaro::ip {

struct NetInterface {
  std::string Name;
  // IP texts without prefix length or zone, in the order the system lists
  // them: IPv4 dotted, IPv6 compressed in lower case, IPv4-mapped as IPv4.
  std::vector<std::string> Addrs;
  std::string Mac;  // "aa:bb:cc:dd:ee:ff"; empty when the interface has none
  bool Loopback = false;

  std::string String() const;        // compact JSON
  std::string StringPretty() const;  // indented by two spaces
};

void to_json(nlohmann::ordered_json& j, const NetInterface& n);

// The up interfaces in the system's interface order.
const std::vector<NetInterface>& NetInterfaces();

// The operating system's host name; empty when it could not be read.
const std::string& SystemHostname();

// Whether addr is exactly one of the host's own address texts ("127.0.0.1",
// "::1"); a port, a prefix length or another spelling never matches.
bool IsLocal(std::string_view addr);

namespace detail {
// Scans the interfaces as the start-up does, into fresh lists.
// Error: "fail to get network interface, %s".
Result<std::vector<NetInterface>> Scan();
}  // namespace detail

}  // namespace nuvaro::ip
