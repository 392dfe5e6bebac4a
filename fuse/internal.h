#pragma once
// The gateway's helpers behind gateway.h, for its own files and its tests.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "fuse/gateway.h"
#include "platform/cache/cache.h"

namespace nuvaro::fuse {

// ---- start-up --------------------------------------------------------------

// What Init does but the fatal stop: the failure comes back with the text
// of the fatal line. startCleaner=false leaves the trash cleaner out, and a
// cacheNow clock drives the mode cache's expiry (tests). May run again,
// replacing the state, while no other thread uses the gateway.
struct InitOptions {
  bool startCleaner = true;
  std::function<cache::Clock::time_point()> cacheNow;
};
Result<void> initState(logger::Log log, std::shared_ptr<db::DB> db, config::FolderCfg* folder, bool useEncrypt,
                       const std::string& keyText, const InitOptions& opt = {});

bool makeSvcFolders();
bool makeSvcFolder(const std::string& path, mode_t mode);

// ---- path-to-mode resolution -------------------------------------------------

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
  svc::Mode mode = svc::Mode::READ_ONLY;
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
  svc::Mode mode = svc::Mode::READ_ONLY;
  bool failed = false;  // the database could not answer (no row is an answer)
};
FolderModeResult sharedFolderSvcMode(std::string_view base);

Result<void> addADUser(const std::string& userID, const std::string& mode, const std::string& authority);

// The system account's uid by name (local and directory accounts).
Result<int64_t> lookupUID(const std::string& name);

// Counts every database lookup made on a cache miss (tests).
uint64_t lookupCount();
// Runs between a cache miss's lookup and the store of its answer (tests).
using LookupHook = void (*)();
void setLookupHook(LookupHook hook);

// ---- trash -------------------------------------------------------------------

std::string newReservedPath(std::string_view name, std::string_view storage, const std::string& path, int64_t owner);
bool isExceptedInTrash(std::string_view name);

// The trash cleaner's loop; ends when st asks (the process's cleaner never).
void CleanTrash(int64_t maxTerm, int64_t checkTerm, std::stop_token st = {});
void CleanTrashDir(int64_t maxTerm);
void cleanDir(const std::string& dir, int64_t now, int64_t maxTerm);

// The cleaner's clock in Unix seconds (tests move it).
using UnixClock = int64_t (*)();
void setTrashClock(UnixClock c);  // nullptr: the system clock
int64_t trashNow();

// "2006-01-02 15:04:05.5 +0900 KST": the modification time in the old-file line.
std::string defaultTimeText(const struct timespec& ts);

// ---- open files --------------------------------------------------------------

// The temporary file of a conversion: kConvPrefix, 16 hex digits, kConvSuffix.
inline constexpr std::string_view kConvPrefix = ".nuvaro-";
inline constexpr std::string_view kConvSuffix = ".enc.tmp";
bool isConversionLeftover(std::string_view name);
// Removes what interrupted conversions left below the storage (start-up,
// before the mount: nothing converts meanwhile).
void removeConversionLeftovers();

// Conversions of plain files into containers done so far (tests).
uint64_t conversionCount();
// Open file nodes alive now (tests).
size_t nodeCount();

}  // namespace nuvaro::fuse
