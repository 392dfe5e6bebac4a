#include "platform/proc/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/io/io.h"
#include "platform/strings/strings.h"

namespace nuvaro::proc {

namespace {

using io::Fd;

// A close-on-exec pipe whose ends are both above 2, so that placing them on
// 0, 1 and 2 in the child never overwrites one end with another (a process
// started with a closed stdin would otherwise get pipe ends there).
Result<std::pair<Fd, Fd>> makePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(SysError("pipe"));
  Fd ends[2] = {Fd(p[0]), Fd(p[1])};
  for (auto& e : ends) {
    if (e.get() > 2) continue;
    int moved = ::fcntl(e.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return std::unexpected(SysError("fcntl"));
    e = Fd(moved);
  }
  return std::pair<Fd, Fd>(std::move(ends[0]), std::move(ends[1]));
}

struct SpawnState {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnState() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnState() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

// Keeps SIGPIPE from this thread while stdin is fed: a child that exits
// without reading makes write fail with EPIPE instead of killing us. A
// SIGPIPE raised meanwhile is consumed before the mask is restored.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipeset_);
    sigaddset(&pipeset_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeset_, &old_);
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipeset_, nullptr, &zero) == SIGPIPE) {}
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipeset_;
  sigset_t old_;
  bool wasPending_ = false;
};

Error startError(const std::string& program, int err) {
  if (err == ENOENT && program.find('/') == std::string::npos) {
    return Error(ErrKind::NotExist, fmt::format("exec: \"{}\": executable file not found in $PATH", program), err);
  }
  return SysError("fork/exec " + program, err);
}

std::string signalName(int sig) {
  const char* s = ::sigdescr_np(sig);
  if (s == nullptr) return fmt::format("signal {}", sig);
  return strings::ToLowerASCII(s);
}

// The program's path: a name with a "/" as it is, otherwise the first
// executable regular file of that name in the child's PATH. Empty when none.
std::string lookPath(const std::string& program, const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  std::string_view dirs;
  for (const auto& e : env) {
    if (e.starts_with("PATH=")) dirs = std::string_view(e).substr(5);
  }
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    // A relative PATH entry would make the server's working folder decide.
    if (dir.starts_with('/')) {
      std::string p = dir + "/" + program;
      struct stat st;
      if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0) return p;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return "";
}

std::atomic<Runner*> g_runner{nullptr};

Runner& realRunner() {
  // Never destroyed: other threads may still run programs at exit.
  static Runner* r = new SpawnRunner;
  return *r;
}

}  // namespace

std::vector<std::string> ChildEnv(const Cmd& cmd) {
  std::vector<std::string> env = {std::string("PATH=") + kChildPath, std::string("LANG=") + kChildLang};
  for (const auto& v : cmd.Env) {
    auto eq = v.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string_view name(v.data(), eq + 1);
    bool replaced = false;
    for (auto& e : env) {
      if (e.starts_with(name)) {
        e = v;
        replaced = true;
        break;
      }
    }
    if (!replaced) env.push_back(v);
  }
  return env;
}

std::string Output::StatusText() const {
  if (Signal != 0) return "signal: " + signalName(Signal);
  if (ExitStatus != 0) return fmt::format("exit status {}", ExitStatus);
  return "";
}

