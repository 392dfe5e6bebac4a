// A real Linux and Samba account, made and removed through the user store as
// the server does it, seen the way any program on the machine sees it.
//
// The test runs itself again in a mount namespace of its own, with a copy of
// /etc whose Samba configuration keeps every Samba folder in a temporary
// folder: the account and the Samba account it makes never reach the
// machine, nor does a failed or killed run leave them there.

#include <crypt.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "dto/user/user.h"
#include "platform/proc/proc.h"
#include "tests/support/tempdir.h"
#include "tests/support/db_fixture.h"

namespace nuvaro::user {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> Shell(const std::string& program, std::vector<std::string> args) {
  proc::SpawnRunner r;
  auto out = r.Run({.Program = program, .Args = std::move(args)});
  if (!out || !out->Success()) return std::nullopt;
  return out->Stdout;
}

// The NT hash Samba keeps: MD4 over the password in UTF-16LE (ASCII here).
std::string NTHash(const std::string& pwd) {
  // MD4 lives in the legacy provider: load it into a context of our own.
  OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(ctx, "legacy");
  EVP_MD* md4 = EVP_MD_fetch(ctx, "MD4", nullptr);
  auto done = [&] {
    EVP_MD_free(md4);
    if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
    OSSL_LIB_CTX_free(ctx);
  };
  if (md4 == nullptr) {
    done();
    return "no MD4";
  }
  std::string utf16;
  for (char c : pwd) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(utf16.data(), utf16.size(), out, &n, md4, nullptr);
  done();
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02X}", out[i]);
  return hex;
}

// The NT hash field of the Samba account, or nullopt when there is none.
std::optional<std::string> SambaNTHash(const std::string& id) {
  auto out = Shell("pdbedit", {"-L", "-w", "-u", id});
  if (!out) return std::nullopt;
  // name:uid:LM hash:NT hash:flags:last change
  std::vector<std::string> f;
  size_t start = 0;
  for (size_t p; (p = out->find(':', start)) != std::string::npos; start = p + 1)
    f.push_back(out->substr(start, p - start));
  if (f.size() < 4 || f[0] != id) return std::nullopt;
  return f[3];
}

bool SystemPasswordIs(const std::string& id, const std::string& pwd) {
  struct spwd* sp = getspnam(id.c_str());
  if (sp == nullptr || sp->sp_pwdp == nullptr) return false;
  std::string stored = sp->sp_pwdp;
  if (!stored.starts_with("$6$")) return false;
  struct crypt_data cd {};
  const char* h = crypt_r(pwd.c_str(), stored.c_str(), &cd);
  return h != nullptr && stored == h;
}

// Removes the accounts whatever the test left behind.
struct AccountCleanup {
  std::string id;
  ~AccountCleanup() {
    if (SambaNTHash(id)) Shell("smbpasswd", {"-x", id});
    if (getpwnam(id.c_str()) != nullptr) Shell("userdel", {id});
  }
};

// Set in the environment of the run inside the namespace.
constexpr const char* kInNamespace = "NUVARO_ACCOUNT_TEST_NS";

// Runs this test again, by itself, in a mount namespace of its own: /etc
// and the login and failure logs that useradd writes are private copies, and
// Samba's configuration puts its database and state in a temporary folder.
// Answers the run's output, or why it failed.
std::string RunInNamespace(std::string& why) {
  testsupport::TempDir ns("nuvaro-acct-ns-");
  const std::string smb = ns.Sub("smb");
  std::ofstream(ns.Sub("smb.conf")) << fmt::format(
      "[global]\n"
      "\tserver role = standalone server\n"
      "\tprivate dir = {0}/private\n"
      "\tstate directory = {0}/state\n"
      "\tcache directory = {0}/cache\n"
      "\tlock directory = {0}/lock\n"
      "\tpid directory = {0}/pid\n"
      "\tncalrpc dir = {0}/lock/ncalrpc\n"
      "\tlog file = {0}/log.%m\n"
      "\tpassdb backend = tdbsam:{0}/private/passdb.tdb\n",
      smb);
  const std::string script = R"(set -e
d="$1"
shift
for s in private state cache lock pid; do mkdir -p "$d/smb/$s"; done
cp -a /etc "$d/etc"
mkdir -p "$d/etc/samba"
cp "$d/smb.conf" "$d/etc/samba/smb.conf"
mount --bind "$d/etc" /etc
for f in /var/log/lastlog /var/log/faillog; do
  [ -f "$f" ] || continue
  cp -a "$f" "$d/${f##*/}"
  mount --bind "$d/${f##*/}" "$f"
done
exec "$@")";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  proc::Cmd cmd{.Program = "unshare",
                .Args = {"--mount", "--propagation", "private", "sh", "-c", script, "sh", ns.Path(), self,
                         fmt::format("--gtest_filter={}.{}", info->test_suite_name(), info->name())}};
  // The test database's settings and the rest of this run's environment.
  for (char** e = environ; *e != nullptr; ++e) cmd.Env.emplace_back(*e);
  cmd.Env.push_back(std::string(kInNamespace) + "=1");
  auto out = proc::SpawnRunner().Run(cmd);
  if (!out) {
    why = out.error().msg;
    return "";
  }
  if (!out->Success()) why = out->StatusText() + ": " + out->Stderr;
  return out->Stdout;
}

