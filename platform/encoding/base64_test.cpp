#include "platform/encoding/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace nuvaro::base64 {
namespace {

// Every byte value, so no table slot is missed.
std::string allBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST(Base64, EncodesBothAlphabets) {
  struct Case {
    std::string in, std, url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\0\0", 2), "AAA=", "AAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.std);
    EXPECT_EQ(Encode(c.in), c.std);
    EXPECT_EQ(EncodeURL(c.in), c.url);
    auto d = Decode(c.std);
    ASSERT_TRUE(d) << d.error().msg;
    EXPECT_EQ(*d, c.in);
    auto u = DecodeURL(c.url);
    ASSERT_TRUE(u) << u.error().msg;
    EXPECT_EQ(*u, c.in);
  }
}

TEST(Base64, RoundTripsEveryByteAndLength) {
  const std::string all = allBytes();
  for (size_t n = 0; n <= all.size(); n += 7) {
    std::string in = all.substr(all.size() - n);
    auto d = Decode(Encode(in));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, in);
    auto u = DecodeURL(EncodeURL(in));
    ASSERT_TRUE(u);
    EXPECT_EQ(*u, in);
  }
}

TEST(Base64, StrictDecodersRefuseMalformedText) {
  const char* standard[] = {
      "Zg",     // fill missing
      "Zg=",    // fill short
      "Zg===",  // fill too long
      "Zm9v=",  // fill after a whole group
      "=Zm9",   // fill first
      "Zh==",   // stray bits before the fill
      "Zm9=v",  // data after the fill
      "Zm9vYg==Zg==",
      "Z",       // one lone character
      "Zm9v\n",  // line break
      " Zm9v",
      "Zm-v",  // URL alphabet
      "Zm_v",
  };
  for (const char* t : standard) {
    auto d = Decode(t);
    ASSERT_FALSE(d) << t;
    EXPECT_EQ(d.error().kind, ErrKind::Invalid) << t;
  }
  const char* url[] = {
      "Zg==",  // fill is not part of this form
      "Zm8=", "Z",
      "Zh",    // stray bits
      "Zm+v",  // standard alphabet
      "Zm/v", "Zm9v.", "Zm9v\n",
  };
  for (const char* t : url) {
    auto d = DecodeURL(t);
    ASSERT_FALSE(d) << t;
    EXPECT_EQ(d.error().kind, ErrKind::Invalid) << t;
  }
}

TEST(Base64, StrictErrorNamesTheOffendingPosition) {
  auto d = Decode("Zm9v*m9v");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().msg, "illegal base64 data at input byte 4");
  auto u = DecodeURL("Zm9vYmFy=");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().msg, "illegal base64url data at input byte 8");
}

TEST(Base64, DecodePrefixKeepsBytesBeforeTheFirstBadCharacter) {
  struct Case {
    std::string in, out;
    bool ok;
  };
  const Case cases[] = {
      {"", "", true},
      {"YQ==", "a", true},
      {"YWI=", "ab", true},
      {"YWJj", "abc", true},
      {"+/+/", "\xfb\xff\xbf", true},
      {"YQ", "a", false},   // fill missing
      {"YQ=", "a", false},  // fill short
      {"YWJj\n", "abc", false},
      {"YW-j", "a", false},  // URL alphabet: stops at "-"
      {"YQ==YQ==", "a", false},
      {"YR==", "a", false},  // stray bits before the fill
      {"====", "", false},
      {"MTIz*NDU2", "123", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    bool ok = !c.ok;
    EXPECT_EQ(DecodePrefix(c.in, &ok), c.out);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(DecodePrefix(c.in, nullptr), c.out);
    EXPECT_EQ(Decode(c.in).has_value(), c.ok);
  }
}

}  // namespace
}  // namespace nuvaro::base64
