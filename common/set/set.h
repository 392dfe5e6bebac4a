#pragma once
// Set: a hash set that any number of threads change and query at once.
//
// Add, Del, Contains, Clear and Len each hold the set's mutex for their whole
// run. The mutex is also the set's own lock (Lock, TryLock, Unlock) and is not
// recursive: a thread that holds Lock must not call those five before Unlock.
//
// The JSON operations read or replace the members under the same mutex, unless
// the calling thread already holds it through Lock/TryLock; so the pattern
// "Lock(); s.String(); Unlock();" works, and an unlocked call never races a
// writer.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error/error.h"
#include "platform/json/json.h"

namespace nuvaro::set {

namespace detail {
// Name of a JSON value's type in decoding errors.
std::string_view JSONTypeName(const nlohmann::json& j);
}  // namespace detail

// Texts are looked up without a copy: Contains(std::string_view) makes no
// std::string (the gateway asks on every operation).
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class T>
struct Hasher {
  using hash = std::hash<T>;
  using equal = std::equal_to<T>;
};
template <>
struct Hasher<std::string> {
  using hash = TextHash;
  using equal = std::equal_to<>;
};

template <class T, class Hash = typename Hasher<T>::hash, class Eq = typename Hasher<T>::equal>
class Set {
 public:
  Set() = default;
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

  void Add(const T& m) {
    std::lock_guard g(mu_);
    set_.insert(m);
    publishSize();
  }
  void Del(const T& m) {
    std::lock_guard g(mu_);
    set_.erase(m);
    publishSize();
  }
  // An empty set answers without its lock: the gateway asks on every file
  // operation, and the set of changed users is nearly always empty.
  template <class K = T>
  bool Contains(const K& m) const {
    if (size_.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard g(mu_);
    return set_.contains(m);
  }
  void Clear() {
    std::lock_guard g(mu_);
    set_.clear();
    publishSize();
  }
  int Len() const {
    std::lock_guard g(mu_);
    return static_cast<int>(set_.size());
  }

  void Lock() {
    mu_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  bool TryLock() {
    if (!mu_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void Unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mu_.unlock();
  }

  // The members as a JSON array, in no fixed order; empty set gives [].
  Result<std::string> MarshalJSON() const { return encode(false); }

  // Replaces the members by exactly the decoded array (duplicates collapse,
  // null empties the set). On a decoding error the set is left unchanged.
  Result<void> UnmarshalJSON(std::string_view data) {
    auto parsed = json::Parse(data);
    if (!parsed) return Err(ErrKind::Invalid, "invalid character in JSON input");
    const nlohmann::json& j = *parsed;
    std::unordered_set<T, Hash, Eq> fresh;
    if (!j.is_null()) {
      if (!j.is_array()) {
        return Errf(ErrKind::Invalid, "cannot decode JSON {} into a set", detail::JSONTypeName(j));
      }
      for (const auto& e : j) {
        try {
          fresh.insert(e.template get<T>());
        } catch (const nlohmann::json::exception&) {
          return Errf(ErrKind::Invalid, "cannot decode JSON {} into a set member", detail::JSONTypeName(e));
        }
      }
    }
    Guard g(*this);
    set_.swap(fresh);
    publishSize();
    return {};
  }

  // Compact JSON form; the empty text when it cannot be encoded.
  std::string String() const { return encode(false).value_or(std::string()); }
  // JSON form indented by two spaces.
  std::string StringPretty() const { return encode(true).value_or(std::string()); }

 private:
  // Takes the mutex unless this thread holds it already through Lock.
  class Guard {
   public:
    explicit Guard(const Set& s) : s_(s) {
      held_ = s_.owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
      if (!held_) s_.mu_.lock();
    }
    ~Guard() {
      if (!held_) s_.mu_.unlock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    const Set& s_;
    bool held_ = false;
  };

  Result<std::string> encode(bool pretty) const {
    nlohmann::json arr = nlohmann::json::array();
    {
      Guard g(*this);
      for (const auto& m : set_) arr.push_back(m);
    }
    return pretty ? json::DumpPretty(arr) : json::Dump(arr);
  }

  // Called with mu_ held after every change of the members.
  void publishSize() { size_.store(set_.size(), std::memory_order_release); }

  mutable std::mutex mu_;
  std::atomic<size_t> size_{0};  // set_.size() as of the last change
  // The thread that holds mu_ through Lock/TryLock, or none. Only that thread
  // can ever see its own id here, so a relaxed load is enough.
  mutable std::atomic<std::thread::id> owner_{};
  std::unordered_set<T, Hash, Eq> set_;
};

// A new, empty set, shared by pointer.
template <class T = std::string>
std::shared_ptr<Set<T>> NewSet() {
  return std::make_shared<Set<T>>();
}

}  // namespace nuvaro::set
