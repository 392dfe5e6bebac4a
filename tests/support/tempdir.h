#pragma once
// A temporary folder for one test, removed with everything below it when the
// object goes. Removal never follows a symbolic link and never crosses into
// another mounted filesystem.

#include <string>

namespace nuvaro::testsupport {

class TempDir {
 public:
  // mkdtemp under $TMPDIR (or /tmp); throws std::runtime_error on failure.
  explicit TempDir(const std::string& prefix = "nuvaro-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Path() + "/" + rel.
  std::string Sub(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Removes path and everything below it without following links; a missing
// path is no error. Returns false when something could not be removed.
bool RemoveAll(const std::string& path);

}  // namespace nuvaro::testsupport
