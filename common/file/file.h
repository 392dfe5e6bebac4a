#pragma once
// Stateless helpers on files and folders shared by the storage services and
// the REST handlers. None of them logs; every error text begins with
// "fail to" and ends with the cause after a comma.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace nuvaro::file {

// Copies the bytes of src into dst, created (0666 before the umask) or
// truncated, and flushes dst to stable storage. The source is followed when
// it is a link; the destination never is (a link there is refused), and a
// destination that is the source itself is refused before anything is
// truncated. A failed copy leaves the partly written destination in place.
Result<void> Copy(const std::string& src, const std::string& dst);

// Copy for tree walkers: both names are relative to open directories and
// neither is followed when it is a link (a source link fails to open).
// srcPath and dstPath only name the files in error texts.
Result<void> CopyAt(int srcDirFd, const std::string& srcName, std::string_view srcPath, int dstDirFd,
                    const std::string& dstName, std::string_view dstPath);

// The whole content of a file. Errors: "open <path>: ...", "read <path>: ...".
Result<std::string> ReadAll(const std::string& path);

// Replaces path by data atomically: a temporary file in the same folder,
// written, synced and renamed over it (the folder synced too). The file keeps
// its mode and owner; a new one gets mode. A path that is a symbolic link is
// replaced at the link's target. Errors are the system call's ("open
// /etc/.x.tmpAbc: permission denied"), without the "fail to" of the others.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0644);

// Whether something exists at path, links followed. "Does not exist" is no
// error; any other failure of the query comes back unchanged.
Result<bool> Exists(const std::string& path);

// Whether name is libfuse's name for a file removed or replaced while it is
// open (".fuse_hidden" and 16 hex digits), kept until its last close. The
// mount delivers such files to the trash: at that close, or at its next
// start when the server stopped before it.
bool IsFuseHiddenName(std::string_view name) noexcept;

// The size as "%d B", or with one decimal and a K, M, G, T, P or E prefix.
// The base is 1024, or 1000 when the first flag is false.
std::string UnitSize(int64_t size);
std::string UnitSize(int64_t size, bool base1024);
template <class... B>
requires(sizeof...(B) > 0 && (std::same_as<B, bool> && ...)) std::string UnitSize(int64_t size, bool first, B...) {
  return UnitSize(size, first);
}

// The sum of the sizes of all non-directory entries under path (the root
// included when it is no directory), links never followed. A child that
// vanishes during the walk is skipped. On failure the sum reached so far is
// stored in *partial when given.
Result<int64_t> DirUsage(const std::string& path, int64_t* partial = nullptr);

}  // namespace nuvaro::file
