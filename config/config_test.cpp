/*
 * Loads small YAML files through detail::LoadInto and compares the resulting record, or the whole
 * error text, with what is expected. The fixture gives each test its own directory and starts with
 * the listed variables unset; table rows then set theirs through an EnvGuard, which undoes them
 * before the next row. The JSON forms are checked on a record filled by hand and on the sample at
 * NUVARO_SAMPLE_CONFIG. LoadInto works on a record of the caller's, so these tests do not affect
 * each other, while Load and GetInstance share process-wide state and are left to the last test.
 */
#include "config/config.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nuvaro::config {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Sets environment variables for one case and puts back what was there.
class EnvGuard {
 public:
  // An absent value unsets the variable, while an empty text sets it to nothing. The loader treats
  // the two alike for an override, but the INSTALL_DIR test needs both states.
  void Set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first Set of a name records the old value. A second Set of the same name would
    // otherwise save the test's own value and the destructor would put that back.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      // The text is copied because the pointer from getenv may not outlive a later setenv or
      // unsetenv.
      saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // Guards nest: one made inside a loop is destroyed before the fixture's env_. It therefore puts
  // back what the fixture had set, usually unset, and env_ restores the machine's own values at
  // the very end.
  ~EnvGuard() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // The value each name had before the first Set; nullopt means it was unset and has to be unset
  // again.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Every variable a case may set starts out unset, so the machine's own
// environment cannot leak into a case.
const char* const kCaseVars[] = {
    "DB_USERPW",
    "DB_PORT",
    "DB_IP",
    "TLS_CERTPATH",
    "TLS_CERT_PATH",
    "TLS_PKEY_PASSWORD",
    "TLS_MIN_VER",
    "LOG_MAX_AGE",
    "LOG_MAXAGE",
    "JWT_SECRET_B64",
    "JWT_SECRETB64",
    "FILE_ENCRYPT_USE",
    "FILEENCRYPT_USE",
    "FILE_ENCRYPT_KEY",
    "FILEENCRYPT_KEY",
    "RESTAPI_PLAIN_USE",
    "RESTAPI_TRUSTEDPROXIES",
    "RESTAPI_TRUSTED_PROXIES",
    "VER_IOS",
    "DB",
    "NUVARO_T_A",
    "NUVARO_T_PW",
    "INSTALL_DIR",
    "HOMEX",
    "1",
    "$",
    "-",
};

// Every variable the shipped sample refers to or that overrides one of its
// keys, unset for the cases that pin what the sample gives.
const char* const kSampleVars[] = {
    "NUVARO_DB_PASSWORD",
    "NUVARO_JWT_SECRET_B64",
    "NUVARO_TLS_PKEY_PASSWORD",
    "NUVARO_FILE_ENCRYPT_KEY",
    "RESTAPI_PLAIN_USE",
    "RESTAPI_PLAIN_PORT",
    "RESTAPI_TLS_USE",
    "RESTAPI_TLS_PORT",
    "RESTAPI_TIMEOUT",
    "RESTAPI_HTMLDIR",
    "RESTAPI_TRUSTEDPROXIES",
    "RESTAPI_TRUSTED_PROXIES",
    "TLS_CERTPATH",
    "TLS_CERT_PATH",
    "TLS_PKEYPATH",
    "TLS_PKEY_PATH",
    "TLS_PKEYPASSWORD",
    "TLS_PKEY_PASSWORD",
    "TLS_MINVER",
    "TLS_MIN_VER",
    "TLS_MAXVER",
    "TLS_MAX_VER",
    "LOG_PATH",
    "LOG_LEVEL",
    "LOG_MAXAGE",
    "LOG_MAX_AGE",
    "DB_IP",
    "DB_PORT",
    "DB_USERID",
    "DB_USERPW",
    "DB_DBNAME",
    "DB_TIMEOUT",
    "JWT_SECRETB64",
    "JWT_SECRET_B64",
    "JWT_EXPIRE_ACCESS",
    "JWT_EXPIRE_REFRESH",
    "FOLDER_STORAGE",
    "FOLDER_FUSE",
    "FOLDER_TEMP",
    "FILEENCRYPT_USE",
    "FILE_ENCRYPT_USE",
    "FILEENCRYPT_KEY",
    "FILE_ENCRYPT_KEY",
    "TOTP_ISSUER",
    "VER_IOS",
    "VER_ANDROID",
    "NUVARO_T_A",
};

// Fixture of all tests here. Tests add variables through env_ or through a guard of their own, and
// write their files with Write.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes that run side by side out of each
    // other's files.
    dir_ =
        std::filesystem::path(::testing::TempDir()) / ("nuvaro_config_" + std::to_string(::getpid()) + "_" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // Done through env_, so the machine's values come back when the fixture is destroyed, which is
    // after TearDown.
    for (const char* v : kCaseVars) env_.Set(v, std::nullopt);
    char buf[4096];
    // A fatal failure in SetUp keeps the test body from running, so no test compares paths against
    // an unset cwd_.
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    // Taken with getcwd, as absPath in config.cpp does, so that expected paths built from it agree
    // as text with what the loader makes.
    cwd_ = buf;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes a file into the test's directory and returns its path. A name used again replaces the
  // earlier text, which the table loops rely on when they write config.yaml for each row.
  std::string Write(const std::string& name, const std::string& text) {
    const auto p = (dir_ / name).string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the loader opens the file.
    std::ofstream(p) << text;
    return p;
  }

  std::filesystem::path dir_;
  // The working directory, from which relative paths in a file are made absolute.
  std::string cwd_;
  EnvGuard env_;
};

// One load: the file's text, the variables set for it, and either the error it must give or a
// check of the record.
struct Case {
  std::string name;
  std::string yaml;
  std::vector<std::pair<std::string, std::string>> env;
  std::string err;  // the whole error text after the path-independent prefix; empty: success
  // Runs only after a successful load; the failure rows pass nullptr. Some checks read cwd_ of the
  // fixture, so they must run within the test that made them.
  std::function<void(const Config&)> check;
};

TEST_F(ConfigTest, FileAndEnvironment) {
  // Has a line for each row of the key table, so the first case below covers the whole table. A
  // key added to kKeys belongs here too, with its own check. Mixed-case names such as pkeyPath
  // also show that letter case does not matter.
  const std::string full = R"(
restapi:
  plain: {use: true, port: 8080}
  tls: {use: false, port: 8443}
  timeout: 30s
  htmlDir: html/
  trustedProxies: [10.0.0.1, 192.168.0.0/24, "::1"]
tls:
  certPath: conf/server.crt
  pkeyPath: conf/server.key
  pkeyPassword: kp
  minVer: TLS12
  maxVer: tls13
log:
  path: /var/log/q/../nuvaro/server
  level: INFO
  maxAge: 7d
db:
  ip: 10.0.0.5
  port: 3306
  userID: quill
  userPW: pw
  dbName: quilldb
  timeout: 5s
jwt:
  secretB64: c2VjcmV0
  expire:
    access: 30m
    refresh: 24h
folder:
  storage: data/storage/
  fuse: /data/fuse/
  temp: ""
fileEncrypt:
  use: true
  key: a2V5
totp:
  issuer: Quill Stow
ver:
  ios: 1.10
  android: 2.0.3
)";

