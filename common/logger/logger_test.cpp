/*
 * Checks the logger by writing through it and reading back the day files, the symbolic link and
 * the standard streams. Most tests share a fixture that gives them a temporary folder, a fixed
 * time zone and a fake clock kept in one global, so time stamps, file names and midnight switches
 * can be predicted. The clean-up tests mostly drive RotateWriter directly, because it offers a way
 * to wait for the background removal. Zone, working directory and redirected descriptors belong to
 * the whole process, so a test that changes one has to put it back.
 */
#include "common/logger/logger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/logger/rotate_writer.h"
#include "tests/support/tempdir.h"

// An operand that counts how often it is formatted.
namespace {
// Holds a pointer, so copies made on the way to the formatter still count in the test's own
// integer. It stands outside the logger namespace because the fmt specialisation below must be
// declared in a namespace enclosing fmt.
struct Counted {
  int* n;
};
}  // namespace
template <>
struct fmt::formatter<Counted> {
  // Consumes nothing, so just the plain "{}" placeholder works for this type.
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const Counted& c, Ctx& ctx) const {
    ++*c.n;
    return fmt::format_to(ctx.out(), "counted");
  }
};

namespace nuvaro::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;
using ::testing::HasSubstr;
using ::testing::Not;

// The fake clock every test logger reads.
std::atomic<int64_t> fakeNanos{0};
// Clock is a plain function pointer and cannot carry state, which is why the time lives in a
// global. It is atomic because several logging threads read it in the concurrency test.
TimePoint fakeNow() { return TimePoint(std::chrono::nanoseconds(fakeNanos.load())); }
void setFake(TimePoint t) {
  fakeNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A UTC civil time plus milliseconds.
TimePoint utc(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  // struct tm counts years from 1900 and months from 0, so August 2025 becomes 125 and 7. timegm
  // reads the fields as UTC; mktime would apply the zone the test has just set.
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

// A file that is missing or cannot be opened reads as empty text, so existence needs its own check
// where it matters.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs fn with one of the standard descriptors sent to a file; returns what
// was written there.
template <class Fn>
std::string capture(int fd, const fs::path& into, Fn&& fn) {
  // Text still buffered by stdio would otherwise end up in the capture file.
  fflush(nullptr);
  // Keeps the original target under a second descriptor so that it can be restored. fn has to
  // return normally, because the restoring comes after it.
  int saved = ::dup(fd);
  int f = ::open(into.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::dup2(f, fd);
  ::close(f);
  fn();
  // Must happen before the descriptor is switched back, or buffered output of fn would reach the
  // original target.
  fflush(nullptr);
  ::dup2(saved, fd);
  ::close(saved);
  return readFile(into);
}

void setMtime(const fs::path& p, TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2];
  // Splits nanoseconds into seconds and remainder: 1,500,000,000 becomes 1 second and 500,000,000
  // nanoseconds. Access and modification time get the same value.
  ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
  // The no-follow flag sets the time of a symbolic link itself; without it the link's target would
  // be aged instead.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Gives each test its own folder and a known starting time, 06:04:05.123 UTC on 2025-08-19, which
// is why so many tests look for the day file 20250819.
class LoggerTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Copied into a string at once, because the setenv that follows may invalidate the pointer
    // from getenv. An unset variable leaves savedTZ_ empty, and TearDown then unsets TZ again.
    if (const char* tz = std::getenv("TZ")) savedTZ_ = tz;
    setTZ("UTC0");
    setFake(utc(2025, 8, 19, 6, 4, 5, 123));
  }
  void TearDown() override {
    if (savedTZ_) {
      ::setenv("TZ", savedTZ_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // tzset has to follow the change, since localtime_r is not required to look at TZ itself.
  static void setTZ(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

  // A zero maxAge leaves the writer's default of seven days in force.
  Log newLog(const std::string& level = "info", bool toStdout = false, bool withPid = false,
             std::chrono::nanoseconds maxAge = {}) {
    cfg_ = config::LogCfg{path().string(), level, maxAge};
    auto l = NewLog(&cfg_, toStdout, 0, withPid, fakeNow);
    // Not an ASSERT, because those return without a value and this function returns one. After a
    // failure the caller gets a default Log, which writes nothing.
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().msg);
    return l ? *l : Log{};
  }
  // Where the symbolic link belongs; the lines themselves are in the dated file next to it.
  fs::path path() const { return dir_ / "server.log"; }
  fs::path dayFile(std::string_view ymd) const { return dir_ / ("server.log." + std::string(ymd)); }

  // Must stay declared before dir_, which is initialised from it.
  testsupport::TempDir tmp_{"logger_test-"};
  fs::path dir_{tmp_.Path()};
  config::LogCfg cfg_;
  std::optional<std::string> savedTZ_;
};

constexpr std::string_view kCaller = "logger/logger_test.cpp:";

// ---- line format ----

TEST_F(LoggerTest, TimeZoneShapesTimeTextAndFileDate) {
  // One instant, 2025-08-19 20:30:00.1239 UTC, seen from several zones.
  struct Case {
    // POSIX zone strings count westward, so "KST-9" lies nine hours ahead of UTC: 20:30 becomes
    // 05:30 the next day, and the file date moves with it.
    const char* tz;
    const char* time;
    const char* ymd;
  } cases[] = {
      {"UTC0", "2025-08-19T20:30:00.123Z", "20250819"},
      {"KST-9", "2025-08-20T05:30:00.123+0900", "20250820"},
      {"EST5", "2025-08-19T15:30:00.123-0500", "20250819"},
      {"IST-5:30", "2025-08-20T02:00:00.123+0530", "20250820"},
      {"NPT-5:45", "2025-08-20T02:15:00.123+0545", "20250820"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    // Rows share dates, and a day file is appended to, so leftovers of an earlier row would spoil
    // the exact comparison.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    setTZ(c.tz);
    // The extra 123,900 microseconds must show as .123: the fraction is cut off, not rounded to
    // .124.
    setFake(utc(2025, 8, 19, 20, 30, 0) + 123900us);
    // A new logger per row also matters for the time text, which is cached per thread by logger id
    // and second. The second is the same in every row, so the new id is what forces the new zone
    // to be used.
    Log lg = newLog();
    // Keep the __LINE__ statement directly below this call; a line put between them makes the
    // expected caller wrong. The same goes for the second call.
    lg.Info("hello");
    const auto line = __LINE__ - 1;  // the call above
    // Same second, later millisecond: the cached second must not freeze the fraction.
    setFake(utc(2025, 8, 19, 20, 30, 0, 999));
    lg.Infof("n={}", 42);
    const auto line2 = __LINE__ - 1;  // the call above
    std::string ts(c.time);
    // Characters 0 to 19 hold date, time and the dot, 20 to 22 the milliseconds, and the zone
    // starts at 23.
    std::string ts2 = ts.substr(0, 20) + "999" + ts.substr(23);
    EXPECT_EQ(readFile(dayFile(c.ymd)),
              fmt::format("{}\tinfo\t{}{}\thello\n{}\tinfo\t{}{}\tn=42\n", ts, kCaller, line, ts2, kCaller, line2));
  }
}

TEST_F(LoggerTest, MessageKeepsToItsLine) {
  Log lg = newLog();
  // Quotes and braces stay as they are; control characters cannot end the
  // line, add a tab-separated element or move the cursor.
  lg.Info("two\nlines\tand \"quotes\" {}");
  // Escaping applies to the finished message, so a newline brought in by an operand is treated
  // like one in the format string.
  lg.Infof("{} and {}", "a\nb", 7);
  static constexpr char kForged[] = "x\r\n2025-08-19T20:30:00.000Z\tinfo\tforged\x1b[2J\x7f\x00";
  // The length is given because the text contains a zero byte that would end it early; the minus
  // one drops the literal's own terminator.
  lg.Infof("name='{}'", std::string(kForged, sizeof kForged - 1));
  // Bytes from 0x80 up are not control characters and pass unchanged, and a backslash in the
  // message is not doubled, unlike in the fields object.
  lg.Info("caf\xc3\xa9 back\\slash");
  std::string got = readFile(dayFile("20250819"));
  EXPECT_THAT(got, HasSubstr("\ttwo\\nlines\\tand \"quotes\" {}\n"));
  EXPECT_THAT(got, HasSubstr("\ta\\nb and 7\n"));
  EXPECT_THAT(got, HasSubstr("\tname='x\\r\\n2025-08-19T20:30:00.000Z\\tinfo\\tforged\\x1b[2J\\x7f\\x00'\n"));
  EXPECT_THAT(got, HasSubstr("\tcaf\xc3\xa9 back\\slash\n"));
  // Four calls give four line ends, whatever newlines their text carried.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 4);
}

TEST_F(LoggerTest, FieldsObject) {
  const std::string pid = std::to_string(::getpid());
  const std::string tid = std::to_string(::gettid());
  struct Case {
    const char* name;
    bool withPid;
    bool sess;
    bool withTid;
    std::string sid;
    std::string fields;  // expected element after the message, "" for none
  } cases[] = {
      {"process logger", false, false, false, "", ""},
      {"process logger with pid", true, false, false, "", "{\"pid\": " + pid + "}"},
      {"session with tid", false, true, true, "1.2.3.4:5", "{\"tid\": " + tid + ", \"sid\": \"1.2.3.4:5\"}"},
      {"session without tid", false, true, false, "adUserCleanup", "{\"sid\": \"adUserCleanup\"}"},
      {"pid, then tid, then sid", true, true, true, "ADLeave",
       "{\"pid\": " + pid + ", \"tid\": " + tid + ", \"sid\": \"ADLeave\"}"},
      {"escaped sid", false, true, false, std::string("q\"b\\s\n\r\t\x01\x7f\xc3\xa9\xff\xe2\x82", 15),
       "{\"sid\": \"q\\\"b\\\\s\\n\\r\\t\\u0001\x7f\xc3\xa9\\ufffd\\ufffd\\ufffd\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    Log lg = newLog("info", false, c.withPid);
    if (c.sess) {
      SessLog s = lg.NewSessLog(c.sid, c.withTid);
      EXPECT_EQ(s.SID, c.sid);
      s.Info("m");
    } else {
      lg.Info("m");
    }
    std::string got = readFile(dayFile("20250819"));
    std::string want = c.fields.empty() ? "\tm\n" : "\tm\t" + c.fields + "\n";
    // Guards the subtraction below, which would wrap round to a huge offset if the output were
    // shorter than expected.
    ASSERT_GE(got.size(), want.size());
    EXPECT_EQ(got.substr(got.size() - want.size()), want);
    // Time, level, caller and message need three tabs, and a fields object adds the fourth. A raw
    // tab from the escaped sid would raise the count.
    EXPECT_EQ(std::count(got.begin(), got.end(), '\t'), c.fields.empty() ? 3 : 4);
  }
}

// The id is cached per thread, so a cache shared between threads would show up here as the wrong
// number. The join makes it certain that other has been written before it is read.
TEST_F(LoggerTest, TidIsTheCreatingThreadsId) {
  Log lg = newLog();
  pid_t other = 0;
  std::thread([&] {
    other = ::gettid();
    lg.NewSessLog("t", true).Info("from thread");
  }).join();
  lg.NewSessLog("m", true).Info("from main");
  std::string got = readFile(dayFile("20250819"));
  ASSERT_NE(other, ::gettid());
  EXPECT_THAT(got, HasSubstr(fmt::format("from thread\t{{\"tid\": {}, \"sid\": \"t\"}}\n", other)));
  EXPECT_THAT(got, HasSubstr(fmt::format("from main\t{{\"tid\": {}, \"sid\": \"m\"}}\n", ::gettid())));
}

TEST_F(LoggerTest, StdoutCopyIsTheSameLine) {
  Log lg = newLog("info", true);
  SessLog s = lg.NewSessLog("1.2.3.4:5", true);
  // The logger writes straight to the descriptor, not through a stream object, so redirecting
  // descriptor 1 catches its output.
  std::string out = capture(STDOUT_FILENO, dir_ / "stdout", [&] {
    lg.Info("first");
    s.Warnf("second {}", 2);
    lg.Printf("plain {}", "text");
  });
  std::string file = readFile(dayFile("20250819"));
  EXPECT_THAT(file, HasSubstr("\tfirst\n"));
  EXPECT_EQ(out, file + "plain text");  // Printf goes to standard output only, as given
}

TEST_F(LoggerTest, NoStdoutCopyUnlessAsked) {
  Log lg = newLog("info", false);
  std::string out = capture(STDOUT_FILENO, dir_ / "stdout", [&] { lg.Info("quiet"); });
  EXPECT_EQ(out, "");
  EXPECT_THAT(readFile(dayFile("20250819")), HasSubstr("\tquiet\n"));
}

// Eight threads share one writer through their own children, and 8 * 500 = 4000 lines must come
// back whole.
TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
  Log lg = newLog("info", false);
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads are starting.
    ts.emplace_back([&, t] {
      SessLog s = lg.NewSessLog(fmt::format("s{}", t), true);
      for (int i = 0; i < kLines; ++i) s.Infof("thread {} line {} {}", t, i, std::string(100, 'x'));
    });
  }
  for (auto& t : ts) t.join();
  std::istringstream in(readFile(dayFile("20250819")));
  // The \1 inside the sid must repeat the thread digit found in the message, so a line stitched
  // together from two threads fails. The single \d suits thread numbers up to 9.
  std::regex re(
      R"(^\S+\tinfo\tlogger/logger_test\.cpp:\d+\tthread (\d) line (\d+) x{100}\t\{"tid": \d+, "sid": "s\1"\}$)");
  int n = 0;
  for (std::string line; std::getline(in, line); ++n) ASSERT_TRUE(std::regex_match(line, re)) << line;
  EXPECT_EQ(n, kThreads * kLines);
}

// ---- levels ----

TEST_F(LoggerTest, SetLevelTable) {
  // Names are matched exactly, including case and spaces. Even "fatal" and "dpanic", which are
  // real levels, are not accepted as names and fall back to info.
  struct Case {
    const char* name;
    Level want;
  } cases[] = {
      {"debug", DebugLevel}, {"info", InfoLevel},  {"warn", WarnLevel},    {"error", ErrorLevel},
      {"panic", PanicLevel}, {"fatal", InfoLevel}, {"dpanic", InfoLevel},  {"INFO", InfoLevel},
      {"Debug", InfoLevel},  {"", InfoLevel},      {"warning", InfoLevel}, {" debug", InfoLevel},
  };
  Log lg = newLog("error");
  SessLog child = lg.NewSessLog("c", false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each row from error, so a row expecting info proves that an unknown name really
    // changes the level. Setting it through the child also shows that the child reaches the
    // parent's level.
    child.SetLevel("error");
    lg.SetLevel(c.name);
    EXPECT_EQ(lg.GetLevel(), c.want);
    EXPECT_EQ(child.GetLevel(), c.want);  // one level for the logger and its children
    // The level values run without gaps from -1 to 5. For "warn", which is 1, the values -1 and 0
    // must be off and 1 to 5 on.
    for (int l = DebugLevel; l <= FatalLevel; ++l) {
      EXPECT_EQ(lg.Enabled(static_cast<Level>(l)), l >= c.want) << l;
    }
  }
}

TEST_F(LoggerTest, LinesBelowTheLevelAreNotWrittenNorFormatted) {
  int formatted = 0;
  Log lg = newLog("warn");
  Counted c{&formatted};
  lg.Infof("{}", c);
  lg.Debugf("{} {}", c, c);
  // Three operands were passed in two calls below the level, and none may have reached the
  // formatter.
  EXPECT_EQ(formatted, 0);
  lg.Warnf("{}", c);
  lg.Errorf("{}", c);
  lg.DPanicf("{}", c);
  EXPECT_EQ(formatted, 3);
  lg.Info("info line");
  std::string got = readFile(dayFile("20250819"));
  EXPECT_THAT(got, Not(HasSubstr("info line")));
  EXPECT_THAT(got, HasSubstr("\twarn\t"));
  EXPECT_THAT(got, HasSubstr("\terror\t"));
  EXPECT_THAT(got, HasSubstr("\tdpanic\t"));
}

TEST_F(LoggerTest, InitLineOnlyAtDebug) {
  {
    Log lg = newLog("debug");
    // NewLog writes this line itself, after applying the level, so the caller shown is logger.cpp
    // and not the test.
    EXPECT_THAT(readFile(dayFile("20250819")), HasSubstr(fmt::format("\tdebug\tlogger/logger.cpp:")));
    EXPECT_THAT(readFile(dayFile("20250819")), HasSubstr(fmt::format("\tlog init done, {}\n", path().string())));
  }
  // Clears the first logger's output so that the next check can tell whether an info logger
  // creates a file merely by being built.
  fs::remove(dayFile("20250819"));
  Log lg = newLog("info");
  EXPECT_FALSE(fs::exists(dayFile("20250819")));  // nothing written yet, no file yet
}

// Without a core the level pointer is null, so Enabled answers false and no write is attempted; a
// child copies that state. Raising the panic exception does not depend on it.
TEST_F(LoggerTest, DefaultLogWritesNothing) {
  Log lg;
  SessLog s = lg.NewSessLog("x", true);
  EXPECT_FALSE(lg.Enabled(FatalLevel));
  lg.Info("nothing");
  s.Errorf("nothing {}", 1);
  lg.Sync();
  EXPECT_THROW(s.Panic("still raised"), Panic);
  EXPECT_TRUE(fs::is_empty(dir_));
}

// ---- panic and fatal ----

TEST_F(LoggerTest, PanicWritesThenThrows) {
  Log lg = newLog("panic");
  SessLog s = lg.NewSessLog("p", false);
  try {
    s.Panicf("broken {}", 7);
    FAIL() << "no exception";
  } catch (const Panic& e) {
    EXPECT_STREQ(e.what(), "broken 7");
  }
  EXPECT_THROW(lg.Panic("plain"), Panic);
  // DPanic ranks 3 and panic 4, so the current level drops it. It does not throw, whether written
  // or not.
  lg.DPanic("dpanic only writes");  // below panic: not written, and no exception
  std::string got = readFile(dayFile("20250819"));
  EXPECT_THAT(got, HasSubstr("\tpanic\tlogger/logger_test.cpp:"));
  EXPECT_THAT(got, HasSubstr("\tbroken 7\t{\"sid\": \"p\"}\n"));
  EXPECT_THAT(got, HasSubstr("\tplain\n"));
  EXPECT_THAT(got, Not(HasSubstr("dpanic only writes")));

  lg.SetLevel("debug");
  EXPECT_NO_THROW(lg.DPanic("dpanic line"));
  EXPECT_THAT(readFile(dayFile("20250819")), HasSubstr("\tdpanic\tlogger/logger_test.cpp:"));
}

TEST_F(LoggerTest, FatalWritesAndExitsWithOne) {
  // The parent has not written yet, so it has no clean-up thread when the
  // death test forks.
  Log lg = newLog("error");
  // The statement runs in a forked child, so the process that ends is not the test itself. Its
  // line is still found below because parent and child use the same folder on disk.
  EXPECT_EXIT(lg.NewSessLog("f", false).Fatalf("cannot go on, {}", "disk"), ::testing::ExitedWithCode(1), "");
  EXPECT_THAT(readFile(dayFile("20250819")),
              ::testing::MatchesRegex(".*\tfatal\tlogger/logger_test\\.cpp:[0-9]+\tcannot go on, disk\t"
                                      "\\{\"sid\": \"f\"\\}\n"));
  EXPECT_EXIT(Log{}.Fatal("nobody hears"), ::testing::ExitedWithCode(1), "");
}

// ---- daily files ----

TEST_F(LoggerTest, LocalMidnightSwitchesFileAndLink) {
  // Nine hours ahead of UTC, local midnight falls at 15:00 UTC, between the two instants used
  // below.
  setTZ("KST-9");
  setFake(utc(2025, 8, 19, 14, 59, 59, 900));  // 23:59:59.900 local
  {
    Log lg = newLog();
    lg.Info("before midnight");
    // The target is a bare file name, so the link resolves inside its own folder.
    EXPECT_EQ(fs::read_symlink(path()), "server.log.20250819");
    setFake(utc(2025, 8, 19, 15, 0, 0, 100));  // 00:00:00.100 the next local day
    lg.Info("after midnight");
    EXPECT_EQ(fs::read_symlink(path()), "server.log.20250820");  // relative target
    EXPECT_EQ(readFile(path()), readFile(dayFile("20250820")));
    EXPECT_THAT(readFile(dayFile("20250819")), ::testing::EndsWith("\tbefore midnight\n"));
    EXPECT_THAT(readFile(dayFile("20250820")),
                ::testing::MatchesRegex("2025-08-20T00:00:00\\.100\\+0900\tinfo\t[^\t]*\tafter midnight\n"));
  }
  // A restart later the same day appends to the day's file and puts the link
  // back on it.
  fs::remove(path());
  // Recreates the link pointing at the previous day, so the restarted logger has something to
  // correct.
  fs::create_symlink("server.log.20250819", path());
  setFake(utc(2025, 8, 20, 1, 0, 0));
  Log again = newLog();
  again.Info("restarted");
  EXPECT_EQ(fs::read_symlink(path()), "server.log.20250820");
  std::string day2 = readFile(dayFile("20250820"));
  EXPECT_THAT(day2, HasSubstr("\tafter midnight\n"));
  EXPECT_THAT(day2, ::testing::EndsWith("\trestarted\n"));
  // The order shows that the restart appended to the file and did not truncate it.
  EXPECT_LT(day2.find("after midnight"), day2.find("restarted"));

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  // Directory iteration has no fixed order. The exact list also proves that no lock file or
  // temporary link was left behind.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"server.log", "server.log.20250819", "server.log.20250820"}));
  struct stat sb;
  ASSERT_EQ(::stat(dayFile("20250820").c_str(), &sb), 0);
  // The mask drops the file-type bits and keeps the permission bits, so the octal value can be
  // compared directly.
  EXPECT_EQ(sb.st_mode & 07777, 0640u);
}

// Local days are not always 24 hours long; the switch follows the local date.
TEST_F(LoggerTest, DaySwitchFollowsLocalMidnight) {
  struct Case {
    const char* name;
    const char* tz;
    // In the 23-hour row the day runs from 05:00 UTC to 04:00 UTC the next day. A switch at start
    // plus 24 hours would come an hour late there and put "after" in the old file; in the 25-hour
    // row it would come an hour early and put "before" in the new one.
    TimePoint before, after;  // just before and just after a local midnight
    const char *beforeYmd, *afterYmd;
    const char *beforeTime, *afterTime;
  } cases[] = {
      {"plain day", "KST-9", utc(2025, 8, 19, 14, 59, 59, 999), utc(2025, 8, 19, 15, 0, 0), "20250819", "20250820",
       "2025-08-19T23:59:59.999+0900", "2025-08-20T00:00:00.000+0900"},
      {"23-hour day", "EST5EDT,M3.2.0,M11.1.0", utc(2025, 3, 10, 3, 59, 59, 500), utc(2025, 3, 10, 4, 0, 0, 500),
       "20250309", "20250310", "2025-03-09T23:59:59.500-0400", "2025-03-10T00:00:00.500-0400"},
      {"25-hour day", "EST5EDT,M3.2.0,M11.1.0", utc(2025, 11, 3, 4, 59, 59, 500), utc(2025, 11, 3, 5, 0, 0, 500),
       "20251102", "20251103", "2025-11-02T23:59:59.500-0500", "2025-11-03T00:00:00.500-0500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    setTZ(c.tz);
    // Start at the day's first hour, so the window is computed from there.
    setFake(c.before - 20h);
    Log lg = newLog();
    lg.Info("start");
    setFake(c.before);
    lg.Info("before");
    setFake(c.after);
    lg.Info("after");
    EXPECT_THAT(readFile(dayFile(c.beforeYmd)), HasSubstr(std::string(c.beforeTime) + "\tinfo\t"));
    EXPECT_THAT(readFile(dayFile(c.beforeYmd)), ::testing::EndsWith("\tbefore\n"));
    EXPECT_THAT(readFile(dayFile(c.afterYmd)), ::testing::StartsWith(std::string(c.afterTime) + "\tinfo\t"));
    EXPECT_EQ(fs::read_symlink(path()), std::string("server.log.") + c.afterYmd);
  }
}

TEST_F(LoggerTest, MissingFolderIsCreatedAndRelativePathMadeAbsolute) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  // Cleaning drops the "." and lets ".." cancel "b", which leaves a/log/server under the current
  // folder.
  cfg_ = config::LogCfg{"a/./b/../log/server", "info", {}};
  auto lg = NewLog(&cfg_, false, 0, false, fakeNow);
  // Going back before the first write proves that the path was made absolute inside NewLog. It
  // also precedes the assertions, so a failing one does not leave later tests in the temporary
  // folder.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(lg.has_value()) << lg.error().msg;
  lg->Info("x");
  EXPECT_TRUE(fs::is_regular_file(dir_ / "a/log/server.20250819"));
  EXPECT_EQ(fs::read_symlink(dir_ / "a/log/server"), "server.20250819");
  // Logs name every user's files: neither the folders made for them nor the
  // files are open to other users.
  for (const char* made : {"a", "a/log"}) {
    struct stat sb;
    ASSERT_EQ(::stat((dir_ / made).c_str(), &sb), 0);
    // Group may read and enter, others get nothing. The check includes the intermediate folder
    // "a", not just the last one.
    EXPECT_EQ(sb.st_mode & 07777, 0750u) << made;
  }
  struct stat sb;
  ASSERT_EQ(::stat((dir_ / "a/log/server.20250819").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0640u);
}

TEST_F(LoggerTest, ExistingDayFileIsContinuedWithItsMode) {
  {
    std::ofstream f(dayFile("20250819"));
    f << "earlier\n";
  }
  ::chmod(dayFile("20250819").c_str(), 0600);
  auto lg = newLog();
  lg.Info("later");
  const std::string text = readFile(dayFile("20250819"));
  EXPECT_TRUE(text.starts_with("earlier\n")) << text;
  EXPECT_NE(text.find("later"), std::string::npos) << text;
  struct stat sb;
  ASSERT_EQ(::stat(dayFile("20250819").c_str(), &sb), 0);
  // 0600 differs from the 0640 given to new files, so this notices if opening an existing file
  // resets its mode.
  EXPECT_EQ(sb.st_mode & 07777, 0600u);
}

TEST_F(LoggerTest, NewLogErrors) {
  auto r = NewLog(nullptr, false, 0, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg, "log cfg is nil");
  // A path that cleans down to "/" has no file name to add a date to, so it is refused before
  // anything is created.
  config::LogCfg root{"/", "info", {}};
  r = NewLog(&root, false, 0, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().msg, ::testing::StartsWith("fail to create new rotatelog, "));
}

TEST_F(LoggerTest, WriteFailureIsReportedAndTheNextWriteTriesAgain) {
  Log lg = newLog();
  // A folder with the day file's name makes opening it for writing fail.
  fs::create_directory(dayFile("20250819"));  // the day's file name is taken
  std::string err = capture(STDERR_FILENO, dir_ / "stderr", [&] { lg.Info("lost"); });
  // The report starts with the lost line's own time stamp, cut at its first tab.
  EXPECT_EQ(err, "2025-08-19T06:04:05.123Z write error: open " + dayFile("20250819").string() + ": is a directory\n");
  // With the obstacle gone the same logger must recover by itself, which it can do because it
  // tries to open the file again on the next write.
  fs::remove(dayFile("20250819"));
  lg.Info("kept");
  EXPECT_THAT(readFile(dayFile("20250819")), ::testing::EndsWith("\tkept\n"));
}

// Rotation problems go to standard error; the line still reaches the file.
TEST_F(LoggerTest, RotationFailures) {
  struct Case {
    const char* name;
    // Receives the fixture so that it can place its obstacle in the freshly emptied folder, before
    // the logger is made.
    std::function<void(LoggerTest&)> setup;
    std::string errPrefix;
    bool linked;
  } cases[] = {
      {"stale lock from a crash", [](LoggerTest& t) { std::ofstream(t.dayFile("20250819_lock")); }, "", true},
      {"stale link from a crash", [](LoggerTest& t) { fs::create_symlink("elsewhere", t.dayFile("20250819_symlink")); },
       "", true},
      {"lock held by another rotation", [](LoggerTest&) {}, "failed to rotate: lock file ", false},
      {"link path is a folder", [](LoggerTest& t) { fs::create_directories(t.path() / "sub"); },
       "failed to rotate: " + (dir_ / "server.log").string() + " exists and is not a symbolic link", false},
      // An older plain log at the link path is kept, not replaced.
      {"link path is a file", [](LoggerTest& t) { std::ofstream(t.path()) << "older log\n"; },
       "failed to rotate: " + (dir_ / "server.log").string() + " exists and is not a symbolic link", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    c.setup(*this);
    int holder = -1;
    // Compared as string_view, since == on two const char pointers would compare addresses. The
    // row's name acts as a switch here, so renaming the row means changing this text too.
    if (std::string_view(c.name) == "lock held by another rotation") {
      holder = ::open(dayFile("20250819_lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      // What blocks a rotation is the flock, not the existence of the file, as the stale-lock row
      // shows. flock belongs to the open file description, so a lock taken here conflicts with the
      // writer's own open even within one process.
      ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    }
    Log lg = newLog();
    // At info level the logger has written nothing so far, so the first open and its rotation fall
    // inside the capture.
    std::string err = capture(STDERR_FILENO, dir_ / "stderr", [&] { lg.Info("line"); });
    if (holder >= 0) ::close(holder);
    EXPECT_THAT(readFile(dayFile("20250819")), ::testing::EndsWith("\tline\n"));
    if (c.errPrefix.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_THAT(err, ::testing::StartsWith(c.errPrefix));
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    }
    // The is_symlink test has to come first, because read_symlink throws for a path that is not a
    // link.
    EXPECT_EQ(fs::is_symlink(path()) && fs::read_symlink(path()) == "server.log.20250819", c.linked);
    // symlink_status looks at the link itself; following it would report a dangling link as
    // missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dayFile("20250819_symlink"))));
    if (std::string_view(c.name) == "link path is a file") {
      EXPECT_EQ(readFile(path()), "older log\n");
    }
    // In the remaining row the lock file was created by the test, so its removal is not expected.
    if (holder < 0) {
      EXPECT_FALSE(fs::exists(dayFile("20250819_lock")));
    }
  }
}

// ---- clean-up of old files ----

TEST(RotateWriterTest, OldFilesAreRemoved) {
  testsupport::TempDir tmp("logger_clean-");
  const fs::path dir = tmp.Path();
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    // Left at zero it means seven days, or 168 hours: files aged 192 and 200 hours go, one aged
    // 144 hours stays.
    std::chrono::nanoseconds maxAge;
    std::vector<std::pair<std::string, std::chrono::hours>> files;  // name, age
    // Files to be removed; the others listed must survive. In the last row "srv1.log.old" would
    // match if the brackets were read as a pattern, and "srv[1].logx" lacks the dot after the base
    // name.
    std::vector<std::string> gone;
  };
  const std::string p = "srv[1].log";  // glob characters in the name are plain text
  Case cases[] = {
      {"seven days when unset",
       {},
       {{p + ".20250101", 8 * 24h}, {p + ".20250103", 6 * 24h}, {p + ".old", 200h}},
       {p + ".20250101", p + ".old"}},
      {"configured age", 36h, {{p + ".a", 40h}, {p + ".b", 30h}}, {p + ".a"}},
      {"lock, link and foreign names stay",
       24h,
       {{p + ".x_lock", 48h},
        {p + ".x_symlink", 48h},
        {"srv1.log.old", 48h},
        {"srv[1].logx", 48h},
        {"other.log.old", 48h},
        {p, 48h}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directory(dir);
    for (const auto& [name, age] : c.files) {
      std::ofstream(dir / name) << "x";
      setMtime(dir / name, now - age);
    }
    RotateWriter w((dir / p).string(), c.maxAge);
    ASSERT_TRUE(w.Write("line\n", now).has_value());
    // The removal runs in the background, so looking at the folder without waiting would race with
    // it.
    w.TEST_WaitCleanup();
    for (const auto& [name, age] : c.files) {
      bool shouldGo = std::find(c.gone.begin(), c.gone.end(), name) != c.gone.end();
      EXPECT_EQ(fs::exists(fs::symlink_status(dir / name)), !shouldGo) << name;
    }
    EXPECT_TRUE(fs::exists(w.FileName(now)));
  }
}

TEST(RotateWriterTest, OldLinksGoWithoutTheirTargetsAndFoldersStay) {
  testsupport::TempDir tmp("logger_clean-");
  const fs::path dir = tmp.Path();
  const auto now = std::chrono::system_clock::now();
  fs::create_directory(dir / "keep");
  std::ofstream(dir / "keep" / "target") << "precious";
  // The target is as old as the link, so a clean-up that followed the link would have reason to
  // delete it.
  setMtime(dir / "keep" / "target", now - 1000h);
  fs::create_symlink(dir / "keep" / "target", dir / "server.log.link");
  setMtime(dir / "server.log.link", now - 1000h);
  fs::create_directory(dir / "server.log.folder");
  setMtime(dir / "server.log.folder", now - 1000h);
  // An old file of today's name is the file being written: it stays.
  RotateWriter w((dir / "server.log").string(), 24h);
  // The temporary stream closes at the end of this statement, so its write cannot refresh the old
  // time set on the next line.
  std::ofstream(w.FileName(now)) << "earlier\n";
  setMtime(w.FileName(now), now - 1000h);

  ASSERT_TRUE(w.Write("line\n", now).has_value());
  w.TEST_WaitCleanup();
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "server.log.link")));
  EXPECT_EQ(readFile(dir / "keep" / "target"), "precious");
  EXPECT_TRUE(fs::is_directory(dir / "server.log.folder"));
  // Both texts present means that the old file was neither removed nor truncated when the writer
  // opened it.
  EXPECT_EQ(readFile(w.FileName(now)), "earlier\nline\n");
}

TEST_F(LoggerTest, RotationCleansWithTheLoggersClock) {
  // The cut-off follows the logger's clock, not the machine's: a file aged
  // two fake days goes under a one-day maximum. The fake days lie before the
  // machine's date, so files written for real are young.
  setTZ("UTC0");
  // One second before midnight UTC, so a small step of the clock later in the test reaches the
  // next day.
  auto day1 = utc(2025, 8, 19, 23, 59, 59);
  setFake(day1);
  std::ofstream(dayFile("20250817")) << "x\n";
  // 48 hours by the fake clock, twice the 24-hour maximum given to the logger below.
  setMtime(dayFile("20250817"), day1 - 48h);
  std::ofstream(dayFile("20250819")) << "y\n";  // the file being opened survives its own rotation
  setMtime(dayFile("20250819"), day1 - 48h);
  Log lg = newLog("info", false, false, 24h);
  lg.Info("a");
  // No handle on the writer here: wait for the clean-up by polling.
  for (int i = 0; i < 500 && fs::exists(dayFile("20250817")); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(dayFile("20250817")));
  EXPECT_THAT(readFile(dayFile("20250819")), ::testing::MatchesRegex("y\n.*\ta\n"));
  // Lands at 00:00:01 on the 20th, so the next line opens a new day file and moves the link.
  setFake(day1 + 2s);
  lg.Info("b");
  EXPECT_EQ(fs::read_symlink(path()), "server.log.20250820");
}

}  // namespace
}  // namespace nuvaro::logger
