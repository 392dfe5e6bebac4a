#pragma once
// The filesystem gateway's public face: what the program, the REST server
// and the test fixtures outside fuse/ use. Everything else in fuse/ is the
// gateway's own (each source file's header: gateway.h, mode.h, trash.h,
// handles.h, beneath.h, callbacks.h, native.h, loop.h, state.h); only
// fuse/'s tests, the mount harness and the gateway benchmarks, which test
// its internals on purpose, include those.

#include <memory>
#include <string>
#include <string_view>

#include "common/db/db.h"
#include "common/logger/logger.h"
#include "config/config.h"
#include "dto/disk_mon/disk_mon.h"
#include "platform/error/error.h"

namespace nuvaro::fuse {

// Keeps the logger, database and the Folder section (rewritten in place:
// Storage, Fuse and Temp become absolute and end in "/"), decodes the file
// key, makes the service folders, the disk monitor and the trash cleaner.
// Stops the process (fatal line) when it cannot.
void Init(logger::Log log, std::shared_ptr<db::DB> db, config::FolderCfg* folder, bool useEncrypt,
          const std::string& keyText);

// Whether the server may take over the temp, storage and mount folders: each
// one it makes, or a folder that only root (or group root) can write into,
// by its mode or its ACL, not sticky, not "/", and that no other account can
// put something else in place of. The error
// names the first refused key and folder. Init checks the same before it
// changes any of them.
Result<void> CheckSvcFolders(const config::FolderCfg& folder);

// Mounts the storage tree at the Fuse folder and serves it until it is
// unmounted or a termination signal ends the loop, then logs the end.
// Answers the mount's status: 0 when it served and ended, 1 when it could
// not be made or its loop failed. The calling thread takes the termination
// signals only while the loop waits (one that came earlier ends the loop as
// soon as it waits); from the loop's end on, those that still come are
// logged and change nothing, so the shut-down always runs to its end.
int Start();

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread: done from the
// start, before other threads exist, so they stay blocked in every thread,
// the one that runs the mount loop included, which takes them while the
// loop waits.
void BlockTerminationSignals();

// The Folder section after Init: Storage, Fuse and Temp end in "/".
const config::FolderCfg& Folder();

// Drops the cached mode of a folder (absolute storage path or mount path).
void SvcModeCacheRemove(std::string_view folderPath);

// Replaces the disk monitor from the current settings (disk_max_ratio,
// disk_check_term).
void NewDiskMon();

// The current disk monitor, or null.
disk_mon::DiskMon* DiskMonitor();

}  // namespace nuvaro::fuse
