/*
 * Checks the one-shot result with several threads waiting on it, and the error collector over a
 * table of added results.
 */
#include "platform/sync/sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace nuvaro::sync {
namespace {

using namespace std::chrono_literals;

TEST(Future, SetOnceWakesEveryone) {
  auto f = NewFuture<int>();
  EXPECT_FALSE(f->Fired());
  std::vector<std::future<int>> waiters;
  for (int i = 0; i < 4; ++i) waiters.push_back(std::async(std::launch::async, [f] { return f->Get(); }));
  // Gives the tasks time to block in Get; one that starts later finds the value stored and returns
  // at once, so the test holds either way.
  std::this_thread::sleep_for(20ms);
  f->Set(1);
  f->Set(2);
  for (auto& w : waiters) EXPECT_EQ(w.get(), 1);
  EXPECT_TRUE(f->Fired());
  EXPECT_EQ(f->Get(), 1);
}

TEST(ErrorGroup, Finalize) {
  // want is empty when Finalize must succeed. Successes among the errors leave no blank line: "a",
  // success, "b" gives "a\nb".
  struct Case {
    std::vector<Result<void>> adds;
    std::optional<std::string> want;
  } cases[] = {
      {{}, std::nullopt},
      {{Result<void>{}, Result<void>{}}, std::nullopt},
      {{Err(ErrKind::Timeout, "a")}, "a"},
      {{Err("a"), Result<void>{}, Err("b")}, "a\nb"},
  };
  for (const auto& c : cases) {
    ErrorGroup g;
    for (const auto& a : c.adds) g.Add(a);
    auto r = g.Finalize();
    ASSERT_EQ(!r.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(r.error().msg, *c.want);
    }
  }
  ErrorGroup one;
  one.Add(Err(ErrKind::Timeout, "t"));
  EXPECT_EQ(one.Finalize().error().kind, ErrKind::Timeout) << "a single error comes back as it was";
}

}  // namespace
}  // namespace nuvaro::sync
