/*
 * Checks cipher lookup by name, the encryption and decryption contexts built from a looked-up
 * cipher, and the exact error texts of both. Most tests follow one path: look a cipher up, make a
 * context with an optional key and IV, push bytes through update and final, then compare sizes,
 * bytes or messages. The failure tests also peek at OpenSSL's error queue, which must be empty
 * afterwards so that a later call on the same thread does not pick up an old error.
 */
#include "openssl/cipher.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

namespace nuvaro::openssl {
namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes Key16() { return B("0123456789abcdef"); }

// A failed lookup is recorded as a test failure but does not stop the test: the caller gets an
// empty handle, whose sizes read as 0, and goes on.
Cipher Must(std::string_view name) {
  auto c = GetCipherByName(name);
  EXPECT_TRUE(c.has_value()) << name;
  return c.value_or(Cipher{});
}

TEST(CipherHandle, SizesAndNames) {
  struct Case {
    const char* name;
    int block, key, iv;
    const char* shortName;
  } cases[] = {
      {"aes-128-ecb", 16, 16, 0, "AES-128-ECB"},
      {"AES-128-ECB", 16, 16, 0, "AES-128-ECB"},
      {"aes-128-cbc", 16, 16, 16, "AES-128-CBC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cipher h = Must(c.name);
    EXPECT_EQ(h.BlockSize(), c.block);
    EXPECT_EQ(h.KeySize(), c.key);
    EXPECT_EQ(h.IVSize(), c.iv);
    EXPECT_EQ(h.ShortName().value_or("?"), c.shortName);
  }
  // One fetched object per name for the life of the process.
  EXPECT_EQ(Must("aes-128-ecb").get(), Must("aes-128-ecb").get());

  // An empty handle answers no cipher instead of crashing.
  const Cipher none;
  EXPECT_EQ(none.Nid(), NID_undef);
  EXPECT_EQ(none.BlockSize(), 0);
  EXPECT_EQ(none.KeySize(), 0);
  EXPECT_EQ(none.IVSize(), 0);
}

TEST(CipherHandle, LookupFailures) {
  // Starts from an empty queue, so the peek at the end sees nothing but what these two lookups
  // left behind.
  ERR_clear_error();
  auto c = GetCipherByName("no-such-cipher");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().msg, "Cipher no-such-cipher not found");
  auto n = Nid2ShortName(987654);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().msg, "NID 987654 not found");
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(CipherCtx, CreationFailures) {
  const Bytes key15 = B("0123456789abcde");
  const Bytes iv16 = Key16();
  struct Case {
    const char* what;
    const char* cipher;  // nullptr: no cipher
    std::optional<ByteView> key, iv;
    const char* want;
  } cases[] = {
      {"no cipher", nullptr, Key16(), std::nullopt, "null cipher not allowed"},
      {"short key", "aes-128-ecb", ByteView(key15), std::nullopt, "bad key size (15 bytes instead of 16)"},
      {"iv for ecb", "aes-128-ecb", std::nullopt, ByteView(iv16), "bad IV size (16 bytes instead of 0)"},
      {"short iv for cbc", "aes-128-cbc", std::nullopt, ByteView(key15), "bad IV size (15 bytes instead of 16)"},
  };
  const Bytes k = Key16();
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    // The view in the first row was made from a temporary that is gone by now, so a 16-byte key is
    // pointed at k, which outlives the loop. The 15-byte key stays as it is, since its length is
    // what that row tests. The loop takes each row by copy to allow this.
    if (c.key && c.key->size() == 16) c.key = ByteView(k);
    Cipher h = c.cipher ? Must(c.cipher) : Cipher{};
    auto e = NewEncryptionCipherCtx(h, c.key, c.iv);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().msg, c.want);
    auto d = NewDecryptionCipherCtx(h, c.key, c.iv);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().msg, c.want);
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST(CipherCtx, ContextAnswersItsCipher) {
  const Bytes k = Key16(), iv = Key16();
  auto e = NewEncryptionCipherCtx(Must("aes-128-cbc"), ByteView(k), ByteView(iv));
  ASSERT_TRUE(e) << e.error().msg;
  EXPECT_EQ(e->BlockSize(), 16);
  EXPECT_EQ(e->KeySize(), 16);
  EXPECT_EQ(e->IVSize(), 16);
  EXPECT_EQ(e->Cipher().Nid(), NID_aes_128_cbc);
}

