#include "fuse/native.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "common/file/file.h"
#include "fuse/beneath.h"
#include "fuse/callbacks.h"
#include "fuse/gateway.h"
#include "fuse/handles.h"
#include "fuse/mode.h"
#include "fuse/rules.h"
#include "fuse/loop.h"
#include "platform/io/io.h"
#include "platform/path/path.h"

namespace nuvaro::fuse {

namespace {

using svc::Mode;

constexpr int kFault = -EIO;

struct fuse_operations nuvaro_oper {};

// The storage path of a mount path (the empty text for none).
std::string storagePath(const char* mountPath) {
  return mountPath == nullptr ? std::string() : serverPathOf(mountPath);
}

// The storage path of a mount path that does not lie in a DISABLED folder,
// resolved under the operation's own command.
struct Mapped {
  std::string path;
  Mode mode = kUnresolvedMode;
  bool ok = false;
};

Mapped mapPath(const char* mountPath, std::string_view cmd) {
  Mapped m;
  if (mountPath == nullptr) return m;
  m.path = storagePath(mountPath);
  m.mode = SvcModeWithPath(m.path, cmd).mode;
  m.ok = rulesOf(m.mode).served;
  return m;
}

// For the operations that do not look at the mode themselves.
std::optional<std::string> serverPath(const char* mountPath) {
  if (mountPath == nullptr) return std::nullopt;
  return gwGetServerPath(mountPath);
}

bool callerInGroup(const struct fuse_context* ctx, gid_t gid) {
  if (ctx->gid == gid) return true;
  gid_t fixed[64];
  int n = fuse_getgroups(64, fixed);
  if (n <= 0) return false;
  if (n <= 64) {
    for (int i = 0; i < n; ++i) {
      if (fixed[i] == gid) return true;
    }
    return false;
  }
  std::vector<gid_t> all(static_cast<size_t>(n));
  n = fuse_getgroups(n, all.data());
  for (int i = 0; i < n && i < static_cast<int>(all.size()); ++i) {
    if (all[static_cast<size_t>(i)] == gid) return true;
  }
  return false;
}

constexpr mode_t kSetId = S_ISUID | S_ISGID;

bool isStorageRoot(std::string_view p) {
  const std::string& storage = Folder().Storage;  // ends in "/"
  return p.size() + 1 == storage.size() && storage.starts_with(p);
}

// Times, "user." attributes and ACLs are the owner's (and root's) to change, and
// nobody else's where the folder's mode keeps them (its ownerMeta; a trash or a
// running backup is READ_ONLY): a backdated time in a trash would hand the
// entry to the cleaner early. 0 when allowed, else the answer.
int mayChangeMeta(const std::string& p, const struct stat& st, std::string_view cmd) {
  const struct fuse_context* ctx = fuse_get_context();
  if (ctx == nullptr || ctx->uid == 0) return 0;
  if (ctx->uid != st.st_uid) return -EPERM;
  if (!rulesOf(SvcModeWithPath(p, cmd).mode).ownerMeta) return -EPERM;
  return 0;
}

// Both times to now (touch): whoever may write the file may, as the kernel
// rules; the mount writes for any caller where the folder's mode lets files
// change. The kernel hands a null times argument over as both UTIME_NOW; one
// side to now with the other left alone is a change of times like any other.
int mayTouchNowAt(const std::string& p, const struct stat& st) {
  const struct fuse_context* ctx = fuse_get_context();
  if (ctx == nullptr || ctx->uid == 0) return 0;
  return mayTouchNow(SvcModeWithPath(p, "utimens").mode, ctx->uid == st.st_uid) ? 0 : -EPERM;
}

// Whether a non-root caller may ever set or remove the attribute: "user."
// ones and the file's POSIX ACLs are the owner's, as the kernel rules (setfacl,
// Samba setting an owner's ACL). Others (security.capability, Samba's
// security.NTACL, trusted.*) change what the kernel or Samba grants beyond the
// file's own access: only root may set or remove them.
bool ownersAttr(const char* name) {
  if (name == nullptr) return false;
  const std::string_view n(name);
  return n.starts_with("user.") || n == "system.posix_acl_access" || n == "system.posix_acl_default";
}

int mayChangeXattr(const std::string& p, int fd, const char* name) {
  const struct fuse_context* ctx = fuse_get_context();
  if (ctx == nullptr || ctx->uid == 0) return 0;
  if (!ownersAttr(name)) return -EPERM;
  struct stat st;
  if (::fstat(fd, &st) != 0) return -errno;
  return mayChangeMeta(p, st, "xattr");
}

// Whether replies can carry file data by splice. Without it libfuse copies a
// reply from a descriptor through a buffer it allocates for each one, which
// measured several times slower than a read into our own buffer.
std::atomic<bool> g_spliceWrite{false};

// A mount point as /proc/self/mountinfo writes it: blanks, tabs, line
// breaks and backslashes as octal escapes.
std::string unescapeMountPath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The "major:minor" of the FUSE mount at mountPoint, read from the mount
// table: nothing may touch the mount itself before its start-up is answered.
std::optional<std::string> mountDevice(std::string_view mountPoint) {
  while (mountPoint.size() > 1 && mountPoint.back() == '/') mountPoint.remove_suffix(1);
  io::Fd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  auto text = io::ReadToEnd(fd.get());
  if (!text) return std::nullopt;
  std::optional<std::string> dev;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::string_view f[5];
    std::string_view l = line;
    for (auto& x : f) {
      const size_t sp = l.find(' ');
      x = l.substr(0, sp);
      l = sp == std::string_view::npos ? std::string_view() : l.substr(sp + 1);
    }
    const size_t dash = line.find(" - ");
    if (dash == std::string_view::npos || !line.substr(dash + 3).starts_with("fuse")) continue;
    // The last one wins: a later mount over the same point hides the earlier.
    if (unescapeMountPath(f[4]) == mountPoint) dev = std::string(f[2]);
  }
  return dev;
}

// The kernel's read-ahead for the mount. libfuse 2 cannot ask for more than
// the kernel's 128 KiB default, which keeps one or two reads of a file in
// flight: a sequential read then waits on each round trip instead of
// keeping several worker threads busy. Raised through the mount's own
// device entry before the start-up is answered, and asked for in the
// answer, which may only lower it.
void raiseReadAhead(struct fuse_conn_info* conn) {
  const auto dev = mountDevice(CFuse::instance().mountPoint);
  if (!dev) {
    gwLog(0, fmt::format("fuse read-ahead left as the kernel set it, no mount at {} in the mount table",
                         CFuse::instance().mountPoint));
    return;
  }
  const std::string knob = fmt::format("/sys/class/bdi/{}/read_ahead_kb", *dev);
  io::Fd fd(::open(knob.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    gwLog(0, fmt::format("fuse read-ahead left as the kernel set it, {}", SysError("open", knob).msg));
    return;
  }
  if (auto r = io::WriteAll(fd.get(), fmt::format("{}\n", kReadAheadKiB)); !r) {
    gwLog(0, fmt::format("fuse read-ahead left as the kernel set it, {}", r.error().msg));
    return;
  }
  conn->max_readahead = std::max<unsigned>(conn->max_readahead, kReadAheadKiB * 1024u);
}

}  // namespace

// ---- the module's object --------------------------------------------------------

CFuse& CFuse::instance() {
  static CFuse* one = new CFuse();  // lives to the process's end; FUSE threads may still use it
  return *one;
}

void CFuse::logInfo(std::string_view msg) { gwLog(1, msg); }

// ---- operations that call the gateway ---------------------------------------------

void* fuse_init(struct fuse_conn_info* conn) {
  CFuse::instance();
  // Replies carry plain file data from the storage file through a pipe
  // (read_buf). Requests are still read into memory: splicing them in too
  // costs a system call more on every request and gained nothing measurable.
  if (conn != nullptr) {
    conn->want |= conn->capable & FUSE_CAP_SPLICE_WRITE;
    g_spliceWrite.store((conn->want & FUSE_CAP_SPLICE_WRITE) != 0, std::memory_order_relaxed);
    raiseReadAhead(conn);
  }
  gwInit();
  return nullptr;
}

int fuse_open(const char* path, struct fuse_file_info* fi) {
  CFuse::instance();
  return recovery<int>("open", kFault, [&] {
    if (path == nullptr) return -ENOENT;
    const int w = (fi->flags & O_ACCMODE) == O_WRONLY ? 1 : 0;
    uint64_t fh = 0;
    const int r = gwOpen(storagePath(path), w, w, &fh);
    if (r < 0) return r;
    fi->fh = fh;
    return 0;
  });
}

int fuse_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  CFuse::instance();
  return recovery<int>("create", kFault, [&] {
    if (path == nullptr) return -ENOENT;
    uint64_t fh = 0;
    const int r = gwCreate(storagePath(path), mode, &fh);
    if (r < 0) return r;
    fi->fh = fh;
    return 0;
  });
}

