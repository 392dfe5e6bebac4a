#pragma once
// Path-to-mode resolution (mode.cpp): the service mode governing a storage
// path and the owner of what is made there, with its cache. Internal to
// fuse/; the cache's invalidation is public in fuse/mount.h.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "dto/svc/svc.h"
#include "fuse/rules.h"
#include "platform/cache/cache.h"
#include "platform/error/error.h"

namespace nuvaro::fuse {

struct ModeOwner {
  svc::Mode mode = kUnresolvedMode;
  int64_t uid = -1;  // > 0 owner uid, 0 no owner change, -1 not found
};

// The mode governing path (a storage path, or a path relative to the mount
// beginning with "/") and the owner of what is created there. cmd names the
// operation: "path", "getattr", "access", "readdir", "open", "create",
// "read", "write", "mkdir", "rmdir", "unlink", "rename", "truncate".
ModeOwner SvcModeWithPath(std::string_view path, std::string_view cmd);

// A path cut at its base folder. Every view points into the path given.
struct BaseSplit {
  std::string_view base;    // the cache key
  std::string_view userID;  // users/{userID}/...
  std::string_view shared;  // shared/{name}/...
  bool adminInAdmin = false;
  bool reserved = false;  // third component is Trash or Recovery
};
BaseSplit baseFolder(std::string_view path);

// One cached answer: a plain record, changed in place on a hit.
struct CacheEntry {
  std::string userID;
  svc::Mode mode = kUnresolvedMode;
  int64_t uid = -1;
  char cmd[16] = {};  // the command of the last resolution that stored it
  uint8_t cmdLen = 0;
  bool failed = false;  // the lookup failed: the entry lives kFailedLookupExpiry
};
using ModeCache = cache::TTLCache<CacheEntry>;
ModeCache& modeCache();

// How long an answer stays when its lookup failed.
inline constexpr std::chrono::minutes kFailedLookupExpiry{1};

// found=false on a miss (or after the changed-mode mark dropped the entry).
struct CacheHit {
  ModeOwner mo;
  bool found = false;
};
CacheHit svcModeWithCache(std::string_view base, std::string_view userID, std::string_view cmd);
void svcModeInCache(std::string_view base, std::string_view cmd, std::string_view userID, svc::Mode mode, int64_t uid,
                    bool failed = false);

struct UserModeResult {
  ModeOwner mo;
  Result<void> result;
};
UserModeResult userSvcModeUID(const std::string& userID);

struct FolderModeResult {
  svc::Mode mode = kUnresolvedMode;
  bool failed = false;  // the database could not answer (no row is an answer)
};
FolderModeResult sharedFolderSvcMode(std::string_view base);

Result<void> addADUser(const std::string& userID, const std::string& mode, const std::string& authority);

// The system account's uid by name (local and directory accounts).
Result<int64_t> lookupUID(const std::string& name);

// Counts every database lookup made on a cache miss.
uint64_t TEST_LookupCount();
// Runs hook between a cache miss's lookup and the store of its answer
// (nullptr: nothing runs).
void TEST_SetLookupHook(void (*hook)());

}  // namespace nuvaro::fuse
