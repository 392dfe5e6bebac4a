// The file routes against the real server on loopback, driven by curl.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dto/backup/backup.h"
#include "platform/osuser/osuser.h"
#include "platform/path/path.h"
#include "restapi/file/codes.h"  // Answer
#include "tests/rest/rest_fixture.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"

namespace nuvaro::restapi::file {
namespace {

namespace fs = std::filesystem;
using resttest::Response;
using testsupport::GetFile;
using testsupport::PutFile;

// 16 bytes 00..0f, the file key; and its hex form for openssl.
const std::string kKey = [] {
  std::string k;
  for (int i = 0; i < 16; ++i) k.push_back(static_cast<char>(i));
  return k;
}();
constexpr const char* kKeyHex = "000102030405060708090a0b0c0d0e0f";
constexpr std::string_view kSignature = "nuvaro Crypto v1.0.0    ";

// The answers these tests expect, as clients see them: one table for the
// file routes' families, written apart from the server's own.
namespace want {
const Answer UsageDiskSize{500, 21001, "fail to get user disk size"};
const Answer UploadTempPath{500, 22001, "fail to get temp file path"};
const Answer UploadExists{403, 22002, "file exists"};
const Answer UploadFormFile{500, 22002, "fail to get form file"};
const Answer UploadDiskFull{403, 22003, "disk full"};
const Answer UploadSave{500, 22003, "fail to save uploaded file"};
const Answer UploadMakeDir{500, 22005, "fail to make dir"};
const Answer UploadChown{500, 22007, "fail to change own of user dir"};
const Answer UploadOverwrite{500, 22008, "fail to delete file for overwrite"};
const Answer DeleteNotExist{404, 24001, "path not exists"};
const Answer DeleteNotAllowedPath{400, 24002, "not allowed path"};
const Answer ListRead{500, 25001, "fail to get file/folder list"};
const Answer ListStat{500, 25002, "fail to get file stat"};
const Answer DownloadDecrypt{500, 23002, "fail to decrypt file"};
}  // namespace want

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string HeaderBytes(int64_t size) {
  std::string h(kSignature);
  for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>(static_cast<uint64_t>(size) >> (8 * i)));
  return h;
}

// The independent oracle: what the openssl program makes of a file.
std::string OpensslEnc(const std::string& src, const std::string& scratch) {
  const std::string cmd =
      fmt::format("openssl enc -aes-128-ecb -K {} -nosalt -in '{}' -out '{}'", kKeyHex, src, scratch);
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return GetFile(scratch);
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

void ExpectAnswer(const Response& r, const Answer& a) {
  resttest::ExpectAnswer(r, a.status, a.code, std::string(a.msg));
}

void ExpectOk(const Response& r) {
  EXPECT_EQ(r.status, 200) << r.body << r.err;
  EXPECT_EQ(r.json, (nlohmann::json{{"code", 0}, {"msg", ""}})) << r.body;
}

// Waits until the folder holds nothing: what a request leaves behind may go
// just after the answer or the log line that ends it.
bool WaitEmpty(const std::string& dir, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (fs::is_empty(dir)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

uid_t OwnerOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_uid;
}

// A small tmpfs over a folder for the length of a scope.
struct Tmpfs {
  std::string at;
  Tmpfs(std::string p, const std::string& size) : at(std::move(p)) {
    const std::string opts = "size=" + size + ",mode=0700";
    EXPECT_EQ(::mount("tmpfs", at.c_str(), "tmpfs", 0, opts.c_str()), 0) << at << ": " << ErrnoText(errno);
  }
  ~Tmpfs() { ::umount2(at.c_str(), MNT_DETACH); }
};

// curl in a process of its own, to be ended by its pid.
class BackgroundCurl {
 public:
  explicit BackgroundCurl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--http1.1"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    EXPECT_EQ(::posix_spawnp(&pid_, "curl", &fa, nullptr, cargv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_ = out[0];
  }
  ~BackgroundCurl() {
    if (pid_ > 0) Kill();
    ::close(out_);
  }
  void Kill() {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  // The status curl wrote ("200"), after it ended.
  std::string Wait() {
    int st = 0;
    if (pid_ > 0) ::waitpid(pid_, &st, 0);
    pid_ = -1;
    std::string s;
    char buf[64];
    ssize_t n;
    while ((n = ::read(out_, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// The accounts of the test's users (the recording runner never makes any).
constexpr uid_t kUID1 = 4001, kUID2 = 4002, kAdminUID = 4090;

std::map<std::string, uid_t> Accounts() { return {{"u1", kUID1}, {"u2", kUID2}, {"root1", kAdminUID}}; }

class FileRoutes : public resttest::RestTest {
 protected:
  resttest::Options ServerOptions() const override { return {.accounts = Accounts()}; }
  void SetUp() override {
    resttest::RestTest::SetUp();
    if (IsSkipped()) return;
    users_ = S().Storage() + "users";
    home_ = users_ + "/u1";
    fs::create_directories(home_);
    ASSERT_EQ(::mkdir((S().Root() + "/src").c_str(), 0700), 0);
    owner_ = S().Token("u1", "USER");
    admin_ = S().Token("root1", "ADMIN");
  }

  std::string Src(const std::string& name, const std::string& content) {
    const std::string p = S().Root() + "/src/" + name;
    PutFile(p, content);
    return p;
  }

  Response Upload(const std::string& urlPath, const std::string& srcFile, const std::string& token,
                  std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-F", "file=@" + srcFile};
    args.insert(args.end(), extra.begin(), extra.end());
    return S().Do({.method = "PUT", .path = urlPath, .token = token, .args = args});
  }

  Response Download(const std::string& urlPath, const std::string& token, std::vector<std::string> headers = {}) {
    return S().Do({.path = urlPath, .token = token, .headers = std::move(headers)});
  }

  std::string users_, home_, owner_, admin_;
};

class EncryptedFileRoutes : public FileRoutes {
 protected:
  resttest::Options ServerOptions() const override { return {.fileKey = kKey, .accounts = Accounts()}; }
};

// Content of every size the block edges care about goes up and comes back
// unchanged; stored plain without a key and as the container with one, which
// the openssl program confirms.
TEST_F(FileRoutes, RoundTripPlain) {
  for (size_t n : {0, 1, 15, 16, 17, 4095, 4097, (1 << 20) + 5}) {
    SCOPED_TRACE(n);
    const std::string content = Pattern(n, static_cast<uint32_t>(n));
    const std::string name = fmt::format("plain{}.bin", n);
    ExpectOk(Upload("/v1/file/u1/docs/" + name, Src(name, content), owner_));
    EXPECT_EQ(GetFile(home_ + "/docs/" + name), content);
    const Response d = Download("/v1/file/u1/docs/" + name, owner_);
    EXPECT_EQ(d.status, 200);
    EXPECT_EQ(d.body, content);
    EXPECT_EQ(d.Header("Content-Type"), "application/octet-stream");
  }
  EXPECT_EQ(Entries(S().Temp()), std::vector<std::string>{});
}

TEST_F(EncryptedFileRoutes, RoundTripEncrypted) {
  for (size_t n : {0, 1, 15, 16, 17, 4095, 4097, (1 << 20) + 5}) {
    SCOPED_TRACE(n);
    const std::string content = Pattern(n, static_cast<uint32_t>(n) + 1);
    const std::string name = fmt::format("enc{}.bin", n);
    const std::string src = Src(name, content);
    ExpectOk(Upload("/v1/file/u1/" + name, src, owner_));

    const std::string stored = GetFile(home_ + "/" + name);
    ASSERT_GE(stored.size(), 32u);
    EXPECT_EQ(stored.substr(0, 32), HeaderBytes(static_cast<int64_t>(n)));
    if (n == 0) {
      EXPECT_EQ(stored.size(), 32u);
    } else {
      EXPECT_EQ(stored.substr(32), OpensslEnc(src, S().Root() + "/src/oracle"));
    }
    const Response d = Download("/v1/file/u1/" + name, owner_);
    EXPECT_EQ(d.status, 200);
    EXPECT_EQ(d.body, content);
    EXPECT_EQ(d.Header("Content-Length"), std::to_string(n));

    // A listing names the size a download returns.
    const Response l = S().Get("/v1/file/list/u1", owner_);
    ASSERT_EQ(l.status, 200);
    bool found = false;
    for (const auto& e : l.json["list"]) {
      if (e["name"] == name) {
        found = true;
        EXPECT_EQ(e["size"], n);
      }
    }
    EXPECT_TRUE(found);
  }
  EXPECT_EQ(Entries(S().Temp()), std::vector<std::string>{});
  EXPECT_TRUE(S().WaitLog("file encrypted"));

  // Content that already looks like a container is encrypted all the same.
  const std::string fake = HeaderBytes(5) + "hello, not really a container";
  ExpectOk(Upload("/v1/file/u1/fake.bin", Src("fake.bin", fake), owner_));
  EXPECT_EQ(GetFile(home_ + "/fake.bin").substr(0, 32), HeaderBytes(static_cast<int64_t>(fake.size())));
  EXPECT_EQ(Download("/v1/file/u1/fake.bin", owner_).body, fake);

  // A plain file in the folder is served as it is, key or not.
  PutFile(home_ + "/plain.txt", "stored before encryption\n");
  EXPECT_EQ(Download("/v1/file/u1/plain.txt", owner_).body, "stored before encryption\n");
}

// Ranges answer the plain bytes, from a container as from a plain file.
TEST_F(EncryptedFileRoutes, Ranges) {
  const std::string content = Pattern(100000, 5);
  ExpectOk(Upload("/v1/file/u1/r.bin", Src("r.bin", content), owner_));
  PutFile(home_ + "/p.bin", content);
  const Response first = Download("/v1/file/u1/r.bin", owner_);
  const std::string modified = first.Header("Last-Modified");
  ASSERT_FALSE(modified.empty());

  struct Case {
    std::vector<std::string> headers;
    int status;
    int64_t from, len;  // the expected body, a slice of content
    std::string contentRange;
  };
  const std::vector<Case> cases = {
      {{"Range: bytes=0-0"}, 206, 0, 1, "bytes 0-0/100000"},
      {{"Range: bytes=15-16"}, 206, 15, 2, "bytes 15-16/100000"},
      {{"Range: bytes=16-31"}, 206, 16, 16, "bytes 16-31/100000"},
      {{"Range: bytes=4095-8200"}, 206, 4095, 4106, "bytes 4095-8200/100000"},
      {{"Range: bytes=99990-"}, 206, 99990, 10, "bytes 99990-99999/100000"},
      {{"Range: bytes=-7"}, 206, 99993, 7, "bytes 99993-99999/100000"},
      {{"Range: bytes=99999-200000"}, 206, 99999, 1, "bytes 99999-99999/100000"},
      {{"Range: bytes=100000-"}, 416, 0, -1, "bytes */100000"},
      {{"Range: bytes=0-1,5-6"}, 200, 0, 100000, ""},
      {{"Range: bytes=5-6", "If-Range: " + modified}, 206, 5, 2, "bytes 5-6/100000"},
      {{"Range: bytes=5-6", "If-Range: Mon, 02 Jan 2006 15:04:05 GMT"}, 200, 0, 100000, ""},
      {{"If-Modified-Since: " + modified}, 304, 0, 0, ""},
      {{"If-Modified-Since: Mon, 02 Jan 2006 15:04:05 GMT"}, 200, 0, 100000, ""},
  };
  for (const std::string file : {"r.bin", "p.bin"}) {
    // Each file is asked with its own time: the two may be a second apart.
    const std::string own = Download("/v1/file/u1/" + file, owner_).Header("Last-Modified");
    ASSERT_FALSE(own.empty());
    for (Case c : cases) {
      for (std::string& h : c.headers) {
        if (const size_t at = h.find(modified); at != std::string::npos) h.replace(at, modified.size(), own);
      }
      SCOPED_TRACE(file + " " + c.headers.front());
      const Response r = Download("/v1/file/u1/" + file, owner_, c.headers);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.Header("Content-Range"), c.contentRange);
      if (c.len >= 0) {
        EXPECT_EQ(r.body, content.substr(static_cast<size_t>(c.from), static_cast<size_t>(c.len)));
      }
    }
  }
}

// Two uploads of one new target: one lands, the other is told the file
// exists, and the file is one of the two, whole.
TEST_F(EncryptedFileRoutes, ConcurrentUploadsWithoutOverwrite) {
  const std::string a = Pattern(3 << 20, 1), b = Pattern(3 << 20, 2);
  const std::string srcA = Src("a", a), srcB = Src("b", b);
  const std::string url = S().URL("/v1/file/u1/same.bin");
  const std::vector<std::string> common{"-X", "PUT", "--limit-rate", "6M", "-H", "Authorization: Bearer " + owner_};
  auto args = [&](const std::string& src) {
    std::vector<std::string> v = common;
    v.insert(v.end(), {"-F", "file=@" + src, url});
    return v;
  };
  BackgroundCurl ca(args(srcA)), cb(args(srcB));
  std::vector<std::string> codes{ca.Wait(), cb.Wait()};
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<std::string>{"200", "403"}));
  const Response d = Download("/v1/file/u1/same.bin", owner_);
  EXPECT_TRUE(d.body == a || d.body == b);
  EXPECT_EQ(d.body.size(), a.size());
  EXPECT_EQ(Entries(S().Temp()), std::vector<std::string>{});
}

TEST_F(FileRoutes, Overwrite) {
  PutFile(home_ + "/old.txt", "old content");
  const std::string src = Src("new.txt", "new content");
  // Without the flag (or with a text that is no true) the file stays.
  for (const std::string q : {"", "?overwrite=yes", "?overwrite=0"}) {
    SCOPED_TRACE(q);
    ExpectAnswer(Upload("/v1/file/u1/old.txt" + q, src, owner_), want::UploadExists);
    EXPECT_EQ(GetFile(home_ + "/old.txt"), "old content");
  }
  for (const std::string q : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(q);
    PutFile(home_ + "/old.txt", "old content");
    ExpectOk(Upload("/v1/file/u1/old.txt?overwrite=" + q, src, owner_));
    EXPECT_EQ(GetFile(home_ + "/old.txt"), "new content");
  }
  EXPECT_TRUE(S().WaitLog("file deleted for overwrite option, path=" + home_ + "/old.txt"));

  // An empty folder at the target gives way; one with content does not.
  fs::create_directories(home_ + "/emptydir");
  ExpectOk(Upload("/v1/file/u1/emptydir?overwrite=true", src, owner_));
  EXPECT_EQ(GetFile(home_ + "/emptydir"), "new content");
  fs::create_directories(home_ + "/fulldir/sub");
  ExpectAnswer(Upload("/v1/file/u1/fulldir?overwrite=true", src, owner_), want::UploadOverwrite);
  EXPECT_TRUE(fs::is_directory(home_ + "/fulldir/sub"));
  EXPECT_EQ(Entries(S().Temp()), std::vector<std::string>{});
}

// An overwriting upload whose client goes away mid-body loses nothing: the
// old file stays and the temp file goes.
TEST_F(EncryptedFileRoutes, OverwriteKilledMidBody) {
  PutFile(home_ + "/keep.txt", "the old file");
  const std::string src = Src("big", Pattern(8 << 20, 3));
  BackgroundCurl c({"-X", "PUT", "--limit-rate", "512K", "-H", "Authorization: Bearer " + owner_, "-F", "file=@" + src,
                    S().URL("/v1/file/u1/keep.txt?overwrite=true")});
  // Wait until the body streams into its temp file.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool streaming = false;
  while (!streaming && std::chrono::steady_clock::now() < until) {
    for (const auto& e : fs::directory_iterator(S().Temp())) streaming = streaming || e.file_size() > 65536;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(streaming);
  c.Kill();
  EXPECT_TRUE(S().WaitLog("fail to save uploaded file"));
  EXPECT_EQ(GetFile(home_ + "/keep.txt"), "the old file");
  // The temp file goes as the request ends, a moment after its log line.
  EXPECT_TRUE(WaitEmpty(S().Temp())) << Entries(S().Temp()).size();
}

// Sends a request head with "Expect: 100-continue" and no body; answers
// everything the server writes before it closes or 2 s pass.
std::string RawExpect(int port, const std::string& head) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    got.append(buf, static_cast<size_t>(n));
    if (got.find("}") != std::string::npos) break;
  }
  ::close(fd);
  return got;
}

// A user folder on a nearly full filesystem: the upload is refused before a
// byte of its body is asked for, and the refusal is an event.
TEST_F(FileRoutes, DiskFullBeforeTheBody) {
  ASSERT_EQ(::mount("tmpfs", home_.c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0) << ErrnoText(errno);
  struct Unmount {
    std::string p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{home_};
  PutFile(home_ + "/filler", std::string(1000 * 1024, 'x'));

  const std::string head = fmt::format(
      "PUT /v1/file/u1/a.txt HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: 1000000\r\nExpect: 100-continue\r\n\r\n",
      owner_);
  const std::string got = RawExpect(S().Port(), head);
  EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
  EXPECT_TRUE(got.starts_with("HTTP/1.1 403")) << got;
  EXPECT_NE(got.find(R"({"code":22003,"msg":"disk full"})"), std::string::npos) << got;
  EXPECT_TRUE(S().WaitLog("over disk usage, path=/a.txt, usage="));

  auto rows = S().DB()->Query("select f_userid, f_category, f_json from tbl_event_log where f_event='DISK_FULL'");
  ASSERT_TRUE(rows) << rows.error().msg;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Str("f_userid"), "u1");
  EXPECT_EQ((*rows)[0].Str("f_category"), "USER");
  const auto detail = nlohmann::json::parse((*rows)[0].Str("f_json"));
  EXPECT_EQ(detail["total"], 1 << 20);
  EXPECT_TRUE(detail.contains("free") && detail.contains("usage"));

  // An administrator's refusal is filed under ADMIN, for the folder's user.
  ExpectAnswer(Upload("/v1/file/u1/b.txt", Src("b", "b"), admin_), want::UploadDiskFull);
  auto admins = S().DB()->Query("select f_userid from tbl_event_log where f_category='ADMIN'");
  ASSERT_TRUE(admins);
  ASSERT_EQ(admins->size(), 1u);
  EXPECT_EQ((*admins)[0].Str("f_userid"), "u1");
}

// Each route: the owner and an administrator pass, another user is refused
// with the family's first code.
TEST_F(FileRoutes, AccessRule) {
  struct Route {
    std::string method, path;
    int firstCode;
  };
  const std::vector<Route> routes = {
      {"GET", "/v1/file/u1", 21001},
      {"GET", "/v1/file/list/u1", 25001},
      {"GET", "/v1/file/u1/a.txt", 23001},
      {"PUT", "/v1/file/u1/new.txt", 22001},
      {"DELETE", "/v1/file/u1/Trash/x", 24001},
  };
  const std::string src = Src("new.txt", "new");
  struct Caller {
    std::string token;
    bool allowed;
  };
  const std::vector<Caller> callers = {{owner_, true}, {S().Token("u2", "USER"), false}, {admin_, true}};
  for (const Route& r : routes) {
    for (const Caller& who : callers) {
      SCOPED_TRACE(r.method + " " + r.path + (who.allowed ? " allowed" : " refused"));
      PutFile(home_ + "/a.txt", "a");
      fs::create_directories(home_ + "/Trash");
      PutFile(home_ + "/Trash/x", "x");
      fs::remove(home_ + "/new.txt");
      std::vector<std::string> args;
      if (r.method == "PUT") args = {"-F", "file=@" + src};
      const Response res = S().Do({.method = r.method, .path = r.path, .token = who.token, .args = args});
      if (who.allowed) {
        EXPECT_EQ(res.status, 200) << res.body;
      } else {
        ExpectAnswer(res, Answer{403, r.firstCode, "not allowed authority"});
      }
    }
  }
  EXPECT_TRUE(S().WaitLog("fail to upload file, not allowed authority, authority=USER"));
  EXPECT_TRUE(S().WaitLog("fail to get user file usage, not allowed authority, authority=USER"));
  EXPECT_TRUE(S().WaitLog("fail to delete user file, not allowed authority, authority=USER"));
}

// Nothing a client names reaches outside the user folder: not "..", not a
// user id that is no single element. A link is followed while it stays in
// the storage (an administrator's folder links to the users and shared
// folders) and refused where it leads out of it.
TEST_F(FileRoutes, Confinement) {
  fs::create_directories(users_ + "/u2/Trash");
  PutFile(users_ + "/u2/secret.txt", "u2's secret");
  PutFile(users_ + "/u2/Trash/t", "u2's trash");
  const std::string outside = S().Root() + "/outside";
  fs::create_directories(outside + "/Trash");
  PutFile(outside + "/secret.txt", "the machine's secret");
  PutFile(outside + "/Trash/t", "outside trash");
  fs::create_directories(home_ + "/docs");
  PutFile(home_ + "/docs/a.txt", "inside");
  fs::create_symlink(outside, home_ + "/out");                            // absolute, leads out
  fs::create_symlink("../../../outside/secret.txt", home_ + "/rel-out");  // relative, leads out
  fs::create_symlink("docs", home_ + "/in");                              // stays in the folder
  fs::create_symlink(users_, home_ + "/users");                           // absolute, stays in the storage
  fs::create_directories(home_ + "/Trash");
  fs::create_symlink(outside, home_ + "/Trash/dirlink");  // removed itself, never its target
  const std::string src = Src("up.txt", "uploaded");

  struct Case {
    std::string method, path;
    int status, code;  // code 0: no envelope to compare
    std::string body;  // for a 200 download: the bytes
  };
  const std::vector<Case> cases = {
      // usage
      {"GET", "/v1/file/%2E%2E", 500, 21001, ""},
      {"GET", "/v1/file/-rf", 500, 21001, ""},
      {"GET", "/v1/file/u1%00x", 500, 21001, ""},
      // list
      {"GET", "/v1/file/list/%2E%2E", 500, 25001, ""},
      {"GET", "/v1/file/list/u1/%2E%2E/u2", 500, 25001, ""},
      {"GET", "/v1/file/list/u1/out", 500, 25001, ""},
      {"GET", "/v1/file/list/u1", 500, 25002, ""},
      {"GET", "/v1/file/list/u1/in", 200, 0, ""},
      {"GET", "/v1/file/list/u1/users", 200, 0, ""},
      // download
      {"GET", "/v1/file/%2E%2E/u2/secret.txt", 404, 23001, ""},
      {"GET", "/v1/file/u1/%2E%2E/u2/secret.txt", 404, 23001, ""},
      {"GET", "/v1/file/u1/out/secret.txt", 404, 23001, ""},
      {"GET", "/v1/file/u1/rel-out", 404, 23001, ""},
      {"GET", "/v1/file/u1/docs", 404, 23001, ""},
      {"GET", "/v1/file/u1/in/a.txt", 200, 0, "inside"},
      {"GET", "/v1/file/u1/users/u2/secret.txt", 200, 0, "u2's secret"},
      {"GET", "/v1/file/u1/a%00b", 400, 23003, ""},
      // upload
      {"PUT", "/v1/file/%2E%2E/x.txt", 400, 22003, ""},
      {"PUT", "/v1/file/-rf/x.txt", 400, 22003, ""},
      {"PUT", "/v1/file/u1/out/new.txt", 500, 22005, ""},
      {"PUT", "/v1/file/u1/out/sub/new.txt", 500, 22005, ""},
      {"PUT", "/v1/file/u1/%2E%2E/%2E%2E/landed.txt", 200, 0, ""},
      // delete
      {"DELETE", "/v1/file/%2E%2E/Trash/t", 404, 24001, ""},
      {"DELETE", "/v1/file/u1/Trash/%2E%2E/%2E%2E/u2/Trash/t", 400, 24002, ""},
      {"DELETE", "/v1/file/u1/out/Trash/t", 400, 24002, ""},
      {"DELETE", "/v1/file/u1/Trash/dirlink", 200, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    std::vector<std::string> args;
    if (c.method == "PUT") args = {"-F", "file=@" + src};
    const Response r = S().Do({.method = c.method, .path = c.path, .token = admin_, .args = args});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.code != 0) {
      EXPECT_EQ(r.json["code"], c.code) << r.body;
    }
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // Nothing outside changed; the rooted path landed inside.
  EXPECT_EQ(GetFile(outside + "/secret.txt"), "the machine's secret");
  EXPECT_EQ(GetFile(outside + "/Trash/t"), "outside trash");
  EXPECT_EQ(Entries(outside).size(), 2u);
  EXPECT_EQ(GetFile(users_ + "/u2/Trash/t"), "u2's trash");
  EXPECT_FALSE(fs::exists(users_ + "/landed.txt"));
  EXPECT_EQ(GetFile(home_ + "/landed.txt"), "uploaded");
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_ + "/Trash/dirlink")));

  // A Trash that is itself a link out is not followed.
  fs::remove_all(home_ + "/Trash");
  fs::create_symlink(outside + "/Trash", home_ + "/Trash");
  const Response r = S().Do({.method = "DELETE", .path = "/v1/file/u1/Trash/t", .token = admin_});
  ExpectAnswer(r, want::DeleteNotExist);
  EXPECT_EQ(GetFile(outside + "/Trash/t"), "outside trash");
  EXPECT_EQ(Entries(S().Temp()), std::vector<std::string>{});
}

// A folder that still holds an administrator's links (its user was an
// administrator once) gives its user no way into other folders: only an
// administrator's lookups follow links out of the user folder.
TEST_F(FileRoutes, LinksLeadNoUserOutOfTheirFolder) {
  fs::create_directories(users_ + "/u2");
  PutFile(users_ + "/u2/secret.txt", "u2's secret");
  PutFile(users_ + "/u2/contacts.vcf", "u2's contacts");
  fs::create_symlink(users_, home_ + "/users");
  fs::create_symlink(S().Storage() + "shared", home_ + "/shared");
  fs::create_directories(S().Storage() + "shared/docs");
  PutFile(S().Storage() + "shared/docs/plan.txt", "plan");
  fs::create_directories(home_ + "/docs");
  fs::create_symlink("docs", home_ + "/in");  // stays in the folder
  PutFile(home_ + "/docs/a.txt", "inside");
  const std::string src = Src("up.txt", "uploaded");

  struct Case {
    std::string method, path;
    Answer user;            // what the folder's own user gets
    std::string adminBody;  // an administrator's download through the link
  };
  const Answer ok{200, 0, ""};
  const std::vector<Case> cases = {
      {"GET", "/v1/file/u1/users/u2/secret.txt", {404, 23001, "file not exists"}, "u2's secret"},
      {"GET", "/v1/file/u1/shared/docs/plan.txt", {404, 23001, "file not exists"}, "plan"},
      {"GET", "/v1/file/list/u1/users/u2", want::ListRead, ""},
      {"GET", "/v1/file/list/u1/shared", want::ListRead, ""},
      {"PUT", "/v1/file/u1/users/u2/planted.txt", want::UploadMakeDir, ""},
      {"PUT", "/v1/file/u1/shared/docs/planted.txt", want::UploadMakeDir, ""},
      {"DELETE", "/v1/file/u1/users/u2/contacts.vcf", want::DeleteNotExist, ""},
      {"GET", "/v1/file/u1/in/a.txt", ok, "inside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    std::vector<std::string> args;
    if (c.method == "PUT") args = {"-F", "file=@" + src};
    const Response r = S().Do({.method = c.method, .path = c.path, .token = owner_, .args = args});
    if (c.user.status == 200) {
      EXPECT_EQ(r.status, 200) << r.body;
    } else {
      ExpectAnswer(r, c.user);
    }
    if (!c.adminBody.empty()) {
      EXPECT_EQ(Download(c.path, admin_).body, c.adminBody);
    }
  }
  EXPECT_EQ(GetFile(users_ + "/u2/secret.txt"), "u2's secret");
  EXPECT_EQ(GetFile(users_ + "/u2/contacts.vcf"), "u2's contacts");
  EXPECT_FALSE(fs::exists(users_ + "/u2/planted.txt"));
  EXPECT_FALSE(fs::exists(S().Storage() + "shared/docs/planted.txt"));

  // The user folder itself is no upload target, for its user as for an
  // administrator.
  for (const std::string& token : {owner_, admin_}) {
    for (const std::string path : {"/v1/file/u1/.", "/v1/file/u1/docs/.."}) {
      SCOPED_TRACE(path);
      ExpectAnswer(
          S().Do({.method = "PUT", .path = path, .token = token, .args = {"--path-as-is", "-F", "file=@" + src}}),
          want::UploadExists);
      ExpectAnswer(S().Do({.method = "PUT",
                           .path = path + "?overwrite=true",
                           .token = token,
                           .args = {"--path-as-is", "-F", "file=@" + src}}),
                   want::UploadOverwrite);
    }
  }
  EXPECT_TRUE(fs::is_directory(home_ + "/docs"));
  EXPECT_EQ(Entries(S().Temp()), std::vector<std::string>{});
}

TEST_F(FileRoutes, Delete) {
  struct Case {
    std::string path;
    Answer answer;     // status 200: success
    std::string gone;  // below the user folder, gone afterwards
  };
  const Answer ok{200, 0, ""};
  const std::vector<Case> cases = {
      {"/Trash/x.doc", ok, "Trash/x.doc"},
      {"/phone/contacts.vcf", ok, "phone/contacts.vcf"},
      {"/contacts", ok, "contacts"},
      {"/Trash/old", ok, "Trash/old"},
      {"/Trash", want::DeleteNotAllowedPath, ""},
      {"/Trash/", want::DeleteNotAllowedPath, ""},
      {"/doc.txt", want::DeleteNotAllowedPath, ""},
      {"/phone/Contacts.vcf", want::DeleteNotAllowedPath, ""},
      {"/Trash/missing", want::DeleteNotExist, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    fs::create_directories(home_ + "/Trash/old/deep");
    fs::create_directories(home_ + "/phone");
    for (const char* f :
         {"Trash/x.doc", "Trash/old/deep/f", "phone/contacts.vcf", "phone/Contacts.vcf", "contacts", "doc.txt"})
      PutFile(home_ + "/" + f, "x");
    const Response r = S().Do({.method = "DELETE", .path = "/v1/file/u1" + c.path, .token = owner_});
    if (c.answer.status == 200) {
      ExpectOk(r);
      EXPECT_FALSE(fs::exists(home_ + "/" + c.gone));
    } else {
      ExpectAnswer(r, c.answer);
    }
    EXPECT_TRUE(fs::exists(home_ + "/doc.txt"));
  }
}

TEST_F(FileRoutes, ListAndUsage) {
  fs::create_directories(home_ + "/Trash/t1");
  fs::create_directories(home_ + "/emptydir");
  PutFile(home_ + "/b.txt", "12345");
  PutFile(home_ + "/.hidden", "hh");
  PutFile(home_ + "/Trash/t1/f", "abc");
  struct stat st {};
  ASSERT_EQ(::stat((home_ + "/b.txt").c_str(), &st), 0);

  const Response r = S().Get("/v1/file/list/u1", owner_);
  ASSERT_EQ(r.status, 200) << r.body;
  const nlohmann::json want = {
      {"code", 0},
      {"msg", ""},
      {"list",
       {{{"name", ".hidden"}, {"size", 2}, {"timeUpdated", r.json["list"][0]["timeUpdated"]}, {"hasChild", false}},
        {{"name", "Trash"}, {"size", -1}, {"timeUpdated", r.json["list"][1]["timeUpdated"]}, {"hasChild", true}},
        {{"name", "b.txt"}, {"size", 5}, {"timeUpdated", st.st_mtim.tv_sec}, {"hasChild", false}},
        {{"name", "emptydir"}, {"size", -1}, {"timeUpdated", r.json["list"][3]["timeUpdated"]}, {"hasChild", false}}}}};
  EXPECT_EQ(r.json, want);
  // The members in their order.
  EXPECT_NE(r.body.find(R"({"name":"b.txt","size":5,"timeUpdated":)"), std::string::npos) << r.body;

  // A folder below; an empty one lists as an empty list.
  EXPECT_EQ(S().Get("/v1/file/list/u1/Trash", owner_).json["list"][0]["name"], "t1");
  const Response empty = S().Get("/v1/file/list/u1/emptydir", owner_);
  EXPECT_EQ(empty.body, "{\"code\":0,\"msg\":\"\",\"list\":[]}\n");
  ExpectAnswer(S().Get("/v1/file/list/u1/nothing", owner_), want::ListRead);

  // One entry whose status cannot be read fails the whole list.
  fs::create_symlink(home_ + "/gone", home_ + "/dangling");
  ExpectAnswer(S().Get("/v1/file/list/u1", owner_), want::ListStat);
  fs::remove(home_ + "/dangling");

  // Usage: the bytes below the folder and its filesystem's numbers.
  const Response u = S().Get("/v1/file/u1", owner_);
  ASSERT_EQ(u.status, 200) << u.body;
  EXPECT_EQ(u.json["usage"], 5 + 2 + 3);
  EXPECT_GT(u.json["total"].get<int64_t>(), 0);
  EXPECT_LE(u.json["free"].get<int64_t>(), u.json["total"].get<int64_t>());
  EXPECT_NE(u.body.find(R"({"code":0,"msg":"","total":)"), std::string::npos);
  ExpectAnswer(S().Get("/v1/file/nouser", admin_), want::UsageDiskSize);
}

// What an upload makes is the user's account's before it takes its place:
// the file and the folders it made on the way. Nothing else in the folder
// is walked, so the answer no longer hangs on what other requests do there
// meanwhile (a file removed during a whole-folder chown failed uploads that
// had landed), and what the upload did not make keeps its owner. The user
// folder itself is the user's as well.
TEST_F(FileRoutes, OwnedBeforeItIsInPlace) {
  // A chown program fails as it does when a file goes away under it.
  S().Runner().OnExit("chown", 1, "", "chown: cannot access 'x': No such file or directory");
  fs::create_directories(home_ + "/docs");
  fs::create_directories(home_ + "/Recovery/1700000000");
  PutFile(home_ + "/Recovery/1700000000/old.txt", "a backup copy");
  fs::create_directories(users_ + "/u2");
  fs::create_symlink(users_, home_ + "/users");  // as an administrator's folder has it
  ASSERT_EQ(OwnerOf(home_), 0u);

  struct Case {
    std::string path;
    bool admin;
    std::vector<std::pair<std::string, uid_t>> owners;  // below the user folder
  };
  const std::vector<Case> cases = {
      {"/a/b/c.txt", false, {{"a", kUID1}, {"a/b", kUID1}, {"a/b/c.txt", kUID1}}},
      {"/docs/d.txt", false, {{"docs", 0}, {"docs/d.txt", kUID1}}},
      {"/docs/e.txt", true, {{"docs/e.txt", kUID1}}},
      // Led out of the folder by a link: u2's folder is not u1's to own.
      {"/users/u2/new/n.txt", true, {{"users/u2/new", 0}, {"users/u2/new/n.txt", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ExpectOk(Upload("/v1/file/u1" + c.path, Src("up", "content of " + c.path), c.admin ? admin_ : owner_));
    EXPECT_EQ(GetFile(home_ + c.path), "content of " + c.path);
    for (const auto& [rel, uid] : c.owners) EXPECT_EQ(OwnerOf(home_ + "/" + rel), uid) << rel;
  }
  EXPECT_EQ(OwnerOf(home_), kUID1);
  EXPECT_EQ(OwnerOf(home_ + "/Recovery/1700000000/old.txt"), 0u);
  EXPECT_EQ(OwnerOf(users_ + "/u2"), 0u);
  EXPECT_EQ(S().Runner().CallsOf("chown").size(), 0u);
  EXPECT_TRUE(S().WaitLog("file owner changed"));

  // A user without an account: there is nobody to give the file to, so
  // nothing takes a place and the body is never stored.
  fs::create_directories(users_ + "/u5");
  ExpectAnswer(Upload("/v1/file/u5/f.txt", Src("f", "f"), S().Token("u5", "USER")), want::UploadChown);
  EXPECT_EQ(Entries(users_ + "/u5"), std::vector<std::string>{});
  EXPECT_TRUE(S().WaitLog("fail to change own of user dir[" + users_ + "/u5], no account u5"));
  EXPECT_TRUE(WaitEmpty(S().Temp()));
}

// A user deleted while a token of theirs still holds: the folder went with
// the user and no route makes it again, for that token or an
// administrator's; each answers as for a path that is not there.
TEST_F(FileRoutes, GoneUserFolderIsNotMadeAgain) {
  nuvaro::backup::Init(S().Log(), S().Cfg().Folder);
  const std::string gone = users_ + "/u2";
  fs::create_directories(gone);
  fs::remove_all(gone);  // as the user's deletion leaves it
  const std::string src = Src("up", "up");
  struct Case {
    std::string method, path;
    int status, code;
    bool ownerOnly = false;  // a route for the folder's own user alone
  };
  const std::vector<Case> cases = {
      {"PUT", "/v1/file/u2/a.txt", 400, 22003},
      {"PUT", "/v1/file/u2/sub/a.txt", 400, 22003},
      {"GET", "/v1/file/list/u2", 500, 25001},
      {"GET", "/v1/file/list/u2/sub", 500, 25001},
      {"GET", "/v1/file/u2", 500, 21001},
      {"GET", "/v1/file/u2/a.txt", 404, 23001},
      {"PUT", "/v1/backup/user/u2", 500, 85001, true},
      {"POST", "/v1/backup/user/list/u2", 200, 0, true},
  };
  for (const std::string& token : {S().Token("u2", "USER"), admin_}) {
    for (const Case& c : cases) {
      if (c.ownerOnly && token == admin_) continue;
      SCOPED_TRACE(c.method + " " + c.path);
      std::vector<std::string> args;
      if (c.method == "PUT" && c.path.starts_with("/v1/file/")) args = {"-F", "file=@" + src};
      const Response r = S().Do({.method = c.method, .path = c.path, .token = token, .args = args});
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_EQ(r.json["code"], c.code) << r.body;
      EXPECT_FALSE(fs::exists(gone));
    }
  }
  EXPECT_TRUE(S().WaitLog("fail to upload file, no user folder, path=" + gone));
  EXPECT_EQ(Entries(S().Temp()), std::vector<std::string>{});
}

TEST_F(FileRoutes, UploadCases) {
  // Missing parents are made.
  ExpectOk(Upload("/v1/file/u1/a/b/c.txt", Src("c.txt", "deep"), owner_));
  EXPECT_EQ(GetFile(home_ + "/a/b/c.txt"), "deep");
  // No field "file" in the form, or no form at all.
  ExpectAnswer(
      S().Do(
          {.method = "PUT", .path = "/v1/file/u1/x.txt", .token = owner_, .args = {"-F", "other=@" + Src("o", "o")}}),
      want::UploadFormFile);
  ExpectAnswer(S().Do({.method = "PUT", .path = "/v1/file/u1/x.txt", .token = owner_, .body = "{}"}),
               want::UploadFormFile);
  // A parent that is a file.
  ExpectAnswer(Upload("/v1/file/u1/a/b/c.txt/d", Src("d", "d"), owner_), want::UploadMakeDir);
  // A name too long for a temp file beside it.
  ExpectAnswer(Upload("/v1/file/u1/" + std::string(250, 'n'), Src("n", "n"), owner_), want::UploadTempPath);
  EXPECT_EQ(Entries(S().Temp()), std::vector<std::string>{});
}

// The filesystem an upload is written to fills up mid-body, with the temp
// folder on the storage's filesystem (the upload goes through it) and on
// another (the upload is written beside its target): the upload fails as
// not saved and leaves no temp file and no target, plain or encrypted.
void TempFillsUp(resttest::Server& s, const std::string& users, const std::string& token) {
  const std::string temp = path::Clean(s.Temp());
  const std::string src = s.Root() + "/src/fill";
  PutFile(src, Pattern(3 << 20, 9));
  for (const bool tempOnStorage : {true, false}) {
    SCOPED_TRACE(tempOnStorage ? "temp folder on the storage's filesystem" : "temp folder elsewhere");
    Tmpfs storage(users, "1m");
    const std::string home = users + "/u1";
    fs::create_directories(home);
    std::string tempIn = temp;
    if (tempOnStorage) {
      // The temp folder where the storage's filesystem has it.
      tempIn = users + "/.temp";
      fs::create_directories(tempIn);
      fs::remove(temp);
      fs::create_directory_symlink(tempIn, temp);
    }
    const Response r =
        s.Do({.method = "PUT", .path = "/v1/file/u1/fill.bin", .token = token, .args = {"-F", "file=@" + src}});
    ExpectAnswer(r, want::UploadSave);
    EXPECT_TRUE(s.WaitLog("fail to save uploaded file, write: no space left on device"));
    EXPECT_TRUE(WaitEmpty(tempIn)) << Entries(tempIn).size();
    EXPECT_EQ(Entries(home), std::vector<std::string>{});
    if (tempOnStorage) {
      fs::remove(temp);
      fs::create_directory(temp);
    }
  }
}

TEST_F(FileRoutes, TempFillsUp) { TempFillsUp(S(), users_, owner_); }
TEST_F(EncryptedFileRoutes, TempFillsUp) { TempFillsUp(S(), users_, owner_); }

// The temp folder on another filesystem than the storage (a data disk of
// its own): a rename from it cannot reach the user folder, so an upload is
// written in the user folder's filesystem instead, without a name until it
// takes its place. It lands whole, bigger than the temp folder could hold,
// replaces or is refused as anywhere else, and leaves nothing on either
// side.
void TempOnAnotherFilesystem(resttest::Server& s, const std::string& users, const std::string& token) {
  Tmpfs temp(s.Temp(), "1m");
  Tmpfs storage(users, "16m");
  const std::string home = users + "/u1";
  fs::create_directories(home);
  PutFile(home + "/old.txt", "old content");
  struct Case {
    std::string path;
    size_t size;
    Answer answer;  // status 200: landed
  };
  const Answer ok{200, 0, ""};
  const std::vector<Case> cases = {
      {"/a.bin", 1000, ok},
      {"/deep/b.bin", 3 << 20, ok},
      {"/old.txt?overwrite=true", 5000, ok},
      {"/deep/b.bin", 10, want::UploadExists},
  };
  uint32_t seed = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string content = Pattern(c.size, ++seed);
    const std::string src = s.Root() + "/src/up";
    PutFile(src, content);
    const Response r =
        s.Do({.method = "PUT", .path = "/v1/file/u1" + c.path, .token = token, .args = {"-F", "file=@" + src}});
    const std::string rel = c.path.substr(0, c.path.find('?'));
    if (c.answer.status != 200) {
      ExpectAnswer(r, c.answer);
      continue;
    }
    ExpectOk(r);
    const std::string back = s.Get("/v1/file/u1" + rel, token).body;
    EXPECT_TRUE(back == content) << back.size() << " bytes back of " << content.size();
    EXPECT_EQ(OwnerOf(home + rel), kUID1);
  }
  EXPECT_EQ(s.Get("/v1/file/u1/old.txt", token).body.size(), 5000u);
  EXPECT_TRUE(WaitEmpty(s.Temp()));
  EXPECT_EQ(Entries(s.Temp()), std::vector<std::string>{});
  auto names = Entries(home);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.bin", "deep", "old.txt"}));
  EXPECT_EQ(Entries(home + "/deep"), std::vector<std::string>{"b.bin"});
}

TEST_F(FileRoutes, TempOnAnotherFilesystem) { TempOnAnotherFilesystem(S(), users_, owner_); }
TEST_F(EncryptedFileRoutes, TempOnAnotherFilesystem) { TempOnAnotherFilesystem(S(), users_, owner_); }

// A container cut short of its size never passes for the whole file: cut
// early it answers an error, cut late the body stops short of its length and
// the connection ends.
TEST_F(EncryptedFileRoutes, CutContainer) {
  const std::string small = Pattern(5000, 11), big = Pattern(3 << 20, 12);
  ExpectOk(Upload("/v1/file/u1/small.bin", Src("small", small), owner_));
  ExpectOk(Upload("/v1/file/u1/big.bin", Src("big", big), owner_));
  fs::resize_file(home_ + "/small.bin", 32 + 1600);
  fs::resize_file(home_ + "/big.bin", 32 + (2 << 20) + 100);

  const Response s = Download("/v1/file/u1/small.bin", owner_);
  ExpectAnswer(s, want::DownloadDecrypt);
  EXPECT_EQ(s.Header("Content-Type"), "application/json");

  const Response b = Download("/v1/file/u1/big.bin", owner_);
  EXPECT_EQ(b.status, 0);  // curl saw the body end short of its length
  EXPECT_NE(b.err.find("transfer closed"), std::string::npos) << b.err;
  EXPECT_TRUE(S().WaitLog("fail to decrypt file, fail to read encrypted file, it ends before its size"));
}

}  // namespace
}  // namespace nuvaro::restapi::file
