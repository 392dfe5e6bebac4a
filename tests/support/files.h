#pragma once
// Whole-file text helpers for tests that arrange and inspect configuration
// files: a missing file reads as the empty text.

#include <fstream>
#include <sstream>
#include <string>

namespace nuvaro::testsupport {

inline void PutFile(const std::string& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

inline std::string GetFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace nuvaro::testsupport