using UserAccounts = testsupport::ScratchDBTest;

TEST_F(UserAccounts, RealSystemAndSambaAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "making system accounts needs root";
  if (std::getenv(kInNamespace) == nullptr) {
    std::string why;
    const std::string out = RunInNamespace(why);
    if (out.find("[  SKIPPED ] 1 test") != std::string::npos) GTEST_SKIP() << out;
    EXPECT_EQ(why, "") << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return;
  }
  for (const char* p : {"useradd", "userdel", "chpasswd", "smbpasswd", "pdbedit", "openssl"}) {
    ASSERT_TRUE(Shell("sh", {"-c", fmt::format("command -v {}", p)})) << p << " is needed";
  }

  testsupport::TempDir storage("nuvaro-acct-");
  fs::create_directories(storage.Sub("users"));
  fs::create_directories(storage.Sub("shared"));
  ASSERT_TRUE(Init(db_, storage.Path()).has_value());

  std::random_device rd;
  std::string id;
  do {
    id = fmt::format("nvt{:08x}", rd());
  } while (getpwnam(id.c_str()) != nullptr);
  AccountCleanup cleanup{id};
  const std::string dir = storage.Sub("users/" + id);

  // Blanks, quotes, "$" and "*" must reach both password stores unchanged.
  const std::string pwd = R"(a b"c'd $HOME *)";
  auto u = NewUser(logger::SessLog{}, id, "Test", "USER", "EDIT", "", "SYSTEM", std::nullopt, 0, 0, 0);
  ASSERT_TRUE(u.has_value()) << u.error().msg;
  auto added = u->Add(pwd);
  ASSERT_TRUE(added.has_value()) << added.error().msg;

  struct passwd* pw = getpwnam(id.c_str());
  ASSERT_NE(pw, nullptr) << "the system account exists";
  EXPECT_STREQ(pw->pw_shell, "/usr/sbin/nologin");
  const uid_t uid = pw->pw_uid;
  struct stat sb;
  ASSERT_EQ(::lstat(dir.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISDIR(sb.st_mode));
  EXPECT_EQ(sb.st_uid, uid) << "the folder belongs to the user";
  EXPECT_EQ(SambaNTHash(id), NTHash(pwd)) << "the Samba account holds the password";

  const std::string pwd2 = "second *pass* $x";
  auto updated = u->Update({.Pwd = pwd2});
  ASSERT_TRUE(updated.has_value()) << updated.error().msg;
  EXPECT_EQ(SambaNTHash(id), NTHash(pwd2));
  EXPECT_TRUE(SystemPasswordIs(id, pwd2)) << "the system password is the SHA-512 crypt of the new password";
  EXPECT_TRUE(Auth(id, pwd2)->match);

  auto del = u->Del();
  ASSERT_TRUE(del.has_value()) << del.error().msg;
  EXPECT_EQ(getpwnam(id.c_str()), nullptr) << "the system account is gone";
  EXPECT_EQ(SambaNTHash(id), std::nullopt) << "the Samba account is gone";
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir))) << "the folder is gone";
  EXPECT_TRUE(fs::exists(storage.Sub("users")));

  // Accounts removed by hand before the user: the removal still takes the
  // folder, with the real programs' answers for accounts that are gone.
  auto again = NewUser(logger::SessLog{}, id, "Test", "USER", "EDIT", "", "SYSTEM", std::nullopt, 0, 0, 0);
  ASSERT_TRUE(again.has_value()) << again.error().msg;
  ASSERT_TRUE(again->Add(pwd).has_value());
  ASSERT_TRUE(fs::is_directory(dir));
  ASSERT_TRUE(Shell("smbpasswd", {"-x", id}));
  ASSERT_TRUE(Shell("userdel", {id}));
  auto delGone = again->Del();
  ASSERT_TRUE(delGone.has_value()) << delGone.error().msg;
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir))) << "the folder is gone";
}

}  // namespace
}  // namespace nuvaro::user
