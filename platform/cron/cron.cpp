/*
 * Turns cron text into schedules and runs jobs by them. Parse reduces each field to a 64-bit mask
 * in which bit v stands for value v, and SpecSchedule walks days, hours, minutes and seconds of
 * the local wall clock against those masks, then converts the match to a real instant. Cron keeps
 * its entries under mu_; its loop sleeps until the earliest next time, hands due jobs to launch,
 * and asks their schedules for the following time. Stop must first end the loop and then wait for
 * running_ to reach zero, because each job thread still uses the Cron object.
 */
#include "platform/cron/cron.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/strings/strings.h"

namespace nuvaro::cron {

namespace {

using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

// Limits of one field, both inclusive.
struct Bounds {
  int min;
  int max;
  const std::array<std::string_view, 12>* names = nullptr;  // names[i] is min + i
};

constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
// Only seven of the twelve slots are filled; parseValue skips the empty rest, so empty text never
// matches a name.
constexpr std::array<std::string_view, 12> kDayNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr Bounds kSecond{0, 59};
constexpr Bounds kMinute{0, 59};
constexpr Bounds kHour{0, 23};
constexpr Bounds kDom{1, 31};
constexpr Bounds kMonth{1, 12, &kMonthNames};
constexpr Bounds kDow{0, 6, &kDayNames};

// Keeps empty pieces: "1,,2" gives "1", "" and "2", and empty text gives one empty piece. The
// result therefore has at least one element, which lets parsePart index [0] unchecked.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

// Tries the names first, then a whole decimal number. The number is not held against min and max
// here; parsePart does that once the full range is known.
Result<int> parseValue(std::string_view s, const Bounds& b) {
  if (b.names != nullptr) {
    for (size_t i = 0; i < b.names->size(); ++i) {
      if (!(*b.names)[i].empty() && strings::EqualFoldASCII(s, (*b.names)[i])) return b.min + static_cast<int>(i);
    }
  }
  int v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < 0) {
    return Errf(ErrKind::Invalid, "failed to parse int from {}", s);
  }
  return v;
}

// One comma-separated part: "*", "a", "a-b", each with an optional "/step".
Result<uint64_t> parsePart(std::string_view part, const Bounds& b) {
  // The slash is split off before the hyphen: "10-40/10" becomes "10-40" and "10", and only then
  // 10 and 40.
  const auto rangeAndStep = split(part, '/');
  if (rangeAndStep.size() > 2) return Errf(ErrKind::Invalid, "too many slashes: {}", part);
  const auto lowHigh = split(rangeAndStep[0], '-');
  if (lowHigh.size() > 2) return Errf(ErrKind::Invalid, "too many hyphens: {}", part);
  int start = 0;
  int end = 0;
  bool star = false;
  if (lowHigh[0] == "*" || lowHigh[0] == "?") {
    if (lowHigh.size() != 1) return Errf(ErrKind::Invalid, "a range cannot start with *: {}", part);
    start = b.min;
    end = b.max;
    star = true;
  } else {
    auto lo = parseValue(lowHigh[0], b);
    if (!lo) return std::unexpected(lo.error());
    start = end = *lo;
    if (lowHigh.size() == 2) {
      auto hi = parseValue(lowHigh[1], b);
      if (!hi) return std::unexpected(hi.error());
      end = *hi;
    }
  }
  int step = 1;
  if (rangeAndStep.size() == 2) {
    // These bounds carry no names, so a step must be a number even in the month and week day
    // fields.
    auto st = parseValue(rangeAndStep[1], Bounds{0, 0});
    if (!st) return std::unexpected(st.error());
    step = *st;
    if (step <= 0) return Errf(ErrKind::Invalid, "step of range should be a positive number: {}", part);
    // "a/step" runs from a to the end of the field.
    if (!star && lowHigh.size() == 1) end = b.max;
  }
  // Must come before the shifts below: inside the bounds a value is at most 59, which fits a
  // 64-bit mask. A single value has start equal to end, so 60 seconds passes this test and is
  // reported as the end of the range.
  if (start < b.min)
    return Errf(ErrKind::Invalid, "beginning of range ({}) below minimum ({}): {}", start, b.min, part);
  if (end > b.max) return Errf(ErrKind::Invalid, "end of range ({}) above maximum ({}): {}", end, b.max, part);
  if (start > end)
    return Errf(ErrKind::Invalid, "beginning of range ({}) beyond end of range ({}): {}", start, end, part);
  uint64_t bits = 0;
  for (int v = start; v <= end; v += step) bits |= uint64_t{1} << v;
  return bits;
}

// Unites the masks of the parts, so overlapping or repeated values do no harm. The first bad part
// ends the parse with its error.
Result<uint64_t> parseField(std::string_view field, const Bounds& b) {
  uint64_t bits = 0;
  for (const auto part : split(field, ',')) {
    auto r = parsePart(part, b);
    if (!r) return r;
    bits |= *r;
  }
  return bits;
}

bool restricted(std::string_view field) { return !(field.starts_with('*') || field.starts_with('?')); }

// ---- local time ------------------------------------------------------------

// Seconds since the epoch of the wall clock read as if it were UTC.
using Wall = int64_t;

// Seconds to add to UTC to get local time, 3600 for Berlin in winter. An instant that localtime_r
// cannot convert counts as UTC.
int64_t offsetAt(int64_t instant) {
  const time_t t = static_cast<time_t>(instant);
  struct tm tm {};
  if (::localtime_r(&t, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

Wall wallOf(int64_t instant) { return instant + offsetAt(instant); }

// The instant at which the wall clock shows w: the first one when it shows it
// twice, and the end of the gap when the clock jumps over it.
int64_t instantOf(Wall w) {
  constexpr int64_t kDay = 86400;
  // w is not a true instant, so the offset at w itself may belong to the wrong side of a clock
  // change. Sampling a day either side catches the offsets before and after a change close to w.
  const std::array<int64_t, 3> offsets = {offsetAt(w - kDay), offsetAt(w), offsetAt(w + kDay)};
  bool found = false;
  int64_t best = 0;
  for (const int64_t o : offsets) {
    const int64_t x = w - o;
    // An offset counts only if the result reads back as w. For Berlin on 25 October 2026, 02:00
    // passes with both 7200 and 3600, giving 00:00 and 01:00 UTC, and the smaller wins.
    if (wallOf(x) == w && (!found || x < best)) {
      best = x;
      found = true;
    }
  }
  if (found) return best;
  // In a gap: the first instant whose wall clock is past w.
  const auto [lowOff, highOff] = std::minmax({offsets[0], offsets[1], offsets[2]});
  int64_t lo = w - highOff;  // its wall clock is before w
  int64_t hi = w - lowOff;   // its wall clock is after w
  // The search below needs lo at or before w and hi past it on the wall clock. Where the sampled
  // offsets do not bracket w that way, the offset at w is used as it is.
  if (lo > hi || wallOf(lo) > w || wallOf(hi) <= w) return w - offsets[1];
  // Keeps wallOf(lo) <= w < wallOf(hi) while halving. For 02:30 in Berlin on 29 March 2026 it
  // starts from 00:30 and 01:30 UTC and ends with hi at 01:00 UTC, where the clock shows 03:00.
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    (wallOf(mid) > w ? hi : lo) = mid;
  }
  return hi;
}

class SpecSchedule final : public Schedule {
 public:
  uint64_t second = 0, minute = 0, hour = 0, dom = 0, month = 0, dow = 0;
  bool domRestricted = false, dowRestricted = false;

  Time Next(Time t) const override {
    const int64_t after = std::chrono::floor<seconds>(t).time_since_epoch().count();
    // The added second makes the search start strictly after t. As the fraction was floored away,
    // 01:59:59.999 still finds 02:00:00.
    const Wall start = wallOf(after) + 1;
    const sys_days firstDay = std::chrono::floor<std::chrono::days>(sys_seconds(seconds(start)));
    const int64_t firstTod = start - sys_seconds(firstDay).time_since_epoch().count();
    // Bounds the search, so a date that never comes, such as 30 February, ends it with Time{}.
    constexpr int kSearchDays = 5 * 366 + 1;
    for (int i = 0; i < kSearchDays; ++i) {
      const sys_days day = firstDay + std::chrono::days(i);
      if (!dayMatches(day)) continue;
      const int64_t minTod = i == 0 ? firstTod : 0;
      const Wall base = sys_seconds(day).time_since_epoch().count();
      for (int h = static_cast<int>(minTod / 3600); h < 24; ++h) {
        if (!(hour >> h & 1)) continue;
        for (int m = 0; m < 60; ++m) {
          if (!(minute >> m & 1)) continue;
          for (int s = 0; s < 60; ++s) {
            if (!(second >> s & 1)) continue;
            const int64_t tod = h * 3600 + m * 60 + s;
            if (tod < minTod) continue;
            const int64_t x = instantOf(base + tod);
            // A wall time met a second time after a fall-back has had its run.
            if (x > after) return Time(seconds(x));
          }
        }
      }
    }
    return Time{};
  }

 private:
  // The month must match in any case. With "13 * FRI" both day fields are restricted, so Friday 20
  // March matches by week day alone; otherwise both masks must agree, and a plain "*" agrees with
  // every day.
  bool dayMatches(sys_days d) const {
    const std::chrono::year_month_day ymd(d);
    if (!(month >> static_cast<unsigned>(ymd.month()) & 1)) return false;
    const bool domOK = dom >> static_cast<unsigned>(ymd.day()) & 1;
    const bool dowOK = dow >> std::chrono::weekday(d).c_encoding() & 1;
    if (domRestricted && dowRestricted) return domOK || dowOK;
    return domOK && dowOK;
  }
};

class EverySchedule final : public Schedule {
 public:
  explicit EverySchedule(seconds d) : d_(d) {}
  // Counts from t, not from a fixed grid: 12:00:00.5 plus 1h30m gives 13:30:00.
  Time Next(Time t) const override { return std::chrono::floor<seconds>(t) + d_; }

 private:
  seconds d_;
};

// "1h30m", "90s", "1500ms": whole numbers with h, m, s or ms units, at least
// one second in all (shorter intervals round up to one second).
Result<seconds> parseInterval(std::string_view s) {
  // s is consumed piece by piece, so the errors need the full text kept apart.
  const std::string whole(s);
  if (s.empty()) return Errf(ErrKind::Invalid, "failed to parse duration @every {}", whole);
  int64_t ms = 0;
  while (!s.empty()) {
    int64_t v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p == s.data() || v < 0 || v > (int64_t{1} << 40)) {
      return Errf(ErrKind::Invalid, "failed to parse duration @every {}", whole);
    }
    s.remove_prefix(static_cast<size_t>(p - s.data()));
    int64_t unit = 0;
    // Has to be tested before "m", or "1500ms" would be read as 1500 minutes followed by a stray
    // "s".
    if (s.starts_with("ms")) {
      unit = 1;
      s.remove_prefix(2);
    } else if (s.starts_with('h')) {
      unit = 3600000;
    } else if (s.starts_with('m')) {
      unit = 60000;
    } else if (s.starts_with('s')) {
      unit = 1000;
    } else {
      return Errf(ErrKind::Invalid, "failed to parse duration @every {}", whole);
    }
    if (unit != 1) s.remove_prefix(1);
    ms += v * unit;
  }
  // 1500 ms becomes 2499 / 1000 = 2 seconds, and "0s" becomes 1, so a schedule always moves
  // forward.
  return seconds(std::max<int64_t>(1, (ms + 999) / 1000));
}

}  // namespace

Result<std::shared_ptr<const Schedule>> Parse(std::string_view spec) {
  spec = strings::TrimSpace(spec);
  if (spec.starts_with('@')) {
    static constexpr std::pair<std::string_view, std::string_view> kDescriptors[] = {
        {"@yearly", "0 0 0 1 1 *"}, {"@annually", "0 0 0 1 1 *"}, {"@monthly", "0 0 0 1 * *"},
        {"@weekly", "0 0 0 * * 0"}, {"@daily", "0 0 0 * * *"},    {"@midnight", "0 0 0 * * *"},
        {"@hourly", "0 0 * * * *"},
    };
    for (const auto& [name, fields] : kDescriptors) {
      // Recursion goes one level deep, since no expansion starts with "@".
      if (spec == name) return Parse(fields);
    }
    constexpr std::string_view kEvery = "@every ";
    if (spec.starts_with(kEvery)) {
      auto d = parseInterval(strings::TrimSpace(spec.substr(kEvery.size())));
      if (!d) return std::unexpected(d.error());
      return std::make_shared<const EverySchedule>(*d);
    }
    return Errf(ErrKind::Invalid, "unrecognized descriptor: {}", spec);
  }

  const std::vector<std::string_view> fields = strings::Fields(spec);
  if (fields.size() != 6) {
    return Errf(ErrKind::Invalid, "expected exactly 6 fields, found {}: {}", fields.size(), spec);
  }
  auto s = std::make_shared<SpecSchedule>();
  // The order must follow the order of the fields in the text, as both are walked with the same
  // index.
  const std::array<std::pair<uint64_t*, const Bounds*>, 6> targets = {{{&s->second, &kSecond},
                                                                       {&s->minute, &kMinute},
                                                                       {&s->hour, &kHour},
                                                                       {&s->dom, &kDom},
                                                                       {&s->month, &kMonth},
                                                                       {&s->dow, &kDow}}};
  for (size_t f = 0; f < 6; ++f) {
    auto bits = parseField(fields[f], *targets[f].second);
    if (!bits) return std::unexpected(bits.error());
    *targets[f].first = *bits;
  }
  s->domRestricted = restricted(fields[3]);
  s->dowRestricted = restricted(fields[5]);
  return std::shared_ptr<const Schedule>(std::move(s));
}

// ---- the runner --------------------------------------------------------------

Cron::~Cron() { Stop(); }

Result<int> Cron::AddFunc(std::string_view spec, std::function<void()> fn) {
  auto s = Parse(spec);
  if (!s) return std::unexpected(s.error());
  return AddJob(*s, std::move(fn));
}

Result<int> Cron::AddJob(std::shared_ptr<const Schedule> s, std::function<void()> fn) {
  if (!s || !fn) return Err(ErrKind::Invalid, "no schedule or no job");
  std::lock_guard lk(mu_);
  const int id = ++lastID_;
  // An empty next marks an entry the loop has yet to schedule. The function is held by shared_ptr
  // so that job threads can use it without touching entries_; overlapping runs call the same
  // function object.
  entries_.push_back(Entry{id, std::move(s), std::make_shared<std::function<void()>>(std::move(fn)), Time{}});
  // Set under mu_ before the notify, so the loop sees the new entry even if it was not waiting at
  // that moment.
  changed_ = true;
  cv_.notify_all();
  return id;
}

void Cron::Start() {
  std::lock_guard lk(mu_);
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token st) { loop(st); });
}