  // The successful loads come first and the failures last. Unless a row is about the environment
  // its list of variables is empty, and the fixture has already unset those that could interfere.
  const std::vector<Case> cases = {
      {"file only",
       full,
       {},
       "",
       [&](const Config& c) {
         EXPECT_TRUE(c.RestAPI.Plain.Use);
         EXPECT_EQ(c.RestAPI.Plain.Port, 8080);
         EXPECT_FALSE(c.RestAPI.TLS.Use);
         EXPECT_EQ(c.RestAPI.TLS.Port, 8443);
         EXPECT_EQ(c.RestAPI.Timeout, 30s);
         EXPECT_EQ(c.RestAPI.HtmlDir, "html/");  // not a cleaned path
         EXPECT_EQ(c.RestAPI.TrustedProxies, (std::vector<std::string>{"10.0.0.1", "192.168.0.0/24", "::1"}));
         EXPECT_EQ(c.TLS.CertPath, "conf/server.crt");
         EXPECT_EQ(c.TLS.PKeyPath, "conf/server.key");
         EXPECT_EQ(c.TLS.PKeyPassword, "kp");
         // Keeps its capitals: of the fields of the table only Log.Level is finished with
         // Finish::Lower.
         EXPECT_EQ(c.TLS.MinVer, "TLS12");
         EXPECT_EQ(c.TLS.MaxVer, "tls13");
         // An absolute path does not get the working directory but is still cleaned: q/.. cancels
         // out, so /var/log/q/../nuvaro/server becomes /var/log/nuvaro/server.
         EXPECT_EQ(c.Log.Path, "/var/log/nuvaro/server");
         EXPECT_EQ(c.Log.Level, "info");
         // 7 days of 86400 seconds are 604800 seconds.
         EXPECT_EQ(c.Log.MaxAge, 604800s);
         EXPECT_EQ(c.DB.IP, "10.0.0.5");
         EXPECT_EQ(c.DB.Port, 3306);
         EXPECT_EQ(c.DB.UserID, "quill");
         EXPECT_EQ(c.DB.UserPW, "pw");
         EXPECT_EQ(c.DB.DBName, "quilldb");
         EXPECT_EQ(c.DB.Timeout, 5s);
         EXPECT_EQ(c.JWT.SecretB64, "c2VjcmV0");
         // Stops the check before the dereferences below. It leaves only the lambda, and the loop
         // goes on with the next row.
         ASSERT_TRUE(c.JWT.Expire.has_value());
         EXPECT_EQ(c.JWT.Expire->Access, 30min);
         EXPECT_EQ(c.JWT.Expire->Refresh, 24h);
         // Joined to the working directory and cleaned, which also drops the trailing slash of
         // data/storage/.
         EXPECT_EQ(c.Folder.Storage, cwd_ + "/data/storage");
         EXPECT_EQ(c.Folder.Fuse, "/data/fuse");
         EXPECT_EQ(c.Folder.Temp, cwd_);  // empty becomes the working directory
         EXPECT_TRUE(c.FileEncrypt.Use);
         EXPECT_EQ(c.FileEncrypt.Key, "a2V5");
         EXPECT_EQ(c.TOTP.Issuer, "Quill Stow");
         EXPECT_EQ(c.Ver.IOS, "1.10");  // as written, not the number 1.1
         EXPECT_EQ(c.Ver.Android, "2.0.3");
       }},
      {"empty file leaves every field zero",
       "",
       {},
       "",
       [](const Config& c) {
         // No row of the key table has a default, so a missing key leaves the field as Config
         // initialises it. Fields finished with Finish::Abs are not looked at here, since an empty
         // path becomes the working directory.
         EXPECT_FALSE(c.RestAPI.Plain.Use);
         EXPECT_EQ(c.DB.Port, 0);
         EXPECT_EQ(c.DB.UserPW, "");
         EXPECT_EQ(c.Log.MaxAge, 0ns);
         // The section is made only when one of its keys is written. Neither key is in the file,
         // so decode never calls the slot that would create it.
         EXPECT_FALSE(c.JWT.Expire.has_value());
         EXPECT_TRUE(c.RestAPI.TrustedProxies.empty());
       }},
      {"keys ignore letter case, later spelling wins, unknown keys ignored",
       "RESTAPI:\n  Plain:\n    USE: true\n    PoRt: 1\nrestapi:\n  plain:\n    port: 2\nfoo: bar\ndb: {extra: [1, 2], "
       "iP: h}\n",
       {},
       "",
       [](const Config& c) {
         EXPECT_FALSE(c.RestAPI.Plain.Use);  // the second restapi replaced the first
         EXPECT_EQ(c.RestAPI.Plain.Port, 2);
         // The key iP is found as db.ip. The list under extra has no row in the key table, so it
         // is passed over without an error.
         EXPECT_EQ(c.DB.IP, "h");
       }},
      {"install dir for INSTALL_DIR, trailing separator removed",
       "log:\n  path: ${INSTALL_DIR}/log/server\nrestapi:\n  htmlDir: $INSTALL_DIR/html\n",
       {},
       "",
       [](const Config& c) {
         EXPECT_EQ(c.Log.Path, "/opt/q/log/server");
         // This is the check that would notice a double slash. The install directory is given as
         // /opt/q/, and if its slash were kept the result would be /opt/q//html, since HtmlDir is
         // not cleaned; Log.Path would hide it.
         EXPECT_EQ(c.RestAPI.HtmlDir, "/opt/q/html");
         EXPECT_EQ(c.appDir, "/opt/q");
       }},
      {"automatic name overrides a key in the file",
       "db:\n  userPW: filepw\n  port: 1\n",
       {{"DB_USERPW", "envpw"}, {"DB_PORT", "0x10"}},
       "",
       [](const Config& c) {
         // The automatic name is the key's path in upper case with underscores for dots: db.userPW
         // is overridden by DB_USERPW.
         EXPECT_EQ(c.DB.UserPW, "envpw");
         // The override is decoded like a value of the file, so the base prefix counts: 0x10 is
         // 16.
         EXPECT_EQ(c.DB.Port, 16);
       }},
      {"automatic name of a key with a null value",
       "db:\n  userPW:\n",
       {{"DB_USERPW", "envpw"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.DB.UserPW, "envpw"); }},
      {"automatic name of a key absent from the file has no effect",
       "db:\n  ip: h\n",
       {{"DB_USERPW", "envpw"}, {"DB_PORT", "5"}},
       "",
       [](const Config& c) {
         // Neither key has an explicit name in the key table, and an automatic name by itself only
         // replaces a key that the file contains.
         EXPECT_EQ(c.DB.UserPW, "");
         EXPECT_EQ(c.DB.Port, 0);
       }},
      {"explicit names work without the key",
       "",
       {{"FILE_ENCRYPT_USE", "true"},
        {"FILE_ENCRYPT_KEY", "a2V5"},
        {"TLS_CERT_PATH", "/c.pem"},
        {"JWT_SECRET_B64", "czM="},
        {"LOG_MAX_AGE", "1w"},
        {"TLS_MIN_VER", "tls11"}},
       "",
       [](const Config& c) {
         // Explicit names come from the table through explicitNames, and ApplyEnv adds their keys
         // although the file is empty.
         EXPECT_TRUE(c.FileEncrypt.Use);
         EXPECT_EQ(c.FileEncrypt.Key, "a2V5");
         EXPECT_EQ(c.TLS.CertPath, "/c.pem");
         EXPECT_EQ(c.JWT.SecretB64, "czM=");
         // One week is 7 times 24 hours, so 168h.
         EXPECT_EQ(c.Log.MaxAge, 168h);
         EXPECT_EQ(c.TLS.MinVer, "tls11");
       }},
      {"automatic name of a key with an explicit name works without the key",
       "",
       {{"TLS_CERTPATH", "/auto.pem"}, {"FILEENCRYPT_USE", "1"}},
       "",
       [](const Config& c) {
         // Differs from DB_USERPW above because these keys also have an explicit name. That makes
         // the key known without the file, and both of its names then work.
         EXPECT_EQ(c.TLS.CertPath, "/auto.pem");
         EXPECT_TRUE(c.FileEncrypt.Use);
       }},
      {"explicit name overrides the file",
       "tls:\n  certPath: /file.pem\n",
       {{"TLS_CERT_PATH", "/env.pem"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.TLS.CertPath, "/env.pem"); }},
      {"both set: the automatic name wins",
       "fileEncrypt:\n  key: file\n",
       {{"FILEENCRYPT_KEY", "auto"}, {"FILE_ENCRYPT_KEY", "explicit"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.FileEncrypt.Key, "auto"); }},
      {"a variable set to the empty text does not override",
       "db:\n  userPW: filepw\n",
       {{"DB_USERPW", ""}},
       "",
       [](const Config& c) { EXPECT_EQ(c.DB.UserPW, "filepw"); }},
      {"empty automatic name lets the explicit one through",
       "",
       {{"FILEENCRYPT_KEY", ""}, {"FILE_ENCRYPT_KEY", "explicit"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.FileEncrypt.Key, "explicit"); }},
      {"an override arrives as text and is decoded by the field's type",
       "restapi:\n  plain:\n    use: false\n",
       {{"RESTAPI_PLAIN_USE", "T"}},
       "",
       [](const Config& c) { EXPECT_TRUE(c.RestAPI.Plain.Use); }},
      {"an override is expanded as well, but an expanded value is not expanded again",
       "db:\n  userPW: x\n  userID: ${NUVARO_T_PW}\n",
       {{"DB_USERPW", "p$HOMEX!"}, {"NUVARO_T_PW", "a$HOMEX"}, {"HOMEX", "home"}},
       "",
       [](const Config& c) {
         // ApplyEnv runs before ExpandAll, so the override p$HOMEX! is expanded too. The name ends
         // at the exclamation mark and HOMEX is home, which gives phome!.
         EXPECT_EQ(c.DB.UserPW, "phome!");
         // Expansion is a single pass: ${NUVARO_T_PW} turns into a$HOMEX, and the dollar that came
         // out of the variable is left alone.
         EXPECT_EQ(c.DB.UserID, "a$HOMEX");
       }},
      {"a list as one text, items separated by commas or blanks",
       "restapi:\n  trustedProxies: ' 10.0.0.1,10.0.0.2 ,, 192.168.0.0/24\t::1 '\n",
       {},
       "",
       [](const Config& c) {
         // The \t is a real tab by the time YAML sees it. Blanks at the ends and the empty item
         // between the two commas are dropped, which leaves four items in the order written.
         EXPECT_EQ(c.RestAPI.TrustedProxies,
                   (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "192.168.0.0/24", "::1"}));
       }},
      {"a list through its explicit name without the key",
       "",
       {{"RESTAPI_TRUSTED_PROXIES", "127.0.0.1, ::1"}},
       "",
       [](const Config& c) {
         // A comma followed by a blank separates once and leaves no empty item between the two
         // addresses.
         EXPECT_EQ(c.RestAPI.TrustedProxies, (std::vector<std::string>{"127.0.0.1", "::1"}));
       }},
      {"a list in the file replaced through its automatic name",
       "restapi:\n  trustedProxies: [10.0.0.1]\n",
       {{"RESTAPI_TRUSTEDPROXIES", "10.0.0.2"}, {"RESTAPI_TRUSTED_PROXIES", "10.0.0.3"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.RestAPI.TrustedProxies, std::vector<std::string>{"10.0.0.2"}); }},
      {"an empty list",
       "restapi:\n  trustedProxies: []\n",
       {},
       "",
       [](const Config& c) { EXPECT_TRUE(c.RestAPI.TrustedProxies.empty()); }},
      {"jwt.expire absent",
       "jwt:\n  secretB64: x\n",
       {},
       "",
       [](const Config& c) { EXPECT_FALSE(c.JWT.Expire.has_value()); }},
      {"jwt.expire null or empty is absent",
       "jwt:\n  expire:\nver:\n  ios: x\n",
       {},
       "",
       [](const Config& c) { EXPECT_FALSE(c.JWT.Expire.has_value()); }},
      {"jwt.expire with one key",
       "jwt:\n  expire:\n    refresh: 2h\n",
       {},
       "",
       [](const Config& c) {
         // Writing Refresh creates the section, after which Access keeps its zero because the file
         // does not name it.
         ASSERT_TRUE(c.JWT.Expire.has_value());
         EXPECT_EQ(c.JWT.Expire->Access, 0ns);
         EXPECT_EQ(c.JWT.Expire->Refresh, 2h);
       }},
      {"paths made absolute and cleaned; other paths as written",
       "log:\n  path: a/./b/../server\nfolder:\n  storage: /srv//x/\n  fuse: ../f\n  temp: /\ntls:\n  pkeyPath: "
       "./k//\n",
       {},
       "",
       [&](const Config& c) {
         // The working directory is put in front and a/./b/../server shrinks to a/server.
         EXPECT_EQ(c.Log.Path, cwd_ + "/a/server");
         EXPECT_EQ(c.Folder.Storage, "/srv/x");
         // The leading .. takes away the last part of the working directory, so the result lies in
         // its parent.
         EXPECT_EQ(c.Folder.Fuse, std::filesystem::path(cwd_).parent_path().string() + "/f");
         // The root keeps its slash; cleaning removes only a trailing slash that follows a name.
         EXPECT_EQ(c.Folder.Temp, "/");
         // The key has Finish::None, so neither the leading ./ nor the double slash is touched.
         EXPECT_EQ(c.TLS.PKeyPath, "./k//");
       }},
      {"texts as written, booleans and numbers included",
       "ver:\n  ios: true\n  android: 0x1F\ntotp:\n  issuer: '007'\ndb:\n  dbName: 1e3\n",
       {},
       "",
       [](const Config& c) {
         // A text field takes the value's text without converting it, so what YAML would read as a
         // bool or a number keeps its spelling: 0x1F does not become 31, and 1e3 does not become
         // 1000.
         EXPECT_EQ(c.Ver.IOS, "true");
         EXPECT_EQ(c.Ver.Android, "0x1F");
         // The quotes belong to YAML and go; the leading zeros stay.
         EXPECT_EQ(c.TOTP.Issuer, "007");
         EXPECT_EQ(c.DB.DBName, "1e3");
       }},
      // Failures.
      {"a duration the parser refuses",
       "jwt:\n  expire:\n    access: 10S\n",
       {},
       "fail to set user defined config type, error decoding 'JWT.Expire.Access': "
       "time: unknown unit \"S\" in duration \"10S\"",
       nullptr},
      {"a bool that does not read",
       "restapi:\n  plain:\n    use: yes\n",
       {},
       "fail to set user defined config type, error decoding 'RestAPI.Plain.Use': cannot parse \"yes\" as bool",
       nullptr},
      {"an int that does not read",
       "db:\n  port: '80.5'\n",
       {},
       "fail to set user defined config type, error decoding 'DB.Port': cannot parse \"80.5\" as int",
       nullptr},
      {"an environment value that does not read",
       "db:\n  port: 1\n",
       {{"DB_PORT", "http"}},
       "fail to set user defined config type, error decoding 'DB.Port': cannot parse \"http\" as int",
       nullptr},
      {"a section written as a value",
       "db: 5\n",
       {},
       "fail to set user defined config type, error decoding 'DB': expected a map, got a text",
       nullptr},
      {"a map where a value belongs",
       "db:\n  port:\n    x: 1\n",
       {},
       "fail to set user defined config type, error decoding 'DB.Port': expected a int, got a map",
       nullptr},
      {"a list where a text belongs",
       "ver:\n  ios: [1, 2]\n",
       {},
       "fail to set user defined config type, error decoding 'Ver.IOS': expected a text, got a list",
       nullptr},
      {"a list of maps where a list of texts belongs",
       "restapi:\n  trustedProxies:\n    - a: 1\n",
       {},
       "fail to set user defined config type, error decoding 'RestAPI.TrustedProxies': cannot parse a list of lists "
       "or maps as list",
       nullptr},
      {"a map where a list belongs",
       "restapi:\n  trustedProxies:\n    a: 1\n",
       {},
       "fail to set user defined config type, error decoding 'RestAPI.TrustedProxies': expected a list, got a map",
       nullptr},
      {"every bad value is named",
       "db:\n  port: x\n  timeout: 5S\n",
       {},
       "fail to set user defined config type, error decoding 'DB.Port': cannot parse \"x\" as int; "
       "error decoding 'DB.Timeout': time: unknown unit \"S\" in duration \"5S\"",
       nullptr},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, so the variables of one row are gone before the next is loaded.
    EnvGuard env;
    for (const auto& [k, v] : c.env) env.Set(k, v);
    const auto path = Write("config.yaml", c.yaml);
    // A fresh record is needed for each row, because decode leaves fields alone that have no value
    // and would let those of the row before show through.
    Config cfg;
    // The trailing slash is deliberate input: the checks above expect /opt/q.
    auto r = detail::LoadInto(cfg, path, "/opt/q/");
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().msg;
      EXPECT_EQ(cfg.cfgPath, path);
      if (c.check) c.check(cfg);
    } else {
      // Must stop here on success, because the error of a result that holds a value may not be
      // read.
      ASSERT_FALSE(r.has_value());
      // Compared whole, which also fixes how several errors are joined: in the order of the key
      // table, separated by a semicolon and a blank.
      EXPECT_EQ(r.error().msg, c.err);
    }
  }
}

