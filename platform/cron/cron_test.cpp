#include "platform/cron/cron.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace nuvaro::cron {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Time-zone rules written out, so the tests need no zone database.
constexpr const char* kUTC = "UTC0";
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";  // 02:00->03:00 in March, 03:00->02:00 in October
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";     // 02:00->03:00 in March, 02:00->01:00 in November

void setZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

Time utc(year_month_day d, int h, int m = 0, int s = 0) {
  return Time(sys_days(d) + hours(h) + minutes(m) + seconds(s));
}

std::string show(Time t) {
  if (t == Time{}) return "never";
  const time_t x = Clock::to_time_t(t);
  struct tm tm {};
  ::gmtime_r(&x, &tm);
  char buf[32];
  ::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

TEST(CronParse, RefusesBadSpecifications) {
  struct Case {
    const char* spec;
    const char* error;
  };
  const Case cases[] = {
      {"0 0 2 * *", "expected exactly 6 fields, found 5: 0 0 2 * *"},
      {"0 0 2 * * * *", "expected exactly 6 fields, found 7: 0 0 2 * * * *"},
      {"", "expected exactly 6 fields, found 0: "},
      {"60 * * * * *", "end of range (60) above maximum (59): 60"},
      {"* 0-60 * * * *", "end of range (60) above maximum (59): 0-60"},
      {"* * 24 * * *", "end of range (24) above maximum (23): 24"},
      {"* * * 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"* * * * 13 *", "end of range (13) above maximum (12): 13"},
      {"* * * * * 7", "end of range (7) above maximum (6): 7"},
      {"* * 5-2 * * *", "beginning of range (5) beyond end of range (2): 5-2"},
      {"*/0 * * * * *", "step of range should be a positive number: */0"},
      {"1/2/3 * * * * *", "too many slashes: 1/2/3"},
      {"1-2-3 * * * * *", "too many hyphens: 1-2-3"},
      {"x * * * * *", "failed to parse int from x"},
      {"-1 * * * * *", "failed to parse int from "},
      {"1,,2 * * * * *", "failed to parse int from "},
      {"* * * * FOO *", "failed to parse int from FOO"},
      {"*-5 * * * * *", "a range cannot start with *: *-5"},
      {"@fortnightly", "unrecognized descriptor: @fortnightly"},
      {"@every", "unrecognized descriptor: @every"},
      {"@every 5x", "failed to parse duration @every 5x"},
      {"@every m", "failed to parse duration @every m"},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.spec);
    ASSERT_FALSE(s) << c.spec;
    EXPECT_EQ(s.error().msg, c.error) << c.spec;
    EXPECT_TRUE(s.error().Is(ErrKind::Invalid)) << c.spec;
  }
}

struct NextCase {
  const char* tz;
  const char* spec;
  Time from;
  std::vector<Time> want;  // the runs that follow, in order
};

void expectRuns(const NextCase& c) {
  setZone(c.tz);
  auto s = Parse(c.spec);
  ASSERT_TRUE(s) << c.spec << ": " << s.error().msg;
  Time t = c.from;
  for (const Time w : c.want) {
    t = (*s)->Next(t);
    EXPECT_EQ(show(t), show(w)) << c.tz << " " << c.spec << " from " << show(c.from);
    if (t == Time{}) return;
  }
}

TEST(CronNext, FieldsListsRangesAndSteps) {
  const auto d = 2026y / March / 13;  // a Friday
  const NextCase cases[] = {
      // seconds field
      {kUTC,
       "*/15 * * * * *",
       utc(d, 12, 0, 7),
       {utc(d, 12, 0, 15), utc(d, 12, 0, 30), utc(d, 12, 0, 45), utc(d, 12, 1, 0)}},
      {kUTC, "5,10 * * * * *", utc(d, 12, 0, 5), {utc(d, 12, 0, 10), utc(d, 12, 1, 5)}},
      // the instant itself never counts, fractions of a second neither
      {kUTC, "0 0 2 * * *", utc(d, 2), {utc(2026y / March / 14, 2)}},
      {kUTC, "0 0 2 * * *", utc(d, 1, 59, 59) + 999ms, {utc(d, 2)}},
      // lists and ranges
      {kUTC, "0 0 1,13 * * *", utc(d, 12), {utc(d, 13), utc(2026y / March / 14, 1)}},
      {kUTC, "0 30 9-17 * * MON-FRI", utc(d, 17, 30), {utc(2026y / March / 16, 9, 30)}},
      {kUTC, "0 30 9-17 * * 1-5", utc(d, 17, 29), {utc(d, 17, 30), utc(2026y / March / 16, 9, 30)}},
      // steps over a range, from a value, and over a list part
      {kUTC, "0 10-40/10 * * * *", utc(d, 12, 41), {utc(d, 13, 10), utc(d, 13, 20), utc(d, 13, 30), utc(d, 13, 40)}},
      {kUTC, "0 5/20 * * * *", utc(d, 12, 0), {utc(d, 12, 5), utc(d, 12, 25), utc(d, 12, 45), utc(d, 13, 5)}},
      {kUTC, "0 0 0 1 jan-dec/3 *", utc(d, 0), {utc(2026y / April / 1, 0), utc(2026y / July / 1, 0)}},
      // both day fields restricted: either one; one restricted: that one
      {kUTC,
       "0 0 0 13 * FRI",
       utc(d, 0),
       {utc(2026y / March / 20, 0), utc(2026y / March / 27, 0), utc(2026y / April / 3, 0)}},
      {kUTC, "0 0 0 * * SUN", utc(d, 0), {utc(2026y / March / 15, 0)}},
      {kUTC, "0 0 0 31 * ?", utc(d, 0), {utc(2026y / March / 31, 0), utc(2026y / May / 31, 0)}},
      // a leap day, and a day that never comes
      {kUTC, "0 0 0 29 2 *", utc(d, 0), {utc(2028y / February / 29, 0)}},
      {kUTC, "0 0 0 30 2 *", utc(d, 0), {Time{}}},
      // descriptors
      {kUTC, "@hourly", utc(d, 12, 0, 1), {utc(d, 13), utc(d, 14)}},
      {kUTC, "@daily", utc(d, 12), {utc(2026y / March / 14, 0)}},
      {kUTC, "@midnight", utc(d, 12), {utc(2026y / March / 14, 0)}},
      {kUTC, "@weekly", utc(d, 12), {utc(2026y / March / 15, 0)}},
      {kUTC, "@monthly", utc(d, 12), {utc(2026y / April / 1, 0)}},
      {kUTC, "@yearly", utc(d, 12), {utc(2027y / January / 1, 0)}},
      {kUTC, "@annually", utc(d, 12), {utc(2027y / January / 1, 0)}},
      {kUTC, "@every 1h30m", utc(d, 12, 0, 0) + 500ms, {utc(d, 13, 30), utc(d, 15, 0)}},
      {kUTC, "@every 1500ms", utc(d, 12), {utc(d, 12, 0, 2)}},
      // local time: 02:00 in Berlin in winter is 01:00 UTC
      {kBerlin, "0 0 2 * * *", utc(d, 0), {utc(d, 1), utc(2026y / March / 14, 1)}},
  };
  for (const auto& c : cases) expectRuns(c);
}

// The daily job runs once on every local day, also on the days the clock
// moves: a skipped 02:00 runs when the clock lands after the gap, a 02:00
// that comes twice runs at its first pass.
TEST(CronNext, OneRunPerDayAcrossDaylightSavingChanges) {
  const NextCase cases[] = {
      // Berlin, 29 March 2026: 02:00 CET becomes 03:00 CEST (01:00 UTC).
      {kBerlin,
       "0 0 2 * * *",
       utc(2026y / March / 27, 12),
       {utc(2026y / March / 28, 1), utc(2026y / March / 29, 1), utc(2026y / March / 30, 0),
        utc(2026y / March / 31, 0)}},
      // ... and a time inside the gap runs at its end too.
      {kBerlin,
       "0 30 2 * * *",
       utc(2026y / March / 28, 12),
       {utc(2026y / March / 29, 1), utc(2026y / March / 30, 0, 30)}},
      // Berlin, 25 October 2026: 03:00 CEST goes back to 02:00 CET, so 02:00
      // is shown at 00:00 and at 01:00 UTC.
      {kBerlin,
       "0 0 2 * * *",
       utc(2026y / October / 24, 12),
       {utc(2026y / October / 25, 0), utc(2026y / October / 26, 1), utc(2026y / October / 27, 1)}},
      // Started during the second pass: the day has had its run.
      {kBerlin, "0 0 2 * * *", utc(2026y / October / 25, 1, 0, 30), {utc(2026y / October / 26, 1)}},
      {kBerlin, "0 30 2 * * *", utc(2026y / October / 25, 0, 45), {utc(2026y / October / 26, 1, 30)}},
      // New York: 01:00-02:00 comes twice on 1 November 2026.
      {kNewYork,
       "0 30 1 * * *",
       utc(2026y / October / 31, 12),
       {utc(2026y / November / 1, 5, 30), utc(2026y / November / 2, 6, 30), utc(2026y / November / 3, 6, 30)}},
      // ... and 02:00 does not exist on 8 March 2026.
      {kNewYork, "0 0 2 * * *", utc(2026y / March / 7, 12), {utc(2026y / March / 8, 7), utc(2026y / March / 9, 6)}},
      // An hourly job counts each wall-clock hour once.
      {kBerlin,
       "0 0 * * * *",
       utc(2026y / March / 28, 23, 30),
       {utc(2026y / March / 29, 0), utc(2026y / March / 29, 1), utc(2026y / March / 29, 2)}},
  };
  for (const auto& c : cases) expectRuns(c);
}

TEST(CronRun, RunsJobsOnTheirOwnThreadsUntilStopped) {
  setZone(kUTC);
  Cron c;
  std::atomic<int> slow{0};
  std::atomic<int> quick{0};
  // Each run of the slow job takes longer than its interval: the runs overlap
  // instead of queueing behind each other.
  ASSERT_TRUE(c.AddFunc("* * * * * *", [&] {
    ++slow;
    std::this_thread::sleep_for(1500ms);
  }));
  c.Start();
  c.Start();  // a second start changes nothing
  // A job added to a running scheduler is picked up.
  ASSERT_TRUE(c.AddFunc("@every 1s", [&] { ++quick; }));
  const auto until = steady_clock::now() + 10s;
  while ((slow < 3 || quick < 2) && steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_GE(slow.load(), 3);
  EXPECT_GE(quick.load(), 2);

  const auto stopStart = steady_clock::now();
  c.Stop();  // waits for the runs in progress
  const int slowAtStop = slow;
  const int quickAtStop = quick;
  EXPECT_LT(steady_clock::now() - stopStart, 3s);
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(slow.load(), slowAtStop);
  EXPECT_EQ(quick.load(), quickAtStop);

  EXPECT_FALSE(c.AddFunc("bad", [] {}));
  EXPECT_FALSE(c.AddJob(nullptr, [] {}));
}

}  // namespace
}  // namespace nuvaro::cron
