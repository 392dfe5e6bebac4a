// The program entry: flags, the install directory and the configuration, then
// the start-up and the main run.

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/db/db.h"
#include "common/jwt/jwt.h"
#include "common/logger/logger.h"
#include "common/util/exit.h"
#include "config/config.h"
#include "dto/ad/ad.h"
#include "dto/backup/backup.h"
#include "dto/props/props.h"
#include "dto/shared/shared.h"
#include "dto/svc/svc.h"
#include "dto/tempfile/tempfile.h"
#include "dto/user/user.h"
#include "fuse/mount.h"
#include "platform/cron/cron.h"
#include "platform/path/path.h"
#include "restapi/store/store.h"
#include "restapi/restapi.h"

namespace {

namespace nv = nuvaro;
namespace config = nuvaro::config;
namespace util = nuvaro::util;

struct Flags {
  bool version = false;    // -version
  std::string installDir;  // -i
  bool verbose = false;    // -v
};

void printUsage(const char* prog) {
  fmt::print(stderr,
             "Usage of {}:\n"
             "  -i string\n"
             "    \tapp install directory\n"
             "  -v\tset verbose\n"
             "  -version\n"
             "    \tShow Version\n",
             prog);
}

std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view y : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == y) return true;
  }
  for (std::string_view n : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == n) return false;
  }
  return std::nullopt;
}

enum class Parsed { Run, Help, Bad };

// Flags take one or two dashes; a value follows "=" or comes as the next
// argument; a switch given alone is on. Parsing stops at the first argument
// that is not a flag or after "--"; what follows is ignored.
Parsed parseFlags(int argc, char** argv, Flags& f, std::string& err) {
  int i = 1;
  while (i < argc) {
    const std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      err = fmt::format("bad flag syntax: {}", arg);
      return Parsed::Bad;
    }
    ++i;
    std::string_view value;
    bool hasValue = false;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "version" || name == "v") {
      bool on = true;
      if (hasValue) {
        const auto b = parseBool(value);
        if (!b) {
          err = fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name);
          return Parsed::Bad;
        }
        on = *b;
      }
      (name == "v" ? f.verbose : f.version) = on;
    } else if (name == "i") {
      if (!hasValue) {
        if (i >= argc) {
          err = fmt::format("flag needs an argument: -{}", name);
          return Parsed::Bad;
        }
        value = argv[i++];
      }
      f.installDir = std::string(value);
    } else if (name == "h" || name == "help") {
      return Parsed::Help;
    } else {
      err = fmt::format("flag provided but not defined: -{}", name);
      return Parsed::Bad;
    }
  }
  return Parsed::Run;
}

// The parent of the folder that holds the executable (/opt/q/bin/nuvaro gives
// /opt/q), or "." when the executable's path cannot be read.
std::string defaultInstallDir() {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return ".";
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return nuvaro::path::Dir(nuvaro::path::Dir(buf));
}

// Tree walks hold one descriptor per folder level and the mount keeps one per
// open file: take the whole allowance the system grants.
void raiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// A folder with a "/" at its end, so that /data/fuse2 is not taken for a
// folder inside /data/fuse.
std::string dirForm(std::string_view p) {
  std::string s = nv::path::Clean(p);
  if (!s.ends_with('/')) s += '/';
  return s;
}

// Whether the storage folder is the mount point, lies inside it or holds it:
// the mount would then serve itself or hide the storage.
bool storageOverlapsMount(const config::FolderCfg& f) {
  const std::string storage = dirForm(f.Storage);
  const std::string mount = dirForm(f.Fuse);
  return storage.starts_with(mount) || mount.starts_with(storage);
}

// Ends the process after the database is closed and the log flushed.
[[noreturn]] void shutDown(const nv::logger::Log& log, const std::shared_ptr<nv::db::DB>& db, int status) {
  if (db) db->Close();
  log.Sync();
  util::Exit(status);
}