// Every value form of a duration field, through db.timeout.
TEST_F(ConfigTest, DurationsAndByteSizes) {
  // A byte size lands in the duration as a plain count, with units in steps of 1024: 1.5MB is 1.5
  // times 1048576, so 1572864, and 1GB512MB is 1073741824 plus 536870912, so 1610612736. The row
  // 106752d is refused because it is about 9223372800 seconds, just over the 9223372036 that
  // 64-bit nanoseconds can hold.
  const struct {
    std::string value;  // as written after "timeout: "
    // In nanoseconds, the unit of Duration; a number without a unit is taken as nanoseconds too,
    // so 90 stays 90.
    int64_t want;
    // Without the prefix that LoadInto puts in front, which is added in the comparison; empty when
    // the load must succeed.
    std::string err;
  } cases[] = {
      {"7d", 604800000000000, ""},
      {"1w", 604800000000000, ""},
      {"36h", 36 * 3600000000000LL, ""},
      {"1.5h", 90 * 60000000000LL, ""},
      {"10s", 10000000000, ""},
      {"300ms", 300000000, ""},
      {"1h30m", 90 * 60000000000LL, ""},
      {"90", 90, ""},
      {"'90'", 90, ""},
      {"5", 5, ""},
      {"0", 0, ""},
      {"1e3", 1000, ""},  // a plain number with an exponent
      {"2.9", 2, ""},     // a plain fraction is cut
      {"1KB", 1024, ""},
      {"1.5MB", 1572864, ""},
      {"1GB512MB", 1610612736, ""},
      {"2PB", 2251799813685248, ""},
      {"1kb", 0, ""},  // byte units are upper case; anything else gives 0
      {"10mb", 0, ""},
      {"1KB5", 0, "error decoding 'DB.Timeout': cannot parse \"1KB5\" as int"},
      {"KB", 0, ""},
      {"10S", 0, "error decoding 'DB.Timeout': time: unknown unit \"S\" in duration \"10S\""},
      {"5M", 0, "error decoding 'DB.Timeout': time: unknown unit \"M\" in duration \"5M\""},
      {"each", 0, "error decoding 'DB.Timeout': time: invalid duration \"each\""},
      {"106752d", 0, "error decoding 'DB.Timeout': time: invalid duration \"106752d\""},
      {"'2.9'", 0, "error decoding 'DB.Timeout': cannot parse \"2.9\" as int"},
      {"1e400", 0, "error decoding 'DB.Timeout': cannot parse \"1e400\" as int"},
      {"x", 0, "error decoding 'DB.Timeout': cannot parse \"x\" as int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The value goes into the YAML as it stands, so its quotes decide how it is read: 2.9 is a
    // number and is cut to 2, while '2.9' is a text and is refused.
    const auto path = Write("config.yaml", "db:\n  timeout: " + c.value + "\n");
    Config cfg;
    auto r = detail::LoadInto(cfg, path, "/opt/q");
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().msg;
      EXPECT_EQ(cfg.DB.Timeout.count(), c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().msg, "fail to set user defined config type, " + c.err);
    }
  }
}