int fuse_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  CFuse::instance();
  return recovery<int>("read", kFault, [&] {
    if (path == nullptr) return -ENOENT;
    return gwRead(storagePath(path), static_cast<int>(size), offset, fi->fh, buf);
  });
}

namespace {

void freeBufvec(struct fuse_bufvec* bv) {
  if (bv == nullptr) return;
  std::free(bv->buf[0].mem);
  std::free(bv);
}
using BufvecPtr = std::unique_ptr<struct fuse_bufvec, decltype(&freeBufvec)>;

// A read answered in the bufvec libfuse sends and then frees: the storage
// descriptor where replies can be spliced, else a buffer of our own.
class BufvecSink final : public ReadSink {
 public:
  BufvecSink(struct fuse_bufvec* bv, off_t offset) : bv_(bv), offset_(offset) {}
  bool takeFd(int fd) override {
    if (!g_spliceWrite.load(std::memory_order_relaxed)) return false;
    // libfuse reads the file itself, by splice where the kernel allows it:
    // the data never passes through a buffer of ours.
    bv_->buf[0].flags = static_cast<enum fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK | FUSE_BUF_FD_RETRY);
    bv_->buf[0].fd = fd;
    bv_->buf[0].pos = offset_;
    return true;
  }
  char* buffer(size_t n) override {
    if (bv_->buf[0].mem == nullptr) bv_->buf[0].mem = std::malloc(std::max<size_t>(n, 1));
    return static_cast<char*>(bv_->buf[0].mem);
  }

