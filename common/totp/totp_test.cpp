#include "common/totp/totp.h"

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/strings/strings.h"
#include "tests/support/tempdir.h"

namespace nuvaro::totp {
namespace {

// The RFC 6238 test secret "12345678901234567890" in base32.
constexpr std::string_view kRFCSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

TEST(TOTPBase32, RoundTripsAndMatchesKnownText) {
  const std::string raw = "12345678901234567890";
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
  EXPECT_EQ(Base32Encode(bytes), kRFCSecret);
  auto back = Base32Decode(kRFCSecret);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back->begin(), back->end()), raw);

  // RFC 4648 section 10, padded forms.
  struct Case {
    std::string_view text;
    std::optional<std::string_view> plain;
  };
  const Case cases[] = {
      {"", ""},
      {"MY======", "f"},
      {"MZXQ====", "fo"},
      {"MZXW6===", "foo"},
      {"MZXW6YQ=", "foob"},
      {"MZXW6YTB", "fooba"},
      {"MZXW6YTBOI======", "foobar"},
      {"MZXW6YT", std::nullopt},   // not a whole block
      {"M=======", std::nullopt},  // one character carries no byte
      {"MZX=====", std::nullopt},  // nor do three
      {"MZ=W6YQ=", std::nullopt},  // padding in the middle
      {"mzxw6ytb", std::nullopt},  // lower case is the caller's to fix
      {"MZXW6YT1", std::nullopt},  // 1 is not in the alphabet
      {"========", std::nullopt},  // a whole block of padding
  };
  for (const auto& c : cases) {
    auto got = Base32Decode(c.text);
    if (!c.plain) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(std::string(got->begin(), got->end()), *c.plain) << c.text;
    if (!c.plain->empty()) {
      std::string want(c.text.substr(0, c.text.find('=')));
      EXPECT_EQ(Base32Encode({reinterpret_cast<const uint8_t*>(c.plain->data()), c.plain->size()}), want);
    }
  }
}

// RFC 6238 appendix B, SHA-1, cut to the last 6 digits.
struct Vector {
  int64_t time;
  std::string_view code;
};
constexpr Vector kRFCVectors[] = {
    {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
    {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"},
};

TEST(TOTPValidate, RFCVectors) {
  for (const auto& v : kRFCVectors) {
    EXPECT_TRUE(ValidateAt(v.code, kRFCSecret, v.time)) << v.time;
  }
}

TEST(TOTPValidate, AcceptsOneStepEitherSideOnly) {
  for (const auto& v : kRFCVectors) {
    struct Shift {
      int64_t steps;
      bool ok;
    };
    for (Shift s : {Shift{-2, false}, Shift{-1, true}, Shift{0, true}, Shift{1, true}, Shift{2, false}}) {
      // The code was made at v.time; the check runs s.steps later.
      EXPECT_EQ(ValidateAt(v.code, kRFCSecret, v.time + s.steps * 30), s.ok) << v.time << " " << s.steps;
    }
  }
  // The step boundary: 59 is in step 1, 60 in step 2, 89 still in step 2, 90
  // in step 3, which no longer accepts the code of step 1.
  EXPECT_TRUE(ValidateAt("287082", kRFCSecret, 89));
  EXPECT_FALSE(ValidateAt("287082", kRFCSecret, 90));
}

TEST(TOTPValidate, MatchStepNamesTheStepThatMatched) {
  // 287082 is the code of step 1 (time 59): checked in steps 0, 1 and 2 it
  // matches as step 1 each time, and nowhere else.
  struct Case {
    int64_t time;
    std::optional<int64_t> step;
  };
  for (Case c : {Case{0, 1}, Case{45, 1}, Case{75, 1}, Case{90, std::nullopt}, Case{-1, std::nullopt}}) {
    EXPECT_EQ(MatchStep("287082", kRFCSecret, c.time), c.step) << c.time;
  }
  EXPECT_EQ(MatchStep(" 287082 ", kRFCSecret, 59), 1);
  EXPECT_EQ(MatchStep("287083", kRFCSecret, 59), std::nullopt);
  EXPECT_EQ(MatchStep("287082", "", 59), std::nullopt);
}

TEST(TOTPValidate, CodeForms) {
  struct Case {
    std::string_view code;
    bool ok;
  };
  const Case cases[] = {
      {"287082", true},    {"  287082\t", true}, {"\n287082\r\n", true},
      {"28708", false},     // 5 digits
      {"2870820", false},   // 7 digits
      {"94287082", false},  // the RFC's own 8 digits
      {"287 082", false},  {"287083", false},    {"", false},
      {"      ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateAt(c.code, kRFCSecret, 59), c.ok) << "[" << c.code << "]";
}

TEST(TOTPValidate, SixZerosMatchAZeroCode) {
  // Counter 349495 of the RFC secret gives the code 0.
  const std::string raw = "12345678901234567890";
  ASSERT_EQ(HOTP({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()}, 349495), "000000");
  EXPECT_TRUE(ValidateAt("000000", kRFCSecret, 349495 * 30 + 7));
  EXPECT_FALSE(ValidateAt("0", kRFCSecret, 349495 * 30 + 7));
}

TEST(TOTPValidate, SecretForms) {
  // A 20-byte secret is 32 characters and needs no padding; a 10-byte one is
  // 16. Use one whose length is not a multiple of 8 to exercise the padding.
  const std::string raw = "abcdefghij0";  // 11 bytes: 18 characters, padded to 24
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
  const std::string secret = Base32Encode(bytes);
  ASSERT_EQ(secret.size(), 18u);
  const int64_t now = 1700000000;
  const std::string code = HOTP(bytes, static_cast<uint64_t>(now / 30));
  const std::string lower = strings::ToLowerASCII(secret);

  struct Case {
    std::string secret;
    bool ok;
  };
  const Case cases[] = {
      {secret, true},
      {lower, true},
      {secret + "======", true},  // the padded form
      {secret + "==", true},      // partly padded: padded further
      {"  " + secret + " \n", true},
      {secret + "=======", false},    // too much padding
      {secret.substr(0, 17), false},  // a character short
      {secret + "1", false},          // not base32
      {"not base32 at all!", false},
      {"", false},
      {"   ", false},
      {"========", false},  // decodes to no key at all
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateAt(code, c.secret, now), c.ok) << "[" << c.secret << "]";
}

TEST(TOTPValidate, CurrentTime) {
  auto key = GenKey("Quillstow", "alice");
  ASSERT_TRUE(key) << key.error().msg;
  auto raw = Base32Decode(key->Secret);
  ASSERT_TRUE(raw);
  const std::string code = HOTP(*raw, static_cast<uint64_t>(std::time(nullptr) / 30));
  EXPECT_TRUE(Validate(code, key->Secret));
  EXPECT_FALSE(Validate(code, kRFCSecret));
}

TEST(TOTPKeyURI, Escaping) {
  struct Case {
    std::string_view issuer, account, want;
  };
  const Case cases[] = {
      {"Quillstow", "alice",
       "otpauth://totp/Quillstow:alice?algorithm=SHA1&digits=6&issuer=Quillstow&period=30&secret=S"},
      {"Quill Stow", "bob smith",
       "otpauth://totp/Quill%20Stow:bob%20smith?algorithm=SHA1&digits=6&issuer=Quill%20Stow&period=30&secret=S"},
      // "&", "=" and "+" stand in the path but are escaped in a query value.
      {"A&B=C+D", "x/y:z",
       "otpauth://totp/A&B=C+D:x/y:z?algorithm=SHA1&digits=6&issuer=A%26B%3DC%2BD&period=30&secret=S"},
      {"a?b#c%d", "é",
       "otpauth://totp/a%3Fb%23c%25d:%C3%A9?algorithm=SHA1&digits=6&issuer=a%3Fb%23c%25d&period=30&secret=S"},
      {"q/r;s,t", "u@v$w",
       "otpauth://totp/q/r;s,t:u@v$w?algorithm=SHA1&digits=6&issuer=q%2Fr%3Bs%2Ct&period=30&secret=S"},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyURI(c.issuer, c.account, "S"), c.want);
}

TEST(TOTPGenKey, RefusesEmptyIssuerOrAccount) {
  auto a = GenKey("", "alice");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().msg, "fail to generate otp key, Issuer must be set");
  auto b = GenKey("Quillstow", "");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().msg, "fail to generate otp key, AccountName must be set");
  auto c = GenKey("", "");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().msg, "fail to generate otp key, Issuer must be set");
}

TEST(TOTPGenKey, SecretsAreFreshBase32) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto k = GenKey("Quillstow", "alice");
    ASSERT_TRUE(k) << k.error().msg;
    ASSERT_EQ(k->Secret.size(), 32u);
    EXPECT_EQ(k->Secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << k->Secret;
    auto raw = Base32Decode(k->Secret);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), 20u);
    seen.insert(k->Secret);
  }
  EXPECT_EQ(seen.size(), 8u);
}

