#pragma once
// Building blocks for walking and removing trees as root without ever
// following a symbolic link: every step is relative to an open directory
// (openat/fstatat(AT_SYMLINK_NOFOLLOW)/unlinkat), so a link swapped in
// during a walk cannot lead it outside.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/io/io.h"

namespace nuvaro::file {

using io::Fd;

// Opens the directory name relative to atFd (AT_FDCWD for a path) without
// following a link in its last element. path names it in the error
// ("open <path>: ...").
Result<Fd> OpenDirAt(int atFd, const std::string& name, std::string_view path);

// The entry names of the open directory, "." and ".." left out, in byte
// order. Reads from the descriptor's current position (a fresh descriptor
// reads the whole listing).
Result<std::vector<std::string>> ReadDirNames(int dirFd, std::string_view path);

// Removes path and everything below it; a path that does not exist is no
// error, and a link is removed itself, never its target. Stops at the first
// failure ("unlinkat <path>: ...").
Result<void> RemoveAll(const std::string& path);
// The same for the entry name of the open directory dirFd (AT_FDCWD: a
// path); path names it in error texts.
Result<void> RemoveAllAt(int dirFd, const std::string& name, const std::string& path);

}  // namespace nuvaro::file
