/*
 * Tests expiry by moving a fake clock by hand with the clean-up task switched off, then runs the
 * real clock and background task for clean-up and concurrent use.
 */
#include "platform/cache/cache.h"

#include <atomic>
#include <gtest/gtest.h>
#include <vector>

namespace nuvaro::cache {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  Clock::time_point t{};
  TTLCache<int>::NowFn fn() {
    // Captures this, so the clock must outlive the cache; the tests declare it first.
    return [this] { return t; };
  }
};

TEST(TTLCache, ExpiresAfterDefaultExpiry) {
  FakeClock c;
  TTLCache<int> cache(10s, 0s, c.fn());
  cache.Set("users/alice", 3);
  c.t += 9s;
  EXPECT_EQ(cache.Get("users/alice"), 3);
  c.t += 1s;  // exactly at the expiry the entry is gone
  EXPECT_EQ(cache.Get("users/alice"), std::nullopt);
  // Get hides an expired entry without removing it, so it still counts until Cleanup.
  EXPECT_EQ(cache.Size(), 1u);
  cache.Cleanup();
  EXPECT_EQ(cache.Size(), 0u);
}

TEST(TTLCache, UpdateRestartsExpiryOnlyWhenAsked) {
  FakeClock c;
  TTLCache<int> cache(10s, 0s, c.fn());
  cache.Set("k", 1);
  c.t += 8s;
  EXPECT_TRUE(cache.Update("k", [](int& v) {
    v = 2;
    return false;
  }));
  // 8 + 3 = 11 s, past the original 10 s expiry.
  c.t += 3s;
  EXPECT_EQ(cache.Get("k"), std::nullopt) << "expiry must not move when f answers false";

  cache.Set("k", 1);
  c.t += 8s;
  EXPECT_TRUE(cache.Update("k", [](int& v) {
    v = 5;
    return true;
  }));
  // Restarted at 8 s, the entry lasts until 18 s, so it is alive at 16 s.
  c.t += 8s;
  EXPECT_EQ(cache.Get("k"), 5);
  EXPECT_FALSE(cache.Update("missing", [](int&) { return true; }));
}

TEST(TTLCache, DeleteAndShortExpiry) {
  FakeClock c;
  TTLCache<int> cache(24h, 0s, c.fn());
  cache.SetWithExpiry("a", 1, 1min);
  cache.Set("b", 2);
  c.t += 2min;
  EXPECT_EQ(cache.Get("a"), std::nullopt);
  EXPECT_EQ(cache.Get("b"), 2);
  cache.Delete("b");
  cache.Delete("never-there");
  EXPECT_EQ(cache.Get("b"), std::nullopt);
}

TEST(TTLCache, CleanupTaskRunsAndStops) {
  TTLCache<int> cache(1ms, 5ms);
  cache.Set("x", 1);
  // Polls for about a second at least before giving up, so a slow scheduler does not fail the
  // test.
  for (int i = 0; i < 200 && cache.Size() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(cache.Size(), 0u);
}

TEST(TTLCache, ConcurrentUse) {
  TTLCache<int> cache(1h, 1ms);
  std::vector<std::jthread> ts;
  std::atomic<int> hits{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string k = "k" + std::to_string(i % 32);
        cache.Set(k, t);
        // Another thread may delete the key after Set, so a miss is legitimate and the hits are
        // not counted exactly.
        if (cache.Get(k)) hits++;
        cache.Update(k, [](int& v) {
          ++v;
          return true;
        });
        if (i % 7 == 0) cache.Delete(k);
      }
    });
  }
  // Destroying the jthreads joins them, so hits is final when read.
  ts.clear();
  EXPECT_GT(hits.load(), 0);
}

}  // namespace
}  // namespace nuvaro::cache
