#pragma once
// Lookups that stay below an open root folder: a link on the way is
// followed only while its target stays inside the root (absolute links
// included, read against the root's own path), and ".." never climbs above
// it. The common case costs one openat2 with RESOLVE_BENEATH; only when the
// kernel refuses that (an absolute link, ".." above the root) are the
// elements walked one by one.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/io/io.h"

namespace nuvaro::io {

// openat2(2) with O_CLOEXEC added and the mode passed only where the flags
// create; retried while the kernel asks for it (a rename raced the lookup).
// -1 with errno set on failure.
int OpenAt2(int dirFd, const char* rel, int flags, mode_t mode, uint64_t resolve) noexcept;

// Whether a link as the last element is followed.
enum class Last { Follow, NoFollow };

// A folder opened as the root of lookups.
struct Root {
  int fd;                // the folder, O_PATH is enough
  std::string_view dir;  // its absolute clean path ("/" or no trailing "/")
};

// Opens rel ("a/b", "." for the root itself), a path below root, with flags
// (O_CLOEXEC is added). Last::NoFollow refuses a link as the last element
// (ELOOP), or gives the link itself with O_PATH. O_CREAT makes a missing
// last element. Errors name shown ("open <shown>: ..."); a lookup that would
// leave the root fails as EACCES (kind Permission), and *why, when given,
// says what was refused.
Result<Fd> OpenBeneath(Root root, std::string_view rel, std::string_view shown, int flags, mode_t mode = 0,
                       Last last = Last::Follow, std::string* why = nullptr);

}  // namespace nuvaro::io
