/*
 * Exercises the token functions from three sides: round trips through Build, Update and Parse,
 * tokens signed here directly with OpenSSL's HMAC, and tokens exchanged with a Python
 * implementation. The signing secret is process-wide state, so a global test environment first
 * checks that signing is refused and then calls Init before the tests run. Tests that call Init
 * again either pass the same secret or expect a refusal, which keeps the tests independent of
 * their order. Hand-signed tokens are what make it possible to present headers, algorithms and
 * broken signatures that Build does not produce.
 */
#include "common/jwt/jwt.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/encoding/base64.h"
#include "platform/proc/proc.h"

namespace nuvaro::jwt {
namespace {

// The secret every test signs with: 32 bytes, standard base64.
constexpr char kSecretB64[] = "c2UtknC2ZWJiik09hIAylF8fET0elEXaqIKkQiLvjBL=";
// Has to equal the decoded bytes of the base64 constant above. Init gets the encoded form and
// signRaw this one, so changing one alone turns the hand-signed tokens into "signature is
// invalid".
const std::string kSecret = "secret-for-the-token-tests-32byt";

// Whole Unix seconds, the unit of exp, iat and nbf.
int64_t now() { return static_cast<int64_t>(::time(nullptr)); }

// Signs header and claims as given, with the named HMAC, independently of
// the package (for headers and algorithms the package never writes).
std::string signRaw(const std::string& header, const std::string& claims, const EVP_MD* md,
                    const std::string& key = kSecret) {
  // The MAC covers the encoded text, dot included, not the JSON itself, so spacing and key order
  // of the arguments are signed exactly as given.
  std::string in = base64::EncodeURL(header) + "." + base64::EncodeURL(claims);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // HMAC sets n to the digest length: 32, 48 or 64 bytes for SHA-256, SHA-384 and SHA-512. The
  // buffer of EVP_MAX_MD_SIZE holds the largest of them.
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(in.data()), in.size(), out,
       &n);
  // The explicit length n matters because a digest may contain zero bytes, which would end a C
  // string early.
  return in + "." + base64::EncodeURL(std::string(reinterpret_cast<char*>(out), n));
}

// The header says HS256 whatever md is passed; a token for another algorithm needs signRaw with a
// matching header.
std::string hs(const std::string& claims, const EVP_MD* md = EVP_sha256()) {
  return signRaw(R"({"alg":"HS256","typ":"JWT"})", claims, md);
}

// The package refuses to sign before Init; everything after runs initialised.
class JWTEnv : public ::testing::Environment {
 public:
  // Both refusals must be checked before Init, since nothing here can take the secret away again.
  // Init comes last and leaves the process ready for the tests.
  void SetUp() override {
    auto b = Build(std::chrono::minutes(1), Claims::object());
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().msg, "not initialized");
    auto u = Update(Claims::object());
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().msg, "not initialized");
    config::JWTCfg cfg{.SecretB64 = kSecretB64};
    Init(&cfg);
  }
};
// Registration happens during static initialisation, ahead of RUN_ALL_TESTS, which then calls
// SetUp. GoogleTest takes ownership of the object, so it must not be deleted here.
const auto* const env = ::testing::AddGlobalTestEnvironment(new JWTEnv);

