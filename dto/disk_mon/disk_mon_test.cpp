/*
 * Tests the disk monitor on a fake disk whose figures and failures each test sets, so ratios and
 * admissions can be checked to the byte. The arithmetic tests pass a check term of 0, which starts
 * no refresh task, and call UpdateUsage themselves; nothing then resets Usage between steps. Two
 * tests run the real task and poll with short sleeps up to a limit. One measures a real tmpfs, and
 * the last swaps monitors in a Holder while eight threads change their usage.
 */
#include "dto/disk_mon/disk_mon.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/file/file_testing.h"
#include "tests/support/tempdir.h"

namespace nuvaro::disk_mon {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::Tmpfs;

// A filesystem whose figures the test sets; counts the measurements.
struct FakeDisk {
  // Guards the two figures, because a refresh task reads them on its own thread while a test may
  // be calling Set.
  std::mutex m;
  int64_t total = 0, usage = 0;
  bool fail = false;
  std::atomic<int> calls{0};

  void Set(int64_t t, int64_t u) {
    std::lock_guard g(m);
    total = t;
    usage = u;
  }
  // The returned function holds a pointer to this fake, so the fake must outlive every monitor
  // that measures with it.
  Measure Fn() {
    return [this](const std::string& dir) -> Result<disk::DiskUsage> {
      // Counted before the figures are read, so failed measurements count too, and a higher count
      // means only that a measurement began, not that the monitor has stored it.
      ++calls;
      std::lock_guard g(m);
      if (fail) return Errf("fail to get disk usage, path={}, input/output error", dir);
      return disk::DiskUsage{total, total - usage, usage};
    };
  }
};

class DiskMonTest : public ::testing::Test {
 protected:
  std::shared_ptr<DiskMon> Make(int maxRatio, int term) {
    auto m = NewDiskMon(logger::Log{}, dir.Path(), maxRatio, term, disk.Fn());
    EXPECT_TRUE(m) << m.error().msg;
    return m ? *m : nullptr;
  }
  TempDir dir;
  FakeDisk disk;
};

TEST_F(DiskMonTest, AdmissionAgainstTheMaximum) {
  disk.Set(1000, 899);
  auto m = Make(90, 0);
  ASSERT_TRUE(m->UpdateUsage());

  struct Step {
    int64_t plus;  // negative: Minus
    bool want;
    int64_t usage;
  } steps[] = {
      {0, true, 899},   // 89.9 cuts to 89
      {1, false, 900},  // 90.0 is not below 90; the bytes stay counted
      {-1, true, 899},  // Minus takes them back
      {101, false, 1000}, {-101, true, 899}, {-899, true, 0}, {2000, false, 2000},  // above the total: ratio 200
      {-2000, true, 0},   {-10, true, -10},                                         // below zero is kept as it is
  };
  for (const auto& s : steps) {
    bool got = s.plus >= 0 ? m->Plus(s.plus) : m->Minus(-s.plus);
    EXPECT_EQ(got, s.want) << s.plus;
    EXPECT_EQ(m->Get().Usage, s.usage) << s.plus;
    // Exact equality of doubles works because the expected value is computed with the same
    // operations in the same order as the monitor's ratio.
    EXPECT_EQ(m->Get().Ratio, static_cast<double>(s.usage) * 100.0 / 1000.0) << s.plus;
  }
}

TEST_F(DiskMonTest, PlusThenMinusRestoresExactly) {
  disk.Set(7919, 1234);
  auto m = Make(95, 0);
  ASSERT_TRUE(m->UpdateUsage());
  auto before = m->Get();
  // The amounts include one far above the total of 7919 and a negative one, which makes Plus
  // subtract and Minus add. Usage is an integer, so each pair cancels exactly, and the ratio is
  // computed afresh from it.
  for (int64_t n : {int64_t{1}, int64_t{4096}, int64_t{1} << 40, int64_t{-77}}) {
    m->Plus(n);
    m->Minus(n);
    EXPECT_EQ(m->Get().Usage, before.Usage);
    EXPECT_EQ(m->Get().Ratio, before.Ratio);
  }
  // Extreme amounts saturate instead of wrapping.
  m->Plus(std::numeric_limits<int64_t>::max());
  m->Plus(std::numeric_limits<int64_t>::max());
  EXPECT_EQ(m->Get().Usage, std::numeric_limits<int64_t>::max());
  EXPECT_FALSE(m->Plus(0));
  // The smallest int64 has no positive counterpart, so Minus adds the largest one instead; usage
  // is already at that limit and stays there.
  m->Minus(std::numeric_limits<int64_t>::min());
  EXPECT_EQ(m->Get().Usage, std::numeric_limits<int64_t>::max());
}

TEST_F(DiskMonTest, ReservationKeepsWhatIsCommittedAndGivesBackTheRest) {
  disk.Set(1000, 500);
  auto m = Make(90, 0);
  ASSERT_TRUE(m->UpdateUsage());
  // The rows share one monitor, so each starts from the usage the row before left. In "short
  // write", 600 + 100 gives 700 while held; Commit(30) leaves 70 to give back, which ends at 630.
  // A refused reservation also holds its bytes until its scope ends: 630 + 400 is 1030, then 630
  // again.
  struct Case {
    const char* name;
    int64_t n;
    int64_t commit;  // -1: Commit(), -2: none
    bool admitted;
    int64_t held, after;  // usage while it lives, after its scope
  } cases[] = {
      {"done", 100, -1, true, 600, 600},
      {"failed", 100, -2, true, 700, 600},
      {"short write", 100, 30, true, 700, 630},
      {"refused", 400, -2, false, 1030, 630},
      {"freeing that failed", -130, -2, true, 500, 630},
      {"freed", -130, -1, true, 500, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Reservation r(*m, c.n);
      EXPECT_EQ(r.admitted(), c.admitted);
      EXPECT_EQ(m->Get().Usage, c.held);
      if (c.commit == -1) r.Commit();
      if (c.commit >= 0) r.Commit(c.commit);
    }
    EXPECT_EQ(m->Get().Usage, c.after);
  }

  // Moved: given back once, by the last owner; none: nothing to give back.
  {
    Reservation outer;
    {
      Reservation r(*m, 50);
      // The move empties r, so its destructor at the end of this block gives nothing back and the
      // 50 bytes stay counted until outer goes.
      outer = std::move(r);
    }
    EXPECT_EQ(m->Get().Usage, 550);
    Reservation none;
    EXPECT_TRUE(none.admitted());
  }
  EXPECT_EQ(m->Get().Usage, 500);
}

TEST_F(DiskMonTest, UnmeasuredMonitorAdmitsAndCountsNothing) {
  disk.Set(1000, 999);
  for (auto [maxRatio, term] : {std::pair{0, 5}, std::pair{90, 0}, std::pair{-1, -1}}) {
    auto m = Make(maxRatio, term);
    // Leaves time for a first measurement to show up, had a task been started.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(disk.calls.load(), 0) << "no refresh task with max " << maxRatio << " term " << term;
    // Total is still 0, so Plus admits at once without adding the 500, even where the maximum is 0
    // or negative.
    EXPECT_TRUE(m->Plus(500));
    EXPECT_EQ(m->Get().Usage, 0);
    EXPECT_EQ(m->Get().Total, 0);
  }
}

TEST_F(DiskMonTest, NoMaximumRefusesOnceMeasured) {
  disk.Set(1000, 1);
  auto m = Make(0, 0);
  ASSERT_TRUE(m->UpdateUsage());
  // The ratio 0.1 cuts to 0, which is not below a maximum of 0.
  EXPECT_FALSE(m->Plus(0));
}

TEST_F(DiskMonTest, ZeroTotalGivesNoJsonAndAdmits) {
  disk.Set(0, 0);
  auto m = Make(90, 0);
  ASSERT_TRUE(m->UpdateUsage());
  // 0 * 100 / 0 in doubles is NaN, which has no JSON text. Plus tests the total before it does any
  // arithmetic, so it still admits below and leaves usage alone.
  EXPECT_TRUE(std::isnan(m->Get().Ratio));
  EXPECT_EQ(m->String(), "");
  EXPECT_EQ(m->StringPretty(), "");
  EXPECT_TRUE(m->Plus(100));
  EXPECT_EQ(m->Get().Usage, 0);
}

TEST_F(DiskMonTest, JsonForms) {
  auto m = Make(90, 0);
  EXPECT_EQ(m->String(), R"({"Total":0,"Usage":0,"Ratio":0})");
  // The ratios sit around the points where the number format changes. 1 of 1000000000 is 1e-7 and
  // takes an exponent, while 1 of 100000000 is 1e-6 and stays plain. The largest int64 over a
  // total of 1 is about 9.2e20, still under 1e21, so its 16 shortest digits are padded with five
  // zeros.
  struct Case {
    int64_t total, usage;
    const char* ratio;
  } cases[] = {
      {1000, 899, "89.9"},          {100, 90, "90"},
      {3, 1, "33.333333333333336"}, {1000000000, 1, "1e-7"},
      {100000000, 1, "0.000001"},   {1, std::numeric_limits<int64_t>::max(), "922337203685477600000"},
      {1000, -5, "-0.5"},
  };
  for (const auto& c : cases) {
    disk.Set(c.total, c.usage);
    ASSERT_TRUE(m->UpdateUsage());
    EXPECT_EQ(m->String(), fmt::format(R"({{"Total":{},"Usage":{},"Ratio":{}}})", c.total, c.usage, c.ratio));
    EXPECT_EQ(m->StringPretty(),
              fmt::format("{{\n  \"Total\": {},\n  \"Usage\": {},\n  \"Ratio\": {}\n}}", c.total, c.usage, c.ratio));
  }
}

TEST_F(DiskMonTest, FailedMeasurementKeepsTheValues) {
  disk.Set(1000, 500);
  auto m = Make(90, 0);
  ASSERT_TRUE(m->UpdateUsage());
  disk.fail = true;
  // Different figures, so that values stored in spite of the failure would show in the checks
  // below.
  disk.Set(2000, 1);
  auto r = m->UpdateUsage();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "fail to get disk usage, dir=" + dir.Path() +
                               ", fail to get disk usage, path=" + dir.Path() + ", input/output error");
  EXPECT_EQ(m->Get().Total, 1000);
  EXPECT_EQ(m->Get().Usage, 500);
}

