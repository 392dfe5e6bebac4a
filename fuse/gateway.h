#pragma once
// The gateway's process-wide state behind fuse/mount.h (gateway.cpp): its
// start-up, the service folders, and the two helpers that make folders and
// give paths to their owners. Everything here is set up once by Init before
// the mount and read by FUSE worker threads afterwards. Internal to fuse/.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/db/db.h"
#include "common/logger/logger.h"
#include "config/config.h"
#include "fuse/mount.h"
#include "platform/cache/cache.h"
#include "platform/error/error.h"

namespace nuvaro::fuse {

// The gateway's logger, folders and encryption state after Init.
const logger::Log& Log();
const std::string& SharedRoot();  // Storage + "shared", no trailing "/"
bool UseEncrypt();
const std::string& FileKey();  // the decoded key bytes
int MaxDiskRatio();

// Makes path with its parents; the last directory is given to owner (0755)
// or left open (0777). An existing path is a success.
Result<void> makeDir(const std::string& path, int64_t owner);
// Owner > 0: chown to owner and the process's group, then ownedMode;
// otherwise openMode only. Works on the entry itself, never through a link.
Result<void> chOwnMod(const std::string& path, int64_t owner, mode_t ownedMode, mode_t openMode);
// Same on an open descriptor.
Result<void> chOwnModFd(int fd, const std::string& path, int64_t owner, mode_t ownedMode, mode_t openMode);

// What Init does but the fatal stop, for tests and benchmarks: the failure
// comes back with the text of the fatal line. startCleaner=false leaves the
// trash cleaner out, and a cacheNow clock drives the mode cache's expiry.
// May run again, replacing the state, while no other thread uses the gateway.
struct TEST_InitOptions {
  bool startCleaner = true;
  std::function<cache::Clock::time_point()> cacheNow;
};
Result<void> TEST_InitState(logger::Log log, std::shared_ptr<db::DB> db, config::FolderCfg* folder, bool useEncrypt,
                            const std::string& keyText, const TEST_InitOptions& opt = {});

bool makeSvcFolders();
bool makeSvcFolder(const std::string& path, mode_t mode);

}  // namespace nuvaro::fuse