// The loop is joined first so that no new run can start while running_ is awaited. mu_ is not held
// during the join because the loop needs it to finish. A job must not call this itself: it would
// wait for its own run to end.
void Cron::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  std::unique_lock lk(mu_);
  runningCv_.wait(lk, [&] { return running_ == 0; });
}

// The count goes up before the thread exists, so Stop cannot miss a run that is just starting. An
// exception leaving the job would end the process through std::terminate.
void Cron::launch(std::shared_ptr<std::function<void()>> fn) {
  // Called with mu_ held.
  ++running_;
  std::thread([this, fn = std::move(fn)] {
    (*fn)();
    // The notify happens with mu_ held, so Stop cannot see zero and let the Cron be destroyed
    // before the call is made.
    std::lock_guard lk(mu_);
    --running_;
    runningCv_.notify_all();
  }).detach();
}

void Cron::loop(std::stop_token st) {
  // The wall clock may be set while we wait: look again at least once a minute.
  constexpr auto kMaxWait = std::chrono::seconds(60);
  std::unique_lock lk(mu_);
  // Jobs added before Start are timed from here, not from when they were added.
  for (auto& e : entries_) e.next = e.schedule->Next(Clock::now());
  while (!st.stop_requested()) {
    changed_ = false;
    Time wake = Clock::now() + kMaxWait;
    for (const auto& e : entries_) {
      if (e.next != Time{}) wake = std::min(wake, e.next);
    }
    // Releases mu_ while waiting, so jobs can be added and finished runs counted. It ends at the
    // wake time, on a change or on a stop request.
    cv_.wait_until(lk, st, wake, [&] { return changed_; });
    if (st.stop_requested()) return;
    const Time now = Clock::now();
    for (auto& e : entries_) {
      if (e.next == Time{}) {
        // Added after the start, or had no time left.
        e.next = e.schedule->Next(now);
        continue;
      }
      if (e.next > now) continue;
      launch(e.fn);
      // Computed from now rather than from the old next, so activations missed during a delay or a
      // clock jump collapse into the one run just launched.
      e.next = e.schedule->Next(now);
    }
  }
}

}  // namespace nuvaro::cron