 private:
  struct fuse_bufvec* bv_;
  off_t offset_;
};

}  // namespace

int fuse_read_buf(const char* path, struct fuse_bufvec** bufp, size_t size, off_t offset, struct fuse_file_info* fi) {
  CFuse::instance();
  return recovery<int>("read", kFault, [&] {
    if (path == nullptr) return -ENOENT;
    BufvecPtr bv(static_cast<struct fuse_bufvec*>(std::malloc(sizeof(struct fuse_bufvec))), freeBufvec);
    if (!bv) return -ENOMEM;
    *bv = FUSE_BUFVEC_INIT(size);
    BufvecSink sink(bv.get(), offset);
    const int n = gwReadTo(storagePath(path), sink, static_cast<int>(size), offset, fi->fh);
    if (n < 0) return n;
    // A spliced answer keeps the size asked for: libfuse stops at the end of
    // the file.
    if ((bv->buf[0].flags & FUSE_BUF_IS_FD) == 0) bv->buf[0].size = static_cast<size_t>(n);
    *bufp = bv.release();
    return 0;
  });
}

namespace {

// The bytes of a write as libfuse hands them over.
class BufSource final : public WriteSource {
 public:
  explicit BufSource(struct fuse_bufvec* buf) : buf_(buf) {}
  WriteResult toFd(int fd, size_t n, int64_t off) override {
    struct fuse_bufvec dst = FUSE_BUFVEC_INIT(n);
    dst.buf[0].flags = static_cast<enum fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK | FUSE_BUF_FD_RETRY);
    dst.buf[0].fd = fd;
    dst.buf[0].pos = off;
    const ssize_t r = fuse_buf_copy(&dst, buf_, static_cast<enum fuse_buf_copy_flags>(0));
    if (r < 0) return {0, static_cast<int>(-r)};
    if (r == 0 && n > 0) return {0, EIO};
    return {static_cast<size_t>(r), 0};
  }
  const char* bytes(size_t n) override {
    if (buf_->count == 1 && (buf_->buf[0].flags & FUSE_BUF_IS_FD) == 0 && buf_->buf[0].size >= n) {
      return static_cast<const char*>(buf_->buf[0].mem);
    }
    thread_local std::vector<char> mem;
    if (mem.size() < n) mem.resize(n);
    struct fuse_bufvec dst = FUSE_BUFVEC_INIT(n);
    dst.buf[0].mem = mem.data();
    const ssize_t r = fuse_buf_copy(&dst, buf_, FUSE_BUF_NO_SPLICE);
    return r >= 0 && static_cast<size_t>(r) == n ? mem.data() : nullptr;
  }

