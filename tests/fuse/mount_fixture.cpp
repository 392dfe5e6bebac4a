/*
 * Runs the gateway harness as a child process against a scratch database and a temporary folder
 * tree, so tests can work on a real FUSE mount. The constructor lays out the folders and the rows;
 * Start or RunToEnd then writes the configuration and spawns the child. Start watches the kernel's
 * mount table until the mount point appears. The state shared by these steps is pid_: above zero
 * it names a child not yet reaped, and whoever reaps it sets it to -1. Set-up failures throw,
 * while spawn and start failures are reported through gtest.
 */
#include "tests/fuse/mount_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

extern char** environ;

namespace nuvaro::fusetest {

namespace {

using namespace std::chrono_literals;

// Folds a wait status into one number as a shell does: exit code 2 gives 2, and death by SIGKILL
// (9) gives 128 + 9 = 137.
int decodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// Creates each prefix in turn: "/a/b" yields "" (skipped), "/a" and "/a/b". Results of mkdir are
// ignored, so existing folders are fine. The umask trims the mode given to mkdir; the closing
// chmod sets it exactly, but on the last folder only.
void mkdirs(const std::string& p, mode_t mode) {
  std::string cur;
  size_t i = 0;
  while (i <= p.size()) {
    size_t end = p.find('/', i);
    if (end == std::string::npos) end = p.size();
    cur = p.substr(0, end);
    if (!cur.empty()) ::mkdir(cur.c_str(), mode);
    i = end + 1;
  }
  ::chmod(p.c_str(), mode);
}

}  // namespace

// If a pipe or the spawn fails, only err is filled in and status keeps its default. There is no
// time limit: the call lasts until the program has closed its output and ended.
Outcome Command(const std::vector<std::string>& argv, const std::string& input) {
  Outcome o;
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's ends out of the child; the dup2 copies at 0, 1 and 2 stay
  // open. A child that inherited in[1] would hold its own input open and never see its end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    o.err = "pipe failed";
    return o;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // The spawn call wants writable char pointers, so they point into a copy, which must not change
  // once they are taken.
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  // The parent drops the child's ends next: an open out[1] or err[1] here would keep the reads
  // below from ever reaching end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    o.err = fmt::format("spawn {}: {}", argv[0], std::strerror(rc));
    return o;
  }
  // Feed and drain together: a program that answers while it reads would
  // otherwise block on a full pipe.
  size_t written = 0;
  if (input.empty()) {
    ::close(in[1]);
    // poll skips entries with a negative descriptor, so -1 marks a stream as finished, here and in
    // the loop.
    in[1] = -1;
  } else {
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  }
  struct pollfd pf[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
  char buf[65536];
  // Ends when both outputs are closed, even if input is left over. A background process that
  // inherited them keeps the loop waiting.
  while (pf[0].fd >= 0 || pf[1].fd >= 0) {
    if (::poll(pf, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pf[2].fd >= 0 && pf[2].revents != 0) {
      const ssize_t n = ::write(pf[2].fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // A full pipe (EAGAIN) is tried again after the next poll. Closing after the last byte is
      // what gives the child its end of input.
      if ((n < 0 && errno != EAGAIN) || written == input.size()) {
        ::close(pf[2].fd);
        pf[2].fd = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a closed pipe may report only POLLHUP, and the
      // read then returns 0 and retires the entry.
      if (pf[i].fd < 0 || pf[i].revents == 0) continue;
      const ssize_t n = ::read(pf[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(pf[i].fd);
        pf[i].fd = -1;
        continue;
      }
      (i == 0 ? o.out : o.err).append(buf, static_cast<size_t>(n));
    }
  }
  if (pf[2].fd >= 0) ::close(pf[2].fd);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
  o.status = decodeStatus(st);
  return o;
}

Outcome Sh(const std::string& script) { return Command({"/bin/sh", "-c", script}); }

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mode given to open counts only for a new file and is cut by the umask, so the chmod at the
// end sets it for existing files too. The loop carries on after short writes.
void WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error(fmt::format("open {}: {}", path, std::strerror(errno)));
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error(fmt::format("write {}: {}", path, std::strerror(errno)));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  ::chmod(path.c_str(), mode);
}

// Compares path with the fifth field of each line, the mount point, so it must be spelled exactly
// as the kernel lists it. Reading the table does not touch the mount itself, so this works even
// when its server no longer answers.
bool IsMounted(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point;
    f >> id >> parent >> dev >> root >> point;
    if (point == path) return true;
  }
  return false;
}

// Gives the reason for the first requirement that is not met, or nothing when the mount tests can
// run.
std::optional<std::string> MountUnavailable() {
  if (::geteuid() != 0) return "the mount tests run as root";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
  if (Command({"fusermount", "-V"}).status != 0) return "no fusermount";
  return std::nullopt;
}

// ---- Mount ----------------------------------------------------------------------

Mount::Mount(MountConfig cfg) : cfg_(std::move(cfg)), dir_("nuvaro-mount-") {
  // The scratch database comes first because db_ connects with its settings; writeConfig hands the
  // same ones to the harness.
  scratch_ = std::make_unique<testsupport::ScratchDB>();
  auto d = db::NewDB(db::DBTypeMySQL, &scratch_->Cfg());
  if (!d) throw std::runtime_error(d.error().msg);
  db_ = *d;

  // Other accounts reach the mount through it (mkdtemp made it 0700).
  ::chmod(dir_.Path().c_str(), 0755);
  storage_ = dir_.Sub("storage");
  mnt_ = dir_.Sub("fuse");
  temp_ = dir_.Sub("temp");
  logBase_ = dir_.Sub("log/server");
  mkdirs(storage_, 0755);
  // The tmpfs has to be mounted before users and shared are made, or it would hide them. Its size
  // caps what the storage folder can hold.
  if (cfg_.tmpfsBytes > 0) {
    const std::string opts = fmt::format("size={},mode=0755", cfg_.tmpfsBytes);
    if (::mount("tmpfs", storage_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
      throw std::runtime_error(fmt::format("mount tmpfs: {}", std::strerror(errno)));
    }
    tmpfs_ = true;
  }
  mkdirs(storage_ + "/users", 0755);
  mkdirs(storage_ + "/shared", 0777);
  mkdirs(mnt_, 0755);
  mkdirs(temp_, 0755);
  mkdirs(dir_.Sub("log"), 0755);
  mkdirs(dir_.Sub("conf"), 0755);
  for (const auto& [k, v] : cfg_.props) {
    Exec("INSERT INTO tbl_props (f_name, f_value) VALUES (?, ?)", {k, v});
  }
}

Mount::~Mount() { stop(); }

void Mount::Exec(std::string_view sql, std::initializer_list<db::Value> args) {
  auto r = db_->Exec(sql, args);
  if (!r) throw std::runtime_error(fmt::format("{}: {}", sql, r.error().msg));
}

// Returns the first column of the first row; no row gives nullopt, while a failed query throws.
std::optional<std::string> Mount::QueryOne(std::string_view sql, std::initializer_list<db::Value> args) {
  auto r = db_->Query(sql, args);
  if (!r) throw std::runtime_error(fmt::format("{}: {}", sql, r.error().msg));
  if (r->empty() || r->front().Values().empty()) return std::nullopt;
  return r->front().Values().front();
}

void Mount::SharedFolder(const std::string& name, const std::string& mode) {
  mkdirs(S("shared/" + name), 0777);
  Exec("INSERT INTO tbl_folder (f_path, f_svc_mode) VALUES (?, ?)", {S("shared/" + name), mode});
}

// The id must be an account of this machine, checked before anything is made. The home folder goes
// to that account's user, but to the group of the test process.
void Mount::UserFolder(const std::string& id, const std::string& mode, const std::string& authority) {
  const struct passwd* pw = ::getpwnam(id.c_str());
  if (pw == nullptr) throw std::runtime_error("no system account " + id);
  const std::string home = S("users/" + id);
  mkdirs(home, 0755);
  if (::chown(home.c_str(), pw->pw_uid, ::getgid()) != 0) throw std::runtime_error("chown " + home);
  Exec("INSERT INTO tbl_user (f_id, f_svc_mode, f_authority, f_acct_type) VALUES (?, ?, ?, 'SYSTEM')",
       {id, mode, authority});
}

// Doubled braces are fmt's escape, so the file holds the literal ${NUVARO_TEST_HARNESS_DBPW};
// spawn puts the password itself in the child's environment.
void Mount::writeConfig() {
  const auto& c = scratch_->Cfg();
  const std::string yaml = fmt::format(
      "log:\n  path: {}\n  level: {}\n  maxAge: 7d\n"
      "db:\n  ip: {}\n  port: {}\n  userID: {}\n  userPW: ${{NUVARO_TEST_HARNESS_DBPW}}\n  dbName: {}\n  timeout: 5s\n"
      "folder:\n  storage: {}\n  fuse: {}\n  temp: {}\n"
      "fileEncrypt:\n  use: {}\n  key: {}\n"
      "jwt:\n  secretB64: c2VjcmV0\n"
      "totp:\n  issuer: Quillstow\n",
      logBase_, cfg_.logLevel, c.IP, c.Port, c.UserID, c.DBName, storage_, mnt_, temp_, cfg_.encrypt ? "true" : "false",
      kKeyB64);
  WriteFile(dir_.Sub("conf/config.yaml"), yaml, 0600);
}

// Returns true once the process is started, not once it is mounted. Both pointer arrays are built
// only after their strings are complete, since a later push_back could move the strings.
bool Mount::spawn() {
  writeConfig();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("NUVARO_TEST_HARNESS_DBPW=" + scratch_->Cfg().UserPW);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // -p: the harness ends with this process, so a test killed on its
  // time-out leaves no mount behind (auto_unmount removes it).
  std::vector<std::string> args = cfg_.wrapper;
  // The harness command follows the wrapper: {"w", "x"} gives w x harness -i dir -p, and w is the
  // program spawned. pid_ is then the wrapper's process, which is the one signalled and waited
  // for.
  for (const char* a : {NUVARO_FUSE_HARNESS, "-i"}) args.emplace_back(a);
  args.push_back(dir_.Path());
  args.emplace_back("-p");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string& bin = args.front();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Output goes to files because nothing drains a pipe while the tests run. Each spawn truncates
  // them, so they show the latest run only.
  posix_spawn_file_actions_addopen(&fa, 1, dir_.Sub("harness.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, dir_.Sub("harness.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int rc = ::posix_spawnp(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    // A failed spawn leaves pid_ unspecified, and -1 makes the pid_ <= 0 guards hold; kill with -1
    // would signal every process it may reach.
    pid_ = -1;
    ADD_FAILURE() << "spawn " << bin << ": " << std::strerror(rc);
    return false;
  }
  return true;
}

bool Mount::Start() {
  if (!spawn()) return false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (IsMounted(mnt_)) return true;
    int st = 0;
    // Noticing an early exit here reports its cause at once instead of after the full 60 seconds.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      ADD_FAILURE() << "the harness ended with " << decodeStatus(st) << " before mounting:\n"
                    << ReadFile(dir_.Sub("harness.err")) << "\n"
                    << LogText();
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "no mount after 60s:\n" << LogText();
  return false;
}

// Returns -1 when there is no child, when waitpid fails and when time runs out. Only the time-out
// leaves pid_ set, which is how callers can tell a child that is still running.
int Mount::waitExit(int seconds) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return decodeStatus(st);
    }
    if (r < 0 && errno != EINTR) {
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

int Mount::RunToEnd(int seconds) {
  if (!spawn()) return -1;
  const int st = waitExit(seconds);
  // Only a child that outlived its time is killed; in the other cases pid_ is already -1 and Kill
  // does nothing.
  if (st < 0) Kill();
  return st;
}

// Meant for signals that end the child: after any other it waits 30 seconds, returns -1 and leaves
// the child running.
int Mount::Signal(int sig) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  return waitExit(30);
}

Outcome Mount::Client(const std::string& sql) {
  // The password goes in an option file, not on the command line.
  const auto& c = scratch_->Cfg();
  const std::string cnf = dir_.Sub("conf/client.cnf");
  WriteFile(cnf,
            fmt::format("[client]\nhost={}\nport={}\nuser={}\npassword={}\ndatabase={}\n", c.IP, c.Port, c.UserID,
                        c.UserPW, c.DBName),
            0600);
  // The client accepts --defaults-file only as its first option.
  return Command({"mariadb", "--defaults-file=" + cnf, "-e", sql});
}

// Unmounting ends the harness's loop, so its exit status follows. If fusermount fails, the test is
// marked failed and the wait still runs.
int Mount::Unmount() {
  const Outcome o = Command({"fusermount", "-u", mnt_});
  EXPECT_EQ(o.status, 0) << o.err;
  return waitExit(30);
}

// SIGKILL cannot be caught, so the wait needs no deadline, but the harness gets no chance to
// unmount.
void Mount::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {}
  pid_ = -1;
}

// Goes from gentle to forced: unmount, up to 20 seconds to exit, kill, up to 2 seconds (100 x
// 20ms) for the mount to vanish, then a lazy detach. The tmpfs goes last because the harness works
// on files in it.
void Mount::stop() {
  if (pid_ > 0) {
    if (IsMounted(mnt_)) Command({"fusermount", "-u", mnt_});
    if (waitExit(20) < 0 && pid_ > 0) Kill();
  }
  // auto_unmount removes the mount once the harness is gone; never leave one.
  for (int i = 0; i < 100 && IsMounted(mnt_); ++i) std::this_thread::sleep_for(20ms);
  if (IsMounted(mnt_)) Command({"umount", "-l", mnt_});
  if (tmpfs_) {
    // A plain umount fails while something still uses the tmpfs; MNT_DETACH takes it out of the
    // tree anyway.
    if (::umount(storage_.c_str()) != 0) ::umount2(storage_.c_str(), MNT_DETACH);
    tmpfs_ = false;
  }
}

// Joins the files whose names start with "server.", sorted because readdir promises no order. A
// plain "server" entry does not match, and a missing log folder gives an empty text.
std::string Mount::LogText() const {
  std::vector<std::string> names;
  const std::string dir = dir_.Sub("log");
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n.starts_with("server.")) names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += ReadFile(dir + "/" + n);
  return out;
}

}  // namespace nuvaro::fusetest
