// The open-file table, the nodes shared by every handle of one file, and the
// encryption policy that turns plain files into containers on open.

#include <fcntl.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "common/file/file.h"
#include "common/file/tree.h"
#include "fuse/beneath.h"
#include "fuse/gateway.h"
#include "fuse/handles.h"
#include "fuse/trash.h"
#include "fuse/state.h"
#include "openssl/crypto/aes/aes.h"
#include "platform/path/path.h"

namespace nuvaro::fuse {

using detail::state;

namespace {

// ---- nodes ----

struct NodeKey {
  dev_t dev;
  ino_t ino;
  bool operator==(const NodeKey&) const = default;
};
struct NodeKeyHash {
  size_t operator()(const NodeKey& k) const noexcept {
    return std::hash<uint64_t>{}(static_cast<uint64_t>(k.ino) * 0x9e3779b97f4a7c15ULL ^ static_cast<uint64_t>(k.dev));
  }
};

struct NodeRegistry {
  // Order: 3, alone or under one FileNode::mu. A node's last release takes
  // it: no node reference is dropped while it is held.
  std::mutex mu;
  std::unordered_map<NodeKey, std::weak_ptr<FileNode>, NodeKeyHash> map;
};
NodeRegistry& nodes() {
  static auto* r = new NodeRegistry();  // used by FUSE threads until the process ends
  return *r;
}

std::shared_ptr<FileNode> looseNode() {
  auto n = std::make_shared<FileNode>();
  n->size = std::make_shared<crypto::CryptoFile::SharedSize>(0);
  return n;
}

// ---- handle table ----

constexpr size_t kShards = 16;
struct Shard {
  // A leaf: held for the map alone; a record it drops is released after it.
  std::mutex mu;
  std::unordered_map<uint64_t, std::shared_ptr<fileEx>> map;
};
std::array<Shard, kShards>& shards() {
  static auto* s = new std::array<Shard, kShards>();
  return *s;
}
Shard& shardOf(uint64_t h) { return shards()[h % kShards]; }

std::atomic<uint64_t> g_lastHandle{0};
std::atomic<uint64_t> g_conversions{0};

// The flags that reopen an existing file the way it was opened.
int reopenFlags(int flags) { return (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_CLOEXEC; }

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Points the record at a new descriptor of a (possibly) different file.
void rebind(fileEx& f, int fd) {
  f.fd.reset(fd);
  struct stat st;
  f.node = ::fstat(fd, &st) == 0 ? acquireNode(st.st_dev, st.st_ino) : looseNode();
  if (f.cf) f.cf->ShareSize(f.node->size);
}

// A hidden file of our own beside the one being converted. Its ".tmp" end
// keeps a leftover out of the trash; the start-up removes leftovers.
Result<std::pair<int, std::string>> createTemp(int dir, const std::string& p) {
  for (int i = 0; i < 16; ++i) {
    uint64_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) {
      r = static_cast<uint64_t>(::random()) << 32 ^ static_cast<uint64_t>(::random());
    }
    std::string name = fmt::format("{}{:016x}{}", kConvPrefix, r, kConvSuffix);
    // O_NOATIME: what the gateway reads back is no access by a user.
    int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOATIME | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, name};
    if (errno != EEXIST) return std::unexpected(SysError("open", path::Join(path::Dir(p), name)));
  }
  return Err("fail to make a temporary file name");
}

// Every extended attribute of one open file onto another.
Result<void> copyXattrs(int from, int to, const std::string& p) {
  std::vector<char> names(4096);
  ssize_t n;
  while ((n = ::flistxattr(from, names.data(), names.size())) < 0 && errno == ERANGE) {
    const ssize_t need = ::flistxattr(from, nullptr, 0);
    if (need < 0) break;
    names.resize(static_cast<size_t>(need) + 256);
  }
  if (n < 0) {
    if (errno == ENOTSUP) return {};  // a filesystem without them: nothing to keep
    return std::unexpected(SysError("listxattr", p));
  }
  std::vector<char> value(4096);
  for (ssize_t at = 0; at < n;) {
    const char* name = names.data() + at;
    at += static_cast<ssize_t>(std::strlen(name)) + 1;
    ssize_t len;
    while ((len = ::fgetxattr(from, name, value.data(), value.size())) < 0 && errno == ERANGE) {
      const ssize_t need = ::fgetxattr(from, name, nullptr, 0);
      if (need < 0) break;
      value.resize(static_cast<size_t>(need) + 256);
    }
    if (len < 0) {
      if (errno == ENODATA) continue;  // removed meanwhile
      return std::unexpected(SysError("getxattr", p));
    }
    if (::fsetxattr(to, name, value.data(), static_cast<size_t>(len), 0) != 0) {
      return std::unexpected(SysError("setxattr", p));
    }
  }
  return {};
}

enum class Outcome { Done, Retry };

// Converts the plain file open as f.fd.get(), which the path still names, into a
// container: a temporary file in the same folder receives the container, is
// synced and then takes the path's place in one step. Called with the plain
// file's node locked. The original is untouched on failure.
Result<Outcome> convert(fileEx& f, const std::string& p, const AtParent& at, int64_t owner, const struct stat& before) {
  const auto& log = state().log;
  const int dir = at.dir.get();
  auto tmp = createTemp(dir, p);
  if (!tmp) return Wrap(tmp.error(), "fail to encrypt file[{}], {}", p);
  file::Fd tfd(tmp->first);
  const std::string tmpName = tmp->second;
  const std::string tmpPath = path::Join(path::Dir(p), tmpName);
  bool keepTmp = false;
  struct Cleanup {
    int dir;
    const std::string& name;
    bool& keep;
    ~Cleanup() {
      if (!keep) ::unlinkat(dir, name.c_str(), 0);
    }
  } cleanup{dir, tmpName, keepTmp};

  auto conv = newCryptoFile();
  if (auto r = conv->EncryptFile(procPath(f.fd.get()), procPath(tfd.get())); !r) {
    return Wrap(r.error(), "fail to encrypt file[{}], {}", p);
  }
  // Written to meanwhile by something outside the gateway: start again.
  struct stat after;
  if (::fstat(f.fd.get(), &after) != 0) return Wrap(SysError("stat", p), "fail to encrypt file[{}], {}", p);
  if (after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    return Outcome::Retry;
  }

  // The container is the same file to its users: its extended attributes
  // (ACLs, Samba's DOS attributes and NT ACL), its owner unless the folder
  // gives it one, the mode an open sets, and its times.
  if (auto r = copyXattrs(f.fd.get(), tfd.get(), p); !r) return Wrap(r.error(), "fail to encrypt file[{}], {}", p);
  (void)::fchown(tfd.get(), before.st_uid, before.st_gid);
  if (auto r = chOwnModFd(tfd.get(), p, owner, 0664, 0666); !r) {
    return Wrap(r.error(), "fail to change mode file[{}], {}", p);
  }
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  if (::futimens(tfd.get(), times) != 0) {
    return Wrap(SysError("utimens", tmpPath), "fail to encrypt file[{}], {}", p);
  }
  if (::fsync(tfd.get()) != 0) return Wrap(SysError("sync", tmpPath), "fail to encrypt file[{}], {}", p);

  // Swap in one step, then make sure what came out is the file we encrypted;
  // if something else had taken the name meanwhile, it goes back.
  const char* name = at.name.c_str();
  if (::renameat2(dir, tmpName.c_str(), dir, name, RENAME_EXCHANGE) == 0) {
    struct stat out;
    if (::fstatat(dir, tmpName.c_str(), &out, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(out, before)) {
      if (::renameat2(dir, tmpName.c_str(), dir, name, RENAME_EXCHANGE) != 0) {
        // Cannot put it back: keep both, the stranger under the hidden name.
        keepTmp = true;
        return Wrap(SysError("rename", tmpPath), "fail to encrypt file[{}], {}", p);
      }
      return Outcome::Retry;
    }
    // The hidden name holds the plain original now: it goes before the
    // folder is synced, so no plaintext copy outlives a crash.
    (void)::unlinkat(dir, tmpName.c_str(), 0);
    keepTmp = true;
  } else if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
    struct stat cur;
    if (::fstatat(dir, name, &cur, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(cur, before)) return Outcome::Retry;
    if (::renameat(dir, tmpName.c_str(), dir, name) != 0) {
      return Wrap(SysError("rename", tmpPath), "fail to encrypt file[{}], {}", p);
    }
    keepTmp = true;  // the name is the container's now
  } else {
    return Wrap(SysError("rename", tmpPath), "fail to encrypt file[{}], {}", p);
  }
  (void)::fsync(dir);
  g_conversions.fetch_add(1, std::memory_order_relaxed);
  log.Infof("file encrypted for policy, path={}", p);

  int nfd = ::open(procPath(tfd.get()).c_str(), reopenFlags(f.flags));
  if (nfd < 0) return Wrap(SysError("open", p), "fail to open file[{}], {}", p);
  rebind(f, nfd);
  return Outcome::Done;
}

}  // namespace

bool isConversionLeftover(std::string_view name) {
  if (name.size() != kConvPrefix.size() + 16 + kConvSuffix.size()) return false;
  if (!name.starts_with(kConvPrefix) || !name.ends_with(kConvSuffix)) return false;
  for (char c : name.substr(kConvPrefix.size(), 16)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void sweepLeftovers() {
  const std::string& storage = state().folder->Storage;
  auto root = file::OpenDirAt(AT_FDCWD, storage, storage);
  if (!root) return;
  struct stat rst;
  if (::fstat(root->get(), &rst) != 0) return;
  struct Frame {
    file::Fd fd;
    std::string path;
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto names = file::ReadDirNames(root->get(), storage);
  if (!names) return;
  stack.push_back(Frame{std::move(*root), storage, std::move(*names)});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string& name = top.names[top.next++];
    const std::string child = path::Join(top.path, name);
    struct stat st;
    if (::fstatat(top.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && isConversionLeftover(name)) {
      if (::unlinkat(top.fd.get(), name.c_str(), 0) == 0) {
        state().log.Infof("leftover of a conversion removed, {}", child);
      } else {
        state().log.Warnf("fail to remove leftover of a conversion, {}", SysError("unlink", child).msg);
      }
      continue;
    }
    if (S_ISREG(st.st_mode) && file::IsFuseHiddenName(name)) {
      deliverRemovedOpenFile(child);
      continue;
    }
    if (!S_ISDIR(st.st_mode) || st.st_dev != rst.st_dev) continue;
    auto fd = file::OpenDirAt(top.fd.get(), name, child);
    if (!fd) continue;
    auto sub = file::ReadDirNames(fd->get(), child);
    if (!sub) continue;
    stack.push_back(Frame{std::move(*fd), child, std::move(*sub)});
  }
}

uint64_t TEST_ConversionCount() { return g_conversions.load(std::memory_order_relaxed); }

size_t TEST_NodeCount() {
  auto& r = nodes();
  std::lock_guard lk(r.mu);
  size_t n = 0;
  for (auto& [k, w] : r.map) n += w.expired() ? 0 : 1;
  return n;
}

std::shared_ptr<FileNode> acquireNode(dev_t dev, ino_t ino) {
  auto& r = nodes();
  NodeKey key{dev, ino};
  std::lock_guard lk(r.mu);
  auto it = r.map.find(key);
  if (it != r.map.end()) {
    if (auto n = it->second.lock()) return n;
  }
  auto* raw = new FileNode();
  raw->dev = dev;
  raw->ino = ino;
  raw->size = std::make_shared<crypto::CryptoFile::SharedSize>(0);
  std::shared_ptr<FileNode> n(raw, [key](FileNode* dead) {
    {
      auto& reg = nodes();
      std::lock_guard g(reg.mu);
      auto at = reg.map.find(key);
      if (at != reg.map.end() && at->second.expired()) reg.map.erase(at);
    }
    delete dead;
  });
  r.map[key] = n;
  return n;
}

bool isOpenFile(dev_t dev, ino_t ino) {
  auto& r = nodes();
  std::lock_guard lk(r.mu);
  auto it = r.map.find(NodeKey{dev, ino});
  return it != r.map.end() && !it->second.expired();
}

namespace {

struct HiddenRegistry {
  std::mutex mu;  // a leaf
  std::unordered_map<std::string, HiddenFile> map;
  std::atomic<size_t> count{0};
};
HiddenRegistry& hidden() {
  static auto* r = new HiddenRegistry();  // used by FUSE threads until the process ends
  return *r;
}

}  // namespace

void registerHidden(const std::string& hiddenPath, HiddenFile file) {
  auto& r = hidden();
  std::lock_guard lk(r.mu);
  r.map.insert_or_assign(hiddenPath, std::move(file));
  r.count.store(r.map.size(), std::memory_order_release);
}

std::optional<HiddenFile> takeHidden(const std::string& hiddenPath) {
  auto& r = hidden();
  if (r.count.load(std::memory_order_acquire) == 0) return std::nullopt;
  std::lock_guard lk(r.mu);
  auto it = r.map.find(hiddenPath);
  if (it == r.map.end()) return std::nullopt;
  HiddenFile out = std::move(it->second);
  r.map.erase(it);
  r.count.store(r.map.size(), std::memory_order_release);
  return out;
}

bool isRegisteredHidden(const std::string& hiddenPath) {
  auto& r = hidden();
  if (r.count.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lk(r.mu);
  return r.map.contains(hiddenPath);
}

bool anyHidden() noexcept { return hidden().count.load(std::memory_order_acquire) != 0; }

crypto::CryptoFile& readerFor(FileNode& node) {
  thread_local std::unique_ptr<crypto::CryptoFile> cf;
  thread_local std::string key;  // the key it was made with (tests start again with others)
  if (!cf || key != state().fileKey) {
    cf = newCryptoFile();
    key = state().fileKey;
  }
  cf->ShareSize(node.size);
  return *cf;
}

std::unique_ptr<crypto::CryptoFile> newCryptoFile() {
  auto cipher = std::make_unique<aes::AES128>();
  const std::string& key = state().fileKey;
  // A set-up failure shows in the container's own operations.
  (void)cipher->Init(aes::ByteView(reinterpret_cast<const uint8_t*>(key.data()), key.size()), std::nullopt);
  return std::make_unique<crypto::CryptoFile>(std::move(cipher), crypto::NewCryptoFileHeader());
}

std::shared_ptr<fileEx> newFileEx(io::Fd fd, int flags, svc::Mode mode) {
  auto f = std::make_shared<fileEx>();
  f->fd = std::move(fd);
  f->flags = flags;
  f->svcMdoe = mode;
  struct stat st;
  bool known = ::fstat(f->fd.get(), &st) == 0;
  f->node = known ? acquireNode(st.st_dev, st.st_ino) : looseNode();
  if (UseEncrypt()) {
    f->cf = newCryptoFile();
    f->cf->ShareSize(f->node->size);
  } else {
    f->size = known ? static_cast<int64_t>(st.st_size) : 0;
  }
  f->handle = g_lastHandle.fetch_add(1, std::memory_order_relaxed) + 1;
  auto& s = shardOf(f->handle);
  std::lock_guard lk(s.mu);
  s.map.emplace(f->handle, f);
  return f;
}

std::shared_ptr<fileEx> getFileEx(uint64_t handle) {
  auto& s = shardOf(handle);
  std::lock_guard lk(s.mu);
  auto it = s.map.find(handle);
  return it == s.map.end() ? nullptr : it->second;
}

void delFileEx(uint64_t handle) {
  std::shared_ptr<fileEx> gone;  // released after the lock
  auto& s = shardOf(handle);
  std::lock_guard lk(s.mu);
  auto it = s.map.find(handle);
  if (it == s.map.end()) return;
  gone = std::move(it->second);
  s.map.erase(it);
}

Result<void> encryptFile(fileEx& f, const std::string& p, int64_t owner) {
  if (!f.cf) return {};
  // A file changed under us keeps us going round; a few rounds are plenty.
  for (int round = 0; round < 8; ++round) {
    auto node = f.node;  // stays alive while locked, even when the record moves on
    std::unique_lock lk(node->mu);
    // The status first: reading the header moves the access time, which a
    // conversion keeps.
    struct stat fst;
    if (::fstat(f.fd.get(), &fst) != 0) return Wrap(SysError("stat", p), "fail to encrypt file[{}], {}", p);
    if (f.cf->Encrypted(f.fd.get())) return {};
    // The folder that holds the file (links on the way followed while they
    // stay inside the storage): the temporary file goes beside it.
    auto at = parentBeneath(p, O_RDONLY);
    if (!at) return Wrap(at.error(), "fail to encrypt file[{}], {}", p);
    struct stat pst;
    if (::fstatat(at->dir.get(), at->name.c_str(), &pst, AT_SYMLINK_NOFOLLOW) != 0) {
      return Wrap(SysError("stat", p), "fail to encrypt file[{}], {}", p);
    }

    if (!sameFile(pst, fst)) {
      // Another open converted it meanwhile: take the file the path names
      // now, never a link put in its place.
      lk.unlock();
      auto nfd = openBeneathRaw(p, reopenFlags(f.flags), 0, Last::NoFollow);
      if (!nfd) return Wrap(nfd.error(), "fail to open file[{}], {}", p);
      rebind(f, *nfd);
      continue;
    }
    if (!S_ISREG(fst.st_mode)) return Errf("fail to encrypt file[{}], {}", p, "not a regular file");

    if (fst.st_size == 0) {
      // An empty file gets its header in place: the handle that created it
      // keeps writing to the same file.
      int rw = ::open(procPath(f.fd.get()).c_str(), O_RDWR | O_CLOEXEC);
      if (rw < 0) return Wrap(SysError("open", p), "fail to encrypt file[{}], {}", p);
      auto r = f.cf->WriteHeader(rw, 0);
      ::close(rw);
      if (!r) return Wrap(r.error(), "fail to encrypt file[{}], {}", p);
      g_conversions.fetch_add(1, std::memory_order_relaxed);
      state().log.Infof("file encrypted for policy, path={}", p);
      return {};
    }

    auto r = convert(f, p, *at, owner, fst);
    if (!r) return std::unexpected(r.error());
    lk.unlock();
    if (*r == Outcome::Retry) continue;
    // The container's size into its node, read without touching its times.
    file::Fd hdr(::open(procPath(f.fd.get()).c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC));
    std::lock_guard nl(f.node->mu);
    f.cf->Encrypted(hdr ? hdr.get() : f.fd.get());
    return {};
  }
  return Errf("fail to encrypt file[{}], {}", p, "the file keeps changing");
}

namespace {

// The plaintext size of the file open for reading as fd, with the status st.
int64_t sizeOfOpen(int fd, const struct stat& st, const std::string& p) {
  int64_t size = st.st_size;
  if (S_ISREG(st.st_mode)) {
    auto h = crypto::NewCryptoFileHeader();
    h.Read(fd, st);
    size = h.FileSize;
  }
  state().log.Debugf("file size={} path={}", size, p);
  return size;
}

// Non-blocking: a pipe in the tree must not hang the caller.
// O_NOATIME: a look at the header is no access by a user.
constexpr int kHeaderFlags = O_RDONLY | O_NONBLOCK | O_NOATIME;

}  // namespace

int64_t fileSize(const std::string& p) {
  const auto& log = state().log;
  if (!UseEncrypt()) {
    auto st = statBeneath(p);
    if (!st) {
      log.Warnf("fail to get file size, {}", st.error().msg);
      return 0;
    }
    log.Debugf("file size={} path={}", static_cast<int64_t>(st->st_size), p);
    return st->st_size;
  }
  auto held = openBeneath(p, kHeaderFlags);
  if (!held) {
    log.Warnf("fail to get file size, {}", held.error().msg);
    return 0;
  }
  struct stat st;
  if (::fstat(held->get(), &st) != 0) {
    log.Warnf("fail to get file size, {}", SysError("stat", p).msg);
    return 0;
  }
  return sizeOfOpen(held->get(), st, p);
}

int64_t fileSizeOf(int fd, const struct stat& st, const std::string& p) {
  const auto& log = state().log;
  // Nothing to read: encryption off, or not a file.
  if (!UseEncrypt() || !S_ISREG(st.st_mode)) {
    log.Debugf("file size={} path={}", static_cast<int64_t>(st.st_size), p);
    return st.st_size;
  }
  auto held = reopen(fd, kHeaderFlags);
  if (!held) {
    log.Warnf("fail to get file size, {}", held.error().msg);
    return 0;
  }
  return sizeOfOpen(held->get(), st, p);
}

}  // namespace nuvaro::fuse
