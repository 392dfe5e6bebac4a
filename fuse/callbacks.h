#pragma once
// The gateway's callbacks: what the native FUSE layer asks the gateway for
// every request that the service modes, the disk limits or encryption
// concern. Storage paths are absolute paths below the storage folder; an
// empty text stands for "no path" (a DISABLED folder). Answers are 0, a byte
// count or a negative errno. Every callback but gwLog and gwInit catches its
// own faults: nothing ever escapes into libfuse.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dto/disk_mon/disk_mon.h"
#include "fuse/gateway.h"
#include "platform/error/error.h"

namespace nuvaro::fuse {

void gwInit();

// The storage path of a mount path ("/users/bob/a.txt"), or none when the
// path lies in a DISABLED folder. Resolves with the command "path".
std::optional<std::string> gwGetServerPath(std::string_view mountPath);
// As gwGetServerPath for dir joined with name ("." is dir, ".." its parent).
std::optional<std::string> gwGetServerPathWithName(std::string_view dir, std::string_view name);

// Writes msg unchanged at level 0 debug, 1 info, 2 warn, 3 error, 4 panic
// (the panic line is written; what it raises is caught here); other levels
// write nothing.
void gwLog(int level, std::string_view msg);

int gwOpen(const std::string& path, int create, int readonly, uint64_t* fh);
int gwCreate(const std::string& path, uint32_t mode, uint64_t* fh);
int gwRead(const std::string& path, int size, int64_t offset, uint64_t fh, char* buf);
int gwWrite(const std::string& path, const char* buf, int size, int64_t offset, uint64_t fh);

// Where the answer of a read goes: the storage descriptor of a plain file,
// read by the caller itself without a copy through the gateway, or a buffer.
class ReadSink {
 public:
  virtual ~ReadSink() = default;
  // Offered when the handle's file is plain and its mode shows the data: true
  // when the sink takes the read as `size` bytes at `offset` of fd (valid
  // until the kernel releases the handle), false when it wants the bytes.
  virtual bool takeFd(int fd) = 0;
  // A buffer for up to n bytes of the answer; null when none can be had.
  virtual char* buffer(size_t n) = 0;
};
// As gwRead with the answer in sink; 0 when the sink took the descriptor.
// One look-up of the handle and the mode for every kind of answer.
int gwReadTo(const std::string& path, ReadSink& sink, int size, int64_t offset, uint64_t fh);

// Where the bytes of a write come from: memory, or a pipe the kernel filled.
struct WriteResult {
  size_t n = 0;  // bytes that reached the file
  int err = 0;   // errno of the call that stopped short
};
class WriteSource {
 public:
  virtual ~WriteSource() = default;
  // Writes the n bytes at off into fd (a plain file).
  virtual WriteResult toFd(int fd, size_t n, int64_t off) = 0;
  // The n bytes in memory (an encrypted file), valid until the next call;
  // null when they cannot be had.
  virtual const char* bytes(size_t n) = 0;
};
// As gwWrite, with the bytes taken from src.
int gwWriteFrom(const std::string& path, WriteSource& src, int size, int64_t offset, uint64_t fh);
int gwClose(const std::string& path, uint64_t fh);
// Flushes what was written through the handle to stable storage.
int gwFsync(const std::string& path, uint64_t fh, int datasync);
int gwMkdir(const std::string& path, int mode);
int gwRmdir(const std::string& path);
int gwUnlink(const std::string& path);
int gwRename(const std::string& from, const std::string& to);
int gwTruncate(const std::string& path, int64_t size);
int64_t gwGetFileSize(const std::string& path);
// The same for the file that fd holds open already (O_PATH is enough), whose
// status is st: no second lookup of the path.
int64_t gwGetFileSize(const std::string& path, int fd, const struct stat& st);
// The status of the file open as handle fh, its size the plaintext size of a
// container as the handle's reads see it; -ENOENT for a handle the table does
// not know.
int gwGetAttrFd(const std::string& path, uint64_t fh, struct stat* st);

int gwIsHidden(const std::string& path, std::string_view cmd);
int gwIsReadonlyMode(const std::string& path, std::string_view cmd);
int gwIsWritable(const std::string& path, std::string_view cmd);
int gwIsDirectory(const std::string& path);
int gwIsAdminFolderInAdminFolder(const std::string& path, std::string_view cmd);

// ---- shared with the native layer ----------------------------------------

// The storage path of a mount path, by text alone (no mode is resolved):
// the storage folder joined with the cleaned path, never outside it.
std::string serverPathOf(std::string_view mountPath);

// users/{id} or shared/{name} itself: renaming or removing it would orphan
// its row and its share.
bool isBaseFolder(std::string_view storagePath) noexcept;

// The disk-ratio check: adds delta to the monitor's usage and fails, taking
// it back, when the ratio reaches the maximum. Answers the bytes kept as a
// reservation (an empty one when the check is off or there is no monitor):
// the caller commits it when its work is done, and what it leaves
// uncommitted goes back when the reservation ends.
[[nodiscard]] Result<disk_mon::Reservation> isWritable(int64_t delta);

// Fills buf with up to size blanks for a read at offset of the file open as
// fd (size on disk); answers the count.
int readFake(int fd, const std::string& path, int64_t offset, int size, char* buf);

// Runs fn; a fault inside it is logged with the stack and answered with
// faultAnswer. The boundary of every callback.
template <class R, class F>
R recovery(std::string_view where, R faultAnswer, F&& fn) noexcept;

namespace detail {
void logFault(std::string_view where, const char* what) noexcept;
}

template <class R, class F>
R recovery(std::string_view where, R faultAnswer, F&& fn) noexcept {
  try {
    return fn();
  } catch (const std::exception& e) {
    detail::logFault(where, e.what());
  } catch (...) {
    detail::logFault(where, "unknown fault");
  }
  return faultAnswer;
}

}  // namespace nuvaro::fuse
