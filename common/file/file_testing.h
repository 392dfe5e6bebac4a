#pragma once
// Whole-file helpers for the tests of the file, disk, backup and tempfile
// packages, which fail loudly (their folders: tests/support TempDir and
// Tmpfs).

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nuvaro::file::testing {

inline void WriteFile(const std::string& p, std::string_view data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f) throw std::runtime_error("write " + p);
}

inline std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("read " + p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace nuvaro::file::testing