 private:
  struct fuse_bufvec* buf_;
};

}  // namespace

int fuse_write_buf(const char* path, struct fuse_bufvec* buf, off_t offset, struct fuse_file_info* fi) {
  CFuse::instance();
  return recovery<int>("write", kFault, [&] {
    if (path == nullptr) return -ENOENT;
    BufSource src(buf);
    return gwWriteFrom(storagePath(path), src, static_cast<int>(fuse_buf_size(buf)), offset, fi->fh);
  });
}

int fuse_write(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  CFuse::instance();
  return recovery<int>("write", kFault, [&] {
    if (path == nullptr) return -ENOENT;
    return gwWrite(storagePath(path), buf, static_cast<int>(size), offset, fi->fh);
  });
}

int fuse_close(const char* path, struct fuse_file_info* fi) {
  CFuse::instance();
  // The handle goes whatever happened to the path (unlinked, DISABLED since).
  recovery<int>("close", kFault, [&] { return gwClose(storagePath(path), fi->fh); });
  return 0;
}

int fuse_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
  CFuse::instance();
  return recovery<int>("fsync", kFault, [&] { return gwFsync(storagePath(path), fi->fh, datasync); });
}

int fuse_mkdir(const char* path, mode_t mode) {
  CFuse::instance();
  return recovery<int>("mkdir", kFault, [&] {
    if (path == nullptr) return -ENOENT;
    return gwMkdir(storagePath(path), static_cast<int>(mode));
  });
}

int fuse_rmdir(const char* path) {
  CFuse::instance();
  return recovery<int>("rmdir", kFault, [&] {
    if (path == nullptr) return -ENOENT;
    return gwRmdir(storagePath(path));
  });
}

int fuse_unlink(const char* path) {
  CFuse::instance();
  return recovery<int>("unlink", kFault, [&] {
    if (path == nullptr) return -ENOENT;
    return gwUnlink(storagePath(path));
  });
}

int fuse_rename(const char* from, const char* to) {
  CFuse::instance();
  return recovery<int>("rename", kFault, [&] {
    if (from == nullptr || to == nullptr) return -ENOENT;
    return gwRename(storagePath(from), storagePath(to));
  });
}

int fuse_truncate(const char* path, off_t size) {
  CFuse::instance();
  return recovery<int>("truncate", kFault, [&] {
    if (path == nullptr) return -ENOENT;
    return gwTruncate(storagePath(path), size);
  });
}

// ---- metadata, served on the storage path -----------------------------------------

namespace {

// The status the kernel gets for a storage file's status s, its content
// `size` bytes long, in a folder of the given mode.
void fillAttr(struct stat* st, const struct stat& s, Mode mode, off_t size) {
  // Entries that keep their bits where changes are refused (ADD_ONLY, WORM)
  // are refused by the access check and the callbacks alone.
  st->st_mode = rulesOf(mode).showReadOnly ? (s.st_mode & S_IFMT) | 0444 : s.st_mode;
  st->st_nlink = s.st_nlink;
  st->st_uid = s.st_uid;
  st->st_gid = s.st_gid;
  st->st_size = size;
  // What the storage file takes on disk: sparse files stay sparse in
  // archives and du counts them.
  st->st_blocks = s.st_blocks;
  st->st_blksize = s.st_blksize;
  st->st_atim = s.st_atim;
  st->st_mtim = s.st_mtim;
  st->st_ctim = s.st_ctim;
}

}  // namespace

int fuse_getattr(const char* path, struct stat* st) {
  CFuse::instance();
  return recovery<int>("getattr", kFault, [&] {
    std::memset(st, 0, sizeof *st);
    const Mapped m = mapPath(path, "getattr");
    if (!m.ok) return -ENOENT;
    // Kept open for the size below: the file is not looked up twice.
    auto fd = openBeneath(m.path, O_PATH);
    if (!fd) return -fd.error().sys;
    struct stat s;
    if (::fstat(fd->get(), &s) != 0) return -errno;
    fillAttr(st, s, m.mode, S_ISREG(s.st_mode) && UseEncrypt() ? gwGetFileSize(m.path, fd->get(), s) : s.st_size);
    return 0;
  });
}

