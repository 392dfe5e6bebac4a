#pragma once
// For the tests of backups and their routes: a gate that holds every copy
// and removal task at its start until released, so a test can look at work
// in progress.

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "dto/backup/backup.h"

namespace nuvaro::backup::testing {

class Gate {
 public:
  Gate() {
    TEST_SetTaskStartHook([this](const std::string& set) {
      std::unique_lock lk(m_);
      entered_.insert(set);
      cv_.notify_all();
      cv_.wait(lk, [&] { return open_; });
    });
  }
  ~Gate() {
    Open();
    Wait();  // the tasks end before the hook goes
    TEST_SetTaskStartHook(nullptr);
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Waits until the task of this set has started.
  void AwaitEntered(const std::string& set) {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return entered_.count(set) > 0; });
  }
  // Waits until some task has started.
  void AwaitAny() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return !entered_.empty(); });
  }
  void Open() {
    std::lock_guard g(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::set<std::string> entered_;
  bool open_ = false;
};

}  // namespace nuvaro::backup::testing
