/*
 * Checks AES128 against published vectors and its own round trips, covering key filling, padding,
 * chunked streams, block calls, failures and rekeying. Most tests build an ECB object through a
 * helper and then drive it through several calls, so what an earlier call left in the stream
 * matters to the next one. A non-final call shows raw blocks without padding, while a final call
 * adds or strips it. Error queue checks make sure that failures leave nothing behind in OpenSSL's
 * per-thread queue.
 */
#include "openssl/crypto/aes/aes.h"

#include <string>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

namespace nuvaro::aes {
namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Reads two digits per byte; the bound i + 1 < size drops an odd last digit and copes with an
// empty string.
Bytes Hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Takes the first buffer by value, so the caller's copy is unchanged until the result is assigned
// back.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// NIST SP 800-38A, F.1.1 / F.1.2 (ECB-AES128).
const Bytes kNistKey = Hex("2b7e151628aed2a6abf7158809cf4f3c");
// Four whole blocks, 64 bytes, so an unpadded result has the same length and can be compared
// directly.
const Bytes kNistPlain =
    Hex("6bc1bee22e409f96e93d7e117393172a"
        "ae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52ef"
        "f69f2445df4f9b17ad2b417be66c3710");
const Bytes kNistCipher =
    Hex("3ad77bb40d7a3660a89ecaf32466ef97"
        "f5d3d58503b9699de785895a96fdbaaf"
        "43b1cd7f598ece23881b00e3ed030688"
        "7b0c785e27e8ad3f8223207104725dd4");

// Uses EXPECT because the fatal ASSERT macros only work in functions returning void.
AES128 Ecb(ByteView key) {
  AES128 a;
  auto r = a.Init(key, std::nullopt);
  EXPECT_TRUE(r) << r.error().msg;
  return a;
}

TEST(AES128, NistEcbVectors) {
  AES128 a = Ecb(kNistKey);
  // Passing false keeps the padding block out; a final call would return 80 bytes here. The stream
  // stays open but holds no partial block.
  EXPECT_EQ(a.Encrypt(kNistPlain, false).value(), kNistCipher);
  EXPECT_EQ(a.Decrypt(kNistCipher, false).value(), kNistPlain);

  Bytes buf = kNistPlain;
  ASSERT_TRUE(a.EncryptBlocks(buf.data(), buf.data(), buf.size()));  // in place
  EXPECT_EQ(buf, kNistCipher);
  Bytes back(buf.size());
  ASSERT_TRUE(a.DecryptBlocks(buf.data(), back.data(), buf.size()));
  EXPECT_EQ(back, kNistPlain);
}

TEST(AES128, NistCbcVectorWithIv) {
  // F.2.1, first block.
  AES128 a;
  const Bytes iv = Hex("000102030405060708090a0b0c0d0e0f");
  ASSERT_TRUE(a.Init(kNistKey, ByteView(iv)));
  EXPECT_EQ(a.GetCipher().Nid(), NID_aes_128_cbc);
  const Bytes pt(kNistPlain.begin(), kNistPlain.begin() + 16);
  EXPECT_EQ(a.Encrypt(pt, false).value(), Hex("7649abac8119b246cee98e9b12e9197d"));
  // Every block call restarts from the IV.
  Bytes out(16);
  ASSERT_TRUE(a.EncryptBlocks(pt.data(), out.data(), 16));
  // Without a restart this call would chain onto the first ciphertext block and give a different
  // result.
  ASSERT_TRUE(a.EncryptBlocks(pt.data(), out.data(), 16));
  EXPECT_EQ(out, Hex("7649abac8119b246cee98e9b12e9197d"));
}

TEST(AES128, KeyIsMadeSixteenBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "0000000000000000"},
      {"abcde", "abcde00000000000"},
      {"0123456789abcdef", "0123456789abcdef"},
      {"0123456789abcdefWXYZ", "0123456789abcdef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Bytes in = B(c.in);
    // Kept to show that filling or cutting the key works on a copy and leaves the caller's bytes
    // alone.
    const Bytes before = in;
    AES128 a = Ecb(in);
    EXPECT_EQ(a.Key(), B(c.want));
    EXPECT_EQ(in, before);
    EXPECT_EQ(a.GetCipher().Nid(), NID_aes_128_ecb);
    EXPECT_EQ(a.BlockSize(), 16);
  }
  // The filled key is the key used: same ciphertext as the explicit one.
  EXPECT_EQ(Ecb(B("abcde")).Encrypt(kNistPlain, false).value(),
            Ecb(B("abcde00000000000")).Encrypt(kNistPlain, false).value());
}

TEST(AES128, FinalLengthsAndPadding) {
  AES128 a = Ecb(kNistKey);
  struct Case {
    size_t in;
    bool final;
    size_t out;
  } cases[] = {{16, false, 16}, {16, true, 32}, {0, true, 16}, {20, true, 32}, {31, true, 32}, {32, true, 48}};
  // The first case leaves its message open, and the second continues it. That does not disturb the
  // sizes, because 16 bytes fill a block and nothing is carried over.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in << " final=" << c.final);
    Bytes in(c.in, 0x5a);
    auto ct = a.Encrypt(in, c.final);
    ASSERT_TRUE(ct) << ct.error().msg;
    EXPECT_EQ(ct->size(), c.out);
    if (!c.final) continue;
    // The padded end is exactly PKCS#7: the last block decrypts to the tail
    // of the input followed by n bytes of value n.
    Bytes raw = a.Decrypt(*ct, false).value();
    // For 20 bytes this is 12, so raw[20] to raw[31] must each hold 12. For 16 bytes it is 16, a
    // whole extra block.
    const size_t pad = 16 - c.in % 16;
    for (size_t i = raw.size() - pad; i < raw.size(); ++i) EXPECT_EQ(raw[i], pad);
    // The raw decryption above left its stream running; this makes the padded one begin a new
    // message.
    a.NewCtx();
    EXPECT_EQ(a.Decrypt(*ct, true).value(), in);
  }
}

