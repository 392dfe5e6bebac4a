#pragma once
// An in-memory map with per-entry expiry and a periodic clean-up task.
// Sharded so that concurrent lookups of different keys rarely meet on a lock;
// keys are looked up by string_view without building a std::string.

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace nuvaro::cache {

using Clock = std::chrono::steady_clock;

template <class V>
class TTLCache {
 public:
  using Duration = Clock::duration;
  using NowFn = std::function<Clock::time_point()>;

  // cleanupInterval <= 0 starts no clean-up task (tests call Cleanup themselves).
  TTLCache(Duration defaultExpiry, Duration cleanupInterval, NowFn now = nullptr)
      : expiry_(defaultExpiry), now_(now ? std::move(now) : NowFn([] { return Clock::now(); })) {
    if (cleanupInterval > Duration::zero()) {
      cleaner_ = std::jthread([this, cleanupInterval](std::stop_token st) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lk(m);
        while (!cv.wait_for(lk, st, cleanupInterval, [&] { return st.stop_requested(); })) Cleanup();
      });
    }
  }
  TTLCache(const TTLCache&) = delete;
  TTLCache& operator=(const TTLCache&) = delete;

  Duration DefaultExpiry() const { return expiry_; }

  // The value when present and not expired.
  std::optional<V> Get(std::string_view key) const {
    auto& s = shard(key);
    std::lock_guard lk(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end() || it->second.expires <= now_()) return std::nullopt;
    return it->second.value;
  }

  // Runs f(value&) under the entry's lock when the entry is present and not
  // expired. f answers true to restart the entry's expiry. Answers whether
  // the entry was found.
  template <class F>
  bool Update(std::string_view key, F&& f) {
    auto& s = shard(key);
    std::lock_guard lk(s.mu);
    auto it = s.map.find(key);
    auto now = now_();
    if (it == s.map.end() || it->second.expires <= now) return false;
    if (f(it->second.value)) it->second.expires = now + expiry_;
    return true;
  }

  void Set(std::string_view key, V v) { SetWithExpiry(key, std::move(v), expiry_); }

  void SetWithExpiry(std::string_view key, V v, Duration d) {
    auto& s = shard(key);
    auto expires = now_() + d;
    std::lock_guard lk(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) {
      s.map.emplace(std::string(key), Entry{std::move(v), expires});
    } else {
      it->second = Entry{std::move(v), expires};
    }
  }

  void Delete(std::string_view key) {
    auto& s = shard(key);
    std::lock_guard lk(s.mu);
    auto it = s.map.find(key);
    if (it != s.map.end()) s.map.erase(it);
  }

  // Removes every expired entry.
  void Cleanup() {
    auto now = now_();
    for (auto& s : shards_) {
      std::lock_guard lk(s.mu);
      std::erase_if(s.map, [&](const auto& kv) { return kv.second.expires <= now; });
    }
  }

  size_t Size() const {
    size_t n = 0;
    for (auto& s : shards_) {
      std::lock_guard lk(s.mu);
      n += s.map.size();
    }
    return n;
  }

 private:
  struct Entry {
    V value;
    Clock::time_point expires;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> map;
  };
  static constexpr size_t kShards = 16;

  Shard& shard(std::string_view key) const { return shards_[Hash{}(key) % kShards]; }

  Duration expiry_;
  NowFn now_;
  mutable std::array<Shard, kShards> shards_;
  std::jthread cleaner_;  // last: stops before the shards go
};

}  // namespace nuvaro::cache
