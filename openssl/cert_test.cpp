/*
 * Exercises certificate loading, host checks, signing and field access on the key and certificate
 * files that TestMaterial supplies. Most expectations sit in case tables; signatures, the serial
 * number and trust in the re-signed file are compared with what the openssl command reports, so
 * the wrapper is not judged by its own output alone. Edits happen on the certificate in memory,
 * and the signing test writes its result to a separate file.
 */
#include "openssl/cert.h"

#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <gtest/gtest.h>

#include "openssl/tls_test_util.h"

namespace nuvaro::openssl {
namespace {

using tlstest::RunCmd;
using tlstest::TestMaterial;

// Answers an empty string both for an unreadable subject and for a missing entry, so a comparison
// with a real name fails in either case.
std::string CommonName(const Certificate& c) {
  auto n = c.GetSubjectName();
  return n ? n->GetEntry(NID_commonName).first : "";
}

TEST(LoadCertificate, Texts) {
  const auto& m = TestMaterial();
  struct Case {
    const char* name;
    std::string pem;
    std::string cn;  // empty: fails
    std::string msg_prefix;
  } cases[] = {
      {"one certificate", m.Read("rsa.crt"), "localhost", ""},
      {"key block first", m.Read("rsa.key") + m.Read("ec.crt"), "ec.test", ""},
      {"two certificates give the first", m.Read("ec.crt") + m.Read("rsa.crt"), "ec.test", ""},
      {"empty", "", "", "empty pem block"},
      {"no certificate block", m.Read("rsa.key"), "", "ssl errors: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cert = LoadCertificateFromPEM(c.pem);
    // An expected failure has to begin with its prefix; rfind with position 0 is a starts-with
    // test. For the queue-based message the text must also be longer than the prefix, which shows
    // that OpenSSL's own detail came through.
    if (c.cn.empty()) {
      ASSERT_FALSE(cert);
      EXPECT_EQ(cert.error().msg.rfind(c.msg_prefix, 0), 0u) << cert.error().msg;
      if (c.msg_prefix == "ssl errors: ") {
        EXPECT_GT(cert.error().msg.size(), c.msg_prefix.size());
      }
      continue;
    }
    ASSERT_TRUE(cert) << cert.error().msg;
    EXPECT_EQ(CommonName(**cert), c.cn);
  }
}

TEST(Certificate, VerifyHostname) {
  auto cert = LoadCertificateFromPEM(TestMaterial().Read("rsa.crt"));
  ASSERT_TRUE(cert);
  struct Case {
    const char* host;
    bool ok;
  } cases[] = {
      {"localhost", true},        {"LOCALHOST", true}, {"example.com", false}, {"127.0.0.1", true},
      {"127.0.0.2", false},       {"[::1]", true},     {"::1", true},          {"[::2]", false},
      {"::ffff:127.0.0.1", true},  // the mapped form checks the IPv4 address
      {"[localhost]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto r = (*cert)->VerifyHostname(c.host);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().msg, "host validation error");
    }
  }
  EXPECT_TRUE((*cert)->CheckEmail("nobody@example.com", 0).error().msg == "host validation error");

  // A name handed over as part of a longer text is checked as exactly that
  // part: an empty part never borrows the bytes that follow it.
  const std::string text = "x.localhost";
  // In "x.localhost", {2, 9} is exactly "localhost" and matches. {2, 0} is an empty view placed
  // right before those bytes; it would match too if a length of 0 let OpenSSL read on to the
  // terminator.
  struct Part {
    size_t pos, len;
    bool ok;
  } parts[] = {{0, 0, false}, {2, 0, false}, {2, 9, true}, {0, 1, false}};
  for (const auto& p : parts) {
    std::string_view host = std::string_view(text).substr(p.pos, p.len);
    SCOPED_TRACE(fmt::format("{}+{}", p.pos, p.len));
    EXPECT_EQ((*cert)->CheckHost(host, 0).has_value(), p.ok);
    EXPECT_EQ((*cert)->VerifyHostname(host).has_value(), p.ok);
  }
}

TEST(Certificate, SignWithDigestCodes) {
  const auto& m = TestMaterial();
  auto cert = LoadCertificateFromPEM(m.Read("rsa.crt"));
  auto key = LoadPrivateKeyFromPEM(m.Read("rsa.key"));
  ASSERT_TRUE(cert && key);
  struct Case {
    EVP_MD_Code code;
    bool ok;
    const char* algo;  // as the openssl command names the signature
  } cases[] = {
      {EVP_SHA1, false, ""},
      {EVP_MD5, false, ""},
      {EVP_SHA256, true, "sha256WithRSAEncryption"},
      {EVP_SHA512, true, "sha512WithRSAEncryption"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The same certificate is signed again in each round, so an accepted code replaces the
    // previous signature. Refused codes return before anything is signed.
    auto r = (*cert)->Sign(**key, c.code);
    if (!c.ok) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().msg, "unsupported digest, you're probably looking for 'EVP_SHA256' or 'EVP_SHA512'");
      continue;
    }
    ASSERT_TRUE(r) << r.error().msg;
    auto pem = (*cert)->MarshalPEM();
    ASSERT_TRUE(pem);
    auto file = m.Path("resigned.crt");
    tlstest::WriteFile(file, *pem);
    auto text = RunCmd(fmt::format("openssl x509 -in {} -noout -text", file.string()));
    EXPECT_NE(text.out.find(c.algo), std::string::npos);
    // The file serves as both trust anchor and subject. This passes only if the certificate is
    // self-issued and the signature fits its own public key, so it also shows that rsa.key belongs
    // to rsa.crt.
    auto verify = RunCmd(fmt::format("openssl verify -CAfile {0} {0}", file.string()));
    EXPECT_EQ(verify.status, 0) << verify.out;
  }
  // The internal signer takes SHA-1 all the same.
  ASSERT_TRUE((*cert)->insecureSign(**key, EVP_SHA1));
  EXPECT_EQ(digestOf(EVP_DSS), nullptr);
  EXPECT_EQ(digestOf(EVP_DSS1), nullptr);
  EXPECT_EQ(digestOf(EVP_SHA), nullptr);
}

TEST(Certificate, FieldsAgreeWithTheOpensslCommand) {
  const auto& m = TestMaterial();
  auto cert = LoadCertificateFromPEM(m.Read("rsa.crt"));
  ASSERT_TRUE(cert);
  // The command reads the untouched file, so this comparison has to come before SetSerial changes
  // the copy in memory.
  auto serial = RunCmd(fmt::format("openssl x509 -in {} -noout -serial", m.Path("rsa.crt").string()));
  EXPECT_EQ("serial=" + (*cert)->GetSerialNumberHex() + "\n", serial.out);
  EXPECT_EQ((*cert)->GetVersion(), X509_V3);
  auto pub = (*cert)->PublicKey();
  ASSERT_TRUE(pub);
  auto key = LoadPrivateKeyFromPEM(m.Read("rsa.key"));
  EXPECT_EQ(*(*pub)->MarshalPKIXPublicKeyPEM(), *(*key)->MarshalPKIXPublicKeyPEM());

  ASSERT_TRUE((*cert)->SetSerial(std::string("\x01\x02\xff", 3)));
  // The hex text is written in whole bytes, so the leading zero of 01 stays. Zero, set from empty
  // input below, is the exception and gives a single digit.
  EXPECT_EQ((*cert)->GetSerialNumberHex(), "0102FF");
  ASSERT_TRUE((*cert)->SetSerial(""));
  EXPECT_EQ((*cert)->GetSerialNumberHex(), "0");

  auto name = (*cert)->GetSubjectName();
  ASSERT_TRUE(name);
  // The name is borrowed, so these entries land in the certificate itself. The map hands them over
  // in key order, C before O.
  ASSERT_TRUE(name->AddTextEntries({{"O", "Quillstow"}, {"C", "DE"}}));
  EXPECT_EQ(name->GetEntry(NID_organizationName), std::make_pair(std::string("Quillstow"), true));
  EXPECT_EQ(name->GetEntry(NID_localityName), std::make_pair(std::string(), false));
  EXPECT_EQ(name->AddTextEntry("NoSuchField", "x").error().msg, "failed to add x509 name text entry");

  ASSERT_TRUE((*cert)->AddExtension(NID_netscape_comment, "made in a test"));
  EXPECT_EQ((*cert)->AddExtension(NID_basic_constraints, "nonsense").error().msg, "failed to create x509v3 extension");
  // The two refused calls above made OpenSSL queue errors; an empty queue shows that the failure
  // paths cleared them and nothing leaks into a later message.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace nuvaro::openssl
