#pragma once
// Small pieces for tasks that run on several threads: a one-shot result to
// wait for and a collector of errors.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace nuvaro::sync {

// A one-shot result that any number of tasks can wait for.
template <class T>
class Future {
 public:
  T Get() {
    std::unique_lock lk(mutex_);
    cond_.wait(lk, [&] { return received_; });
    return *val_;
  }
  bool Fired() {
    std::lock_guard lk(mutex_);
    return received_;
  }
  // The first Set wins; later ones do nothing.
  void Set(T v) {
    {
      std::lock_guard lk(mutex_);
      if (received_) return;
      val_ = std::move(v);
      received_ = true;
    }
    cond_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool received_ = false;
  std::optional<T> val_;
};
template <class T>
std::shared_ptr<Future<T>> NewFuture() {
  return std::make_shared<Future<T>>();
}

// Collects errors; Finalize gives none, the one, or all texts one per line.
class ErrorGroup {
 public:
  void Add(const Result<void>& r) {
    if (!r) errs_.push_back(r.error());
  }
  Result<void> Finalize() const {
    if (errs_.empty()) return {};
    if (errs_.size() == 1) return std::unexpected(errs_.front());
    std::string text;
    for (const auto& e : errs_) {
      if (!text.empty()) text += '\n';
      text += e.msg;
    }
    return std::unexpected(Error(text));
  }

 private:
  std::vector<Error> errs_;
};

}  // namespace nuvaro::sync
