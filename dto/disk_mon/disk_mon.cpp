#include "dto/disk_mon/disk_mon.h"

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace nuvaro::disk_mon {

namespace {

int64_t addSat(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

double ratioOf(int64_t usage, int64_t total) { return static_cast<double>(usage) * 100.0 / static_cast<double>(total); }

// A number as a JSON encoder of record fields writes it: the shortest text
// that reads back to the same double, plain below 1e21 and from 1e-6 up,
// otherwise with an exponent ("1e-7", "1e+21"). No text for NaN or infinity.
std::optional<std::string> jsonFloat(double f) {
  if (!std::isfinite(f)) return std::nullopt;
  char buf[64];
  // The shortest digits come from the scientific form ("-8.99e+01"); the
  // fixed form of to_chars would print every digit of a large value exactly.
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  double a = std::fabs(f);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  size_t e = s.find('e');
  int exp10 = std::stoi(s.substr(e + 1));
  std::string out;
  size_t i = 0;
  if (s[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  std::string digits;
  for (; i < e; ++i) {
    if (s[i] != '.') digits.push_back(s[i]);
  }
  int point = exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

}  // namespace

DiskMon::DiskMon(logger::Log log, std::string dir, int maxRatio, int checkTerm, Measure measure)
    : log_(std::move(log)),
      dir_(std::move(dir)),
      maxRatio_(maxRatio),
      checkTerm_(checkTerm),
      measure_(measure ? std::move(measure) : Measure(disk::Usage)) {}

DiskMon::~DiskMon() {
  StopCheckDiskUsage();
  Wait();
}

Result<std::shared_ptr<DiskMon>> NewDiskMon(logger::Log log, std::string dir, int maxRatio, int checkTerm,
                                            Measure measure) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return Wrap(SysError("stat", dir), "dir[{}] not exist, {}", dir);
  std::shared_ptr<DiskMon> m(new DiskMon(std::move(log), std::move(dir), maxRatio, checkTerm, std::move(measure)));
  if (maxRatio > 0 && checkTerm > 0) {
    m->task_ = std::jthread([p = m.get(), st = m->stop_.get_token()] { p->run(st); });
  }
  return m;
}

Result<void> DiskMon::UpdateUsage() {
  auto u = measure_(dir_);  // outside the lock: a slow filesystem holds up no writer
  if (!u) return Wrap(u.error(), "fail to get disk usage, dir={}, {}", dir_);
  std::lock_guard g(lock_);
  total_ = u->Total;
  usage_ = u->Usage;
  ratio_ = ratioOf(usage_, total_);
  return {};
}

bool DiskMon::Plus(int64_t n) {
  std::lock_guard g(lock_);
  if (total_ <= 0) return true;
  usage_ = addSat(usage_, n);
  ratio_ = ratioOf(usage_, total_);
  // Compared as doubles: the same answer as an integer cut of the ratio,
  // without converting a value that an integer cannot hold.
  return std::trunc(ratio_) < static_cast<double>(maxRatio_);
}

bool DiskMon::Minus(int64_t n) {
  return Plus(n == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -n);
}

DiskMon::Values DiskMon::Get() const {
  std::lock_guard g(lock_);
  return Values{total_, usage_, ratio_};
}

void DiskMon::StopCheckDiskUsage() {
  stopCheck_.store(true);
  stop_.request_stop();  // wakes the wait in run
}

void DiskMon::Wait() {
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

void DiskMon::run(std::stop_token st) {
  for (;;) {
    if (stopCheck_.load() || st.stop_requested()) return;
    if (auto r = UpdateUsage(); !r) {
      log_.Errorf("fail to check disk usage, {}", r.error().msg);
    } else {
      log_.Infof("check disk usage is done, {}", String());
    }
    std::unique_lock lk(waitLock_);
    wake_.wait_for(lk, st, std::chrono::seconds(checkTerm_), [] { return false; });
  }
}

std::string DiskMon::String() const {
  Values v = Get();
  auto r = jsonFloat(v.Ratio);
  if (!r) return "";
  return fmt::format(R"({{"Total":{},"Usage":{},"Ratio":{}}})", v.Total, v.Usage, *r);
}

std::string DiskMon::StringPretty() const {
  Values v = Get();
  auto r = jsonFloat(v.Ratio);
  if (!r) return "";
  return fmt::format("{{\n  \"Total\": {},\n  \"Usage\": {},\n  \"Ratio\": {}\n}}", v.Total, v.Usage, *r);
}

void Holder::Replace(std::shared_ptr<DiskMon> mon) {
  std::shared_ptr<DiskMon> old;
  {
    std::lock_guard g(lock_);
    DiskMon* prev = cur_.exchange(mon.get(), std::memory_order_acq_rel);
    if (mon) kept_.push_back(std::move(mon));
    for (auto& k : kept_) {
      if (k.get() == prev) old = k;
    }
  }
  if (old) {
    old->StopCheckDiskUsage();
    old->Wait();
  }
}

}  // namespace nuvaro::disk_mon
