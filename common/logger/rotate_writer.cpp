#include "common/logger/rotate_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "platform/io/io.h"

namespace nuvaro::logger {

namespace {

constexpr std::chrono::nanoseconds kDefaultMaxAge = std::chrono::hours(24 * 7);

std::string_view dirName(std::string_view p) {
  auto i = p.rfind('/');
  if (i == std::string_view::npos) return ".";
  if (i == 0) return "/";
  return p.substr(0, i);
}

std::string_view baseName(std::string_view p) {
  auto i = p.rfind('/');
  return i == std::string_view::npos ? p : p.substr(i + 1);
}

Result<void> mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(SysError("mkdir", dir, ENOTDIR));
  }
  std::string parent(dirName(dir));
  if (parent != dir) {
    if (auto r = mkdirAll(parent, mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return std::unexpected(SysError("mkdir", dir));
  }
  return {};
}

int64_t toNanos(RotateWriter::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The local calendar day that holds t, as epoch seconds [start, end).
struct Day {
  struct tm tm;
  time_t start;
  time_t end;
};

Day localDay(RotateWriter::TimePoint t) {
  Day d{};
  time_t sec = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  localtime_r(&sec, &d.tm);
  struct tm a = d.tm;
  a.tm_hour = a.tm_min = a.tm_sec = 0;
  a.tm_isdst = -1;
  struct tm b = a;
  b.tm_mday += 1;
  d.start = mktime(&a);
  d.end = mktime(&b);
  // A zone whose clocks skip midnight, or a time mktime cannot give: keep the
  // window around now so the next write simply looks again.
  if (d.start == static_cast<time_t>(-1) || d.start > sec) d.start = sec;
  if (d.end == static_cast<time_t>(-1) || d.end <= sec) d.end = sec + 1;
  return d;
}

std::string fileNameFor(const std::string& path, const struct tm& tm) {
  return fmt::format("{}.{:04}{:02}{:02}", path, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

RotateWriter::RotateWriter(std::string path, std::chrono::nanoseconds maxAge)
    : path_(std::move(path)), maxAge_(maxAge > std::chrono::nanoseconds::zero() ? maxAge : kDefaultMaxAge) {}

RotateWriter::~RotateWriter() {
  if (cleaner_.joinable()) {
    cleaner_.request_stop();
    cleaner_.join();
  }
}

std::string RotateWriter::FileName(TimePoint now) const { return fileNameFor(path_, localDay(now).tm); }

Result<void> RotateWriter::Write(std::string_view data, TimePoint now) {
  std::shared_ptr<File> f;
  {
    std::lock_guard lk(mu_);
    if (auto r = openFor(now); !r) return r;
    f = fd_;
  }
  if (!io::WriteAllRaw(f->fd.get(), data.data(), data.size())) return std::unexpected(SysError("write", f->name));
  return {};
}

Result<void> RotateWriter::Sync() {
  std::shared_ptr<File> f;
  {
    std::lock_guard lk(mu_);
    f = fd_;
  }
  if (f && ::fdatasync(f->fd.get()) != 0) return std::unexpected(SysError("sync", f->name));
  return {};
}

Result<void> RotateWriter::openFor(TimePoint now) {
  int64_t ns = toNanos(now);
  if (fd_ && ns >= dayStart_ && ns < dayEnd_) return {};

  Day d = localDay(now);
  std::string name = fileNameFor(path_, d.tm);
  if (!fd_ || name != file_) {
    // Log lines name users' files: no access for other users.
    if (auto r = mkdirAll(std::string(dirName(name)), 0750); !r) return r;
    // Append, so a restart on the same day continues the day's file.
    io::Fd fd(::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
    if (!fd) return std::unexpected(SysError("open", name));
    fd_ = std::make_shared<File>(std::move(fd), name);
    file_ = std::move(name);
    if (auto r = rotate(file_, now); !r) {
      std::string line = fmt::format("failed to rotate: {}\n", r.error().msg);
      (void)!::write(STDERR_FILENO, line.data(), line.size());
    }
  }
  dayStart_ = static_cast<int64_t>(d.start) * 1'000'000'000;
  dayEnd_ = static_cast<int64_t>(d.end) * 1'000'000'000;
  return {};
}

Result<void> RotateWriter::rotate(const std::string& file, TimePoint now) {
  // The lock file keeps two processes that share a log path from rotating at
  // once. A crash leaves the file behind but not its flock, so a lock file
  // nobody holds is taken over instead of blocking every later rotation.
  const std::string lock = file + "_lock";
  io::Fd lfd(::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0640));
  if (!lfd && errno == EEXIST) lfd.reset(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
  if (!lfd) return std::unexpected(SysError("open", lock));
  if (::flock(lfd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Errf("lock file {} is held by another rotation", lock);
    return std::unexpected(SysError("flock", lock));
  }
  // Removed while still held, so no other rotation takes it in between;
  // closed after (destroyed in reverse order).
  struct Unlink {
    const std::string& name;
    ~Unlink() { ::unlink(name.c_str()); }
  } unlink{lock};

  // Point the link at the new file: make the link aside, then move it over
  // the old one so readers never see the link missing. Only a link is
  // replaced: a file or device at the link path (an older plain log, a path
  // such as /dev/null) is never overwritten.
  struct stat lst;
  if (::lstat(path_.c_str(), &lst) == 0 && !S_ISLNK(lst.st_mode)) {
    return Errf("{} exists and is not a symbolic link", path_);
  }
  const std::string tmp = file + "_symlink";
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(SysError("remove", tmp));
  std::string target(baseName(file));
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return std::unexpected(SysError("symlink", tmp));
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(SysError("rename", tmp + " " + path_, e));
  }

  postCleanup(target, now - maxAge_);
  return {};
}

void RotateWriter::postCleanup(std::string keep, TimePoint cutoff) {
  std::lock_guard lk(cmu_);
  pending_ = true;
  keep_ = std::move(keep);
  cutoff_ = cutoff;
  ++posted_;
  if (!cleaner_.joinable()) {
    cleaner_ = std::jthread([this](std::stop_token st) { cleanerLoop(st); });
  }
  ccv_.notify_all();
}

void RotateWriter::TEST_WaitCleanup() {
  std::unique_lock lk(cmu_);
  ccv_.wait(lk, [this] { return done_ == posted_; });
}

void RotateWriter::cleanerLoop(std::stop_token st) {
  const std::string dir(dirName(path_));
  const std::string prefix = std::string(baseName(path_)) + ".";
  for (;;) {
    std::unique_lock lk(cmu_);
    if (!ccv_.wait(lk, st, [this] { return pending_; })) return;
    pending_ = false;
    std::string keep = std::move(keep_);
    TimePoint cutoff = cutoff_;
    uint64_t gen = posted_;
    lk.unlock();

    // Names are collected first and removed afterwards; links are removed
    // themselves, never followed, and folders are left alone.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      std::vector<std::string> old;
      if (DIR* d = ::fdopendir(dfd)) {
        while (struct dirent* e = ::readdir(d)) {
          std::string_view name(e->d_name);
          if (!name.starts_with(prefix) || name.ends_with("_lock") || name.ends_with("_symlink") || name == keep) {
            continue;
          }
          struct stat sb;
          if (::fstatat(dfd, e->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0) continue;
          if (!S_ISREG(sb.st_mode) && !S_ISLNK(sb.st_mode)) continue;
          auto mtime = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
              std::chrono::seconds(sb.st_mtim.tv_sec) + std::chrono::nanoseconds(sb.st_mtim.tv_nsec)));
          if (mtime < cutoff) old.emplace_back(name);
        }
        for (const auto& n : old) ::unlinkat(::dirfd(d), n.c_str(), 0);
        ::closedir(d);
      } else {
        ::close(dfd);
      }
    }

    lk.lock();
    done_ = gen;
    ccv_.notify_all();
  }
}

}  // namespace nuvaro::logger
