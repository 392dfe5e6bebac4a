#pragma once
// The disk monitor: the last measurement of one folder's filesystem,
// refreshed by a task of its own, and an admission test that adds the bytes
// about to be written and tells whether the usage ratio stays below a
// configured maximum. Plus and Minus run on every filesystem write, so they
// only take the monitor's lock and do a little arithmetic.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "common/logger/logger.h"
#include "dto/disk/disk.h"
#include "platform/error/error.h"

namespace nuvaro::disk_mon {

// How a monitor measures its folder's filesystem (disk::Usage unless a test
// gives another).
using Measure = std::function<Result<disk::DiskUsage>(const std::string& dir)>;

class DiskMon {
 public:
  // Total, Usage and Ratio of one moment, read together under the lock.
  struct Values {
    int64_t Total = 0;
    int64_t Usage = 0;
    double Ratio = 0;
  };

  ~DiskMon();
  DiskMon(const DiskMon&) = delete;
  DiskMon& operator=(const DiskMon&) = delete;

  // Measures now. Error: "fail to get disk usage, dir=%s, %s"; the values
  // then stay as they were.
  Result<void> UpdateUsage();

  // Adds n bytes to Usage (once the monitor has measured) and answers
  // whether the ratio, cut to an integer, is below the maximum. The bytes
  // stay added whatever the answer; Minus takes them back.
  bool Plus(int64_t n);
  bool Minus(int64_t n);

  Values Get() const;
  int MaxRatio() const { return maxRatio_; }
  // Seconds between measurements; 0 or less: no refresh task.
  int CheckTerm() const { return checkTerm_; }
  const std::string& Dir() const { return dir_; }

  // Ends the refresh task; it wakes at once and measures no more.
  void StopCheckDiskUsage();
  // Waits for the refresh task to end (after StopCheckDiskUsage).
  void Wait();

  // {"Total":1000,"Usage":899,"Ratio":89.9}; the empty text when the ratio
  // is not a finite number (a filesystem that reported 0 bytes).
  std::string String() const;
  std::string StringPretty() const;

 private:
  friend Result<std::shared_ptr<DiskMon>> NewDiskMon(logger::Log, std::string, int, int, Measure);
  DiskMon(logger::Log log, std::string dir, int maxRatio, int checkTerm, Measure measure);
  void run(std::stop_token st);

  mutable std::mutex lock_;
  int64_t total_ = 0;
  int64_t usage_ = 0;
  double ratio_ = 0;

  logger::Log log_;
  const std::string dir_;
  const int maxRatio_;
  const int checkTerm_;
  const Measure measure_;
  std::atomic<bool> stopCheck_{false};
  std::mutex waitLock_;
  std::condition_variable_any wake_;
  std::stop_source stop_;  // made before the task, so a stop never races its start
  std::jthread task_;      // last: stopped and joined before the rest goes
};

// Bytes added to a monitor's usage for work about to be done (a negative
// count: bytes about to be freed). What is not committed by the end of its
// scope is taken back: the work it was for failed or did less.
class [[nodiscard]] Reservation {
 public:
  Reservation() = default;  // nothing reserved (no monitor, or no check)
  // Adds n to mon's usage now (Plus); admitted() is Plus's answer.
  Reservation(DiskMon& mon, int64_t n) : mon_(&mon), n_(n), admitted_(mon.Plus(n)) {}
  Reservation(Reservation&& o) noexcept
      : mon_(std::exchange(o.mon_, nullptr)), n_(std::exchange(o.n_, 0)), admitted_(o.admitted_) {}
  Reservation& operator=(Reservation&& o) noexcept {
    if (this != &o) {
      release();
      mon_ = std::exchange(o.mon_, nullptr);
      n_ = std::exchange(o.n_, 0);
      admitted_ = o.admitted_;
    }
    return *this;
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() { release(); }

  // Whether the ratio stayed below the maximum with the bytes added.
  bool admitted() const noexcept { return admitted_; }
  // The work is done: every byte stays counted.
  void Commit() noexcept { n_ = 0; }
  // The work did part of it: done bytes stay counted, the rest goes back
  // when the scope ends.
  void Commit(int64_t done) noexcept { n_ -= done; }

 private:
  void release() noexcept {
    if (mon_ != nullptr && n_ != 0) mon_->Minus(n_);
    mon_ = nullptr;
    n_ = 0;
  }

  DiskMon* mon_ = nullptr;
  int64_t n_ = 0;
  bool admitted_ = true;
};

// Makes a monitor of dir's filesystem with zero values and starts its
// refresh task (first measurement at once, then every checkTerm seconds)
// when both maxRatio and checkTerm are above 0.
// Error: "dir[%s] not exist, %s" when dir cannot be examined.
Result<std::shared_ptr<DiskMon>> NewDiskMon(logger::Log log, std::string dir, int maxRatio, int checkTerm,
                                            Measure measure = {});

// The one current monitor of a holder, swapped while other threads use it.
// Get is a single atomic load; a replaced monitor is stopped but kept alive
// as long as the holder, so a pointer taken before the swap stays valid.
class Holder {
 public:
  DiskMon* Get() const { return cur_.load(std::memory_order_acquire); }
  // Publishes mon (null for none) and stops the monitor it replaces.
  void Replace(std::shared_ptr<DiskMon> mon);

 private:
  std::atomic<DiskMon*> cur_{nullptr};
  std::mutex lock_;
  std::vector<std::shared_ptr<DiskMon>> kept_;
};

}  // namespace nuvaro::disk_mon