int fuse_fgetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  CFuse::instance();
  return recovery<int>("getattr", kFault, [&] {
    if (fi == nullptr) return fuse_getattr(path, st);
    std::memset(st, 0, sizeof *st);
    const Mapped m = mapPath(path, "getattr");
    if (!m.ok) return -ENOENT;
    struct stat s;
    const int r = gwGetAttrFd(m.path, fi->fh, &s);
    // A handle the table does not know: the path answers.
    if (r == -ENOENT) return fuse_getattr(path, st);
    if (r < 0) return r;
    fillAttr(st, s, m.mode, s.st_size);
    return 0;
  });
}

int fuse_access(const char* path, int mask) {
  CFuse::instance();
  return recovery<int>("access", kFault, [&] {
    const Mapped m = mapPath(path, "access");
    if (!m.ok) return -ENOENT;
    auto fd = openBeneath(m.path, O_PATH);
    const int r = !fd ? -fd.error().sys : ::access(procPath(fd->get()).c_str(), mask) == 0 ? 0 : -errno;
    if ((mask & X_OK) == 0) return r;
    if (gwIsDirectory(m.path) == 1) return r;
    const bool exists = r == 0 || r != -ENOENT;
    if (!isReadonly(m.mode, exists)) return r;
    return -EPERM;
  });
}

int fuse_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info*) {
  CFuse::instance();
  return recovery<int>("readdir", kFault, [&] {
    const Mapped m = mapPath(path, "path");
    if (!m.ok) return -ENOENT;
    auto opened = openBeneathRaw(m.path, O_RDONLY | O_DIRECTORY);
    if (!opened) return -opened.error().sys;
    const int fd = *opened;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      const int err = errno;
      ::close(fd);
      return -err;
    }
    struct DirCloser {
      DIR* d;
      ~DirCloser() { ::closedir(d); }
    } closer{dir};

    // Each entry's mount path, built in one buffer.
    const std::string dirPath = path::Clean(fmt::format("/{}", path));
    const std::string parent = path::Dir(dirPath);
    std::string entry = dirPath;
    if (entry.back() != '/') entry.push_back('/');
    const size_t stem = entry.size();
    while (struct dirent* de = ::readdir(dir)) {
      const std::string_view name(de->d_name);
      std::string_view child;
      if (name == ".") {
        child = dirPath;
      } else if (name == "..") {
        child = parent;
      } else {
        entry.resize(stem);
        entry.append(name);
        child = entry;
      }
      if (isConversionLeftover(name)) continue;  // a conversion's file, never the user's
      // A removed file still open under its hidden name.
      if (anyHidden() && file::IsFuseHiddenName(name) && isRegisteredHidden(path::Join(m.path, name))) continue;
      if (!rulesOf(SvcModeWithPath(child, "readdir").mode).listed) continue;
      if (filler(buf, de->d_name, nullptr, 0) != 0) break;
    }
    return 0;
  });
}

int fuse_statfs(const char* path, struct statvfs* sv) {
  CFuse::instance();
  return recovery<int>("statfs", kFault, [&] {
    const auto p = serverPath(path);
    if (!p) return -ENOENT;
    auto fd = openBeneath(*p, O_PATH);
    if (!fd) return -fd.error().sys;
    struct statvfs s;
    if (::fstatvfs(fd->get(), &s) != 0) return -errno;
    *sv = s;
    return 0;
  });
}

int fuse_chmod(const char* path, mode_t mode) {
  CFuse::instance();
  return recovery<int>("chmod", kFault, [&] {
    const auto p = serverPath(path);
    if (!p) return -ENOENT;
    if (isStorageRoot(*p)) return -EPERM;
    auto fd = openBeneath(*p, O_PATH, 0, Last::NoFollow);
    if (!fd) return -fd.error().sys;
    struct stat s;
    if (::fstat(fd->get(), &s) != 0) return -errno;
    if (S_ISLNK(s.st_mode)) return -EOPNOTSUPP;  // as the system answers for a link
    const struct fuse_context* ctx = fuse_get_context();
    const bool root = ctx == nullptr || ctx->uid == 0;
    if (!root && ctx->uid != s.st_uid) return -EPERM;
    // Root sets what it asks for; the owner keeps set-group-id on a folder
    // (new entries inherit its group) but no set-id bit on a file.
    mode_t bits = mode & 07777;
    if (!root && !S_ISDIR(s.st_mode)) bits &= ~kSetId;
    if (::chmod(procPath(fd->get()).c_str(), bits) != 0) return -errno;
    return 0;
  });
}

