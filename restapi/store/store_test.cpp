// The storage-side helpers of the file, shared-folder and trash routes, on
// real folders.

#include "restapi/store/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/tempdir.h"

namespace nuvaro::restapi::store {
namespace {

namespace fs = std::filesystem;
using testsupport::GetFile;
using testsupport::PutFile;

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

// What uploads cut short left in the temp folder goes at start: the files
// directly in it. Nothing is followed, and what no upload makes (a folder,
// a link) stays.
TEST(ClearTempFolder, RemovesWhatUploadsLeft) {
  testsupport::TempDir dir("nuvaro-cleartemp-");
  const std::string temp = dir.Sub("temp"), outside = dir.Sub("outside");
  fs::create_directories(temp + "/folder");
  fs::create_directories(outside);
  PutFile(temp + "/report.pdf123456", std::string(5000, 'x'));
  PutFile(temp + "/.enc", "partial");
  PutFile(temp + "/folder/inner", "inner");
  PutFile(outside + "/target", "outside");
  fs::create_symlink(outside + "/target", temp + "/link");
  fs::create_symlink(outside, temp + "/dirlink");
  ASSERT_EQ(::mkfifo((temp + "/fifo").c_str(), 0600), 0);

  auto n = ClearTempFolder(temp + "/");
  ASSERT_TRUE(n) << n.error().msg;
  EXPECT_EQ(*n, 2);
  auto left = Entries(temp);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"dirlink", "fifo", "folder", "link"}));
  EXPECT_EQ(GetFile(temp + "/folder/inner"), "inner");
  EXPECT_EQ(GetFile(outside + "/target"), "outside");

  auto again = ClearTempFolder(temp);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  EXPECT_FALSE(ClearTempFolder(dir.Sub("missing")));
}

}  // namespace
}  // namespace nuvaro::restapi::store
