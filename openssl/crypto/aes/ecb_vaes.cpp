/*
 * Processes many independent 16-byte blocks at once with vector AES instructions. Expand turns a
 * key into two schedules, one per direction, and Encrypt and Decrypt hand the matching one to the
 * shared loop in run. The schedules are only read there, so one expanded key serves any number of
 * calls. Available has to return true before the other functions are used, since they execute
 * instructions that not every processor has.
 */
#include "openssl/crypto/aes/ecb_vaes.h"

#include <immintrin.h>

namespace nuvaro::aes::vaes {

namespace {

// The target attributes enable these instructions per function, so the rest of the program can be
// built for a plainer processor.
#define NUVARO_AES128 __attribute__((target("aes,sse4.1")))
#define NUVARO_VAES __attribute__((target("avx512f,vaes,aes")))

NUVARO_AES128 __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
NUVARO_AES128 void store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// One step of the key schedule: the previous round key and the key
// generation assist of it with the round's constant.
NUVARO_AES128 __m128i nextKey(__m128i key, __m128i assist) {
  // Copies the top word of the assist, the rotated and substituted last key word with the constant
  // mixed in, to all four positions.
  assist = _mm_shuffle_epi32(assist, 0xff);
  // Three shift-and-xor steps build running xors: words a, b, c, d become a, a^b, a^b^c, a^b^c^d.
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, assist);
}

template <bool Enc>
NUVARO_VAES inline __m512i round(__m512i b, __m512i key) {
  if constexpr (Enc)
    return _mm512_aesenc_epi128(b, key);
  else
    return _mm512_aesdec_epi128(b, key);
}
// The last AES round has no MixColumns step, hence its own instruction.
template <bool Enc>
NUVARO_VAES inline __m512i last(__m512i b, __m512i key) {
  if constexpr (Enc)
    return _mm512_aesenclast_epi128(b, key);
  else
    return _mm512_aesdeclast_epi128(b, key);
}

// Every block on its own through the 11 round keys `rk` (encryption or the
// inverse cipher's), four registers of four blocks at a time, then one
// register, then single blocks.
template <bool Enc>
NUVARO_VAES void run(const uint8_t (*rk)[64], const uint8_t* in, uint8_t* out, size_t len) {
  __m512i k[11];
  for (int r = 0; r < 11; ++r) k[r] = _mm512_loadu_si512(rk[r]);
  size_t i = 0;
  // Rounds of independent blocks overlap in the processor's pipeline, which makes four registers
  // faster than one. A length of 352 takes one pass here, one in the 64-byte loop and two single
  // blocks.
  for (; i + 256 <= len; i += 256) {
    __m512i b0 = _mm512_xor_si512(_mm512_loadu_si512(in + i), k[0]);
    __m512i b1 = _mm512_xor_si512(_mm512_loadu_si512(in + i + 64), k[0]);
    __m512i b2 = _mm512_xor_si512(_mm512_loadu_si512(in + i + 128), k[0]);
    __m512i b3 = _mm512_xor_si512(_mm512_loadu_si512(in + i + 192), k[0]);
    for (int r = 1; r < 10; ++r) {
      b0 = round<Enc>(b0, k[r]);
      b1 = round<Enc>(b1, k[r]);
      b2 = round<Enc>(b2, k[r]);
      b3 = round<Enc>(b3, k[r]);
    }
    // All four inputs were loaded before this first store, so output may overwrite input in place.
    _mm512_storeu_si512(out + i, last<Enc>(b0, k[10]));
    _mm512_storeu_si512(out + i + 64, last<Enc>(b1, k[10]));
    _mm512_storeu_si512(out + i + 128, last<Enc>(b2, k[10]));
    _mm512_storeu_si512(out + i + 192, last<Enc>(b3, k[10]));
  }
  for (; i + 64 <= len; i += 64) {
    __m512i b = _mm512_xor_si512(_mm512_loadu_si512(in + i), k[0]);
    for (int r = 1; r < 10; ++r) b = round<Enc>(b, k[r]);
    _mm512_storeu_si512(out + i, last<Enc>(b, k[10]));
  }
  // At most three whole blocks are left. Each round key is read from the first of its four copies.
  for (; i + 16 <= len; i += 16) {
    __m128i b = _mm_xor_si128(load(in + i), load(rk[0]));
    for (int r = 1; r < 10; ++r) {
      if constexpr (Enc)
        b = _mm_aesenc_si128(b, load(rk[r]));
      else
        b = _mm_aesdec_si128(b, load(rk[r]));
    }
    if constexpr (Enc)
      b = _mm_aesenclast_si128(b, load(rk[10]));
    else
      b = _mm_aesdeclast_si128(b, load(rk[10]));
    store(out + i, b);
  }
}

}  // namespace

bool Available() {
  // A static local is initialised once, even with several threads calling, so later calls just
  // return the stored answer.
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vaes");
  }();
  return yes;
}

NUVARO_AES128 void Expand(const uint8_t key[16], Keys& keys) {
  __m128i k[11];
  k[0] = load(key);
  // Written out step by step because the instruction takes its constant as an immediate, and each
  // key depends on the one before.
  k[1] = nextKey(k[0], _mm_aeskeygenassist_si128(k[0], 0x01));
  k[2] = nextKey(k[1], _mm_aeskeygenassist_si128(k[1], 0x02));
  k[3] = nextKey(k[2], _mm_aeskeygenassist_si128(k[2], 0x04));
  k[4] = nextKey(k[3], _mm_aeskeygenassist_si128(k[3], 0x08));
  k[5] = nextKey(k[4], _mm_aeskeygenassist_si128(k[4], 0x10));
  k[6] = nextKey(k[5], _mm_aeskeygenassist_si128(k[5], 0x20));
  k[7] = nextKey(k[6], _mm_aeskeygenassist_si128(k[6], 0x40));
  k[8] = nextKey(k[7], _mm_aeskeygenassist_si128(k[7], 0x80));
  // The constants double in AES's field: 0x80 doubled is 0x100, which reduces with 0x11b to 0x1b,
  // and that doubles to 0x36.
  k[9] = nextKey(k[8], _mm_aeskeygenassist_si128(k[8], 0x1b));
  k[10] = nextKey(k[9], _mm_aeskeygenassist_si128(k[9], 0x36));
  // The equivalent inverse cipher: the keys backwards, the middle ones
  // through InvMixColumns. Each key four times, one for each block of a
  // register.
  for (int r = 0; r < 11; ++r) {
    // For r = 3 this is k[7] through InvMixColumns. The decryption instruction applies that step
    // before adding the key, so the key needs it as well.
    const __m128i d = r == 0 ? k[10] : r == 10 ? k[0] : _mm_aesimc_si128(k[10 - r]);
    for (int q = 0; q < 4; ++q) {
      store(keys.enc[r] + 16 * q, k[r]);
      store(keys.dec[r] + 16 * q, d);
    }
  }
}

// The length should be a multiple of 16; bytes after the last whole block are neither read nor
// written.
void Encrypt(const Keys& keys, const uint8_t* in, uint8_t* out, size_t len) { run<true>(keys.enc, in, out, len); }
void Decrypt(const Keys& keys, const uint8_t* in, uint8_t* out, size_t len) { run<false>(keys.dec, in, out, len); }

}  // namespace nuvaro::aes::vaes
