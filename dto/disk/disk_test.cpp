/*
 * Checks the disk figures on two real filesystems: a 1 MiB tmpfs, whose numbers are known in
 * advance, and a small ext4 image, whose numbers are compared with what stat(1) prints. Both tests
 * skip themselves when the mount cannot be made. The rest need no mount: they check the error text
 * for a missing path and pass fixed numbers through the text, JSON and event forms.
 */
#include "dto/disk/disk.h"

#include <sys/mount.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/file/file_testing.h"
#include "tests/support/tempdir.h"

namespace nuvaro::disk {
namespace {

using file::testing::WriteFile;
using testsupport::TempDir;
using testsupport::Tmpfs;

struct StatF {
  int64_t frsize = 0, blocks = 0, bfree = 0, bavail = 0;
};

// The filesystem figures as coreutils' stat(1) reads them.
StatF statF(const std::string& p) {
  StatF s;
  std::string cmd = "stat -f -c '%S %b %f %a' '" + p + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return s;
  long long a, b, c, d;
  // Output that doesn't hold four numbers leaves s all zero, which the caller notices by requiring
  // frsize to be above 0.
  if (std::fscanf(f, "%lld %lld %lld %lld", &a, &b, &c, &d) == 4) s = {a, b, c, d};
  ::pclose(f);
  return s;
}

TEST(Usage, TmpfsFigures) {
  Tmpfs fs("1m");
  if (!fs.Ok()) GTEST_SKIP() << fs.Error();
  auto u = Usage(fs.Path());
  ASSERT_TRUE(u) << u.error().msg;
  EXPECT_EQ(u->Total, 1 << 20);
  EXPECT_EQ(u->Free, 1 << 20);
  EXPECT_EQ(u->Usage, 0);

  WriteFile(fs.Sub("f"), std::string(256 * 1024, 'x'));
  u = Usage(fs.Sub("f"));  // any path on the filesystem
  ASSERT_TRUE(u);
  // tmpfs counts whole pages and 256 KiB is a multiple of the page size, so usage grows by exactly
  // the file's length.
  EXPECT_EQ(u->Usage, 256 * 1024);
  EXPECT_EQ(u->Total - u->Free, u->Usage);
}

// On a filesystem with blocks reserved for the superuser, Free counts them.
TEST(Usage, FreeIncludesTheReserve) {
  TempDir d;
  std::string img = d.Sub("fs.img"), mnt = d.Sub("mnt");
  std::string mk = "truncate -s 16M '" + img + "' && mkfs.ext4 -q -F -m 10 '" + img + "' && mkdir '" + mnt +
                   "' && mount -o loop '" + img + "' '" + mnt + "'";
  if (std::system(mk.c_str()) != 0) GTEST_SKIP() << "no loop-mounted ext4 here";
  auto u = Usage(mnt);
  // Both readings come before the unmount and the assertions after it, so a failed ASSERT can't
  // return early and leave the image mounted.
  StatF s = statF(mnt);
  ::umount2(mnt.c_str(), MNT_DETACH);
  ASSERT_TRUE(u) << u.error().msg;
  ASSERT_GT(s.frsize, 0);
  EXPECT_EQ(u->Total, s.blocks * s.frsize);
  EXPECT_EQ(u->Free, s.bfree * s.frsize);
  // Shows that the reserve made by -m 10 really exists; with bfree equal to bavail the test could
  // not tell which one Free uses.
  EXPECT_GT(s.bfree, s.bavail);
  EXPECT_EQ(u->Free - s.bavail * s.frsize, (s.bfree - s.bavail) * s.frsize);
  EXPECT_EQ(u->Usage, (s.blocks - s.bfree) * s.frsize);
}

TEST(Usage, MissingPath) {
  auto u = Usage("/nonexistent/nuvaro");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().msg, "fail to get disk usage, path=/nonexistent/nuvaro, no such file or directory");
}

TEST(DiskUsage, Forms) {
  DiskUsage u{1073741824, 805306368, 268435456};
  EXPECT_EQ(u.String(), R"({"total":"1.0 GB","free":"768.0 MB","usage":"256.0 MB"})");
  EXPECT_EQ(u.StringPretty(), "{\n  \"total\": 1073741824,\n  \"free\": 805306368,\n  \"usage\": 268435456\n}");
  DiskUsage zero;
  EXPECT_EQ(zero.String(), R"({"total":"0 B","free":"0 B","usage":"0 B"})");
}

// An event detail built from a disk usage carries its non-zero members under
// their JSON keys.
TEST(DiskUsage, ConvertsToEventDetail) {
  auto m = util::ConvertStructToMap(DiskUsage{1000, 0, 1000});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->dump(), R"({"total":1000,"usage":1000})");
}

}  // namespace
}  // namespace nuvaro::disk
