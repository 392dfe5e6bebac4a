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

// A tmpfs of the given size ("1m", "64k"; "0" for no limit) mounted on a
// TempDir of its own, so a test that fills a disk never fills the machine's.
// Unmounted lazily when the object goes, so a test that failed with files
// open still cleans up. Needs root; Ok() tells whether the mount worked.
class Tmpfs {
 public:
  explicit Tmpfs(const std::string& size);
  ~Tmpfs();
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  bool Ok() const { return mounted_; }
  const std::string& Error() const { return error_; }  // why the mount failed
  const std::string& Path() const { return dir_.Path(); }
  std::string Sub(const std::string& rel) const { return dir_.Sub(rel); }

 private:
  TempDir dir_{"nuvaro-tmpfs-"};
  bool mounted_ = false;
  std::string error_;
};

// Removes path and everything below it without following links; a missing
// path is no error. Returns false when something could not be removed.
bool RemoveAll(const std::string& path);

}  // namespace nuvaro::testsupport
