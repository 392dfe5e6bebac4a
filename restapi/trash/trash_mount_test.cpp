// The trash routes and a real mount over one storage: entries deleted
// through the mount come back through the restore routes.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/fuse/mount_fixture.h"
#include "tests/rest/rest_fixture.h"
#include "tests/rest/storage_server.h"

namespace nuvaro::restapi::trash {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool Eventually(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// A file and a folder that met at one trash path are both restored, each
// with its own contents: the folder to its own place, the file to the
// numbered name it has in the trash (cut to fit for a long name), as the
// last version of its path.
TEST(TrashRoutesAndMount, EntriesThatMetAtOnePathAreRestored) {
  if (auto why = fusetest::MountUnavailable()) GTEST_SKIP() << *why;
  NUVARO_REQUIRE_DB();
  for (bool encrypt : {false, true}) {
    SCOPED_TRACE(encrypt ? "encrypted" : "plain");
    fusetest::MountConfig mc;
    mc.encrypt = encrypt;
    mc.logLevel = "info";
    fusetest::Mount m(mc);
    m.SharedFolder("edit", "EDIT");
    ASSERT_TRUE(m.Start());
    resttest::Server base({.fileKey = resttest::MountFileKey()});
    const std::string temp = fs::path(m.StorageDir()).parent_path().string() + "/resttemp";
    ASSERT_EQ(::mkdir(temp.c_str(), 0700), 0);
    resttest::StorageServer rest(base, m.StorageDir() + "/", temp + "/");
    const std::string auth = "Authorization: Bearer " + base.Token("root1", "ADMIN");

    const std::string dir = m.M("shared/edit/");
    // Deleted through the mount; the close of a file written just now may
    // reach the gateway after close(2) has returned, and the file the trash
    // only then.
    auto remove = [&](const std::string& rel) {
      ASSERT_EQ(::unlink((dir + rel).c_str()), 0) << rel << ": " << std::strerror(errno);
      const fs::path stored = m.S("shared/edit/" + rel);
      ASSERT_TRUE(Eventually([&] {
        if (fs::exists(fs::symlink_status(stored))) return false;
        for (const auto& e : fs::directory_iterator(stored.parent_path())) {
          if (e.path().filename().string().starts_with(".fuse_hidden")) return false;
        }
        return true;
      }));
    };
    // A folder in the trash, then a file of its path.
    ASSERT_EQ(::mkdir((dir + "a").c_str(), 0755), 0);
    fusetest::WriteFile(dir + "a/b", "b");
    fusetest::WriteFile(dir + "a/c", "c");
    remove("a/b");
    remove("a/c");
    ASSERT_EQ(::rmdir((dir + "a").c_str()), 0);
    fusetest::WriteFile(dir + "a", "file a");
    remove("a");
    // A file in the trash, then a folder of its path.
    fusetest::WriteFile(dir + "x", "file x");
    remove("x");
    ASSERT_EQ(::mkdir((dir + "x").c_str(), 0755), 0);
    fusetest::WriteFile(dir + "x/y", "y");
    remove("x/y");
    // A file deleted again beside a folder of its path: its later version.
    ASSERT_EQ(::mkdir((dir + "r").c_str(), 0755), 0);
    fusetest::WriteFile(dir + "r/b", "b");
    remove("r/b");
    ASSERT_EQ(::rmdir((dir + "r").c_str()), 0);
    for (const char* data : {"first r", "second r"}) {
      fusetest::WriteFile(dir + "r", data);
      remove("r");
    }
    // Names too long for a number: 85 CJK characters, a folder first; 255
    // bytes, a file first.
    std::string cjk85, cjk84;
    for (int i = 0; i < 85; ++i) cjk85 += "\xe6\x96\x87";
    for (int i = 0; i < 84; ++i) cjk84 += "\xe6\x96\x87";
    ASSERT_EQ(::mkdir((dir + cjk85).c_str(), 0755), 0);
    fusetest::WriteFile(dir + cjk85 + "/b", "b");
    remove(cjk85 + "/b");
    ASSERT_EQ(::rmdir((dir + cjk85).c_str()), 0);
    fusetest::WriteFile(dir + cjk85, "file cjk");
    remove(cjk85);
    const std::string long255(255, 'm');
    fusetest::WriteFile(dir + long255, "file m");
    remove(long255);
    ASSERT_EQ(::mkdir((dir + long255).c_str(), 0755), 0);
    fusetest::WriteFile(dir + long255 + "/y", "y");
    remove(long255 + "/y");

    struct Case {
      std::string entry;                                          // below the trash
      std::vector<std::pair<std::string, std::string>> restored;  // below the folder, contents
    };
    const Case cases[] = {
        {"/a", {{"a/b", "b"}, {"a/c", "c"}}},
        {"/a-2", {{"a-2", "file a"}}},
        {"/x-2", {{"x-2", "file x"}}},
        {"/x/y", {{"x/y", "y"}}},
        {"/r-2", {{"r-2", "second r"}}},
        {"/r", {{"r/b", "b"}}},
        {"/" + cjk84 + "-2", {{cjk84 + "-2", "file cjk"}}},
        {"/" + cjk85, {{cjk85 + "/b", "b"}}},
        {"/" + std::string(253, 'm') + "-2", {{std::string(253, 'm') + "-2", "file m"}}},
        {"/" + long255 + "/y", {{long255 + "/y", "y"}}},
    };
    // The path in a URL: bytes beyond ASCII percent-encoded.
    auto url = [](const std::string& p) {
      std::string out;
      for (unsigned char ch : p) out += ch < 0x80 ? std::string(1, static_cast<char>(ch)) : fmt::format("%{:02X}", ch);
      return out;
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.entry.size() > 20 ? c.entry.substr(0, 20) + "..." : c.entry);
      const auto r = rest.Do({"-X", "POST", "-H", auth}, "/v1/trash/restore/shared/edit" + url(c.entry));
      EXPECT_EQ(r.status, 200) << r.body << r.err;
      for (const auto& [rel, data] : c.restored) EXPECT_EQ(fusetest::ReadFile(dir + rel), data) << rel;
    }
    const fusetest::Outcome left = fusetest::Command({"find", m.S("shared/edit/Trash"), "-type", "f"});
    EXPECT_EQ(left.out, "");
  }
}

}  // namespace
}  // namespace nuvaro::restapi::trash