// Chunking of ECB with padding: what each update and final hands back.
TEST(CipherCtx, EcbChunkLengths) {
  const Bytes k = Key16();
  Cipher ecb = Must("aes-128-ecb");
  struct Case {
    // The update gives the input rounded down to whole 16-byte blocks, and the final gives one
    // block. With 47 bytes the update returns 32, and the 15 left over plus one padding byte make
    // the final 16. An exact multiple such as 32 still gets a whole block of padding.
    size_t in, update, final;
  } cases[] = {{0, 0, 16}, {5, 0, 16}, {16, 16, 16}, {20, 16, 16}, {32, 32, 16}, {47, 32, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto e = NewEncryptionCipherCtx(ecb, ByteView(k), std::nullopt);
    ASSERT_TRUE(e);
    Bytes in(c.in, 0x41);
    auto u = e->EncryptUpdate(in);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->size(), c.update);
    auto f = e->EncryptFinal();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size(), c.final);

    Bytes ct = *u;
    ct.insert(ct.end(), f->begin(), f->end());
    for (bool pad : {true, false}) {
      SCOPED_TRACE(pad);
      auto d = NewDecryptionCipherCtx(ecb, ByteView(k), std::nullopt);
      ASSERT_TRUE(d);
      auto du = d->DecryptUpdate(ct, pad);
      ASSERT_TRUE(du);
      // With padding on the last block is kept back for the final.
      EXPECT_EQ(du->size(), pad ? ct.size() - 16 : ct.size());
      // With padding off the update has already returned everything, so this final succeeds with
      // no bytes; the size check below depends on that.
      auto df = d->DecryptFinal();
      ASSERT_TRUE(df);
      Bytes pt = *du;
      pt.insert(pt.end(), df->begin(), df->end());
      if (pad) {
        EXPECT_EQ(pt, in);
      } else {
        ASSERT_EQ(pt.size(), ct.size());
        EXPECT_TRUE(std::equal(in.begin(), in.end(), pt.begin()));
        // For 5 input bytes the last byte is 11; for 16 the remainder is 0, so it is 16, a full
        // block of padding.
        EXPECT_EQ(pt.back(), 16 - c.in % 16);  // the PKCS#7 byte stays
      }
    }
  }
}

TEST(CipherCtx, EmptyUpdatesGiveNothing) {
  const Bytes k = Key16();
  auto e = NewEncryptionCipherCtx(Must("aes-128-ecb"), ByteView(k), std::nullopt);
  auto d = NewDecryptionCipherCtx(Must("aes-128-ecb"), ByteView(k), std::nullopt);
  ASSERT_TRUE(e && d);
  // An empty input is a success with no bytes, not an error: value() would throw if the call had
  // failed.
  EXPECT_EQ(e->EncryptUpdate({}).value(), Bytes{});
  EXPECT_EQ(d->DecryptUpdate({}, true).value(), Bytes{});
}

TEST(CipherCtx, BadPaddingFailsTheFinalAndDrainsTheQueue) {
  const Bytes k = Key16();
  auto e = NewEncryptionCipherCtx(Must("aes-128-ecb"), ByteView(k), std::nullopt);
  ASSERT_TRUE(e);
  Bytes zeros(32, 0);  // last block decrypts to 0x00 ... 0x00: no valid padding
  // Two whole blocks come straight out of the update, and no encrypt final is called, so the
  // ciphertext carries no padding at all.
  auto ct = e->EncryptUpdate(zeros);
  ASSERT_TRUE(ct);
  auto d = NewDecryptionCipherCtx(Must("aes-128-ecb"), ByteView(k), std::nullopt);
  ASSERT_TRUE(d);
  // This update succeeds because it holds the last block back; the padding is first looked at in
  // the final.
  ASSERT_TRUE(d->DecryptUpdate(*ct, true));
  auto f = d->DecryptFinal();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().msg, "fail to decrypt final, ssl errors: Provider routines::bad decrypt");
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(CipherCtx, ResetDropsHalfFedState) {
  const Bytes k = Key16();
  auto e = NewEncryptionCipherCtx(Must("aes-128-ecb"), ByteView(k), std::nullopt);
  ASSERT_TRUE(e);
  const Bytes msg = B("sixteen byte msg");
  // The message is exactly one block, so nothing stays buffered and this output can serve as the
  // reference.
  auto fresh = e->EncryptUpdate(msg);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(e->EncryptUpdate(B("12345")));  // leaves 5 bytes in the context
  ASSERT_TRUE(e->Reset(nullptr));
  // Had the 5 bytes survived the reset, they would form a block with the first 11 bytes of msg and
  // the output would differ.
  EXPECT_EQ(e->EncryptUpdate(msg).value(), *fresh);

  auto d = NewDecryptionCipherCtx(Must("aes-128-ecb"), ByteView(k), std::nullopt);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->DecryptUpdate(Bytes(7, 1), false));
  ASSERT_TRUE(d->Reset(nullptr));
  // Padding is off because the single block was encrypted without a final and has none to strip.
  EXPECT_EQ(d->DecryptUpdate(*fresh, false).value(), msg);
}

TEST(CipherCtx, CbcResetRestartsFromTheIv) {
  const Bytes k = Key16();
  const Bytes iv = B("fedcba9876543210");
  auto e = NewEncryptionCipherCtx(Must("aes-128-cbc"), ByteView(k), ByteView(iv));
  ASSERT_TRUE(e);
  const Bytes msg(32, 7);
  auto first = e->EncryptUpdate(msg);
  ASSERT_TRUE(first);
  // CBC mixes each block with the ciphertext before it, so without going back to the IV the same
  // message would encrypt differently the second time. The ECB tests pass nullptr here because
  // that mode takes no IV.
  ASSERT_TRUE(e->Reset(iv.data()));
  EXPECT_EQ(e->EncryptUpdate(msg).value(), *first);
}

}  // namespace
}  // namespace nuvaro::openssl