TEST_F(ConfigTest, BoolsAndInts) {
  // Tries each spelling on a bool field and on an int field; nullopt means that the load has to
  // fail for that field. The two differ: t is a bool but no int, and a quoted '2' is an int but no
  // bool, though a plain 2 reads as true.
  const struct {
    std::string value;
    std::optional<bool> use;      // restapi.plain.use
    // The prefixes 0x, 0o and 0b choose the base, so 0o17 is 8 plus 7, or 15, but a bare leading
    // zero does not: 080 is 80. 9223372036854775808 is one more than INT64_MAX and is refused
    // here, while as a bool it is still true.
    std::optional<int64_t> port;  // restapi.plain.port
  } cases[] = {
      {"true", true, 1},
      {"True", true, 1},
      {"TRUE", true, 1},
      {"t", true, std::nullopt},
      {"'1'", true, 1},
      {"false", false, 0},
      {"F", false, std::nullopt},
      {"''", false, 0},
      {"2", true, 2},
      {"'2'", std::nullopt, 2},
      {"0x1F", true, 31},
      {"0o17", true, 15},
      {"0b101", true, 5},
      {"-12", true, -12},
      {"+80", true, 80},
      {"080", true, 80},
      {"8080.0", true, 8080},
      {"yes", std::nullopt, std::nullopt},
      {"0x", std::nullopt, std::nullopt},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", true, std::nullopt},
      {"-9223372036854775808", true, INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    {
      // The two fields are loaded from separate files, since one bad value fails the whole load
      // and would hide the result of the other.
      const auto path = Write("config.yaml", "restapi:\n  plain:\n    use: " + c.value + "\n");
      Config cfg;
      auto r = detail::LoadInto(cfg, path, "/");
      // An assertion rather than an expectation, so a wrong outcome ends the test before the field
      // is compared.
      ASSERT_EQ(r.has_value(), c.use.has_value()) << (r ? "" : r.error().msg);
      if (c.use) {
        EXPECT_EQ(cfg.RestAPI.Plain.Use, *c.use);
      }
    }
    {
      // Replaces the file just loaded for the bool; the record is new as well.
      const auto path = Write("config.yaml", "restapi:\n  plain:\n    port: " + c.value + "\n");
      Config cfg;
      auto r = detail::LoadInto(cfg, path, "/");
      ASSERT_EQ(r.has_value(), c.port.has_value()) << (r ? "" : r.error().msg);
      if (c.port) {
        EXPECT_EQ(cfg.RestAPI.Plain.Port, *c.port);
      }
    }
  }
}

// ${NAME} and $NAME expansion, seen through db.userPW.
TEST_F(ConfigTest, Expansion) {
  // Other rows expand the names 1, $ and -, which SetUp has unset through kCaseVars, so they give
  // nothing whatever the machine defines.
  env_.Set("NUVARO_T_A", "va");
  const struct {
    // In single quotes YAML takes backslashes, braces and number signs literally, so the text
    // reaches the expansion unchanged. A row must not contain a single quote itself, as that would
    // end the text.
    std::string written;  // a YAML single-quoted text
    std::string want;
  } cases[] = {
      {"${NUVARO_T_A}", "va"},
      {"$NUVARO_T_A", "va"},
      {"x${NUVARO_T_A}y", "xvay"},
      {"$NUVARO_T_A.y", "va.y"},
      {"$NUVARO_T_Ay", ""},  // the name runs on
      {"${NUVARO_T_UNSET}", ""},
      {"pa$word", "pa"},                 // a dollar in a password loses what follows
      {"a${}b", "ab"},                   // empty braces go with the dollar
      {"a${NUVARO_T_A", "aNUVARO_T_A"},  // an unclosed brace goes with the dollar
      {"a$1b", "ab"},                    // a digit is a one-character name
      {"a$$b", "ab"},
      {"a$-b", "ab"},
      {"a$*b", "ab"},
      {"${#}x", "x"},
      {"a$", "a$"},      // a dollar at the end stays
      {"a$ b", "a$ b"},  // as does one before a blank
      {"a$/b", "a$/b"},
      {"no dollar", "no dollar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    const auto path = Write("config.yaml", "db:\n  userPW: '" + c.written + "'\n");
    Config cfg;
    auto r = detail::LoadInto(cfg, path, "/opt/q");
    // None of the odd forms is an error: expansion has a result for each of them, so every row
    // must load.
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    EXPECT_EQ(cfg.DB.UserPW, c.want);
  }
}

TEST_F(ConfigTest, InstallDir) {
  // LoadInto removes at most one slash and after it at most one backslash. From /opt/q\/ the slash
  // goes first and then the backslash, leaving /opt/q, whereas /opt/q// loses only its last slash.
  // A lone slash becomes empty, so that ${INSTALL_DIR}/log still gives /log.
  const struct {
    std::string given;
    std::string appDir;
  } cases[] = {
      {"/opt/q/", "/opt/q"},  {"/opt/q", "/opt/q"},    {"/opt/q//", "/opt/q/"},  // only one separator is removed
      {"/opt/q\\", "/opt/q"}, {"/opt/q\\/", "/opt/q"}, {"relative/dir", "relative/dir"}, {".", "."}, {"/", ""},
  };
  // One file serves all rows, since only the directory handed to LoadInto changes.
  const auto path = Write("config.yaml", "log:\n  path: ${INSTALL_DIR}/log\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    Config cfg;
    ASSERT_TRUE(detail::LoadInto(cfg, path, c.given).has_value());
    // A relative directory is kept as given; unlike the paths in the file it is not made absolute.
    EXPECT_EQ(cfg.appDir, c.appDir);
  }
}

// INSTALL_DIR is put back as it was, also after a failed load.
TEST_F(ConfigTest, InstallDirEnvRestored) {
  const auto good = Write("config.yaml", "log:\n  path: ${INSTALL_DIR}/log\n");
  // The bad port fails in decode, when INSTALL_DIR has already been changed, so this load leaves
  // by an early return and depends on the destructor of InstallDirEnv to restore the variable.
  const auto bad = Write("bad.yaml", "db:\n  port: x\n");
  // Three states to come back to: unset, set but empty, and set to another directory. The first
  // two differ only in whether getenv returns a null pointer.
  for (const std::optional<std::string>& before :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("/elsewhere")}) {
    for (const auto& p : {good, bad}) {
      SCOPED_TRACE(p + " " + before.value_or("<unset>"));
      // Set again for each round, so that a round does not start from what the load before it left
      // behind.
      env_.Set("INSTALL_DIR", before);
      Config cfg;
      (void)detail::LoadInto(cfg, p, "/opt/q");
      if (p == good) {
        // The directory passed in takes precedence during the load, even when the variable held
        // /elsewhere before.
        EXPECT_EQ(cfg.Log.Path, "/opt/q/log");
      }
      const char* after = std::getenv("INSTALL_DIR");
      // Tells unset from empty; the comparison below can then look at the text alone.
      EXPECT_EQ(after != nullptr, before.has_value());
      // Both sides are tested because the expectation above does not stop the test when they
      // disagree.
      if (after != nullptr && before) {
        EXPECT_EQ(std::string(after), *before);
      }
    }
  }
}

TEST_F(ConfigTest, ReadFailures) {
  // The directory conf is never created, so opening the file fails.
  const std::string missing = (dir_ / "conf" / "config.yaml").string();
  const auto malformed = Write("malformed.yaml", "db:\n  ip: [1, 2\n");
  const auto list = Write("list.yaml", "- a\n- b\n");
  // The text would do as an empty map; the file is refused for its extension.
  const auto json = Write("config.json", "{}");
  // A directory with a .yaml name, so that the error is about reading it and not about the type of
  // the file.
  const auto folder = (dir_ / "folder.yaml").string();
  std::filesystem::create_directories(folder);
  const struct {
    std::string path;
    std::string want;  // whole message, or its beginning when prefix is set
    // Set only for the malformed file, where the rest of the message is the YAML parser's own
    // wording and not fixed here.
    bool prefix;
  } cases[] = {
      {missing, "fail to read config file, path=" + missing + ", open " + missing + ": no such file or directory",
       false},
      {folder, "fail to read config file, path=" + folder + ", read " + folder + ": is a directory", false},
      {malformed, "fail to read config file, path=" + malformed + ", yaml: ", true},
      {list, "fail to read config file, path=" + list + ", yaml: the top level is not a map", false},
      {json, "fail to read config file, path=" + json + ", Unsupported Config Type \"json\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Config cfg;
    auto r = detail::LoadInto(cfg, c.path, "/opt/q");
    ASSERT_FALSE(r.has_value());
    if (c.prefix) {
      EXPECT_TRUE(r.error().msg.starts_with(c.want)) << r.error().msg;
    } else {
      EXPECT_EQ(r.error().msg, c.want);
    }
    // LoadInto stores the path before it reads the file, so a failed load still shows which file
    // was meant.
    EXPECT_EQ(cfg.cfgPath, c.path);
  }
}

// A failed decode keeps what was decoded and skips the finishing steps.
TEST_F(ConfigTest, FailedDecodeLeavesPartRecord) {
  // Only the port is bad. The level and the path are chosen so that finishing would visibly change
  // them: WARN would become warn, and rel would get the working directory in front.
  const auto path = Write("config.yaml", "log:\n  level: WARN\n  path: rel\ndb:\n  ip: h\n  port: x\n");
  Config cfg;
  ASSERT_FALSE(detail::LoadInto(cfg, path, "/opt/q").has_value());
  // decode collects its errors and carries on, storing each good value as it meets it; nothing is
  // rolled back when the load fails.
  EXPECT_EQ(cfg.DB.IP, "h");
  EXPECT_EQ(cfg.Log.Level, "WARN");
  EXPECT_EQ(cfg.Log.Path, "rel");
}

TEST_F(ConfigTest, StringMasksSecrets) {
  // Filled by hand and never loaded, so the paths stay empty and no variable has a part in the
  // result.
  Config c;
  c.RestAPI.Plain = {true, 80};
  // Durations are written as their count of nanoseconds: 1500ms appears as 1500000000.
  c.RestAPI.Timeout = 1500ms;
  // These characters must come out as they are, not as escape sequences.
  c.RestAPI.HtmlDir = "<html>&";
  c.RestAPI.TrustedProxies = {"10.0.0.1", "::1"};
  c.TLS.PKeyPassword = "kp";
  c.DB.UserPW = "pw";
  c.DB.Port = 3306;
  // An empty secret is written as an empty text, not as ***, so the form shows whether a secret is
  // set without giving it away.
  c.JWT.SecretB64 = "";
  c.FileEncrypt.Key = "k";
  c.Ver.IOS = "1.10";
  // This field and appDir have no row in the key table, and so they must appear in neither form.
  c.cfgPath = "/x/conf/config.yaml";
  c.appDir = "/x";
  // The order of sections and fields is that of the key table; moving a row there changes this
  // text.
  const std::string want =
      R"({"RestAPI":{"Plain":{"Use":true,"Port":80},"TLS":{"Use":false,"Port":0},"Timeout":1500000000,"HtmlDir":"<html>&",)"
      R"("TrustedProxies":["10.0.0.1","::1"]},)"
      R"("TLS":{"CertPath":"","PKeyPath":"","PKeyPassword":"***","MinVer":"","MaxVer":""},)"
      R"("Log":{"Path":"","Level":"","MaxAge":0},)"
      R"("DB":{"IP":"","Port":3306,"UserID":"","UserPW":"***","DBName":"","Timeout":0},)"
      R"("JWT":{"SecretB64":"","Expire":null},)"
      R"("Folder":{"Storage":"","Fuse":"","Temp":""},)"
      R"("FileEncrypt":{"Use":false,"Key":"***"},)"
      R"("TOTP":{"Issuer":""},)"
      R"("Ver":{"IOS":"1.10","Android":""}})";
  EXPECT_EQ(c.String(), want);

  // With the section present, the null of the first form turns into an object with both durations.
  c.JWT.Expire = ExpireCfg{30min, 24h};
  c.JWT.SecretB64 = "c2VjcmV0";
  const std::string pretty = c.StringPretty();
  EXPECT_TRUE(pretty.starts_with("{\n  \"RestAPI\": {\n    \"Plain\": {\n      \"Use\": true,")) << pretty;
  // Parsed back so that single values can be checked without regard to the layout.
  const auto j = nlohmann::json::parse(pretty);
  EXPECT_EQ(j["JWT"]["SecretB64"], "***");
  // 30 minutes are 1800 seconds, written in nanoseconds.
  EXPECT_EQ(j["JWT"]["Expire"]["Access"], 1800000000000);
  EXPECT_EQ(j["JWT"]["Expire"]["Refresh"], 86400000000000);
  EXPECT_FALSE(j.contains("cfgPath"));
  EXPECT_FALSE(j.contains("appDir"));
  // Searches the whole text, so the secret may not turn up under some other key either.
  EXPECT_EQ(pretty.find("c2VjcmV0"), std::string::npos);
}

// The shipped sample has every key: with its secrets in the environment no
// field is left empty (encryption is off on purpose).
TEST_F(ConfigTest, SampleHasEveryKey) {
  env_.Set("NUVARO_DB_PASSWORD", "dbpw");
  env_.Set("NUVARO_JWT_SECRET_B64", "c2VjcmV0");
  env_.Set("NUVARO_TLS_PKEY_PASSWORD", "kp");
  env_.Set("NUVARO_FILE_ENCRYPT_KEY", "a2V5");
  Config c;
  auto r = detail::LoadInto(c, NUVARO_SAMPLE_CONFIG, "/opt/q");
  ASSERT_TRUE(r.has_value()) << r.error().msg;
  EXPECT_EQ(c.Log.Path, "/opt/q/log/server");
  EXPECT_EQ(c.DB.UserPW, "dbpw");
  // Needed before the loop: an absent section would be written as null, which is unequal to 0, to
  // the empty text and to false, and so would pass there unnoticed.
  ASSERT_TRUE(c.JWT.Expire.has_value());
  c.TLS.PKeyPassword = c.DB.UserPW = c.JWT.SecretB64 = c.FileEncrypt.Key = "shown";
  const auto j = nlohmann::json::parse(c.String());
  for (const auto& [section, fields] : j.items()) {
    for (const auto& [name, v] : fields.items()) {
      SCOPED_TRACE(section + "." + name);
      if (section == "FileEncrypt" && name == "Use") continue;
      // Plain and TLS of RestAPI and Expire of JWT are sections within a section; the key table
      // goes no deeper, so one inner loop is enough.
      if (v.is_object()) {
        for (const auto& [inner, w] : v.items()) {
          SCOPED_TRACE(inner);
          EXPECT_TRUE(w != 0 && w != "" && w != false) << w;
        }
      } else {
        // JSON values of unlike kinds compare as unequal, so in effect a number is tested against
        // 0, a text against the empty one and a bool against false. A list passes even when it is
        // empty, as TrustedProxies is in the sample.
        EXPECT_TRUE(v != 0 && v != "" && v != false) << v;
      }
    }
  }
}

// What the shipped sample gives, compact and indented, with the variables it
// refers to unset, with its secrets set, and with overrides through automatic
// and explicit names: the record and both JSON forms are fixed texts.
TEST_F(ConfigTest, SampleForms) {
  // The variables that the sample refers to for its secrets. They are not overrides: they take
  // effect when the sample's own values are expanded.
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"NUVARO_DB_PASSWORD", "dbpw"},
      {"NUVARO_JWT_SECRET_B64", "c2VjcmV0"},
      {"NUVARO_TLS_PKEY_PASSWORD", "kp"},
      {"NUVARO_FILE_ENCRYPT_KEY", "a2V5"},
  };
  const struct {
    // Also picks out the row that gets the extra checks at the end of the loop, so the name
    // overrides must stay as it is.
    std::string name;
    // In the overrides row 0x1F91 is 4096 + 3840 + 144 + 1, the port 8081, and 1KB makes the
    // timeout 1024 nanoseconds. The path /srv//s/ is cleaned to /srv/s, and DEBUG is lower-cased,
    // because finishing comes after the overrides.
    std::vector<std::pair<std::string, std::string>> env;
    std::string compact;
  } cases[] = {
      {"nothing set",
       {},
       R"({"RestAPI":{"Plain":{"Use":true,"Port":8080},"TLS":{"Use":true,"Port":8443},"Timeout":30000000000,"HtmlDir":"/opt/q/html",)"
       R"("TrustedProxies":[]},)"
       R"("TLS":{"CertPath":"/opt/q/conf/server.crt","PKeyPath":"/opt/q/conf/server.key","PKeyPassword":"","MinVer":"tls12","MaxVer":"tls13"},)"
       R"("Log":{"Path":"/opt/q/log/server","Level":"info","MaxAge":604800000000000},)"
       R"("DB":{"IP":"127.0.0.1","Port":3306,"UserID":"nuvaro","UserPW":"","DBName":"nuvaro","Timeout":5000000000},)"
       R"("JWT":{"SecretB64":"","Expire":{"Access":1800000000000,"Refresh":86400000000000}},)"
       R"("Folder":{"Storage":"/data/nuvaro/storage","Fuse":"/data/nuvaro/fuse","Temp":"/data/nuvaro/temp"},)"
       R"("FileEncrypt":{"Use":false,"Key":""},)"
       R"("TOTP":{"Issuer":"Quillstow"},)"
       R"("Ver":{"IOS":"1.0.0","Android":"1.0.0"}})"},
      {"secrets set", secrets,
       R"({"RestAPI":{"Plain":{"Use":true,"Port":8080},"TLS":{"Use":true,"Port":8443},"Timeout":30000000000,"HtmlDir":"/opt/q/html",)"
       R"("TrustedProxies":[]},)"
       R"("TLS":{"CertPath":"/opt/q/conf/server.crt","PKeyPath":"/opt/q/conf/server.key","PKeyPassword":"***","MinVer":"tls12","MaxVer":"tls13"},)"
       R"("Log":{"Path":"/opt/q/log/server","Level":"info","MaxAge":604800000000000},)"
       R"("DB":{"IP":"127.0.0.1","Port":3306,"UserID":"nuvaro","UserPW":"***","DBName":"nuvaro","Timeout":5000000000},)"
       R"("JWT":{"SecretB64":"***","Expire":{"Access":1800000000000,"Refresh":86400000000000}},)"
       R"("Folder":{"Storage":"/data/nuvaro/storage","Fuse":"/data/nuvaro/fuse","Temp":"/data/nuvaro/temp"},)"
       R"("FileEncrypt":{"Use":false,"Key":"***"},)"
       R"("TOTP":{"Issuer":"Quillstow"},)"
       R"("Ver":{"IOS":"1.0.0","Android":"1.0.0"}})"},
      {"overrides",
       {{"RESTAPI_PLAIN_PORT", "0x1F91"},
        {"RESTAPI_TLS_USE", "false"},
        {"RESTAPI_TIMEOUT", "1KB"},
        {"DB_USERPW", "p$NUVARO_T_A"},
        {"NUVARO_T_A", "x"},
        {"LOG_LEVEL", "DEBUG"},
        {"JWT_EXPIRE_ACCESS", "1h"},
        {"FOLDER_STORAGE", "/srv//s/"},
        {"TLS_PKEY_PASSWORD", "kp2"},
        {"FILE_ENCRYPT_USE", "true"},
        {"FILE_ENCRYPT_KEY", "a2V5"},
        {"LOG_MAX_AGE", "1w"},
        {"TLS_MIN_VER", "tls13"},
        {"VER_IOS", "2.0"},
        {"TOTP_ISSUER", "Q S"},
        {"RESTAPI_TRUSTEDPROXIES", "10.0.0.1 192.168.0.0/24"}},
       R"({"RestAPI":{"Plain":{"Use":true,"Port":8081},"TLS":{"Use":false,"Port":8443},"Timeout":1024,"HtmlDir":"/opt/q/html",)"
       R"("TrustedProxies":["10.0.0.1","192.168.0.0/24"]},)"
       R"("TLS":{"CertPath":"/opt/q/conf/server.crt","PKeyPath":"/opt/q/conf/server.key","PKeyPassword":"***","MinVer":"tls13","MaxVer":"tls13"},)"
       R"("Log":{"Path":"/opt/q/log/server","Level":"debug","MaxAge":604800000000000},)"
       R"("DB":{"IP":"127.0.0.1","Port":3306,"UserID":"nuvaro","UserPW":"***","DBName":"nuvaro","Timeout":5000000000},)"
       R"("JWT":{"SecretB64":"","Expire":{"Access":3600000000000,"Refresh":86400000000000}},)"
       R"("Folder":{"Storage":"/srv/s","Fuse":"/data/nuvaro/fuse","Temp":"/data/nuvaro/temp"},)"
       R"("FileEncrypt":{"Use":true,"Key":"***"},)"
       R"("TOTP":{"Issuer":"Q S"},)"
       R"("Ver":{"IOS":"2.0","Android":"1.0.0"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    // Unsetting comes before the row's own variables; the other way round it would wipe them. Both
    // go through one guard, which still remembers the machine's values.
    for (const char* v : kSampleVars) env.Set(v, std::nullopt);
    for (const auto& [k, v] : c.env) env.Set(k, v);
    Config cfg;
    auto r = detail::LoadInto(cfg, NUVARO_SAMPLE_CONFIG, "/opt/q/");
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    EXPECT_EQ(cfg.String(), c.compact);
    // The ordered type keeps the keys as they were written, where plain json would sort them.
    // Dumped without indentation, the pretty form must equal the compact one, so the two may
    // differ only in blanks and line breaks.
    EXPECT_EQ(nlohmann::ordered_json::parse(cfg.StringPretty()).dump(), c.compact);
    if (c.name == "overrides") {
      // Both forms show *** for the password, so the expansion of p$NUVARO_T_A to px can only be
      // seen in the field.
      EXPECT_EQ(cfg.DB.UserPW, "px");
      EXPECT_EQ(cfg.StringPretty(), R"({
  "RestAPI": {
    "Plain": {
      "Use": true,
      "Port": 8081
    },
    "TLS": {
      "Use": false,
      "Port": 8443
    },
    "Timeout": 1024,
    "HtmlDir": "/opt/q/html",
    "TrustedProxies": [
      "10.0.0.1",
      "192.168.0.0/24"
    ]
  },
  "TLS": {
    "CertPath": "/opt/q/conf/server.crt",
    "PKeyPath": "/opt/q/conf/server.key",
    "PKeyPassword": "***",
    "MinVer": "tls13",
    "MaxVer": "tls13"
  },
  "Log": {
    "Path": "/opt/q/log/server",
    "Level": "debug",
    "MaxAge": 604800000000000
  },
  "DB": {
    "IP": "127.0.0.1",
    "Port": 3306,
    "UserID": "nuvaro",
    "UserPW": "***",
    "DBName": "nuvaro",
    "Timeout": 5000000000
  },
  "JWT": {
    "SecretB64": "",
    "Expire": {
      "Access": 3600000000000,
      "Refresh": 86400000000000
    }
  },
  "Folder": {
    "Storage": "/srv/s",
    "Fuse": "/data/nuvaro/fuse",
    "Temp": "/data/nuvaro/temp"
  },
  "FileEncrypt": {
    "Use": true,
    "Key": "***"
  },
  "TOTP": {
    "Issuer": "Q S"
  },
  "Ver": {
    "IOS": "2.0",
    "Android": "1.0.0"
  }
})");
    }
  }
}

