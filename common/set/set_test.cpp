/*
 * Exercises Set from one thread and from several: membership and counts first, then JSON decoding
 * that must replace all members or none, then the lock. The locking tests rely on Lock recording
 * its thread, which lets JSON calls through for the holder and blocks them for others. The last
 * test follows the shortcut by which Contains answers for an empty set without locking.
 */
#include "common/set/set.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nuvaro::set {
namespace {

using Strings = Set<std::string>;

// Set gives no fixed order, so the members are sorted to compare as a list. Reading them through
// String also takes the lock.
std::vector<std::string> Members(const Strings& s) {
  auto j = nlohmann::json::parse(s.String());
  std::vector<std::string> out = j.get<std::vector<std::string>>();
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Set, AddDelContainsLen) {
  auto s = NewSet<std::string>();
  EXPECT_EQ(s->Len(), 0);
  s->Add("a");
  s->Add("a");
  EXPECT_EQ(s->Len(), 1);
  EXPECT_TRUE(s->Contains("a"));
  EXPECT_TRUE(s->Contains(std::string_view("a")));
  EXPECT_FALSE(s->Contains("b"));
  s->Del("b");  // absent: nothing changes
  EXPECT_EQ(s->Len(), 1);
  s->Del("a");
  EXPECT_EQ(s->Len(), 0);
  EXPECT_FALSE(s->Contains("a"));
}

TEST(Set, OtherElementTypes) {
  Set<int> s;
  s.Add(3);
  s.Add(3);
  EXPECT_TRUE(s.Contains(3));
  EXPECT_EQ(s.String(), "[3]");
  // A text member cannot become an int; decoding fails before the swap, so 3 stays.
  EXPECT_FALSE(s.UnmarshalJSON(R"(["x"])").has_value());
  EXPECT_TRUE(s.Contains(3));
}

TEST(Set, ClearKeepsSetUsable) {
  Strings s;
  s.Clear();  // empty: returns at once
  s.Add("x");
  s.Add("y");
  s.Clear();
  EXPECT_EQ(s.Len(), 0);
  s.Add("z");
  EXPECT_EQ(Members(s), std::vector<std::string>{"z"});
}

TEST(Set, JSONForms) {
  Strings s;
  EXPECT_EQ(s.MarshalJSON().value(), "[]");
  EXPECT_EQ(s.String(), "[]");
  EXPECT_EQ(s.StringPretty(), "[]");
  s.Add("10.0.0.1");
  EXPECT_EQ(s.String(), R"(["10.0.0.1"])");
  EXPECT_EQ(s.StringPretty(), "[\n  \"10.0.0.1\"\n]");
  // A member that is not valid UTF-8 still encodes.
  s.Add(std::string("bad\xff", 4));
  EXPECT_FALSE(s.String().empty());
}

TEST(Set, UnmarshalJSON) {
  struct Case {
    const char* name;
    const char* input;
    bool ok;
    std::vector<std::string> want;  // members after the call
  };
  const Case cases[] = {
      {"duplicates collapse", R"(["a","a","b"])", true, {"a", "b"}},
      {"null empties", "null", true, {}},
      {"empty array", "[]", true, {}},
      {"object refused", R"({"a":1})", false, {"old"}},
      {"number member refused", R"(["a",1])", false, {"old"}},
      {"not JSON", "[", false, {"old"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Strings s;
    // A seeded member tells a refused input, which leaves it, from an accepted one, which replaces
    // it.
    s.Add("old");
    auto r = s.UnmarshalJSON(c.input);
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(Members(s), c.want);
  }
}

TEST(Set, TryLockWhileHeldAnswersFalseAtOnce) {
  Strings s;
  s.Lock();
  auto start = std::chrono::steady_clock::now();
  // The attempt runs on another thread because try_lock on a std::mutex by its own holder is
  // undefined.
  bool got = std::async(std::launch::async, [&] { return s.TryLock(); }).get();
  EXPECT_FALSE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  s.Unlock();
  ASSERT_TRUE(s.TryLock());
  s.Unlock();
}

TEST(Set, EncodeUnderOwnLockDoesNotDeadlock) {
  Strings s;
  s.Add("a");
  s.Lock();
  EXPECT_EQ(s.String(), R"(["a"])");
  // Also covers the guard's exit: String must leave the mutex held, since it did not take it here.
  EXPECT_TRUE(s.UnmarshalJSON(R"(["b"])").has_value());
  s.Unlock();
  EXPECT_TRUE(s.Contains("b"));
}

TEST(Set, EncodeWaitsForAnotherHolder) {
  Strings s;
  s.Add("a");
  s.Lock();
  std::atomic<bool> done{false};
  std::thread t([&] {
    (void)s.String();
    done = true;
  });
  // Time for t to reach the lock. A late start cannot fail the check, as done is false then too.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  s.Unlock();
  t.join();
  EXPECT_TRUE(done.load());
}

TEST(Set, SixteenThreads) {
  constexpr int kThreads = 16, kPer = 2000;
  Strings s;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) {
        // Names such as "3:17" belong to one thread, so no other thread can delete them before the
        // check.
        std::string own = std::to_string(t) + ":" + std::to_string(i);
        s.Add(own);
        s.Add("shared");
        EXPECT_TRUE(s.Contains(own));
        if (i % 2) s.Del(own);
        if (i % 499 == 0) {
          (void)s.String();  // unlocked encode racing writers
          (void)s.Len();
        }
        if (i % 211 == 0 && s.TryLock()) s.Unlock();
      }
    });
  }
  for (auto& t : ts) t.join();
  // Each thread deletes its names with odd i and leaves 1000: 16 * 1000 plus the one "shared" is
  // 16001.
  EXPECT_EQ(s.Len(), kThreads * kPer / 2 + 1);
}

}  // namespace
}  // namespace nuvaro::set

namespace nuvaro::set {
namespace {

// Contains skips the lock while the set is empty: every way of changing the
// members must keep that shortcut truthful.
TEST(Set, ContainsFollowsEveryChangeOfTheMembers) {
  // Each change goes from empty to filled or back; a size left at 0 after filling would hide the
  // new member.
  Set<std::string> s;
  EXPECT_FALSE(s.Contains("u"));
  s.Add("u");
  EXPECT_TRUE(s.Contains("u"));
  s.Del("u");
  EXPECT_FALSE(s.Contains("u"));
  ASSERT_TRUE(s.UnmarshalJSON(R"(["u","v"])"));
  EXPECT_TRUE(s.Contains("v"));
  s.Clear();
  EXPECT_FALSE(s.Contains("v"));
  ASSERT_TRUE(s.UnmarshalJSON(R"(["w"])"));
  EXPECT_TRUE(s.Contains("w"));
  ASSERT_TRUE(s.UnmarshalJSON("null"));
  EXPECT_FALSE(s.Contains("w"));
}

}  // namespace
}  // namespace nuvaro::set
