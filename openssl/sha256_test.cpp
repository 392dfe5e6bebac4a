/*
 * Compares digests with known SHA-256 values and checks the hasher's life cycle: Sum and Reset
 * both start a new message, and Close ends use. The same text is split in several ways because the
 * digest must depend on the bytes and not on the write boundaries.
 */
#include "openssl/sha256.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace nuvaro::openssl {
namespace {

std::string Hex(const SHA256Hash::Digest& d) {
  std::string s;
  // Two digits with a leading zero, so byte 10 becomes "0a" and 32 bytes give 64 characters.
  for (uint8_t b : d) s += fmt::format("{:02x}", b);
  return s;
}

constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(SHA256Hash, KnownDigestsWhateverTheWriteSplit) {
  struct Case {
    // An empty list calls Sum without a Write, while a list holding "" makes one empty Write.
    std::vector<std::string> writes;
    const char* want;
  } cases[] = {
      {{}, kEmpty},
      {{""}, kEmpty},
      {{"abc"}, kAbc},
      {{"a", "bc"}, kAbc},
      {{"a", "", "b", "c"}, kAbc},
      {{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"},
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.writes, "|")));
    auto h = NewSHA256Hash();
    ASSERT_TRUE(h) << h.error().msg;
    for (const auto& w : c.writes) {
      auto n = h->Write(w);
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, w.size());
    }
    auto d = h->Sum();
    ASSERT_TRUE(d) << d.error().msg;
    EXPECT_EQ(Hex(*d), c.want);
  }
}

TEST(SHA256Hash, SumAndResetStartANewMessage) {
  auto h = NewSHA256Hash();
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->Write("abc"));
  EXPECT_EQ(Hex(h->Sum().value()), kAbc);
  EXPECT_EQ(Hex(h->Sum().value()), kEmpty);  // the first Sum reset the hasher

  ASSERT_TRUE(h->Write("junk"));
  ASSERT_TRUE(h->Reset());
  // Had "junk" survived the reset, this would hash "junkabc".
  ASSERT_TRUE(h->Write("abc"));
  EXPECT_EQ(Hex(h->Sum().value()), kAbc);
}

TEST(SHA256Hash, CloseTwiceIsHarmlessAndRefusesLaterUse) {
  auto h = NewSHA256Hash();
  ASSERT_TRUE(h);
  h->Close();
  h->Close();
  // The input must be non-empty: an empty write answers 0 before the closed check.
  EXPECT_TRUE(h->Write("x").error().Is(ErrKind::Closed));
  EXPECT_TRUE(h->Sum().error().Is(ErrKind::Closed));
}

}  // namespace
}  // namespace nuvaro::openssl
