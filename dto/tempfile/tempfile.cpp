#include "dto/tempfile/tempfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/file/file.h"
#include "common/file/tree.h"
#include "common/util/duration.h"
#include "dto/props/props.h"
#include "platform/path/path.h"
#include "platform/strings/strings.h"

namespace nuvaro::tempfile {

namespace {

using SysClock = std::chrono::system_clock;

// Package state; created once and never destroyed (the cleaner task may
// outlive main).
struct State {
  logger::Log log;
  const config::Config* cfg = nullptr;

  std::mutex goLock;  // serialises GoClean
  std::unique_ptr<Cleaner> current;

  std::mutex clockLock;
  std::function<SysClock::time_point()> clock;
};

State& state() {
  static State* s = new State();
  return *s;
}

SysClock::time_point now() {
  State& s = state();
  std::lock_guard g(s.clockLock);
  return s.clock ? s.clock() : SysClock::now();
}

// "2006-01-02 15:04:05.123456789 +0900 KST": local time, fraction digits
// without trailing zeros.
std::string longTime(const struct timespec& ts) {
  struct tm tm;
  time_t t = ts.tv_sec;
  localtime_r(&t, &tm);
  char head[32], zone[16], abbr[16];
  std::strftime(head, sizeof head, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z", &tm);
  std::strftime(abbr, sizeof abbr, "%Z", &tm);
  std::string frac;
  if (ts.tv_nsec != 0) {
    frac = fmt::format(".{:09}", ts.tv_nsec);
    while (frac.back() == '0') frac.pop_back();
  }
  return fmt::format("{}{} {} {}", head, frac, zone, abbr);
}

SysClock::time_point mtimeOf(const struct stat& st) {
  return SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

struct CleanFrame {
  file::Fd fd;
  std::string path;
  std::vector<std::string> names;
  size_t next = 0;
  SysClock::time_point cutoff;
};

}  // namespace

void Init(logger::Log log, const config::Config* cfg) {
  State& s = state();
  std::lock_guard g(s.goLock);
  s.log = std::move(log);
  s.cfg = cfg;
}

bool IsTempFile(std::string_view p) {
  if (auto i = p.rfind('/'); i != std::string_view::npos) p.remove_prefix(i + 1);
  if (p.empty()) return false;
  if (auto dot = p.rfind('.'); dot != std::string_view::npos && strings::EqualFoldASCII(p.substr(dot), ".tmp"))
    return true;
  return p.front() == '.' || p.front() == '~' || p.back() == '~';
}

namespace {

// CleanDir that also ends early, without error, once st is signalled (a
// replaced cleaner then stops within one entry).
Result<void> cleanDir(const std::string& dir, std::stop_token st) {
  const logger::Log& log = state().log;
  std::vector<CleanFrame> stack;
  // Lists a folder and takes its cut-off. The root may be reached through a
  // link (the configured storage folder); nothing below it is followed.
  auto push = [&](int atFd, const std::string& name, std::string p, bool root) -> Result<bool> {
    int fd = ::openat(atFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (root ? 0 : O_NOFOLLOW));
    if (fd < 0) {
      if (!root && errno == ENOENT) return false;  // gone since its parent was listed
      return std::unexpected(SysError("open", p));
    }
    file::Fd owned(fd);
    auto names = file::ReadDirNames(owned.get(), p);
    if (!names) return std::unexpected(names.error());
    log.Debugf("dir={}, file count: {}", p, names->size());
    auto cutoff = now() - std::chrono::hours(1);
    stack.push_back(CleanFrame{std::move(owned), std::move(p), std::move(*names), 0, cutoff});
    return true;
  };
  if (auto r = push(AT_FDCWD, dir, dir, true); !r) return std::unexpected(r.error());

  while (!stack.empty()) {
    if (st.stop_requested()) return {};
    CleanFrame& f = stack.back();
    if (f.next == f.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string name = f.names[f.next++];
    struct stat sb;
    if (::fstatat(f.fd.get(), name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone: nothing to clean
    std::string p = path::Join(f.path, name);
    if (S_ISDIR(sb.st_mode)) {
      if (auto r = push(f.fd.get(), name, std::move(p), false); !r) return std::unexpected(r.error());
      continue;
    }
    if (!IsTempFile(name)) continue;
    // A file removed while open, which the mount delivers to the trash.
    if (file::IsFuseHiddenName(name)) continue;
    if (mtimeOf(sb) >= f.cutoff) {
      log.Debugf("temp file[{}] is not removed, modTime={}", p, longTime(sb.st_mtim));
      continue;
    }
    if (::unlinkat(f.fd.get(), name.c_str(), 0) != 0) {
      if (errno == ENOENT) continue;  // removed by someone else meanwhile
      return Wrap(SysError("remove", p), "fail to clean temp file[{}], {}", p);
    }
    log.Infof("temp file[{}] is removed", p);
  }
  return {};
}

}  // namespace

Result<void> CleanDir(const std::string& dir) { return cleanDir(dir, {}); }

Cleaner::Cleaner(logger::Log log, std::string dir, config::Duration checkTerm)
    : log_(std::move(log)), dir_(std::move(dir)), checkTerm_(checkTerm) {}

Cleaner::~Cleaner() {
  Stop();
  if (task_.joinable()) task_.join();
}

std::shared_ptr<Cleaner> NewCleaner(logger::Log log, std::string dir, config::Duration checkTerm) {
  return std::make_shared<Cleaner>(std::move(log), std::move(dir), checkTerm);
}

void Cleaner::Start() {
  if (task_.joinable()) return;
  task_ = std::jthread([this, st = stop_.get_token()] { run(st); });
}

void Cleaner::Stop() { stop_.request_stop(); }

// A hundred years of 100 ms ticks.
constexpr int64_t kMaxTicks = int64_t{100} * 365 * 24 * 3600 * 10;

void Cleaner::run(std::stop_token st) {
  const std::string term = util::FormatDuration(checkTerm_);
  log_.Infof("temp file cleaner task is started, dir={}, term={}", dir_, term);
  // The period in whole 100 ms ticks, as the settings promise: below one
  // tick there is no next clean.
  const int64_t ticks = std::chrono::duration_cast<std::chrono::milliseconds>(checkTerm_).count() / 100;
  std::mutex m;
  std::condition_variable_any cv;
  while (!st.stop_requested()) {
    log_.Infof("temp file cleaner is started, dir: {}", dir_);
    if (auto r = cleanDir(dir_, st); !r) {
      log_.Errorf("fail to clean temp dir[{}], {}", dir_, r.error().msg);
    } else {
      log_.Infof("clean temp dir[{}] is done", dir_);
    }
    std::unique_lock lk(m);
    // No next clean below one tick; none either in a period longer than the
    // clock can add up.
    if (ticks <= 0 || ticks > kMaxTicks) {
      cv.wait(lk, st, [] { return false; });
    } else {
      cv.wait_for(lk, st, std::chrono::milliseconds(ticks * 100), [] { return false; });
    }
  }
  log_.Infof("temp file cleaner task is stopped, dir={}, term={}", dir_, term);
  done_.store(true);
}

void GoClean() {
  State& s = state();
  std::lock_guard g(s.goLock);
  // The old task ends within one entry of a clean under way, so waiting
  // for it here is short and leaves no thread behind.
  s.current.reset();
  if (!props::Bool(props::key::UseTempFileClean)) return;
  int64_t term = props::Int64(props::key::TempFileCleanTerm);
  // Seconds beyond what a nanosecond count holds mean "never again".
  constexpr int64_t maxSecs = std::numeric_limits<int64_t>::max() / 1000000000;
  term = std::clamp(term, -maxSecs, maxSecs);
  std::string dir = s.cfg ? s.cfg->Folder.Storage : "";
  s.current = std::make_unique<Cleaner>(s.log, dir, std::chrono::seconds(term));
  s.current->Start();
}

void TEST_SetClock(std::function<std::chrono::system_clock::time_point()> now) {
  State& s = state();
  std::lock_guard g(s.clockLock);
  s.clock = std::move(now);
}

}  // namespace nuvaro::tempfile
