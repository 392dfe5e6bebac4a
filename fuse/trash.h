#pragma once
// The trash (trash.cpp): deleted files moved into their folder's Trash and
// the cleaner that empties it. Internal to fuse/.

#include <sys/types.h>

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace nuvaro::fuse {

struct TrashResult {
  bool moved = false;
  Result<void> result;  // may be an error even when moved
};
// Moves a deleted file into its folder's Trash; moved=false and no error
// means the caller deletes the file itself.
TrashResult ToTrash(const std::string& path, int64_t owner);
// The same for the file at path, placed in the trash as if it were at `as`
// (a removed file that stayed open, hidden under another name meanwhile).
TrashResult ToTrashAs(const std::string& path, const std::string& as, int64_t owner);

std::string newReservedPath(std::string_view name, std::string_view storage, const std::string& path, int64_t owner);
bool isExceptedInTrash(std::string_view name);

// The name an entry gets beside another of its name in the trash: name and
// "-n", cut to the system's name limit where that is too long (the part
// before the extension is shortened at a character boundary, the extension
// kept where it fits).
std::string numberedName(std::string_view name, int64_t n);

// A file removed while open that the server did not see closed (it was
// stopped first), still under libfuse's hidden name at path. Its own name is
// gone; it goes to its folder's trash as kRemovedOpenPrefix and the hex
// digits of the hidden name (with "-2", "-3", ... when that is taken), or is
// renamed so in place where there is no trash to go to (it lies in a trash or
// recovery folder already). Whatever use_trash says: it was removed already,
// and nothing is deleted here.
inline constexpr std::string_view kRemovedOpenPrefix = "deleted-while-open-";
void deliverRemovedOpenFile(const std::string& path);

// The trash cleaner's loop; ends when st asks (the process's cleaner never).
void CleanTrash(int64_t maxTerm, int64_t checkTerm, std::stop_token st = {});
void CleanTrashDir(int64_t maxTerm);
void cleanDir(const std::string& dir, int64_t now, int64_t maxTerm);

// The cleaner's clock in Unix seconds.
int64_t trashNow();
// Makes clock the cleaner's (nullptr: the system clock).
void TEST_SetTrashClock(int64_t (*clock)());

// "2006-01-02 15:04:05.5 +0900 KST": the modification time in the old-file line.
std::string defaultTimeText(const struct timespec& ts);

}  // namespace nuvaro::fuse
