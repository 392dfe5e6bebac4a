// Prints the inventory this process took at start as one JSON object:
// {"interfaces":[...], "local":{"<arg>":bool,...}, "hostname":"..."}.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/ip/ip.h"

int main(int argc, char** argv) {
  nlohmann::ordered_json out;
  out["interfaces"] = nlohmann::ordered_json::array();
  for (const auto& n : nuvaro::ip::NetInterfaces()) out["interfaces"].push_back(n);
  out["local"] = nlohmann::ordered_json::object();
  for (int i = 1; i < argc; ++i) out["local"][argv[i]] = nuvaro::ip::IsLocal(argv[i]);
  out["hostname"] = nuvaro::ip::SystemHostname();
  std::puts(out.dump().c_str());
  return 0;
}
