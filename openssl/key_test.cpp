#include "openssl/key.h"

#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <gtest/gtest.h>

#include "openssl/tls_test_util.h"

namespace nuvaro::openssl {
namespace {

using tlstest::RunCmd;
using tlstest::TestMaterial;

TEST(LoadPrivateKey, Forms) {
  const auto& m = TestMaterial();
  struct Case {
    const char* file;
    const char* password;  // nullptr: the loader without pass phrase
    NID type;
  } cases[] = {
      {"rsa.key", nullptr, EVP_PKEY_RSA},       // PKCS#8
      {"rsa_trad.key", nullptr, EVP_PKEY_RSA},  // "BEGIN RSA PRIVATE KEY"
      {"ec.key", nullptr, EVP_PKEY_EC},         // "BEGIN EC PRIVATE KEY"
      {"ed25519.key", nullptr, X_EVP_PKEY_ED25519},
      {"rsa_enc_pkcs8.key", "s3cret", EVP_PKEY_RSA},
      {"rsa_enc_trad.key", "s3cret", EVP_PKEY_RSA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto k = c.password ? LoadPrivateKeyFromPEMWithPassword(m.Read(c.file), c.password)
                        : LoadPrivateKeyFromPEM(m.Read(c.file));
    ASSERT_TRUE(k) << k.error().msg;
    EXPECT_EQ((*k)->KeyType(), c.type);
    EXPECT_EQ((*k)->BaseType(), c.type);
  }
}

TEST(LoadPrivateKey, Failures) {
  const auto& m = TestMaterial();
  struct Case {
    const char* name;
    std::string pem;
    const char* password;
    const char* msg;
  } cases[] = {
      {"empty", "", nullptr, "empty pem block"},
      {"empty with pass phrase", "", "x", "empty pem block"},
      {"certificate only", m.Read("rsa.crt"), nullptr, "failed reading private key"},
      {"not PEM", "hello", nullptr, "failed reading private key"},
      {"encrypted PKCS#8 without pass phrase", m.Read("rsa_enc_pkcs8.key"), nullptr, "failed reading private key"},
      {"encrypted traditional without pass phrase", m.Read("rsa_enc_trad.key"), nullptr, "failed reading private key"},
      {"wrong pass phrase", m.Read("rsa_enc_pkcs8.key"), "wrong", "failed reading private key"},
      {"wrong pass phrase, traditional", m.Read("rsa_enc_trad.key"), "wrong", "failed reading private key"},
      {"empty pass phrase", m.Read("rsa_enc_pkcs8.key"), "", "failed reading private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = c.password ? LoadPrivateKeyFromPEMWithPassword(c.pem, c.password) : LoadPrivateKeyFromPEM(c.pem);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().msg, c.msg);
    // A failed load leaves nothing behind for the next reader of the queue.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST(Keys, SignAndVerify) {
  const auto& m = TestMaterial();
  struct Case {
    const char* file;
    Method method;
  } cases[] = {
      {"rsa.key", SHA256_Method()},
      {"rsa.key", SHA512_Method()},
      {"ec.key", SHA256_Method()},
      {"ed25519.key", nullptr},
  };
  const std::string data = "the quick brown fox";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto k = LoadPrivateKeyFromPEM(m.Read(c.file));
    ASSERT_TRUE(k);
    auto sig = (*k)->SignPKCS1v15(c.method, data);
    ASSERT_TRUE(sig) << sig.error().msg;
    if ((*k)->KeyType() == X_EVP_PKEY_ED25519) {
      EXPECT_EQ(sig->size(), 64u);
    }
    EXPECT_TRUE((*k)->VerifyPKCS1v15(c.method, data, *sig));
    std::string changed = data;
    changed[0] ^= 1;
    auto bad = (*k)->VerifyPKCS1v15(c.method, changed, *sig);
    ASSERT_FALSE(bad);
    const char* prefix = (*k)->KeyType() == X_EVP_PKEY_ED25519
                             ? "verifypkcs1v15: fail to do one-shot verify, ssl errors: "
                             : "verifypkcs1v15: fail to finalize verify, ssl errors: ";
    EXPECT_EQ(bad.error().msg.rfind(prefix, 0), 0u) << bad.error().msg;
  }
}

TEST(Keys, SignArgumentErrors) {
  const auto& m = TestMaterial();
  auto ed = LoadPrivateKeyFromPEM(m.Read("ed25519.key"));
  auto rsa = LoadPrivateKeyFromPEM(m.Read("rsa.key"));
  ASSERT_TRUE(ed && rsa);
  struct Case {
    const char* name;
    Result<void> got;
    const char* msg_prefix;
  } cases[] = {
      {"ed25519 with a digest",
       [&]() -> Result<void> {
         auto s = (*ed)->SignPKCS1v15(SHA256_Method(), "x");
         return s ? Result<void>{} : std::unexpected(s.error());
       }(),
       "signpkcs1v15: 0-length data or non-null digest"},
      {"ed25519 empty data",
       [&]() -> Result<void> {
         auto s = (*ed)->SignPKCS1v15(nullptr, "");
         return s ? Result<void>{} : std::unexpected(s.error());
       }(),
       "signpkcs1v15: 0-length data or non-null digest"},
      {"ed25519 verify empty signature", (*ed)->VerifyPKCS1v15(nullptr, "x", ""),
       "verifypkcs1v15: 0-length data or sig or non-null digest"},
      {"rsa without a digest",
       [&]() -> Result<void> {
         auto s = (*rsa)->SignPKCS1v15(nullptr, "x");
         return s ? Result<void>{} : std::unexpected(s.error());
       }(),
       "signpkcs1v15: fail to init signature, ssl errors: "},
      {"rsa verify with an empty signature", (*rsa)->VerifyPKCS1v15(SHA256_Method(), "x", ""),
       "verifypkcs1v15: fail to finalize verify, ssl errors: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().msg.rfind(c.msg_prefix, 0), 0u) << c.got.error().msg;
  }
}

TEST(Keys, MarshalMatchesTheOpensslCommand) {
  const auto& m = TestMaterial();
  for (const char* file : {"rsa.key", "ec.key", "ed25519.key"}) {
    SCOPED_TRACE(file);
    auto k = LoadPrivateKeyFromPEM(m.Read(file));
    ASSERT_TRUE(k);
    auto pem = (*k)->MarshalPKIXPublicKeyPEM();
    ASSERT_TRUE(pem) << pem.error().msg;
    auto want = RunCmd(fmt::format("openssl pkey -in {} -pubout", m.Path(file).string()));
    ASSERT_EQ(want.status, 0);
    EXPECT_EQ(*pem, want.out);
    auto der = (*k)->MarshalPKIXPublicKeyDER();
    ASSERT_TRUE(der);
    auto want_der = RunCmd(fmt::format("openssl pkey -in {} -pubout -outform DER", m.Path(file).string()));
    EXPECT_EQ(*der, want_der.out);
  }
  // The private key written out loads back to the same key.
  auto rsa = LoadPrivateKeyFromPEM(m.Read("rsa.key"));
  auto trad = (*rsa)->MarshalPKCS1PrivateKeyPEM();
  ASSERT_TRUE(trad);
  EXPECT_EQ(trad->rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  auto again = LoadPrivateKeyFromPEM(*trad);
  ASSERT_TRUE(again);
  EXPECT_EQ(*(*again)->MarshalPKIXPublicKeyDER(), *(*rsa)->MarshalPKIXPublicKeyDER());
  auto der = (*rsa)->MarshalPKCS1PrivateKeyDER();
  ASSERT_TRUE(der);
  EXPECT_FALSE(der->empty());
}

}  // namespace
}  // namespace nuvaro::openssl
