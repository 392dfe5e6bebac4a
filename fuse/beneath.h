#pragma once
// Every storage-side call resolves below the storage root, relative to the
// root's own descriptor: a link on the way is followed only while it stays
// inside the storage (an administrator's `users` and `shared` links do,
// absolute or relative), and one that leads out is refused with EACCES.
// Paths are storage paths (the storage folder, ending in "/", and what
// follows); the storage prefix never counts against the system's path length.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/file/tree.h"
#include "platform/io/beneath.h"
#include "platform/error/error.h"

namespace nuvaro::fuse {

// Opens the storage root for every later call (Init does it; again on a
// second Init).
Result<void> openStorageRoot(const std::string& storage);

using io::Last;

// Opens p with flags (O_CLOEXEC is added). Last::NoFollow refuses a link as
// the last element (ELOOP), or gives the link itself with O_PATH.
Result<file::Fd> openBeneath(std::string_view p, int flags, mode_t mode = 0, Last last = Last::Follow);
// The same, for a caller that keeps the bare descriptor.
Result<int> openBeneathRaw(std::string_view p, int flags, mode_t mode = 0, Last last = Last::Follow);

// The folder that holds p's last element, open with dirFlags (O_PATH by
// default), and that element's name. The storage root itself has none
// (EACCES).
struct AtParent {
  file::Fd dir;
  std::string name;
};
Result<AtParent> parentBeneath(std::string_view p, int dirFlags = O_PATH);

// The status of p: following links inside the storage, or of the last
// element itself.
Result<struct stat> statBeneath(std::string_view p, Last last = Last::Follow);

// Makes p and its missing parents (mode before the umask); an existing
// folder is a success.
Result<void> mkdirAllBeneath(std::string_view p, mode_t mode);

// "/proc/self/fd/N": the calls that take no descriptor reach the open file
// itself through it, whatever happens to its path meanwhile.
std::string procPath(int fd);

// getxattr(2) and listxattr(2) of the open file fd (an O_PATH one too, which
// the descriptor calls refuse): through its entry in the process's
// descriptor folder, which is kept open, so the lookup is one name instead
// of the four of procPath. -1 with errno set on failure.
ssize_t getxattrOf(int fd, const char* name, void* value, size_t size);
ssize_t listxattrOf(int fd, char* list, size_t size);

// Opens the file that fd (an O_PATH one too) holds again, with flags
// (O_CLOEXEC is added): the same file whatever happened to its path, and no
// second lookup of it.
Result<file::Fd> reopen(int fd, int flags);

}  // namespace nuvaro::fuse
