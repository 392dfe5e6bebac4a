#pragma once
// Open files (handles.cpp): the handle table, the per-file nodes shared by
// every handle of a file, the hidden names of removed open files, and the
// encryption policy run on every open. Internal to fuse/.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "dto/svc/svc.h"
#include "openssl/crypto/crypto_file.h"
#include "platform/error/error.h"
#include "platform/io/io.h"

namespace nuvaro::fuse {

// The gateway's lock order (a lock may be held while taking the ones after
// it, never the ones before):
//   1. State::diskMonMu        one replacement of the disk monitor at a time
//   2. FileNode::mu            one file's container; one node's at a time
//   3. NodeRegistry::mu        the open-file nodes (handles.cpp)
// Leaves, held while taking no other lock: the handle table's shard locks
// and the hidden-file registry's lock (handles.cpp), the request loop's lock
// (loop.cpp; released while a request is served), the trash cleaner's wait
// (trash.cpp), and the locks of the mode cache, the disk monitor, the
// settings and the logger below the gateway.

// One per open file (device + inode), shared by every handle of that file:
// its lock serialises changes through any handle and its size cell is the
// plaintext size every container object of the file reads and keeps.
struct FileNode {
  dev_t dev = 0;
  ino_t ino = 0;
  // Reads of a container share it; writes, size changes and conversions
  // take it alone, so a read never sees a half-written block. Order: 2; a
  // conversion takes the node registry's lock under it, for the converted
  // file's node, whose own lock it takes only after this one is released.
  std::shared_mutex mu;
  std::shared_ptr<crypto::CryptoFile::SharedSize> size;
};

// The node of an open file, shared with every other user of the same
// device and inode (made when none is open). Kept only while someone holds
// it: the truncate callback takes it, locks it and binds its fresh container
// object's size to it, so it agrees with every open handle of the file.
std::shared_ptr<FileNode> acquireNode(dev_t dev, ino_t ino);
// Whether a handle has the file open now.
bool isOpenFile(dev_t dev, ino_t ino);

// Open files removed or replaced by a rename, which libfuse keeps under a
// hidden name (file::IsFuseHiddenName, beside the old name) until
// their last handle closes. Registered by the rename that hides them, taken
// by the unlink that ends them; a registered name is never listed.
struct HiddenFile {
  std::string original;  // the storage path it had
  int64_t owner = 0;     // the owner id of its folder
};
void registerHidden(const std::string& hiddenPath, HiddenFile file);
std::optional<HiddenFile> takeHidden(const std::string& hiddenPath);
bool isRegisteredHidden(const std::string& hiddenPath);
bool anyHidden() noexcept;

// This thread's container object for reads (its cipher is its own, so
// reads of one file run side by side), bound to the node's size.
crypto::CryptoFile& readerFor(FileNode& node);

// A fresh container object: AES-128 with the file key, no IV, a new header.
// Used by one caller at a time; bind it to a node's size with ShareSize.
std::unique_ptr<crypto::CryptoFile> newCryptoFile();

struct fileEx {
  uint64_t handle = 0;
  // Lives as long as the last reference to the record, so a read still
  // running on it after delFileEx stays safe.
  io::Fd fd;
  int flags = 0;
  int64_t size = 0;
  std::unique_ptr<crypto::CryptoFile> cf;  // null when encryption is off; bound to node->size
  svc::Mode svcMdoe = svc::Mode::NONE;
  // Made by create: where only additions are allowed, this handle alone goes
  // on writing the new file until it closes (creatorMayWrite, rules.h).
  bool created = false;
  std::shared_ptr<FileNode> node;  // never null once registered

  fileEx() = default;
  fileEx(const fileEx&) = delete;
  fileEx& operator=(const fileEx&) = delete;
};

// Registers an open descriptor (the table owns it from now on: the record
// closes it) and answers the record with its node attached; handles start at
// 1 and are never reused.
std::shared_ptr<fileEx> newFileEx(io::Fd fd, int flags, svc::Mode mode);
std::shared_ptr<fileEx> getFileEx(uint64_t handle);
// Forgets the handle; the descriptor closes when the last reference goes.
void delFileEx(uint64_t handle);

// The encryption policy run on every open, before the handle is handed out:
// a plain file is converted to a container in place (one conversion per file
// at a time; the original stays untouched when it fails) and the handle's fd
// and node then refer to the converted file; a container gets its plaintext
// size loaded into the node. Nothing to do when encryption is off.
Result<void> encryptFile(fileEx& f, const std::string& path, int64_t owner);

// The plaintext size of a file (the size on disk when encryption is off or
// the file is plain), 0 when it cannot be read.
int64_t fileSize(const std::string& path);
// The same for the file open as fd (O_PATH is enough) with the status st,
// which path names.
int64_t fileSizeOf(int fd, const struct stat& st, const std::string& path);

// The temporary file of a conversion: kConvPrefix, 16 hex digits, kConvSuffix.
inline constexpr std::string_view kConvPrefix = ".nuvaro-";
inline constexpr std::string_view kConvSuffix = ".enc.tmp";
bool isConversionLeftover(std::string_view name);
// What a stopped server left below the storage, at start-up before the
// mount (nothing converts or removes meanwhile): the files of interrupted
// conversions are removed, files removed while open are delivered to the
// trash (deliverRemovedOpenFile).
void sweepLeftovers();

// Conversions of plain files into containers done so far.
uint64_t TEST_ConversionCount();
// Open file nodes alive now.
size_t TEST_NodeCount();

}  // namespace nuvaro::fuse
