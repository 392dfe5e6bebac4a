#pragma once
// Daily log files: <path>.YYYYMMDD for the local date, a symbolic link at
// <path> to the current one, and removal of old files on a thread of its own.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/error/error.h"
#include "platform/io/io.h"

namespace nuvaro::logger {

class RotateWriter {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // path: the absolute link path; files older than maxAge are removed at each
  // rotation (0 or less means 7 days).
  RotateWriter(std::string path, std::chrono::nanoseconds maxAge);
  ~RotateWriter();
  RotateWriter(const RotateWriter&) = delete;
  RotateWriter& operator=(const RotateWriter&) = delete;

  // Appends data to the file of now's local date, switching files (and
  // rotating) when the date changed. The data goes out in one write.
  Result<void> Write(std::string_view data, TimePoint now);
  // Flushes the current file to stable storage.
  Result<void> Sync();

  // The file name for a local date: "<path>.YYYYMMDD".
  std::string FileName(TimePoint now) const;
  const std::string& Path() const noexcept { return path_; }
  std::chrono::nanoseconds MaxAge() const noexcept { return maxAge_; }

  // Blocks until every clean-up asked for so far has run (tests).
  void TEST_WaitCleanup();

 private:
  Result<void> openFor(TimePoint now);
  Result<void> rotate(const std::string& file, TimePoint now);
  void postCleanup(std::string keep, TimePoint cutoff);
  void cleanerLoop(std::stop_token st);

  const std::string path_;
  const std::chrono::nanoseconds maxAge_;

  // The open file. A write takes a reference and writes outside the lock
  // (one write(2) per line on an O_APPEND file is atomic on its own), so
  // request threads do not queue on the lock; a rotation that swaps the file
  // meanwhile never closes a descriptor under a write.
  struct File {
    io::Fd fd;
    std::string name;
  };
  std::mutex mu_;  // guards the swap of the file and the rotation state
  std::shared_ptr<File> fd_;
  std::string file_;      // name of the open file
  int64_t dayStart_ = 0;  // [dayStart_, dayEnd_) in epoch nanoseconds: file_'s day
  int64_t dayEnd_ = 0;

  // The clean-up task: one pending request at a time is enough, a later one
  // supersedes it.
  std::mutex cmu_;
  std::condition_variable_any ccv_;
  bool pending_ = false;
  std::string keep_;
  TimePoint cutoff_{};
  uint64_t posted_ = 0;
  uint64_t done_ = 0;
  std::jthread cleaner_;
};

}  // namespace nuvaro::logger
