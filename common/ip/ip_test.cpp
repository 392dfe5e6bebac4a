/*
 * Checks the network inventory in two ways. The plain tests read the one this test process took of
 * its host at start, and format hand-made interfaces as JSON. The namespace test cannot use that
 * inventory, since it is already fixed, so the fixture builds a network namespace with known links
 * and runs the probe program inside it. The probe's JSON output is then compared with the expected
 * interfaces and local answers.
 */
#include "common/ip/ip.h"

#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/proc/proc.h"

namespace nuvaro::ip {
namespace {

// The result points into v and is null when no name matches. For NetInterfaces it stays valid, as
// that list lives as long as the process.
const NetInterface* byName(const std::vector<NetInterface>& v, const std::string& name) {
  for (const auto& n : v) {
    if (n.Name == name) return &n;
  }
  return nullptr;
}

TEST(IPInventory, LoopbackOfThisHost) {
  const auto* lo = byName(NetInterfaces(), "lo");
  ASSERT_NE(lo, nullptr) << "the loopback interface is up on every test host";
  EXPECT_TRUE(lo->Loopback);
  // Loopback has a hardware address of zeros only, which the scan turns into an empty text.
  EXPECT_EQ(lo->Mac, "");
  ASSERT_FALSE(lo->Addrs.empty());
  EXPECT_EQ(lo->Addrs[0], "127.0.0.1");
  for (const auto& a : lo->Addrs) EXPECT_TRUE(IsLocal(a)) << a;
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(SystemHostname(), host);
}

TEST(IPInventory, IsLocalComparesWholeTexts) {
  // Several of these mean the loopback address, such as the long form of ::1, and still miss: the
  // lookup compares texts and parses nothing.
  for (const char* s : {"127.0.0.1:80", "127.0.0.1/8", "127.000.000.001", " 127.0.0.1", "0:0:0:0:0:0:0:1", "::01", "",
                        "localhost", "8.8.8.8"}) {
    EXPECT_FALSE(IsLocal(s)) << s;
  }
}

// Whole strings can be compared because ordered_json keeps the keys in insertion order. An empty
// address list stays as [] and is not left out.
TEST(IPInventory, JSONForms) {
  NetInterface n{"eth0", {"192.0.2.1", "2001:db8::1"}, "02:00:00:00:00:01", false};
  EXPECT_EQ(n.String(),
            R"({"name":"eth0","addrs":["192.0.2.1","2001:db8::1"],"mac":"02:00:00:00:00:01","loopback":false})");
  NetInterface bare{"tun0", {}, "", false};
  EXPECT_EQ(bare.String(), R"({"name":"tun0","addrs":[],"mac":"","loopback":false})");
  EXPECT_EQ(bare.StringPretty(),
            "{\n  \"name\": \"tun0\",\n  \"addrs\": [],\n  \"mac\": \"\",\n  \"loopback\": false\n}");
}

// A network namespace of the test's own with a stand-in interface that is up,
// one that is down, a tunnel without hardware address, and loopback, each
// with an address under a label of its own (interface:suffix); the probe
// takes its inventory in there. The stand-ins are empty bridges, since
// not every kernel has the dummy driver; to the inventory they are alike.
class IPNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    ns_ = "nuvaro-ipt-" + std::to_string(::getpid());
    if (!ip({"netns", "add", ns_})) GTEST_SKIP() << "cannot make a network namespace";
    // TearDown also runs after a skip or a failed step, so this records that there is a namespace
    // to delete.
    made_ = true;
    // The whole list is built before its first command runs, so both kind() calls finish their
    // trial while the namespace has no other added link. Within the list, a link must come before
    // its addresses.
    for (std::vector<std::string> a : std::vector<std::vector<std::string>>{
             {"link", "set", "lo", "up"},
             {"link", "add", "dum0", "address", "02:aa:bb:cc:dd:0e", "type", kind()},
             {"addr", "add", "10.77.0.1/24", "dev", "dum0"},
             {"addr", "add", "fd00:77::1/64", "dev", "dum0", "nodad"},
             {"addr", "add", "10.77.0.2/24", "dev", "dum0"},
             {"addr", "add", "10.77.0.3/24", "dev", "dum0", "label", "dum0:1"},
             {"link", "set", "dum0", "up"},
             {"link", "add", "dum1", "type", kind()},
             {"addr", "add", "10.78.0.1/24", "dev", "dum1"},
             {"addr", "add", "10.78.0.2/24", "dev", "dum1", "label", "dum1:x"},
             {"tuntap", "add", "tun7", "mode", "tun"},
             {"addr", "add", "10.79.0.1/24", "dev", "tun7"},
             {"addr", "add", "10.79.0.2/24", "dev", "tun7", "label", "tun7:a"},
             {"link", "set", "tun7", "up"},
         }) {
      // With the two options in front, a[2] and a[3] in the failure text are the object and the
      // verb, such as "link set".
      a.insert(a.begin(), {"-n", ns_});
      ASSERT_TRUE(ip(a)) << a[2] << " " << a[3];
    }
  }
  // dummy where the kernel has it, else bridge.
  std::string kind() {
    // Adding a link is the test for the driver. It is deleted again so that it does not show up in
    // the probe's inventory.
    bool dummy = ip({"-n", ns_, "link", "add", "probe0", "type", "dummy"});
    if (dummy) ip({"-n", ns_, "link", "del", "probe0"});
    return dummy ? "dummy" : "bridge";
  }
  void TearDown() override {
    if (made_) ip({"netns", "del", ns_});
  }
  // False both when the program could not be run and when it exits with a failure.
  bool ip(std::vector<std::string> args) {
    auto r = proc::SpawnRunner().Run({"ip", std::move(args)});
    return r && r->Success();
  }