// Runs after a successful Init, so it covers two rules at once: bad settings throw, and the throw
// does not cost the process its working secret.
TEST(JWTInit, RefusesWhatWouldLeaveTokensUnsafe) {
  struct Case {
    const char* name;
    bool nil;
    std::string secret;
    std::string error;  // prefix of the exception text
  } cases[] = {
      {"no configuration", true, "", "JWT cfg is nil"},
      {"not base64", false, "not base64!", ""},
      {"empty secret", false, "", "JWT secret is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::JWTCfg cfg{.SecretB64 = c.secret};
    try {
      Init(c.nil ? nullptr : &cfg);
      // Reached when Init returns normally. The failure is not fatal, so the remaining rows still
      // run.
      ADD_FAILURE() << "Init accepted it";
    } catch (const std::runtime_error& e) {
      // For the row that is not base64 the wording belongs to the decoder, so that row asks merely
      // for some message, which the next check enforces.
      EXPECT_TRUE(std::string(e.what()).starts_with(c.error)) << e.what();
      EXPECT_FALSE(std::string(e.what()).empty());
    }
  }
  // A refused Init leaves the earlier secret in place.
  auto t = Build(std::chrono::minutes(1), Claims::object());
  ASSERT_TRUE(t);
  EXPECT_TRUE(Parse(*t));
}

// Init writes the resulting lifetimes back into the caller's configuration, and that is where they
// are read. Passing the same secret again keeps tokens from other tests valid.
TEST(JWTInit, LifetimeDefaults) {
  using std::chrono::seconds;
  struct Case {
    // nullopt stands for a missing expire section, which Init has to create; zero and negative
    // values are present but replaced, giving 30 * 60 = 1800 and 24 * 3600 = 86400 seconds.
    std::optional<config::ExpireCfg> in;
    seconds access, refresh;
  } cases[] = {
      {std::nullopt, seconds(1800), seconds(86400)},
      {config::ExpireCfg{seconds(0), seconds(0)}, seconds(1800), seconds(86400)},
      {config::ExpireCfg{seconds(-5), seconds(-1)}, seconds(1800), seconds(86400)},
      {config::ExpireCfg{seconds(60), seconds(120)}, seconds(60), seconds(120)},
  };
  for (const auto& c : cases) {
    config::JWTCfg cfg{.SecretB64 = kSecretB64, .Expire = c.in};
    Init(&cfg);
    // Must be fatal: the next lines dereference the optional.
    ASSERT_TRUE(cfg.Expire);
    EXPECT_EQ(cfg.Expire->Access, c.access);
    EXPECT_EQ(cfg.Expire->Refresh, c.refresh);
  }
}

TEST(JWTBuild, ClaimsAndShape) {
  // Reading the clock on both sides of Build brackets the second it used. With before = 1000 and
  // after = 1001, exp may be 2800 or 2801, and both pass.
  int64_t before = now();
  auto t = Build(std::chrono::minutes(30), Claims{{"userID", "u1"}, {"needOTP", false}});
  int64_t after = now();
  ASSERT_TRUE(t) << t.error().msg;
  auto c = Parse(*t);
  ASSERT_TRUE(c) << c.error().msg;
  EXPECT_GE((*c)["exp"].get<int64_t>(), before + 1800);
  EXPECT_LE((*c)["exp"].get<int64_t>(), after + 1800);
  // The fixed 4 is the UUID version digit; the digit limited to 8, 9, a or b carries the variant
  // bits.
  EXPECT_TRUE(std::regex_match((*c)["uuid"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ((*c)["userID"], "u1");
  EXPECT_EQ((*c)["needOTP"], false);

  // Header and claims: compact, keys in byte order.
  auto first = t->substr(0, t->find('.'));
  EXPECT_EQ(*base64::DecodeURL(first), R"({"alg":"HS256","typ":"JWT"})");
  auto body = ParseBody(*t);
  ASSERT_TRUE(body);
  // Byte order puts exp ahead of needOTP, userID and uuid, although Build was given userID first.
  EXPECT_EQ(body->begin().key(), "exp");

  // A fresh uuid every time; the caller's exp and uuid win.
  auto t2 = Build(std::chrono::minutes(30), Claims{{"userID", "u1"}, {"needOTP", false}});
  // Both tokens may fall in the same second with equal claims, so the random uuid is what
  // guarantees the difference.
  EXPECT_NE(*t, *t2);
  auto own = Build(std::chrono::minutes(30), Claims{{"exp", 0}, {"uuid", "mine"}});
  auto oc = ParseBody(*own);
  EXPECT_EQ((*oc)["exp"], 0);
  EXPECT_EQ((*oc)["uuid"], "mine");
}

// Takes the claims of a parsed token, adds one and signs again. The equality check further down
// holds because Update neither renews exp nor draws a new uuid.
TEST(JWTUpdate, ResignsExactlyTheClaims) {
  auto t = Build(std::chrono::minutes(30), Claims{{"userID", "u1"}, {"needOTP", true}});
  auto c = Parse(*t);
  ASSERT_TRUE(c);
  (*c)["otpVerified"] = true;
  auto u = Update(*c);
  ASSERT_TRUE(u);
  auto c2 = Parse(*u);
  ASSERT_TRUE(c2);
  EXPECT_EQ(*c2, *c);
  // Numbers come back as numbers, not texts.
  EXPECT_TRUE((*c2)["exp"].is_number());
  // Cuts out the segment between the first and last dot. For "aa.bbb.cc" the dots are at 2 and 6,
  // so the cut starts at 3 and takes 6 - 2 - 1 = 3 characters.
  EXPECT_NE(base64::DecodeURL(u->substr(u->find('.') + 1, u->rfind('.') - u->find('.') - 1))->find("\"exp\":"),
            std::string::npos);
}

TEST(JWTParse, Table) {
  // Read once, so the time claims of the whole table are offsets from one instant.
  const int64_t n = now();
  // fmt turns doubled braces into single ones; the lone pair takes the number.
  std::string good = hs(fmt::format(R"({{"exp":{},"userID":"u1"}})", n + 60));
  std::string expired = hs(fmt::format(R"({{"exp":{}}})", n - 1));
  // Replaces the last two signature characters, choosing BB when they already are AA, so the text
  // is sure to change. The token is also expired, which shows that the signature is judged first.
  std::string damaged = expired.substr(0, expired.size() - 2) + (expired.ends_with("AA") ? "BB" : "AA");
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += R"({"a":)";
  // A hundred openings get a hundred closings, so the JSON is well formed and nesting depth is the
  // reason left for refusing it.
  deep += "1" + std::string(100, '}');
  struct Case {
    std::string name, token;
    // A question mark means the token must be refused with the given kind, while the wording stays
    // open.
    std::string error;  // empty: accepted
    ErrKind kind = ErrKind::Invalid;
  } cases[] = {
      {"HS256", good, ""},
      {"HS384 under the same secret", signRaw(R"({"alg":"HS384"})", R"({"a":1})", EVP_sha384()), ""},
      {"HS512 under the same secret", signRaw(R"({"alg":"HS512"})", R"({"a":1})", EVP_sha512()), ""},
      {"exp now is still valid", hs(fmt::format(R"({{"exp":{}}})", n + 1)), ""},
      {"exp 0 never expires", hs(R"({"exp":0})"), ""},
      {"expired one second ago", expired, "token is expired", ErrKind::TokenExpired},
      {"expired and damaged: the signature wins", damaged, "signature is invalid"},
      {"exp not a number", hs(R"({"exp":"soon"})"), "token is expired", ErrKind::TokenExpired},
      {"iat in the future", hs(fmt::format(R"({{"iat":{}}})", n + 100)), "Token used before issued"},
      {"nbf in the future", hs(fmt::format(R"({{"nbf":{}}})", n + 100)), "Token is not valid yet"},
      {"exp beyond every integer", hs(R"({"exp":1e300})"), ""},
      {"other secret", signRaw(R"({"alg":"HS256"})", R"({"a":1})", EVP_sha256(), "other"), "signature is invalid"},
      {"empty signature", good.substr(0, good.rfind('.') + 1), "signature is invalid"},
      {"alg none, empty signature",
       base64::EncodeURL(R"({"alg":"none"})") + "." + base64::EncodeURL(R"({"a":1})") + ".",
       "'none' signature type is not allowed"},
      {"alg none, HMAC signature", signRaw(R"({"alg":"none"})", R"({"a":1})", EVP_sha256()),
       "'none' signature type is not allowed"},
      {"alg RS256", signRaw(R"({"alg":"RS256"})", R"({"a":1})", EVP_sha256()), "signing method (alg) is unavailable."},
      {"no alg", signRaw(R"({"typ":"JWT"})", R"({"a":1})", EVP_sha256()), "signing method (alg) is unavailable."},
      {"two segments", "a.b", "token contains an invalid number of segments"},
      {"four segments", good + ".x", "token contains an invalid number of segments"},
      {"claims not an object", hs("[1]"), "?"},
      {"claims nested too deep", hs(deep), "?"},
      {"header not base64", "!!." + good.substr(good.find('.') + 1), "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.token);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().msg;
      // An accepted row must stop here, because the checks below read the error.
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    if (c.error != "?") {
      EXPECT_EQ(r.error().msg, c.error);
    }
  }
}

// Shows the contrast with Parse: an expired token and one signed with another key both yield their
// claims here, while text that cannot be split, decoded or parsed is still refused.
TEST(JWTParseBody, Table) {
  std::string expired = hs(fmt::format(R"({{"exp":{},"userID":"u1"}})", now() - 100));
  std::string wrongKey = signRaw(R"({"alg":"HS256"})", R"({"userID":"u2"})", EVP_sha256(), "other");
  struct Case {
    std::string name, token;
    // Also selects the branch below: a row naming a user must succeed, the others must fail.
    std::string userID;  // accepted when not empty
    std::string error;   // prefix of the error text
  } cases[] = {
      {"expired", expired, "u1", ""},
      {"wrongly signed", wrongKey, "u2", ""},
      {"padded claims", "x." + base64::Encode(R"({"userID":"u3"})") + ".y", "u3", ""},
      {"empty middle part", "a..b", "", "fail to parse JWT, "},
      {"one dot", "abc.def", "", "invalid token type, token=***"},
      {"not base64", "a.!!!.b", "", "fail to decode base64 of JWT, "},
      {"not an object", "a." + base64::EncodeURL("\"x\"") + ".b", "", "fail to parse JWT, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseBody(c.token);
    if (!c.userID.empty()) {
      ASSERT_TRUE(r) << r.error().msg;
      EXPECT_EQ((*r)["userID"], c.userID);
    } else {
      ASSERT_FALSE(r);
      // Compared as a prefix, since the decoder's or parser's own text follows it.
      EXPECT_TRUE(r.error().msg.starts_with(c.error)) << r.error().msg;
      EXPECT_TRUE(r.error().Is(ErrKind::Invalid));
    }
  }
}

// python3-jwt is the independent implementation: it verifies our tokens and
// signs tokens we verify.
class JWTInterop : public ::testing::Test {
 protected:
  // Probes for the module with an import. Skipping from SetUp also keeps the test body from
  // running, so a machine without it reports a skip, not a failure.
  void SetUp() override {
    auto r = proc::SpawnRunner().Run({NUVARO_PYTHON3, {"-c", "import jwt"}});
    if (!r || !r->Success()) GTEST_SKIP() << "python3-jwt is not installed";
  }
  // Runs a script with the secret on standard input; answers its output.
  std::string py(const std::string& script, std::vector<std::string> args) {
    // Under "python3 -c" sys.argv[0] is "-c", so the entries of args arrive from sys.argv[1] on.
    // The prelude reads all of standard input as the key.
    std::vector<std::string> argv{"-c", "import sys, jwt, json\nkey = sys.stdin.read()\n" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = proc::SpawnRunner().Run({NUVARO_PYTHON3, argv, kSecret});
    EXPECT_TRUE(r && r->Success()) << (r ? r->Stderr : r.error().msg);
    // The check above is not fatal, so a script that could not be started still needs a return
    // value.
    return r ? r->Stdout : "";
  }
};

TEST_F(JWTInterop, TheyVerifyOurs) {
  auto t = Build(std::chrono::minutes(5), Claims{{"userID", "u1"}, {"authority", "ADMIN"}, {"ip", "127.0.0.1"}});
  ASSERT_TRUE(t);
  auto out = py("print(json.dumps(jwt.decode(sys.argv[1], key, algorithms=['HS256']), sort_keys=True))", {*t});
  auto theirs = nlohmann::json::parse(out);
  // Compares parsed values, so key order and the spaces in Python's output do not matter, but exp
  // and uuid must match too.
  EXPECT_EQ(theirs, *Parse(*t));
  // A re-signed token too.
  auto c = *Parse(*t);
  c["otpVerified"] = true;
  auto u = Update(c);
  out = py("print(json.dumps(jwt.decode(sys.argv[1], key, algorithms=['HS256']), sort_keys=True))", {*u});
  EXPECT_EQ(nlohmann::json::parse(out), c);
}

TEST_F(JWTInterop, WeVerifyTheirs) {
  int64_t exp = now() + 60;
  for (std::string alg : {"HS256", "HS384", "HS512"}) {
    SCOPED_TRACE(alg);
    // print ends its output with a newline that is not part of the token; the loop below strips
    // it. Later calls pass end='' instead.
    auto t = py("print(jwt.encode({'userID': 'u9', 'exp': int(sys.argv[2])}, key, algorithm=sys.argv[1]))",
                {alg, std::to_string(exp)});
    while (!t.empty() && t.back() == '\n') t.pop_back();
    auto c = Parse(t);
    ASSERT_TRUE(c) << c.error().msg;
    EXPECT_EQ((*c)["userID"], "u9");
    EXPECT_EQ((*c)["exp"], exp);
  }
  auto expired =
      py("print(jwt.encode({'exp': int(sys.argv[1])}, key, algorithm='HS256'), end='')", {std::to_string(now() - 5)});
  auto r = Parse(expired);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrKind::TokenExpired));
  // An unsigned token with alg none. Accepting it would let its sender choose the claims without
  // knowing the secret.
  auto none = py("print(jwt.encode({'userID': 'admin'}, None, algorithm='none'), end='')", {});
  EXPECT_FALSE(Parse(none));
}

}  // namespace
}  // namespace nuvaro::jwt