int fuse_chown(const char* path, uid_t uid, gid_t gid) {
  CFuse::instance();
  return recovery<int>("chown", kFault, [&] {
    const auto p = serverPath(path);
    if (!p) return -ENOENT;
    if (isStorageRoot(*p)) return -EPERM;
    auto fd = openBeneath(*p, O_PATH, 0, Last::NoFollow);
    if (!fd) return -fd.error().sys;
    struct stat s;
    if (::fstat(fd->get(), &s) != 0) return -errno;
    const struct fuse_context* ctx = fuse_get_context();
    if (ctx != nullptr && ctx->uid != 0) {
      // As the kernel rules: the owner may keep the owner and give the file
      // to one of the owner's own groups; anything else needs root.
      const bool owner = ctx->uid == s.st_uid;
      const bool uidOk = uid == static_cast<uid_t>(-1) || (owner && uid == s.st_uid);
      const bool gidOk = gid == static_cast<gid_t>(-1) || (owner && (gid == s.st_gid || callerInGroup(ctx, gid)));
      if (!uidOk || !gidOk) return -EPERM;
    }
    if (::fchownat(fd->get(), "", uid, gid, AT_EMPTY_PATH) != 0) return -errno;
    if (::fstat(fd->get(), &s) == 0 && !S_ISLNK(s.st_mode) && !S_ISDIR(s.st_mode) && (s.st_mode & kSetId) != 0) {
      if (::chmod(procPath(fd->get()).c_str(), s.st_mode & 07777 & ~kSetId) != 0) return -errno;
    }
    return 0;
  });
}