uint32_t BigEndian32(const std::vector<uint8_t>& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | uint32_t{b[at + 3]};
}

// Decodes the image with zbarimg and answers the QR text.
std::string ScanQR(const testsupport::TempDir& dir, const std::vector<uint8_t>& png) {
  const std::string file = dir.Sub("qr.png");
  {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  }
  // zbarimg talks to D-Bus on standard error; only its output counts.
  std::string cmd = "zbarimg --quiet --raw '" + file + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (rc != 0) return "zbarimg failed: " + out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(TOTPGenKey, PNGCarriesTheURI) {
  ASSERT_EQ(std::system("command -v zbarimg >/dev/null 2>&1"), 0) << "zbarimg (zbar-tools) is needed";
  testsupport::TempDir dir;
  struct Case {
    std::string_view issuer, account;
  };
  const Case cases[] = {
      {"Quillstow", "alice"},
      {"Quill Stow NAS", "bob smith"},
      {"A&B=C+D", "x/y:z"},
      // A long label: a larger QR version still fits the image.
      {"Quillstow storage server at the head office, second floor", "a.very.long.account.name@example.com"},
  };
  for (const auto& c : cases) {
    auto k = GenKey(c.issuer, c.account);
    ASSERT_TRUE(k) << k.error().msg;
    const auto& png = k->PNG;
    ASSERT_GT(png.size(), 24u);
    const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    ASSERT_TRUE(std::equal(sig, sig + 8, png.begin()));
    ASSERT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
    EXPECT_EQ(BigEndian32(png, 16), 200u);
    EXPECT_EQ(BigEndian32(png, 20), 200u);
    EXPECT_EQ(ScanQR(dir, png), KeyURI(c.issuer, c.account, k->Secret)) << c.issuer;
  }
}

TEST(TOTPGenKey, TooLongForTheImage) {
  // Far beyond what a 200-pixel square can hold.
  auto k = GenKey(std::string(1500, 'x'), "alice");
  ASSERT_FALSE(k);
  EXPECT_TRUE(k.error().msg.starts_with("fail to generate QR Code image, ")) << k.error().msg;
}

}  // namespace
}  // namespace nuvaro::totp
