/*
 * Exercises the server context without a network: each test makes its own contexts through
 * NewCtxWithVersion, calls a setter, then reads the result back through the wrapper or straight
 * from the OpenSSL handle. The verify and ticket callbacks are called directly as plain functions,
 * with contexts the tests allocate in place of a handshake. Refusals are matched by the start of
 * their message, since the rest is OpenSSL's own text. Counts of store contents are compared with
 * a count taken beforehand, so the tests assume nothing about what a new store holds.
 */
#include "openssl/ctx.h"

#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "openssl/conn.h"
#include "openssl/listener.h"
#include "openssl/tls_test_util.h"

namespace nuvaro::openssl {
namespace {

using namespace std::chrono_literals;
using tlstest::TestMaterial;
using tlstest::TlsClient;

// The object stack is borrowed from the store, so nothing is freed here.
int StoreCount(X509_STORE* s) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(s)); }

TEST(NewCtxWithVersion, Codes) {
  // Code 2 has a name in the enum yet must fail just like 0 and 7, with the same message; 3 to 6
  // succeed.
  struct Case {
    int code;
    bool ok;
  } cases[] = {{AnyVersion, true}, {TLSv1_2, true}, {TLSv1_1, true}, {TLSv1, true},
               {SSLv3, false},     {7, false},      {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto ctx = NewCtxWithVersion(c.code);
    EXPECT_EQ(ctx.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(ctx.error().msg, "unknown ssl/tls version");
    }
  }
  // A single-version context speaks that version only.
  auto ctx = NewCtxWithVersion(TLSv1_2);
  // Equal lower and upper bounds are what pin the context: a minimum alone would still let TLS 1.3
  // through.
  EXPECT_EQ(SSL_CTX_get_min_proto_version((*ctx)->get()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version((*ctx)->get()), TLS1_2_VERSION);
}

TEST(Ctx, OptionsModesAndTimeout) {
  auto ctx = *NewCtxWithVersion(AnyVersion);
  Options base = ctx->GetOptions();
  // SetOptions adds bits and keeps earlier ones, so after this call and the next both flags must
  // be set. Adding 0 therefore changes nothing and just reads the current set.
  ctx->SetOptions(NoTLSv1);
  Options both = ctx->SetOptions(NoSSLv3);
  EXPECT_EQ(both & (NoSSLv3 | NoTLSv1), NoSSLv3 | NoTLSv1);
  EXPECT_EQ(ctx->GetOptions(), both);
  EXPECT_EQ(ctx->SetOptions(0), both);
  // The expectation starts from base because OpenSSL may set options by default; it holds whether
  // or not NoSSLv3 was already among them.
  EXPECT_EQ(ctx->ClearOptions(NoTLSv1), (base | NoSSLv3) & ~NoTLSv1);

  Modes m = ctx->SetMode(ReleaseBuffers);
  EXPECT_TRUE(m & ReleaseBuffers);
  EXPECT_EQ(ctx->GetMode(), m);

  auto before = ctx->GetTimeout();
  // The setter answers the old timeout, and the fraction is cut, not rounded: 1.5 s is stored as 1
  // s, where rounding could give 2 s.
  EXPECT_EQ(ctx->SetTimeout(1.5s), before);
  EXPECT_EQ(ctx->GetTimeout(), 1s);

  // Like the timeout, the cache size and cache mode setters answer the previous value, so these
  // two lines check a new context's defaults.
  EXPECT_EQ(ctx->SessSetCacheSize(77), SSL_SESSION_CACHE_MAX_SIZE_DEFAULT);
  EXPECT_EQ(ctx->SessGetCacheSize(), 77);
  EXPECT_EQ(ctx->SetSessionCacheMode(SSL_SESS_CACHE_OFF), SSL_SESS_CACHE_SERVER);
}

TEST(Ctx, RefusalsGiveTheErrorQueueText) {
  auto ctx = *NewCtxWithVersion(AnyVersion);
  const auto& m = TestMaterial();
  // The certificate goes in first because a private key is checked against the certificate already
  // loaded; with none there, the mismatch below could not show.
  ASSERT_TRUE(ctx->UseCertificate(*LoadCertificateFromPEM(m.Read("rsa.crt"))));
  // A key that does not match the certificate, then the right one.
  auto wrong = ctx->UsePrivateKey(*LoadPrivateKeyFromPEM(m.Read("other.key")));
  ASSERT_FALSE(wrong);
  // A search from the end limited to position 0 gives 0 just when the message starts with the
  // prefix.
  EXPECT_EQ(wrong.error().msg.rfind("ssl errors: ", 0), 0u);
  EXPECT_NE(wrong.error().msg.find("key values mismatch"), std::string::npos) << wrong.error().msg;
  EXPECT_TRUE(ctx->UsePrivateKey(*LoadPrivateKeyFromPEM(m.Read("rsa.key"))));

  // The calls run while the array is built, all on the one context, so the loop only inspects
  // stored results. The valid settings after it show that a refusal leaves the context usable.
  struct Case {
    const char* name;
    Result<void> got;
    std::string msg_prefix;
  } cases[] = {
      {"cipher list", ctx->SetCipherList("NO-SUCH-CIPHER"), "ssl errors: "},
      {"cipher suites", ctx->SetCipherSuites("TLS_NO_SUCH"), "ssl errors: "},
      {"unknown curve", ctx->SetEllipticCurve(123456), "unknown curve"},
      {"verify locations", ctx->LoadVerifyLocations("/nonexistent/ca.pem", ""), "ssl errors: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().msg.rfind(c.msg_prefix, 0), 0u) << c.got.error().msg;
  }
  EXPECT_TRUE(ctx->SetCipherList("ECDHE-RSA-AES128-GCM-SHA256"));
  EXPECT_TRUE(ctx->SetEllipticCurve(NID_X9_62_prime256v1));
  EXPECT_TRUE(ctx->SetSessionId("nuvaro"));
  EXPECT_TRUE(ctx->SetSessionId(""));
  EXPECT_TRUE(ctx->LoadVerifyLocations(m.Path("rsa.crt").string(), ""));
}

TEST(SplitPEMBlocks, LinesAndLineEnds) {
  // Neither sample ends in a line break. The wanted blocks thus show that a block stops at the
  // last dash of its END line, while the CRLFs inside it are kept.
  const std::string a = "-----BEGIN A-----\nQUJD\n-----END A-----";
  const std::string b = "-----BEGIN B-----\r\nREVG\r\n-----END B-----";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"two blocks with text around", "junk\n" + a + "\nmore\n" + a + "\n", {a, a}},
      {"CRLF lines", b + "\r\n" + a + "\r\n", {b, a}},
      {"no block", "nothing here\n", {}},
      {"unterminated block", "-----BEGIN A-----\nQUJD\n", {}},
      {"blank and dash padding",
       "----- -BEGIN X-----\nx\n-----  END X-----\n",
       {"----- -BEGIN X-----\nx\n-----  END X-----"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = splitPEMBlocks(c.text);
    // The blocks are views into c.text, which outlives them here; they are copied to strings for
    // the comparison.
    std::vector<std::string> gots(got.begin(), got.end());
    EXPECT_EQ(gots, c.want);
  }
}

TEST(CertificateStore, SharedStoreAndPartialLoads) {
  const auto& m = TestMaterial();
  auto ctx = *NewCtxWithVersion(AnyVersion);
  auto s1 = ctx->GetCertificateStore();
  auto s2 = ctx->GetCertificateStore();
  // Two wrappers, one underlying store: a certificate added through s1 must be counted through s2.
  EXPECT_EQ(s1.get(), s2.get());
  int base = StoreCount(s1.get());
  ASSERT_TRUE(s1.AddCertificate(*LoadCertificateFromPEM(m.Read("rsa.crt"))));
  EXPECT_EQ(StoreCount(s2.get()), base + 1);

  // Three blocks, the second damaged: the first is added, the third never read.
  std::string ec = m.Read("ec.crt");
  // Properly framed, but four base64 characters carry at most three bytes, too few for a
  // certificate. The splitter accepts the block and the failure comes from parsing it.
  std::string damaged = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  std::string client = m.Read("client.crt");
  auto fresh = *NewCtxWithVersion(AnyVersion);
  auto store = fresh->GetCertificateStore();
  int n0 = StoreCount(store.get());
  auto r = store.LoadCertificatesFromPEM(ec + damaged + client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg.rfind("ssl errors: ", 0), 0u);
  // Exactly one more: undoing the first block would give n0, and carrying on past the damaged one
  // would give n0 + 2.
  EXPECT_EQ(StoreCount(store.get()), n0 + 1);

  // CRLF texts load every block.
  auto crlf = [](std::string s) {
    std::string out;
    for (char ch : s) out += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    return out;
  };
  auto other = *NewCtxWithVersion(AnyVersion);
  auto st = other->GetCertificateStore();
  ASSERT_TRUE(st.LoadCertificatesFromPEM(crlf(ec + client)));
  // n0 was counted on another context, which works because new contexts of the same version start
  // with equally filled stores.
  EXPECT_EQ(StoreCount(st.get()), n0 + 2);
  EXPECT_TRUE(st.LoadCertificatesFromPEM("no blocks"));
}

TEST(VerifyBridge, CallbackDecides) {
  auto ctx = *NewCtxWithVersion(AnyVersion);
  // Allocated but never initialised for a verification. That is enough, as none of the callbacks
  // below looks into the store they are given.
  X509_STORE_CTX* sc = X509_STORE_CTX_new();
  struct Case {
    const char* name;
    VerifyCallback cb;
    int ok;
    int want;
  } cases[] = {
      {"no callback keeps 1", nullptr, 1, 1},
      {"no callback keeps 0", nullptr, 0, 0},
      {"callback refuses", [](bool, CertificateStoreCtx&) { return false; }, 1, 0},
      {"callback accepts", [](bool, CertificateStoreCtx&) { return true; }, 0, 1},
      {"callback sees preverify", [](bool ok, CertificateStoreCtx&) { return ok; }, 1, 1},
      {"fault refuses", [](bool, CertificateStoreCtx&) -> bool { throw std::runtime_error("boom"); }, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctx->SetVerify(VerifyPeer, c.cb);
    // Without a callback OpenSSL's own verdict passes through; with one, its answer replaces the
    // verdict in both directions. The throwing case must come back as 0, because an exception may
    // not unwind through OpenSSL's C frames.
    EXPECT_EQ(ssl_ctx_verify_cb_thunk(ctx.get(), c.ok, sc), c.want);
  }
  X509_STORE_CTX_free(sc);
}

// Keys named by their first byte; behaviour set per test.
class TestKeys : public TicketKeyManager {
 public:
  std::map<uint8_t, std::shared_ptr<TicketKey>> keys;
  std::shared_ptr<TicketKey> current;
  bool expired = false, renew = false;
  int news = 0;
  // The 32-byte cipher key fits AES-256, and the HMAC key is filled with id + 1 so that the two
  // differ. Making an id again replaces its map entry.
  std::shared_ptr<TicketKey> Make(uint8_t id) {
    auto k = std::make_shared<TicketKey>();
    k->Name.fill(id);
    k->CipherKey.assign(32, static_cast<char>(id));
    k->HMACKey.assign(32, static_cast<char>(id + 1));
    keys[id] = k;
    return k;
  }
  // Null until New has run or a test sets it, which is how the callback is driven to ask for a new
  // key.
  std::shared_ptr<const TicketKey> Current() override { return current; }
  bool Expired(const TicketName&) override { return expired; }
  std::shared_ptr<const TicketKey> Lookup(const TicketName& n) override {
    auto it = keys.find(n[0]);
    return it == keys.end() ? nullptr : it->second;
  }
  std::shared_ptr<const TicketKey> New() override {
    ++news;
    return current = Make(7);
  }
  bool ShouldRenew(const TicketName&) override { return renew; }
};

struct TicketCall {
  // Members are initialised in declaration order, so mac exists before hctx is made from it. The
  // destructor frees them in the reverse order.
  EVP_CIPHER_CTX* cctx = EVP_CIPHER_CTX_new();
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* hctx = EVP_MAC_CTX_new(mac);
  unsigned char name[16] = {};
  unsigned char iv[EVP_MAX_IV_LENGTH] = {};
  ~TicketCall() {
    EVP_MAC_CTX_free(hctx);
    EVP_MAC_free(mac);
    EVP_CIPHER_CTX_free(cctx);
  }
  // enc is 1 to issue a ticket and 0 to read one back; name and iv are written in the first case
  // and read in the second.
  int Run(Ctx& c, int enc) { return ticket_key_cb_thunk(&c, nullptr, name, iv, cctx, hctx, enc); }
};

TEST(TicketBridge, Decisions) {
  auto ctx = *NewCtxWithVersion(AnyVersion);
  {
    TicketCall call;
    EXPECT_EQ(call.Run(*ctx, 1), 0) << "no ticket store";
  }
  auto keys = std::make_shared<TestKeys>();
  auto store = std::make_shared<TicketStore>();
  store->CipherCtx.Cipher = EVP_aes_256_cbc();
  store->DigestCtx.Digest = EVP_sha256();
  store->Keys = keys;
  ctx->SetTicketStore(store);

  TicketCall a, b;
  EXPECT_EQ(a.Run(*ctx, 2), -1);
  EXPECT_EQ(a.Run(*ctx, 1), 1);
  EXPECT_EQ(keys->news, 1) << "no current key: a new one";
  EXPECT_EQ(a.name[0], 7);
  // The second ticket finds the key left by the first, so the count of new keys stays at 1 while
  // the IVs must still differ.
  EXPECT_EQ(b.Run(*ctx, 1), 1);
  EXPECT_EQ(keys->news, 1);
  EXPECT_NE(std::memcmp(a.iv, b.iv, 16), 0) << "two tickets share an IV";

  struct Case {
    const char* name;
    uint8_t key_name;
    bool expired, renew;
    // 1 accepts the ticket, 2 accepts it and has a fresh one issued, 0 ignores it so that a full
    // handshake follows. Only key 7 exists, so name 9 finds nothing.
    int want;
  } cases[] = {
      {"known key", 7, false, false, 1},
      {"renew", 7, false, true, 2},
      {"expired", 7, true, false, 0},
      {"unknown name", 9, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keys->expired = c.expired;
    keys->renew = c.renew;
    TicketCall d;
    std::memset(d.name, c.key_name, 16);
    EXPECT_EQ(d.Run(*ctx, 0), c.want);
    // A refused ticket initialises nothing.
    EXPECT_EQ(EVP_CIPHER_CTX_get0_cipher(d.cctx) != nullptr, c.want > 0);
  }

  // A key shorter than the cipher's key is refused, never read past.
  keys->current->CipherKey = "short";
  // The key handed out is the same object the test just changed: 5 bytes where AES-256 takes 32.
  // The answer is the error code -1, not 0.
  TicketCall e;
  EXPECT_EQ(e.Run(*ctx, 1), -1);
}

}  // namespace
}  // namespace nuvaro::openssl