TEST(AES128, ChunkedStreamEqualsOneShot) {
  AES128 a = Ecb(kNistKey);
  const Bytes msg = B("a message of forty-one bytes, chunked up.");
  const Bytes whole = a.Encrypt(msg, true).value();
  Bytes parts;
  // Seven does not divide sixteen, so blocks straddle chunks. The 41 bytes go in as five chunks of
  // 7 and one of 6; output appears only at the third, fifth and last, 48 bytes in total.
  for (size_t off = 0; off < msg.size(); off += 7) {
    const size_t n = std::min<size_t>(7, msg.size() - off);
    parts = Cat(parts, a.Encrypt(ByteView(msg).subspan(off, n), off + n == msg.size()).value());
  }
  EXPECT_EQ(parts, whole);
  // Two final encryptions in a row each start afresh.
  EXPECT_EQ(a.Encrypt(msg, true).value(), whole);

  Bytes plain;
  // Three blocks, with only the third marked final, so the 7 padding bytes are stripped there and
  // nowhere else.
  for (size_t off = 0; off < whole.size(); off += 16)
    plain = Cat(plain, a.Decrypt(ByteView(whole).subspan(off, 16), off + 16 == whole.size()).value());
  EXPECT_EQ(plain, msg);
}

TEST(AES128, BadPaddingThenNewCtxGivesEveryByte) {
  AES128 a = Ecb(kNistKey);
  Bytes zeros(32, 0);
  // Encrypted without padding, so the last plaintext byte is 0, which PKCS#7 does not allow as a
  // padding length. The final decryption must therefore fail.
  const Bytes ct = a.Encrypt(zeros, false).value();
  // Empties the queue first, so the later peek sees only what Decrypt itself left.
  ERR_clear_error();
  auto d = a.Decrypt(ct, true);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().msg,
            "fail to call DecryptFinal, fail to decrypt final, ssl errors: Provider routines::bad decrypt");
  EXPECT_EQ(ERR_peek_error(), 0u);
  a.NewCtx();
  EXPECT_EQ(a.Decrypt(ct, false).value(), zeros);
}

// Discards the bytes and keeps the error, so stream and block calls fit in one table.
Result<void> Drop(Result<Bytes> r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

TEST(AES128, UseBeforeInitFails) {
  AES128 a;
  EXPECT_EQ(a.BlockSize(), 0);
  const Bytes data(16, 1);
  Bytes out(16);
  // The calls run while the table is being built, all of them before Init.
  struct Case {
    const char* what;
    Result<void> got;
    const char* want;
  } cases[] = {
      {"encrypt", Drop(a.Encrypt(data, true)), "fail to call NewEncryptionCipherCtx, null cipher not allowed"},
      {"decrypt", Drop(a.Decrypt(data, true)), "fail to call NewDecryptionCipherCtx, null cipher not allowed"},
      {"blocks", a.EncryptBlocks(data.data(), out.data(), 16),
       "fail to call NewEncryptionCipherCtx, null cipher not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().msg, c.want);
  }
  EXPECT_EQ(ERR_peek_error(), 0u);
  // The next call after Init works.
  ASSERT_TRUE(a.Init(kNistKey, std::nullopt));
  // The failed start left the stream not running, so this call builds a context with the new key.
  EXPECT_EQ(a.Encrypt(kNistPlain, false).value(), kNistCipher);
}

TEST(AES128, BlockCallsIgnoreTheRunningStream) {
  AES128 a = Ecb(kNistKey);
  const Bytes msg(20, 0x33);
  const Bytes whole = a.Encrypt(msg, true).value();

  // Ten bytes do not fill a block, so they wait in the stream context. The block call below uses a
  // context of its own and must not lose them.
  ASSERT_TRUE(a.Encrypt(ByteView(msg).first(10), false));  // 10 bytes held in the stream
  Bytes buf = kNistPlain;
  ASSERT_TRUE(a.EncryptBlocks(buf.data(), buf.data(), buf.size()));
  EXPECT_EQ(buf, kNistCipher);
  auto rest = a.Encrypt(ByteView(msg).subspan(10), true);
  EXPECT_EQ(rest.value(), whole);

  // Refused by the length check before any context is touched.
  auto bad = a.EncryptBlocks(buf.data(), buf.data(), 15);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrKind::Invalid));
}

TEST(AES128, NewKeyTakesEffectForTheNextMessage) {
  AES128 a = Ecb(B("first key"));
  // Final, so no message is open when the key changes; an open one would carry on with the first
  // key.
  const Bytes before = a.Encrypt(kNistPlain, true).value();
  Bytes blk = kNistPlain;
  ASSERT_TRUE(a.EncryptBlocks(blk.data(), blk.data(), blk.size()));
  ASSERT_TRUE(a.Init(kNistKey, std::nullopt));
  EXPECT_NE(a.Encrypt(kNistPlain, true).value(), before);
  EXPECT_EQ(a.Decrypt(a.Encrypt(kNistPlain, true).value(), true).value(), kNistPlain);
  blk = kNistPlain;
  // The block context was built with the first key, so the raised generation has to force a new
  // one.
  ASSERT_TRUE(a.EncryptBlocks(blk.data(), blk.data(), blk.size()));
  EXPECT_EQ(blk, kNistCipher);
}

}  // namespace
}  // namespace nuvaro::aes