TEST_F(DiskMonTest, RefreshTaskMeasuresAtOnceAndStopsPromptly) {
  disk.Set(1000, 100);
  auto m = Make(90, 3600);
  for (int i = 0; i < 200 && disk.calls.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(disk.calls.load(), 1);
  // The task sleeps an hour; stopping must not wait for that.
  auto t0 = std::chrono::steady_clock::now();
  m->StopCheckDiskUsage();
  m->Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(disk.calls.load(), 1);
  // Read only after Wait: the call count rises before the monitor stores its figures, so an
  // earlier look could still find 0.
  EXPECT_EQ(m->Get().Total, 1000);
}

TEST_F(DiskMonTest, RefreshTaskRepeatsEveryTerm) {
  disk.Set(1000, 100);
  auto m = Make(90, 1);
  // Up to 400 sleeps of 5 ms allow at least two seconds for the second measurement, which is due
  // one second after the first.
  for (int i = 0; i < 400 && disk.calls.load() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(disk.calls.load(), 2);
  disk.Set(1000, 300);
  // Polls the stored value and not the call count, since a measurement that has begun may not have
  // reached the monitor yet.
  for (int i = 0; i < 400 && m->Get().Usage != 300; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(m->Get().Usage, 300);
}

TEST_F(DiskMonTest, MissingFolder) {
  auto r = NewDiskMon(logger::Log{}, dir.Sub("missing"), 90, 1, disk.Fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg,
            "dir[" + dir.Sub("missing") + "] not exist, stat " + dir.Sub("missing") + ": no such file or directory");
  // Both settings would start a task, but the folder is examined before a monitor is made, so no
  // measurement may follow.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(disk.calls.load(), 0);
}

TEST(DiskMonReal, MeasuresTheFilesystem) {
  Tmpfs fs("1m");
  if (!fs.Ok()) GTEST_SKIP() << fs.Error();
  auto m = NewDiskMon(logger::Log{}, fs.Path(), 50, 0);
  ASSERT_TRUE(m);
  file::testing::WriteFile(fs.Sub("f"), std::string(256 * 1024, 'x'));
  ASSERT_TRUE((*m)->UpdateUsage());
  EXPECT_EQ((*m)->Get().Total, 1 << 20);
  EXPECT_EQ((*m)->Get().Usage, 256 * 1024);
  EXPECT_TRUE((*m)->Plus(256 * 1024 - 1));  // 49.99 %
  EXPECT_FALSE((*m)->Plus(1));              // 50 %
}

// Eight writers call Plus and Minus on whatever monitor is current while the
// monitor is swapped again and again. Every writer balances its own amounts,
// so each monitor must end where it was measured.
TEST(Holder, SwapWhileWritersAdmit) {
  TempDir dir;
  FakeDisk disk;
  disk.Set(1 << 30, 1 << 20);
  // Declared after disk and so destroyed before it: the monitors it keeps are gone before the fake
  // they measure with.
  Holder h;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> admitted{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      while (!stop.load(std::memory_order_relaxed)) {
        // One pointer serves both Plus and Minus. A second Get between them could return a newer
        // monitor and leave both off by w + 1.
        DiskMon* m = h.Get();
        if (!m) continue;
        if (m->Plus(w + 1)) admitted.fetch_add(1, std::memory_order_relaxed);
        m->Minus(w + 1);
      }
    });
  }
  std::vector<DiskMon*> seen;
  for (int i = 0; i < 200; ++i) {
    // Each monitor runs its refresh task; publish it once the first
    // measurement is in (a refresh resets Usage, which would upset the sums).
    int before = disk.calls.load();
    auto m = NewDiskMon(logger::Log{}, dir.Path(), 90, 3600, disk.Fn());
    ASSERT_TRUE(m);
    while (disk.calls.load() == before) std::this_thread::yield();
    while ((*m)->Get().Total == 0) std::this_thread::yield();
    // A plain pointer is enough here, because h shares ownership from the Replace below and keeps
    // replaced monitors until it is destroyed.
    seen.push_back(m->get());
    h.Replace(*m);
    std::this_thread::sleep_for(200us);
  }
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_GT(admitted.load(), 0);
  // The writers have joined, so each Plus has had its Minus and every monitor is back at the
  // measured 1048576 bytes.
  for (DiskMon* m : seen) EXPECT_EQ(m->Get().Usage, 1 << 20);
  h.Replace(nullptr);
  EXPECT_EQ(h.Get(), nullptr);
}

}  // namespace
}  // namespace nuvaro::disk_mon
