/*
 * Checks who closes a descriptor and whether the transfer loops deliver every byte, using real
 * pipes, a temporary file and /dev/full. Pipes give short transfers, a fast timer adds interrupted
 * calls, and the file shows offsets, holes and reads past the end. The last test provokes errors
 * and compares the errno that comes back.
 */
#include "platform/io/io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tests/support/tempdir.h"

namespace nuvaro::io {
namespace {

// Tests the number alone, so the answer holds only until the process is given the same number
// again.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The i / 7 term keeps the bytes from repeating every 256 places; they repeat every 1792, which
// divides neither 4096 nor 65536, so a lost page or chunk shows up.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + i / 7);
  return s;
}

struct Pipe {
  Fd r, w;
  Pipe() {
    int p[2];
    // Throws because the ASSERT macros cannot be used in a constructor.
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    r.reset(p[0]);
    w.reset(p[1]);
  }
};

TEST(Fd, OwnsExactlyOneDescriptor) {
  int raw;
  {
    Pipe p;
    raw = p.r.get();
    Fd moved(std::move(p.r));
    EXPECT_FALSE(p.r);
    EXPECT_EQ(moved.get(), raw);
    Fd other;
    other = std::move(moved);
    EXPECT_TRUE(isOpen(raw));
    int w = p.w.get();
    p.w.reset();  // closes
    EXPECT_FALSE(isOpen(w));
    EXPECT_TRUE(other.Close());
    EXPECT_FALSE(isOpen(raw));
    EXPECT_TRUE(other.Close()) << "closing twice is a no-op";
  }
  Pipe p;
  // From here on nothing closes r but the test itself.
  int r = p.r.release();
  EXPECT_FALSE(p.r);
  EXPECT_TRUE(isOpen(r)) << "release hands the descriptor over";
  ::close(r);
  int w = p.w.get();
  { Fd gone(std::move(p.w)); }
  EXPECT_FALSE(isOpen(w)) << "closed with its owner";
}

// A pipe holds 64 KiB: a bigger buffer arrives through short writes on one
// side and short reads on the other, under a timer that interrupts both.
TEST(Loops, WholeBuffersThroughShortAndInterruptedTransfers) {
  struct sigaction sa {};
  // The handler does nothing but must exist: an ignored signal interrupts no call, and the default
  // action of SIGALRM ends the process.
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: calls fail with EINTR
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGALRM, &sa, &old), 0);
  // Fires first after 200 microseconds and then every 200 again.
  itimerval tv{{0, 200}, {0, 200}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &tv, nullptr), 0);

  // 4 MiB, 64 times what the pipe holds, so the writer needs its own thread: it blocks until the
  // reader makes room.
  const std::string data = pattern(4 << 20);
  Pipe p;
  std::thread writer([&] {
    EXPECT_TRUE(WriteAll(p.w.get(), data));
    EXPECT_TRUE(WriteAllRaw(p.w.get(), data.data(), 1000));
    // Closing the write end is what lets ReadToEnd below see an end; otherwise it would wait
    // forever.
    p.w.reset();
  });
  std::string got(data.size(), '\0');
  auto n = ReadFull(p.r.get(), got.data(), got.size());
  ASSERT_TRUE(n) << n.error().msg;
  EXPECT_EQ(*n, data.size());
  // Compared as a bool so that a failure does not print 4 MiB.
  EXPECT_TRUE(got == data);
  auto rest = ReadToEnd(p.r.get());
  writer.join();
  // The timer is stopped before the old handler returns, as a late signal could end the process.
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &old, nullptr);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, data.substr(0, 1000));
  auto end = ReadFull(p.r.get(), got.data(), 10);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u) << "at the end a read answers nothing, not an error";
}

TEST(Loops, PositionalTransfersLeaveTheOffsetAlone) {
  testsupport::TempDir tmp;
  Fd f(::open(tmp.Sub("f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(f);
  const std::string data = pattern(300000);
  // Writing 300000 bytes at offset 5 makes a file of 300005 while the position stays at 0, so
  // ReadToEnd below gets all of it, hole included.
  ASSERT_TRUE(PWriteAll(f.get(), data.data(), data.size(), 5));
  EXPECT_EQ(::lseek(f.get(), 0, SEEK_CUR), 0);
  std::string got(data.size() + 100, '\0');
  auto n = PReadFull(f.get(), got.data(), got.size(), 5);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, data.size()) << "short at the end of the file";
  EXPECT_TRUE(got.substr(0, data.size()) == data);
  auto past = PReadFull(f.get(), got.data(), 10, 1 << 20);
  ASSERT_TRUE(past);
  EXPECT_EQ(*past, 0u);
  auto all = ReadToEnd(f.get());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), data.size() + 5);
  EXPECT_EQ(all->substr(0, 5), std::string(5, '\0')) << "the hole before the offset";
}

TEST(Loops, FailuresCarryTheErrno) {
  Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  auto w = WriteAll(full.get(), "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().sys, ENOSPC);
  EXPECT_EQ(w.error().msg, "write: no space left on device");
  // Cleared so that the ENOSPC left by the call before cannot satisfy the check.
  errno = 0;
  EXPECT_FALSE(WriteAllRaw(full.get(), "x", 1));
  EXPECT_EQ(errno, ENOSPC);

  Pipe p;
  auto bad = ReadFull(p.w.get(), nullptr, 0);  // nothing asked: no call made
  EXPECT_TRUE(bad);
  char c;
  // The write end of a pipe cannot be read, hence EBADF; the positional calls below fail with
  // ESPIPE because a pipe has no offsets.
  auto r = ReadFull(p.w.get(), &c, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sys, EBADF);
  auto pw = PWriteAll(p.w.get(), "x", 1, 0);
  ASSERT_FALSE(pw);
  EXPECT_EQ(pw.error().sys, ESPIPE);
  auto pr = PReadFull(p.r.get(), &c, 1, 0);
  ASSERT_FALSE(pr);
  EXPECT_EQ(pr.error().sys, ESPIPE);
}

}  // namespace
}  // namespace nuvaro::io