int fuse_utimens(const char* path, const struct timespec tv[2]) {
  CFuse::instance();
  return recovery<int>("utimens", kFault, [&] {
    const auto p = serverPath(path);
    if (!p) return -ENOENT;
    auto at = parentBeneath(*p);
    if (!at) return -at.error().sys;
    struct stat s;
    if (::fstatat(at->dir.get(), at->name.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    const bool toNow = tv == nullptr || (tv[0].tv_nsec == UTIME_NOW && tv[1].tv_nsec == UTIME_NOW);
    if (int r = toNow ? mayTouchNowAt(*p, s) : mayChangeMeta(*p, s, "utimens"); r != 0) return r;
    if (::utimensat(at->dir.get(), at->name.c_str(), tv, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    return 0;
  });
}

int fuse_setxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
  CFuse::instance();
  return recovery<int>("setxattr", kFault, [&] {
    const auto p = serverPath(path);
    if (!p) return -ENOENT;
    auto fd = openBeneath(*p, O_PATH);
    if (!fd) return -fd.error().sys;
    if (int r = mayChangeXattr(*p, fd->get(), name); r != 0) return r;
    if (::setxattr(procPath(fd->get()).c_str(), name, value, size, flags) != 0) return -errno;
    return 0;
  });
}

int fuse_getxattr(const char* path, const char* name, char* value, size_t size) {
  CFuse::instance();
  return recovery<int>("getxattr", kFault, [&] {
    const auto p = serverPath(path);
    if (!p) return -ENOENT;
    auto fd = openBeneath(*p, O_PATH);
    if (!fd) return -fd.error().sys;
    const ssize_t n = getxattrOf(fd->get(), name, value, size);
    return n < 0 ? -errno : static_cast<int>(n);
  });
}

int fuse_listxattr(const char* path, char* list, size_t size) {
  CFuse::instance();
  return recovery<int>("listxattr", kFault, [&] {
    const auto p = serverPath(path);
    if (!p) return -ENOENT;
    auto fd = openBeneath(*p, O_PATH);
    if (!fd) return -fd.error().sys;
    const ssize_t n = listxattrOf(fd->get(), list, size);
    return n < 0 ? -errno : static_cast<int>(n);
  });
}

int fuse_removexattr(const char* path, const char* name) {
  CFuse::instance();
  return recovery<int>("removexattr", kFault, [&] {
    const auto p = serverPath(path);
    if (!p) return -ENOENT;
    auto fd = openBeneath(*p, O_PATH);
    if (!fd) return -fd.error().sys;
    if (int r = mayChangeXattr(*p, fd->get(), name); r != 0) return r;
    if (::removexattr(procPath(fd->get()).c_str(), name) != 0) return -errno;
    return 0;
  });
}

const struct fuse_operations& operations() { return nuvaro_oper; }

// ---- mount ----------------------------------------------------------------------

namespace {

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  const sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {

// Called once the loop has ended: from now on the termination signals stay
// blocked in every thread, so that none cuts the shut-down short (a Ctrl-C
// in a terminal reaches every process of its group, a service manager may
// send its own stop on top). One thread takes those that still come and
// notes them; it ends with the process.
void noteLateStopSignals() {
  try {
    std::thread([] {
      const sigset_t set = terminationSignals();
      for (;;) {
        const int sig = ::sigwaitinfo(&set, nullptr);
        if (sig > 0)
          Log().Warnf("signal SIG{} received while shutting down, the shut-down goes on", ::sigabbrev_np(sig));
      }
    }).detach();
  } catch (const std::exception& e) {
    // Without it the signals stay blocked all the same, only unnoted.
    Log().Errorf("fail to watch stop signals during the shut-down, {}", e.what());
  }
}

}  // namespace

int Start() {
  // Termination signals end the loop: libfuse catches them in this thread
  // while the loop waits (blocked in it before and after).
  const std::string mountPoint = Folder().Fuse;
  const int code = start_nuvaro(mountPoint.c_str());
  Log().Info("The nuvaro has been shutdown");
  return code;
}

}  // namespace nuvaro::fuse

extern "C" int start_nuvaro(const char* mountPoint) {
  namespace nf = nuvaro::fuse;
  nf::CFuse& c = nf::CFuse::instance();
  c.mountPoint = mountPoint;

  struct fuse_operations& op = nf::nuvaro_oper;
  op = {};
  op.getattr = nf::fuse_getattr;
  op.fgetattr = nf::fuse_fgetattr;
  op.mkdir = nf::fuse_mkdir;
  op.unlink = nf::fuse_unlink;
  op.rmdir = nf::fuse_rmdir;
  op.rename = nf::fuse_rename;
  op.chmod = nf::fuse_chmod;
  op.chown = nf::fuse_chown;
  op.truncate = nf::fuse_truncate;
  op.open = nf::fuse_open;
  op.read = nf::fuse_read;
  op.write = nf::fuse_write;
  op.read_buf = nf::fuse_read_buf;
  op.write_buf = nf::fuse_write_buf;
  op.statfs = nf::fuse_statfs;
  op.release = nf::fuse_close;
  op.fsync = nf::fuse_fsync;
  op.setxattr = nf::fuse_setxattr;
  op.getxattr = nf::fuse_getxattr;
  op.listxattr = nf::fuse_listxattr;
  op.removexattr = nf::fuse_removexattr;
  op.readdir = nf::fuse_readdir;
  op.init = nf::fuse_init;
  op.access = nf::fuse_access;
  op.create = nf::fuse_create;
  op.utimens = nf::fuse_utimens;
  // Without it libfuse drops a change of one time alone (touch -a, touch -m)
  // and answers success; utimensat takes UTIME_OMIT and UTIME_NOW as they come.
  op.flag_utime_omit_ok = 1;

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("nuvaro"));
  argv.push_back(c.mountPoint.data());
  for (const char* o : nf::kMountOptions) argv.push_back(const_cast<char*>(o));
  argv.push_back(nullptr);
  struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size() - 1), argv.data());

  c.info("fuse mounted, {}", c.mountPoint);
  if (fuse_opt_parse(&args, nullptr, nullptr, nullptr) == -1) return 1;
  const int code = nf::Serve(args.argc, args.argv, op, nf::noteLateStopSignals);
  c.info("The nuvaro's fuse has been shutdown with the result code {}", code);
  fuse_opt_free_args(&args);
  return code;
}
