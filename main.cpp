// The program entry: flags, the install directory and the configuration, then
// the start-up and the main run.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/util/exit.h"
#include "config/config.h"
#include "platform/path/path.h"

namespace {

namespace config = nuvaro::config;
namespace util = nuvaro::util;

struct Flags {
  bool version = false;   // -version
  std::string installDir; // -i
  bool verbose = false;   // -v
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

// Start-up after the configuration is loaded, the main run and the shut-down;
// answers the exit status.
int run([[maybe_unused]] config::Config& cfg, [[maybe_unused]] bool verbose,
        [[maybe_unused]] const std::string& installDir) {
  return util::kExitOK;
}

}  // namespace

int main(int argc, char** argv) {
  util::InstallExitHandlers();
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

  util::Exit(run(**cfg, flags.verbose, installDir));
}
