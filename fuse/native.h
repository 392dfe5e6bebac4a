#pragma once
// The native FUSE layer: the libfuse 2 operations table over the storage
// tree and the mount, served by the loop of fuse/loop.h. Metadata requests
// are served here on the storage path; data and namespace requests go to
// the gateway's callbacks (fuse/callbacks.h).

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <fuse.h>

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "fuse/mount.h"

// Mounts the storage tree at mountPoint and serves it until it is unmounted;
// answers libfuse's result code (1 when the arguments cannot be parsed).
extern "C" int start_nuvaro(const char* mountPoint);

namespace nuvaro::fuse {

// The module's one object: the mount point and the log line helper.
class CFuse {
 public:
  virtual ~CFuse() = default;
  static CFuse& instance();

  template <class... A>
  void info(fmt::format_string<A...> f, A&&... a) {
    logInfo(fmt::format(f, std::forward<A>(a)...));
  }

  std::string mountPoint;

 private:
  CFuse() = default;
  static void logInfo(std::string_view msg);
};

// The mount's argument vector, in order.
// No hard_remove: a removed or replaced file that is still open keeps a
// hidden name (never listed), so its handles and fstat go on working, and
// moves to the trash under its own name when it closes.
inline constexpr const char* kMountOptions[] = {"-f", "-o",           "allow_other", "-o",        "nonempty",
                                                "-o", "auto_unmount", "-o",          "big_writes"};

// The kernel's read-ahead for the mount, in KiB: enough reads of a file in
// flight to keep the worker threads busy on a sequential read.
inline constexpr int kReadAheadKiB = 1024;

// The operations, with libfuse 2's signatures; every one answers 0, a count
// or a negative errno and lets no fault escape.
int fuse_getattr(const char* path, struct stat* st);
// The same for a file the kernel holds open (right after a create, and for
// sizes it refreshes through a handle): from the handle's descriptor, the path
// neither walked nor opened again.
int fuse_fgetattr(const char* path, struct stat* st, struct fuse_file_info* fi);
int fuse_mkdir(const char* path, mode_t mode);
int fuse_unlink(const char* path);
int fuse_rmdir(const char* path);
int fuse_rename(const char* from, const char* to);
int fuse_chmod(const char* path, mode_t mode);
int fuse_chown(const char* path, uid_t uid, gid_t gid);
int fuse_truncate(const char* path, off_t size);
int fuse_open(const char* path, struct fuse_file_info* fi);
int fuse_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi);
int fuse_write(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi);
// Plain files: the data goes between the storage descriptor and the kernel
// without a copy through the gateway; the rest as fuse_read and fuse_write.
int fuse_read_buf(const char* path, struct fuse_bufvec** bufp, size_t size, off_t offset, struct fuse_file_info* fi);
int fuse_write_buf(const char* path, struct fuse_bufvec* buf, off_t offset, struct fuse_file_info* fi);
int fuse_statfs(const char* path, struct statvfs* sv);
int fuse_close(const char* path, struct fuse_file_info* fi);
int fuse_fsync(const char* path, int datasync, struct fuse_file_info* fi);
int fuse_setxattr(const char* path, const char* name, const char* value, size_t size, int flags);
int fuse_getxattr(const char* path, const char* name, char* value, size_t size);
int fuse_listxattr(const char* path, char* list, size_t size);
int fuse_removexattr(const char* path, const char* name);
int fuse_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info* fi);
void* fuse_init(struct fuse_conn_info* conn);
int fuse_access(const char* path, int mask);
int fuse_create(const char* path, mode_t mode, struct fuse_file_info* fi);
int fuse_utimens(const char* path, const struct timespec tv[2]);

// The table start_nuvaro fills.
const struct fuse_operations& operations();

}  // namespace nuvaro::fuse
