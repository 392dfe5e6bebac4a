// Static files through the real server: the folder tree with listings and
// its confinement, single files with ranges and conditional requests.

#include "platform/http/static.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/http/http_test_util.h"
#include "platform/http/util.h"
#include "tests/support/tempdir.h"

namespace nuvaro::http {
namespace {

using testing::Do;
using testing::Get;
using testing::Sh;

// The stream is a temporary, so it is flushed and closed when the statement ends and the next line
// can already read the file.
void WriteFile(const std::string& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// Each test gets its own folder tree and its own running server. Members are destroyed in reverse
// order, so srv_ goes before root_, which the download handler reads through this, and before
// tmp_, which holds the files; keep srv_ declared after both.
class StaticTest : public ::testing::Test {
 protected:
  StaticTest() {
    root_ = tmp_.Sub("site");
    mkdir(root_.c_str(), 0755);
    mkdir((root_ + "/sub").c_str(), 0755);
    mkdir((root_ + "/sub/inner").c_str(), 0755);
    mkdir((root_ + "/withindex").c_str(), 0755);
    WriteFile(root_ + "/index.html", "<h1>home</h1>");
    WriteFile(root_ + "/a.txt", "0123456789");
    WriteFile(root_ + "/app.js", "let x = 1;");
    WriteFile(root_ + "/noext", "plain words\n");
    // The length is given because the literal begins with a NUL; without it the string would be
    // empty.
    WriteFile(root_ + "/blob", std::string("\x00\x01\x02", 3));
    WriteFile(root_ + "/withindex/index.html", "inner index");
    // The name holds characters special to HTML and to URLs, for ListingIsEscaped.
    WriteFile(root_ + "/sub/x&<y>\".txt", "odd");
    WriteFile(root_ + "/sub/b c.txt", "blank");
    WriteFile(tmp_.Sub("secret.txt"), "secret");
    EXPECT_EQ(symlink("a.txt", (root_ + "/in").c_str()), 0);          // stays inside
    EXPECT_EQ(symlink("../secret.txt", (root_ + "/up").c_str()), 0);  // climbs out
    EXPECT_EQ(symlink(tmp_.Path().c_str(), (root_ + "/out").c_str()), 0);
    auto fs = FileSystem::Open(root_, true);
    // EXPECT, not ASSERT: ASSERT returns from the function on failure, which a constructor does
    // not allow.
    EXPECT_TRUE(fs) << fs.error().msg;
    fs_ = *fs;
    auto r = std::make_shared<Router>();
    // The middleware looks in the tree first. No folder "dl" exists there, so /dl requests pass on
    // to the handler below, and paths found nowhere end in NoRoute. Its body "no route" thus tells
    // a lookup that was passed on from a 404 that ServeFile wrote itself.
    r->Use(Static(fs_));
    auto dl = [this](Context& c) {
      // Set before ServeFile, which picks a type from the file name only when none is set yet.
      c.Header("Content-Type", "application/octet-stream");
      // The parameter brings its own leading slash, so root_ and "/a.txt" join without a
      // separator.
      ServeFile(c, root_ + std::string(c.Param("path")));
    };
    r->GET("/dl/*path", dl);
    r->HEAD("/dl/*path", dl);
    r->NoRoute([](Context& c) { c.String(404, "no route"); });
    srv_ = std::make_unique<testing::TestServer>(r);
    struct stat st {};
    stat((root_ + "/a.txt").c_str(), &st);
    // Whole seconds are enough, since HTTP dates carry no fraction.
    mtime_ = st.st_mtim.tv_sec;
  }

  // extra is raw header text, so each header in it must end with "\r\n". The HEAD flag is passed
  // on because such an answer can announce a Content-Length with no body following.
  testing::Resp Req(const std::string& target, const std::string& extra = "", const std::string& method = "GET") {
    return Do(srv_->Port(), Get(target, method, extra), method == "HEAD");
  }

  testsupport::TempDir tmp_;
  std::string root_;
  std::shared_ptr<FileSystem> fs_;
  std::unique_ptr<testing::TestServer> srv_;
  time_t mtime_ = 0;
};

TEST_F(StaticTest, ServesTheTree) {
  struct Case {
    std::string target;
    int status;
    std::string body;  // Location for 301
    std::string type;
  };
  // Names without an extension get their type from the content: plain words count as text, a NUL
  // byte makes it binary. Every 404 here expects the NoRoute body, so the middleware must pass the
  // request on and not answer it.
  const Case cases[] = {
      {"/a.txt", 200, "0123456789", "text/plain; charset=utf-8"},
      {"/app.js", 200, "let x = 1;", "text/javascript; charset=utf-8"},
      {"/noext", 200, "plain words\n", "text/plain; charset=utf-8"},
      {"/blob", 200, std::string("\x00\x01\x02", 3), "application/octet-stream"},
      {"/", 200, "<h1>home</h1>", "text/html; charset=utf-8"},
      {"/withindex/", 200, "inner index", "text/html; charset=utf-8"},
      {"/sub", 301, "sub/", ""},
      {"/sub?x=1", 301, "sub/?x=1", ""},
      {"/a.txt/", 301, "../a.txt", ""},
      {"/in", 200, "0123456789", ""},
      {"/sub/b%20c.txt", 200, "blank", ""},
      {"/sub/./inner/../b%20c.txt", 200, "blank", ""},
      // Nothing outside the root, however it is asked for.
      {"/../secret.txt", 404, "no route", ""},
      {"/%2e%2e/secret.txt", 404, "no route", ""},
      {"/sub/..%2f..%2fsecret.txt", 404, "no route", ""},
      {"/up", 404, "no route", ""},
      {"/out/secret.txt", 404, "no route", ""},
      {"/missing", 404, "no route", ""},
      // A NUL ends no name early.
      {"/a.txt%00.png", 404, "no route", ""},
      {"/withindex%00/", 404, "no route", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto r = Req(tc.target);
    EXPECT_EQ(r.status, tc.status);
    if (tc.status == 301) {
      // Locations are relative to the request: "sub/" asked from /sub leads to /sub/, and
      // "../a.txt" asked from /a.txt/ leads to /a.txt. The query is kept.
      EXPECT_EQ(r.Header("location"), tc.body);
    } else {
      EXPECT_EQ(r.body, tc.body);
    }
    // An empty type means the case does not check it.
    if (!tc.type.empty()) {
      EXPECT_EQ(r.Header("content-type"), tc.type);
    }
  }
}

// Entries come sorted by name, folders with a trailing slash. The same name is escaped twice in
// different ways: percent-encoded in the href, as HTML entities in the text. The "./" keeps a name
// with a colon from being read as a URL scheme.
TEST_F(StaticTest, ListingIsEscaped) {
  auto r = Req("/sub/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body,
            "<pre>\n"
            "<a href=\"./b%20c.txt\">b c.txt</a>\n"
            "<a href=\"./inner/\">inner/</a>\n"
            "<a href=\"./x%26%3Cy%3E%22.txt\">x&amp;&lt;y&gt;&#34;.txt</a>\n"
            "</pre>\n");
  // Listings off: a folder without index.html is not served.
  auto fs = FileSystem::Open(root_, false);
  // The lines below dereference fs, so the test must stop here on failure.
  ASSERT_TRUE(fs);
  EXPECT_FALSE((*fs)->Exists("/sub/"));
  EXPECT_TRUE((*fs)->Exists("/withindex"));
  EXPECT_TRUE((*fs)->Exists("/a.txt"));
  EXPECT_TRUE(fs_->Exists("/sub"));
  EXPECT_FALSE(fs_->Exists("/up"));
  EXPECT_FALSE(fs_->Exists("/../secret.txt"));
}

TEST_F(StaticTest, RootMustBeAnExistingFolder) {
  EXPECT_FALSE(FileSystem::Open("", true));
  EXPECT_FALSE(FileSystem::Open(tmp_.Sub("nope"), true));
  EXPECT_FALSE(FileSystem::Open(root_ + "/a.txt", true));
}

TEST_F(StaticTest, Ranges) {
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  };
  // The file has 10 bytes, offsets 0 to 9. "-3" means the last three, 10 - 3 = 7 to 9; "-30" is
  // cut to the whole file and "8-100" ends at 9. "10-" starts one past the last byte and "-0" asks
  // for nothing, so both are well formed but overlap nothing, unlike "3-1", which is malformed. An
  // empty content_range expects no such header.
  const Case cases[] = {
      {"bytes=0-4", 206, "01234", "bytes 0-4/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=-30", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes= 2-3 ", 206, "23", "bytes 2-3/10"},
      {"bytes=0-1,3-4", 200, "0123456789", ""},  // several ranges: the whole file
      {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=3-1", 416, "invalid range\n", "bytes */10"},
      {"bytes=x-1", 416, "invalid range\n", "bytes */10"},
      {"items=0-1", 416, "invalid range\n", "bytes */10"},
  };
  // The first path is answered by the middleware, the second by ServeFile in the handler; both
  // must behave alike.
  for (const std::string prefix : {"/a.txt", "/dl/a.txt"}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(prefix + " " + tc.range);
      auto r = Req(prefix, "Range: " + tc.range + "\r\n");
      EXPECT_EQ(r.status, tc.status);
      EXPECT_EQ(r.body, tc.body);
      EXPECT_EQ(r.Header("content-range"), tc.content_range);
      if (tc.status != 416) {
        EXPECT_EQ(r.Header("accept-ranges"), "bytes");
      }
    }
  }
  EXPECT_EQ(Sh("curl -s -r 2-5 " + srv_->URL("/dl/a.txt")), "2345");
}

TEST_F(StaticTest, ConditionalRequests) {
  std::string lm = util::HTTPDate(mtime_);
  std::string before = util::HTTPDate(mtime_ - 10);
  std::string after = util::HTTPDate(mtime_ + 10);
  struct Case {
    std::string headers;
    int status;
    std::string body;
  };
  // If-None-Match switches If-Modified-Since off, so the file is sent although its date matches.
  // If-Range needs the exact date: an older one or an etag drops the range and yields the whole
  // file with 200.
  const Case cases[] = {
      {"If-Modified-Since: " + lm + "\r\n", 304, ""},
      {"If-Modified-Since: " + after + "\r\n", 304, ""},
      {"If-Modified-Since: " + before + "\r\n", 200, "0123456789"},
      {"If-Modified-Since: garbage\r\n", 200, "0123456789"},
      {"If-Modified-Since: " + lm + "\r\nIf-None-Match: \"x\"\r\n", 200, "0123456789"},
      {"Range: bytes=0-1\r\nIf-Range: " + lm + "\r\n", 206, "01"},
      {"Range: bytes=0-1\r\nIf-Range: " + before + "\r\n", 200, "0123456789"},
      {"Range: bytes=0-1\r\nIf-Range: \"etag\"\r\n", 200, "0123456789"},
  };
  for (const std::string target : {"/a.txt", "/dl/a.txt"}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(target + " " + tc.headers);
      auto r = Req(target, tc.headers);
      EXPECT_EQ(r.status, tc.status);
      EXPECT_EQ(r.body, tc.body);
      EXPECT_EQ(r.Header("last-modified"), lm);
      // Holds for /dl too, where the handler had already set a type before ServeFile decided on
      // 304.
      if (tc.status == 304) {
        EXPECT_EQ(r.Header("content-type"), "");
      }
    }
  }
  // curl's own conditional download.
  EXPECT_EQ(Sh("curl -s -o /dev/null -w '%{http_code}' -z '" + lm + "' " + srv_->URL("/dl/a.txt")), "304");
  // Dates in the other two forms HTTP allows.
  struct tm tm {};
  gmtime_r(&mtime_, &tm);
  char rfc850[64], asctime_[64];
  // The day and month names follow the C locale, which is in force unless the program calls
  // setlocale. In the asctime form below, %e pads a one-digit day with a blank.
  strftime(rfc850, sizeof rfc850, "%A, %d-%b-%y %H:%M:%S GMT", &tm);
  strftime(asctime_, sizeof asctime_, "%a %b %e %H:%M:%S %Y", &tm);
  EXPECT_EQ(Req("/a.txt", std::string("If-Modified-Since: ") + rfc850 + "\r\n").status, 304);
  EXPECT_EQ(Req("/a.txt", std::string("If-Modified-Since: ") + asctime_ + "\r\n").status, 304);
}

TEST_F(StaticTest, HeadAndErrors) {
  auto r = Req("/dl/a.txt", "", "HEAD");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-length"), "10");
  EXPECT_EQ(r.Header("content-type"), "application/octet-stream");  // the handler's own
  EXPECT_EQ(r.body, "");
  auto m = Req("/dl/nothing");
  EXPECT_EQ(m.status, 404);
  // This text comes from ServeFile, not from NoRoute, and the error's own type replaces the one
  // the handler set.
  EXPECT_EQ(m.body, "404 page not found\n");
  EXPECT_EQ(m.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Req("/dl/sub").status, 404);  // a folder is no download
  // Cut at the NUL, the path would name the existing a.txt and answer 200.
  EXPECT_EQ(Req("/dl/a.txt%00.png").status, 404);
  EXPECT_EQ(Req("/dl/a.txt%00.png", "", "HEAD").status, 404);
}

TEST_F(StaticTest, LargeFileMatchesByteForByte) {
  std::string big = root_ + "/big.bin";
  {
    std::ofstream f(big, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (int i = 0; i < 24; ++i) {
      // The low byte of j * 31 alone repeats every 256 bytes. The shifted j changes the pattern
      // every 2048 bytes and i changes it for each MiB, so blocks that are swapped or sent twice
      // show up in the comparison.
      for (size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<char>((j * 31 + i) ^ (j >> 11));
      f << chunk;
    }
  }
  // cmp prints nothing and exits with 0 when the inputs are equal, so "same" appears only on a
  // full match.
  EXPECT_EQ(Sh("curl -s " + srv_->URL("/dl/big.bin") + " | cmp - " + big + " && echo same"), "same\n");
  EXPECT_EQ(Sh("curl -s " + srv_->URL("/big.bin") + " | cmp - " + big + " && echo same"), "same\n");
  // A range in the middle, through sendfile's offset.
  std::string part = Sh("curl -s -r 5000000-5000099 " + srv_->URL("/dl/big.bin"));
  // Both ends of a range count: 5000000 to 5000099 is 100 bytes.
  std::ifstream f(big, std::ios::binary);
  f.seekg(5000000);
  std::string want(100, '\0');
  f.read(want.data(), 100);
  EXPECT_EQ(part, want);
}

// The extension is matched without regard to case and taken from the last path element, so the dot
// in "dir.d" does not count.
TEST(MimeType, ByExtension) {
  EXPECT_EQ(MimeType("a/b/c.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(MimeType("x.css"), "text/css; charset=utf-8");
  EXPECT_EQ(MimeType("x.png"), "image/png");
  EXPECT_EQ(MimeType("x.woff2"), "font/woff2");
  EXPECT_EQ(MimeType("dir.d/noext"), "");
  EXPECT_EQ(MimeType("x.unknown"), "");
}

}  // namespace
}  // namespace nuvaro::http