Result<Output> SpawnRunner::Run(const Cmd& cmd) {
  if (cmd.Program.empty()) return Err(ErrKind::Invalid, "exec: no command");

  std::vector<char*> argv;
  argv.reserve(cmd.Args.size() + 2);
  argv.push_back(const_cast<char*>(cmd.Program.c_str()));
  for (const auto& a : cmd.Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  auto outPipe = makePipe();
  if (!outPipe) return std::unexpected(outPipe.error());
  auto errPipe = makePipe();
  if (!errPipe) return std::unexpected(errPipe.error());
  std::optional<std::pair<Fd, Fd>> inPipe;
  if (cmd.Stdin) {
    auto p = makePipe();
    if (!p) return std::unexpected(p.error());
    inPipe = std::move(*p);
  }

  SpawnState st;
  int rc = 0;
  if (inPipe) {
    rc = posix_spawn_file_actions_adddup2(&st.fa, inPipe->first.get(), 0);
  } else {
    rc = posix_spawn_file_actions_addopen(&st.fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&st.fa, outPipe->second.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&st.fa, errPipe->second.get(), 2);
  // Nothing the server holds open (sockets, the FUSE channel, database
  // connections, files) may reach a system program.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&st.fa, 3);
  // The server ignores SIGPIPE and blocks signals in most threads; a program
  // must start with the ordinary defaults.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&st.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&st.attr, &all);
  if (rc == 0) rc = posix_spawnattr_setflags(&st.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) return std::unexpected(SysError("posix_spawn", rc));

  std::vector<std::string> envText = ChildEnv(cmd);
  std::vector<char*> envp;
  envp.reserve(envText.size() + 1);
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = lookPath(cmd.Program, envText);
  if (path.empty()) return std::unexpected(startError(cmd.Program, ENOENT));

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, path.c_str(), &st.fa, &st.attr, argv.data(), envp.data());
  // The child's ends now belong to the child alone.
  outPipe->second.reset();
  errPipe->second.reset();
  if (inPipe) inPipe->first.reset();
  if (rc != 0) return std::unexpected(startError(cmd.Program, rc));

  Output out;
  Fd& outFd = outPipe->first;
  Fd& errFd = errPipe->first;
  Fd inFd;
  std::string_view pending;
  std::optional<SigpipeGuard> sigpipe;
  if (inPipe) {
    inFd = std::move(inPipe->second);
    pending = *cmd.Stdin;
    if (pending.empty()) {
      inFd.reset();
    } else {
      ::fcntl(inFd.get(), F_SETFL, ::fcntl(inFd.get(), F_GETFL) | O_NONBLOCK);
      sigpipe.emplace();
    }
  }

  Error ioErr;
  bool failed = false;
  char buf[65536];
  while (outFd || errFd || inFd) {
    pollfd pfd[3];
    Fd* owner[3];
    std::string* sink[3];
    nfds_t n = 0;
    if (outFd) {
      pfd[n] = {outFd.get(), POLLIN, 0};
      owner[n] = &outFd;
      sink[n++] = &out.Stdout;
    }
    if (errFd) {
      pfd[n] = {errFd.get(), POLLIN, 0};
      owner[n] = &errFd;
      sink[n++] = &out.Stderr;
    }
    if (inFd) {
      pfd[n] = {inFd.get(), POLLOUT, 0};
      owner[n] = &inFd;
      sink[n++] = nullptr;
    }
    if (::poll(pfd, n, -1) < 0) {
      if (errno == EINTR) continue;
      ioErr = SysError("poll");
      failed = true;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (pfd[i].revents == 0) continue;
      if (sink[i] == nullptr) {
        ssize_t w = ::write(inFd.get(), pending.data(), pending.size());
        if (w > 0) {
          pending.remove_prefix(static_cast<size_t>(w));
          if (pending.empty()) inFd.reset();
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          inFd.reset();  // EPIPE: the program stopped reading; its exit status tells the rest
        }
        continue;
      }
      ssize_t r = ::read(pfd[i].fd, buf, sizeof buf);
      if (r > 0) {
        sink[i]->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        owner[i]->reset();
      }
    }
  }
  outFd.reset();
  errFd.reset();
  inFd.reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(SysError("wait"));
  }
  if (failed) return std::unexpected(ioErr);
  if (WIFSIGNALED(status)) {
    out.Signal = WTERMSIG(status);
    out.ExitStatus = -1;
  } else {
    out.ExitStatus = WEXITSTATUS(status);
  }
  return out;
}

Runner& Default() {
  Runner* r = g_runner.load(std::memory_order_acquire);
  return r != nullptr ? *r : realRunner();
}

Runner* TEST_SetDefault(Runner* r) { return g_runner.exchange(r, std::memory_order_acq_rel); }

Result<Output> Run(const Cmd& cmd) { return Default().Run(cmd); }

Result<Output> Check(const Cmd& cmd, Runner& r) {
  auto out = r.Run(cmd);
  if (!out) return out;
  if (!out->Success()) return Err(out->StatusText());
  return out;
}

}  // namespace nuvaro::proc