// Load runs its body once per process; this is the one test that calls it.
TEST_F(ConfigTest, LoadRunsOnce) {
  // Asked for before any load, GetInstance makes an empty record. This needs a process in which
  // Load has not run, so the test cannot be repeated within one process.
  Config* early = GetInstance();
  ASSERT_NE(early, nullptr);
  EXPECT_EQ(early->cfgPath, "");
  EXPECT_EQ(GetInstance(), early);

  const auto first = Write("first.yaml", "db:\n  ip: first\n");
  const auto second = Write("second.yaml", "db:\n  ip: second\n");
  auto a = Load(first, "/opt/q/");
  ASSERT_TRUE(a.has_value()) << a.error().msg;
  EXPECT_NE(*a, early);  // the load installs its own record
  EXPECT_EQ((*a)->DB.IP, "first");
  EXPECT_EQ((*a)->appDir, "/opt/q");
  // After the load GetInstance hands out the loaded record, no longer the early one.
  EXPECT_EQ(GetInstance(), *a);

  // The body is skipped this time, so both arguments are ignored: the call succeeds and returns
  // the first record, with the path and values of the first file.
  auto b = Load(second, "/elsewhere");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, *a);
  EXPECT_EQ((*b)->DB.IP, "first");
  EXPECT_EQ((*b)->cfgPath, first);
  EXPECT_EQ(early->cfgPath, "");  // the early record is still valid
}

}  // namespace
}  // namespace nuvaro::config
