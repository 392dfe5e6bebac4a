#pragma once
// Whole-file text helpers for tests that arrange and inspect configuration
// files: a missing file reads as the empty text.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace nuvaro::testsupport {

inline void PutFile(const std::string& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

// PutFile after making the folders above p.
inline void MakeFile(const std::string& p, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(p).parent_path(), ec);
  PutFile(p, text);
}

inline std::string GetFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace nuvaro::testsupport
