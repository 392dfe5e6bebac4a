// The gateway as the program starts it, for the mount tests: loads
// conf/config.yaml of an install folder, runs the start-up steps the gateway
// needs and serves the mount until it is unmounted.
//
//   nuvaro_fuse_harness -i <install dir> [-v] [-p]
//
// -v copies the log to standard output; -p ends the harness (SIGKILL) when
// the process that started it ends, so a test killed on its time-out leaves
// no mount behind.

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "common/db/db.h"
#include "common/logger/logger.h"
#include "common/util/exit.h"
#include "config/config.h"
#include "dto/backup/backup.h"
#include "dto/event/event.h"
#include "dto/props/props.h"
#include "dto/svc/svc.h"
#include "dto/user/user.h"
#include "fuse/callbacks.h"  // internal: the fault boundary
#include "fuse/mount.h"
#include "platform/path/path.h"

namespace nv = nuvaro;

#if defined(__SANITIZE_THREAD__)
// A plain file's read answered by descriptor is read by libfuse after the
// callback has returned; the release that closes the descriptor comes from
// the kernel only after that read's reply. ThreadSanitizer cannot see that
// order through /dev/fuse and reports the close as racing with the read.
extern "C" const char* __tsan_default_suppressions() { return "race:nuvaro::fuse::fileEx::~fileEx\n"; }
#endif

int main(int argc, char** argv) {
  nv::util::InstallExitHandlers();
  // Only the thread that runs the loop takes the termination signals.
  nv::fuse::BlockTerminationSignals();

  std::string installDir;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-i" && i + 1 < argc) {
      installDir = argv[++i];
    } else if (a == "-v") {
      verbose = true;
    } else if (a == "-p") {
      const pid_t parent = ::getppid();
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) return nv::util::kExitUsage;
    } else {
      std::fprintf(stderr, "usage: %s -i <install dir> [-v] [-p]\n", argv[0]);
      return nv::util::kExitUsage;
    }
  }
  if (installDir.empty()) {
    std::fprintf(stderr, "usage: %s -i <install dir> [-v] [-p]\n", argv[0]);
    return nv::util::kExitUsage;
  }

  auto cfg = nv::config::Load(nv::path::Join(installDir, "conf/config.yaml"), installDir);
  if (!cfg) {
    std::fprintf(stderr, "%s\n", cfg.error().msg.c_str());
    nv::util::Exit(nv::util::kExitUsage);
  }
  nv::config::Config& c = **cfg;
  auto log = nv::logger::NewLog(&c.Log, verbose, 0, false);
  if (!log) {
    std::fprintf(stderr, "%s\n", log.error().msg.c_str());
    nv::util::Exit(nv::util::kExitUsage);
  }
  auto db = nv::db::NewDB(nv::db::DBTypeMySQL, &c.DB);
  if (!db) log->Panic(db.error().msg);

  (void)nv::props::Init(*db);
  if (auto r = nv::event::Init(*db); !r) log->Panic(r.error().msg);
  nv::fuse::Init(*log, *db, &c.Folder, c.FileEncrypt.Use, c.FileEncrypt.Key);
  if (auto r = nv::user::Init(*db, c.Folder.Storage); !r) log->Panic(r.error().msg);
  nv::svc::Init(*db);
  nv::backup::Init(*log, c.Folder);

  // The program's own entry; a fault is logged as the callbacks log theirs.
  try {
    (void)nv::fuse::Start();
  } catch (const std::exception& e) {
    nv::fuse::detail::logFault("start", e.what());
  }
  (*db)->Close();
  log->Sync();
  nv::util::Exit(nv::util::kExitOK);
}