// Start-up after the configuration is loaded, the main run and the shut-down.
[[noreturn]] void run(config::Config& cfg, bool verbose) {
  auto newLog = nv::logger::NewLog(&cfg.Log, verbose, 0, false);
  if (!newLog) {
    fmt::print(stderr, "{}\n", newLog.error().msg);
    util::Exit(util::kExitPanic);
  }
  const nv::logger::Log log = std::move(*newLog);

  // Checked before anything is made on disk. A folder other accounts use
  // (such as /tmp), one that is no folder, and "/" are refused by their key
  // first ("/" would also overlap the other folder).
  if (auto r = nv::fuse::CheckSvcFolders(cfg.Folder); !r) log.Fatal(r.error().msg);
  if (storageOverlapsMount(cfg.Folder)) {
    log.Errorf("storage dir can't contains fuse dir, storage={} fuse={}", cfg.Folder.Storage, cfg.Folder.Fuse);
    shutDown(log, nullptr, util::kExitFatal);
  }

  auto newDB = nv::db::NewDB(nv::db::DBTypeMySQL, &cfg.DB);
  if (!newDB) log.Panic(newDB.error().msg);
  const std::shared_ptr<nv::db::DB> db = *newDB;

  try {
    (void)nv::props::Init(db);
    nv::jwt::Init(&cfg.JWT);
    const int64_t eventDays = nv::props::Int64(nv::props::key::EventMaxDate);
    nv::restapi::Init(log, &cfg, cfg.FileEncrypt.Key, db, eventDays);
    nv::fuse::Init(log, db, &cfg.Folder, cfg.FileEncrypt.Use, cfg.FileEncrypt.Key);
    if (auto r = nv::ad::Init(log, db); !r) log.Panic(r.error().msg);
    if (auto r = nv::user::Init(db, cfg.Folder.Storage); !r) log.Panic(r.error().msg);
    nv::svc::Init(db);
    if (auto r = nv::shared::Init(db, nv::path::Join(cfg.Folder.Storage, "shared"),
                                  nv::path::Join(cfg.Folder.Fuse, "shared"));
        !r) {
      log.Panic(r.error().msg);
    }
    nv::backup::Init(log, cfg.Folder);
    nv::tempfile::Init(log, &cfg);
    // The temp folder is the server's alone: whatever lies in it now is
    // what uploads that a crash cut short left there.
    if (auto n = nv::restapi::store::ClearTempFolder(cfg.Folder.Temp); !n) {
      log.Errorf("fail to clear temp dir, {}", n.error().msg);
    } else {
      log.Infof("temp dir cleared, dir={} removed={}", cfg.Folder.Temp, *n);
    }

    log.Infof("Quillstow Veyra version={} buildstamp={} storage={} fuse={}", config::AppVersion, config::BuildTime,
              cfg.Folder.Storage, cfg.Folder.Fuse);

    nv::tempfile::GoClean();

    // Directory users the directory no longer knows are removed every night.
    static nv::cron::Cron daily;  // lives until the process ends
    const nv::logger::SessLog cleanupLog = log.NewSessLog("adUserCleanup", false);
    (void)daily.AddFunc("0 0 2 * * *", [cleanupLog] {
      try {
        if (auto r = nv::ad::CleanupOrphanedADUsers(cleanupLog); !r) cleanupLog.Error(r.error().msg);
      } catch (const std::exception& e) {
        cleanupLog.Error(e.what());
      }
    });
    daily.Start();

    nv::restapi::NewServer();

    // Mounts and serves until the filesystem is unmounted or a termination
    // signal ends the loop.
    const int code = nv::fuse::Start();
    // A mount that never came up is a failed start, not a normal end.
    shutDown(log, db, code == 0 ? util::kExitOK : util::kExitFatal);
  } catch (...) {
    db->Close();
    throw;
  }
}

}  // namespace

int main(int argc, char** argv) {
  util::InstallExitHandlers();
  // The termination signals go to the thread that runs the mount loop only,
  // while the loop waits (libfuse catches them there and unmounts): blocked
  // here before any other thread exists, so every thread started later
  // inherits the block. One that comes during the start-up waits for the
  // loop; those that come during the shut-down are only logged.
  nv::fuse::BlockTerminationSignals();
  raiseFileLimit();

  const char* prog = argc > 0 ? argv[0] : "nuvaro";
  Flags flags;
  std::string err;
  switch (parseFlags(argc, argv, flags, err)) {
    case Parsed::Run:
      break;
    case Parsed::Help:
      printUsage(prog);
      util::Exit(util::kExitOK);
    case Parsed::Bad:
      fmt::print(stderr, "{}\n", err);
      printUsage(prog);
      util::Exit(util::kExitUsage);
  }

  if (flags.version) {
    fmt::print("version={} buildstamp={}\n", config::AppVersion, config::BuildTime);
    util::Exit(util::kExitOK);
  }

  std::string installDir = flags.installDir;
  if (installDir.empty()) installDir = defaultInstallDir();
  const std::string cfgPath = nuvaro::path::Join(installDir, "conf/config.yaml");

  auto cfg = config::Load(cfgPath, installDir);
  if (!cfg) {
    fmt::print(stderr, "{}\n", cfg.error().msg);
    util::Exit(util::kExitUsage);
  }

  run(**cfg, flags.verbose);
}
