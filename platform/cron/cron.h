#pragma once
// A job scheduler with six-field time specifications in local time.
//
//   second minute hour day-of-month month day-of-week
//
// Each field takes "*" (or "?"), a value, a range "a-b", a list "a,b-c", and
// a step on any of these ("*/15", "10-40/10", "5/20" = 5 to the field's end
// in steps of 20). Months and week days also take their three-letter English
// names in any case (JAN..DEC, SUN..SAT); week days run 0 (Sunday) to 6. When
// both day fields are restricted, a day that matches either one matches.
// Descriptors: @yearly (@annually), @monthly, @weekly, @daily (@midnight),
// @hourly, and "@every <duration>" with h, m, s and ms units ("@every 1h30m").
//
// Local time is the process's time zone (TZ). Around a daylight-saving change
// a wall-clock time counts once: one skipped by the clock moving forward runs
// at the first instant after the gap, one that the clock passes twice runs at
// its first pass only. So "0 0 2 * * *" runs exactly once on every day.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error/error.h"

namespace nuvaro::cron {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;

class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first activation after t (at whole seconds), or Time{} when there is
  // none within five years (a day such as 30 February).
  virtual Time Next(Time t) const = 0;
};

// Parses a six-field schedule or a descriptor. Errors name the field and the
// text, e.g. "expected exactly 6 fields, found 5: 0 0 2 * *",
// "end of range (60) above maximum (59): 0-60".
Result<std::shared_ptr<const Schedule>> Parse(std::string_view spec);

// Runs jobs at their scheduled times on a task of its own; each run gets a
// thread of its own, so a slow run never delays the next one or another job.
class Cron {
 public:
  Cron() = default;
  ~Cron();  // Stop
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // Adds a job; allowed before and after Start. Answers the job's number.
  Result<int> AddFunc(std::string_view spec, std::function<void()> fn);
  Result<int> AddJob(std::shared_ptr<const Schedule> s, std::function<void()> fn);

  // Starts the scheduling task; a second call does nothing.
  void Start();
  // Ends the scheduling task and waits for runs in progress.
  void Stop();

 private:
  struct Entry {
    int id;
    std::shared_ptr<const Schedule> schedule;
    std::shared_ptr<std::function<void()>> fn;
    Time next{};
  };
  void loop(std::stop_token st);
  void launch(std::shared_ptr<std::function<void()>> fn);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Entry> entries_;
  int lastID_ = 0;
  bool changed_ = false;
  int running_ = 0;  // runs in progress
  std::condition_variable runningCv_;
  std::jthread thread_;
};

}  // namespace nuvaro::cron
