/*
 * Creates temporary folders and tmpfs mounts and removes them again in the destructors. TempDir's
 * destructor goes through RemoveAll, which walks the tree with nftw and has removeOne delete each
 * entry; failures come back through g_failed, guarded by g_mu.
 */
#include "tests/support/tempdir.h"

#include <ftw.h>
#include <sys/mount.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace nuvaro::testsupport {

namespace {

// nftw passes no user data: one removal at a time.
std::mutex g_mu;
bool g_failed = false;

int removeOne(const char* p, const struct stat*, int type, struct FTW*) {
  // FTW_PHYS: a link is removed as a link. FTW_DP: a folder after its content.
  int rc = (type == FTW_DP) ? ::rmdir(p) : ::unlink(p);
  if (rc != 0 && errno != ENOENT) g_failed = true;
  // A non-zero return would stop the walk; going on removes as much as possible.
  return 0;
}

}  // namespace

bool RemoveAll(const std::string& path) {
  struct stat st;
  // lstat sees a dangling link as present, so it is still removed.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  std::lock_guard lk(g_mu);
  g_failed = false;
  if (::nftw(path.c_str(), removeOne, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) != 0) return false;
  return !g_failed;
}

TempDir::TempDir(const std::string& prefix) {
  const char* base = ::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable, terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl + " failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  if (!RemoveAll(path_)) std::fprintf(stderr, "TempDir: could not remove all of %s\n", path_.c_str());
}

Tmpfs::Tmpfs(const std::string& size) {
  const std::string opts = "size=" + size + ",mode=0755";
  if (::mount("tmpfs", dir_.Path().c_str(), "tmpfs", 0, opts.c_str()) != 0) {
    error_ = std::string("mount tmpfs: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

Tmpfs::~Tmpfs() {
  // This body runs before dir_ is destroyed, so TempDir finds the bare mount point and can remove
  // it.
  if (mounted_) ::umount2(dir_.Path().c_str(), MNT_DETACH);
}

}  // namespace nuvaro::testsupport