  std::string ns_;
  bool made_ = false;
};

TEST_F(IPNamespace, UpInterfacesTheirAddressesAndTheLocalSet) {
  // A new process is needed because the inventory is taken at process start. Each argument becomes
  // a key of "local" in the output.
  auto r = proc::SpawnRunner().Run(
      {"ip",
       {"netns", "exec", ns_, NUVARO_IP_PROBE, "10.77.0.1", "10.77.0.2", "10.77.0.3", "fd00:77::1", "127.0.0.1", "::1",
        "10.78.0.1", "10.78.0.2", "10.79.0.1", "10.79.0.2", "10.77.0.1/24", "FD00:77::1", "fd00:77:0::1"}});
  ASSERT_TRUE(r && r->Success()) << (r ? r->Stderr : r.error().msg);
  auto out = nlohmann::json::parse(r->Stdout);
  auto want = nlohmann::json::parse(R"({
    "interfaces": [
      {"name": "lo", "addrs": ["127.0.0.1", "::1"], "mac": "", "loopback": true},
      {"name": "dum0", "addrs": ["10.77.0.1", "10.77.0.2", "10.77.0.3", "fd00:77::1"], "mac": "02:aa:bb:cc:dd:0e",
       "loopback": false},
      {"name": "tun7", "addrs": ["10.79.0.1", "10.79.0.2"], "mac": "", "loopback": false}
    ],
    "local": {"10.77.0.1": true, "10.77.0.2": true, "10.77.0.3": true, "fd00:77::1": true, "127.0.0.1": true,
              "::1": true, "10.78.0.1": false, "10.78.0.2": false, "10.79.0.1": true, "10.79.0.2": true,
              "10.77.0.1/24": false, "FD00:77::1": false, "fd00:77:0::1": false}
  })");
  // IPv6 link-local addresses appear on an up dummy after a moment; they
  // belong there but are not what this test checks.
  for (auto& n : out["interfaces"]) {
    auto& a = n["addrs"];
    for (auto it = a.begin(); it != a.end();) {
      // erase returns the element after the removed one, so the iterator advances only when an
      // address is kept.
      it = it->get<std::string>().starts_with("fe80:") ? a.erase(it) : it + 1;
    }
  }
  // Array comparison depends on order, so this also checks that interfaces come sorted by index.
  EXPECT_EQ(out["interfaces"], want["interfaces"]) << out.dump(2);
  EXPECT_EQ(out["local"], want["local"]);
}

}  // namespace
}  // namespace nuvaro::ip
