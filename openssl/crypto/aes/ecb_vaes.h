#pragma once
// AES-128 in ECB mode on the processor's vector AES instructions (VAES on
// 512-bit registers, four blocks per instruction). The container encrypts
// every block on its own, so the blocks of a request run side by side; this
// is about four times what OpenSSL's ECB reaches on such processors. The
// rounds are the instructions' own: no tables, no key-dependent branches.

#include <cstddef>
#include <cstdint>

namespace nuvaro::aes::vaes {

// Round keys: encryption, and the equivalent inverse cipher's for
// decryption; each four times over, a register's width.
struct Keys {
  alignas(64) uint8_t enc[11][64];
  alignas(64) uint8_t dec[11][64];
};

// Whether this processor (and the kernel, for the wide registers) has what
// the functions below need; checked once.
bool Available();

// The round keys of a 16-byte key. Only when Available().
void Expand(const uint8_t key[16], Keys& keys);

// `len` bytes of whole blocks; `out` may equal `in`. Only when Available().
void Encrypt(const Keys& keys, const uint8_t* in, uint8_t* out, size_t len);
void Decrypt(const Keys& keys, const uint8_t* in, uint8_t* out, size_t len);

}  // namespace nuvaro::aes::vaes
