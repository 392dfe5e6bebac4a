#include "common/ip/ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "common/set/set.h"
#include "platform/json/json.h"

namespace nuvaro::ip {

namespace {

struct Inventory {
  std::vector<NetInterface> interfaces;
  set::Set<std::string> localAddrs;
  std::string hostname;

  Inventory() {
    if (auto r = detail::Scan()) {
      interfaces = std::move(*r);
      for (const auto& i : interfaces) {
        for (const auto& a : i.Addrs) localAddrs.Add(a);
      }
    }
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) == 0) hostname = buf;
  }
};

// Made once, never destroyed: request threads read it until the process ends.
Inventory& inventory() {
  static Inventory* inv = new Inventory();
  return *inv;
}

// The inventory is taken when the process starts, not at first use.
[[maybe_unused]] const bool kTakenAtStart = (inventory(), true);

std::string macText(const sockaddr_ll* ll) {
  bool nonzero = false;
  for (int i = 0; i < ll->sll_halen; ++i) nonzero = nonzero || ll->sll_addr[i] != 0;
  if (!nonzero) return "";
  std::string s;
  for (int i = 0; i < ll->sll_halen; ++i) {
    if (i > 0) s.push_back(':');
    s += fmt::format("{:02x}", ll->sll_addr[i]);
  }
  return s;
}

// The standard text of an IP address; empty for other kinds of address.
std::string ipText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) ? buf : "";
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      return ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf) ? buf : "";
    }
    return ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf) ? buf : "";
  }
  return "";
}

}  // namespace

namespace detail {

Result<std::vector<NetInterface>> Scan() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return Wrap(ErrnoError(errno), "fail to get network interface, {}");
  }
  struct Entry {
    unsigned index;
    unsigned flags;
    NetInterface ni;
  };
  std::vector<Entry> entries;
  auto find = [&](std::string_view name) -> Entry* {
    for (auto& e : entries) {
      if (e.ni.Name == name) return &e;
    }
    return nullptr;
  };
  // Links first (their flags and hardware addresses), then the addresses in
  // the order the system lists them.
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr || a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    if (find(a->ifa_name) != nullptr) continue;
    Entry e{::if_nametoindex(a->ifa_name), a->ifa_flags, {}};
    e.ni.Name = a->ifa_name;
    e.ni.Mac = macText(reinterpret_cast<const sockaddr_ll*>(a->ifa_addr));
    entries.push_back(std::move(e));
  }
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr || (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_PACKET)) continue;
    Entry* e = find(a->ifa_name);
    // An address added with a label ("ip addr add ... dev br0 label br0:1")
    // carries the label as its name: interface, colon, suffix. It belongs to
    // that interface.
    if (e == nullptr) {
      const std::string_view label = a->ifa_name;
      if (const size_t colon = label.find(':'); colon != std::string_view::npos) {
        e = find(label.substr(0, colon));
      }
    }
    // A name of no link at all is listed on its own, as the system gives it.
    if (e == nullptr) {
      entries.push_back(Entry{::if_nametoindex(a->ifa_name), a->ifa_flags, {}});
      e = &entries.back();
      e->ni.Name = a->ifa_name;
    }
    if (a->ifa_addr == nullptr) continue;
    std::string t = ipText(a->ifa_addr);
    if (!t.empty()) e->ni.Addrs.push_back(std::move(t));
  }
  ::freeifaddrs(list);

  std::stable_sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) { return x.index < y.index; });
  std::vector<NetInterface> out;
  for (auto& e : entries) {
    if ((e.flags & IFF_UP) == 0) continue;
    e.ni.Loopback = (e.flags & IFF_LOOPBACK) != 0;
    out.push_back(std::move(e.ni));
  }
  return out;
}

}  // namespace detail

void to_json(nlohmann::ordered_json& j, const NetInterface& n) {
  j = nlohmann::ordered_json{{"name", n.Name}, {"addrs", n.Addrs}, {"mac", n.Mac}, {"loopback", n.Loopback}};
}

std::string NetInterface::String() const { return json::Dump(nlohmann::ordered_json(*this)); }
std::string NetInterface::StringPretty() const { return json::DumpPretty(nlohmann::ordered_json(*this)); }

const std::vector<NetInterface>& NetInterfaces() { return inventory().interfaces; }
const std::string& SystemHostname() { return inventory().hostname; }
bool IsLocal(std::string_view addr) { return inventory().localAddrs.Contains(addr); }

}  // namespace nuvaro::ip
