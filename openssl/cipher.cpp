/*
 * Looks up OpenSSL ciphers by name and runs encryption or decryption through contexts fixed to one
 * direction. GetCipherByName serves handles from a process-wide cache under a mutex, and newCtx
 * builds a context from a handle, checking key and IV lengths before applying them. Data then
 * passes through updateAll in pieces, the final call releases what the context still holds, and
 * Reset prepares it for the next message. Failures become Result errors, built from OpenSSL's
 * error queue or from a fixed text.
 */
#include "openssl/cipher.h"

#include <climits>
#include <map>
#include <mutex>

#include <openssl/err.h>
#include <openssl/objects.h>

#include "openssl/init.h"

namespace nuvaro::openssl {

namespace {

// OpenSSL's update calls take an int length; longer input goes in pieces of
// whole blocks.
constexpr size_t kMaxPiece = size_t{1} << 30;

// Absent and empty both become nullptr, which the init calls take as "not given". A cipher without
// an IV has length 0, so an empty IV passes the size check and is then left out.
const uint8_t* orNull(std::optional<ByteView> v) { return v && !v->empty() ? v->data() : nullptr; }

std::unexpected<Error> fromQueue(std::string_view prefix) { return Wrap(errorFromErrorQueue(), "{}{}", prefix); }

// Fetched ciphers are kept for the life of the process: a fetched cipher lets
// every context init skip OpenSSL's implicit per-init provider lookup.
const EVP_CIPHER* lookupCipher(std::string_view name) {
  static std::mutex mu;
  // Allocated once and never destroyed, so handles stay usable even while static destructors run
  // at exit. std::less<> lets find() take the string_view without building a string.
  static auto* cache = new std::map<std::string, const EVP_CIPHER*, std::less<>>();
  // Held across the fetch as well, so two threads asking for the same new name do not both fetch
  // it.
  std::lock_guard lock(mu);
  if (auto it = cache->find(name); it != cache->end()) return it->second;
  std::string z(name);
  const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, z.c_str(), nullptr);
  if (c == nullptr) c = EVP_get_cipherbyname(z.c_str());
  // A failed fetch queues errors even when the name lookup then succeeds.
  ERR_clear_error();
  // Only hits are stored; an unknown name is looked up again on each call.
  if (c != nullptr) cache->emplace(std::move(z), c);
  return c;
}

// Initialises in two steps: the cipher alone first, so that the context can tell its key and IV
// lengths, then the key and IV once their sizes are checked. OpenSSL gets bare pointers without a
// length, so a short key would be read past its end. For aes-128-ecb a 24-byte key ends in "bad
// key size (24 bytes instead of 16)".
template <class Ctx>
Result<Ctx> newCtx(const Cipher& c, std::optional<ByteView> key, std::optional<ByteView> iv, bool enc, auto make) {
  Init();
  if (!c) return Err("null cipher not allowed");
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    ERR_clear_error();
    return Err("failed to allocate cipher context");
  }
  if (enc) {
    if (EVP_EncryptInit_ex(ctx.get(), c.get(), nullptr, nullptr, nullptr) != 1)
      return fromQueue("fail to initialize cipher context, ");
  } else if (EVP_DecryptInit_ex(ctx.get(), c.get(), nullptr, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return Err("failed to initialize cipher context");
  }
  const int keyLen = EVP_CIPHER_CTX_get_key_length(ctx.get());
  const int ivLen = EVP_CIPHER_CTX_get_iv_length(ctx.get());
  if (key && key->size() != static_cast<size_t>(keyLen))
    return Errf("bad key size ({} bytes instead of {})", key->size(), keyLen);
  if (iv && iv->size() != static_cast<size_t>(ivLen))
    return Errf("bad IV size ({} bytes instead of {})", iv->size(), ivLen);
  if (key || iv) {
    // Whichever of the two is absent goes in as nullptr and leaves that part of the context unset.
    const int rc = EVP_CIPHER_CTX_is_encrypting(ctx.get())
                       ? EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, orNull(key), orNull(iv))
                       : EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, orNull(key), orNull(iv));
    if (rc != 1) {
      ERR_clear_error();
      return Err("failed to apply key/IV");
    }
  }
  return make(std::move(ctx));
}

// One update over any length, in pieces OpenSSL accepts.
template <class F>
Result<size_t> updateAll(EVP_CIPHER_CTX* ctx, ByteView in, uint8_t* out, F update, std::string_view what) {
  // Input and output advance separately, because the context holds back incomplete blocks: with
  // 16-byte blocks, 20 bytes in give 16 out and 4 wait for the next call.
  size_t total = 0;
  for (size_t off = 0; off < in.size();) {
    const size_t piece = std::min(kMaxPiece, in.size() - off);
    int outl = 0;
    const int rc = update(ctx, out + total, &outl, in.data() + off, static_cast<int>(piece));
    if (rc != 1) return Wrap(errorFromErrorQueue(), "fail to {} [result {}], {}", what, rc);
    total += static_cast<size_t>(outl);
    off += piece;
  }
  return total;
}

Result<void> resetCtx(EVP_CIPHER_CTX* ctx, const uint8_t* iv) {
  // Null cipher and key keep the ones in place, and -1 keeps the direction. The IV comes without a
  // length, so it must point to at least IVSize() bytes.
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1) != 1)
    return fromQueue("fail to reset cipher context, ");
  return {};
}

}  // namespace

// An empty handle (an AES128 before a successful Init) answers no cipher:
// OpenSSL's getters do not take a null cipher.
NID Cipher::Nid() const { return ptr_ ? EVP_CIPHER_get_nid(ptr_) : NID_undef; }

// An empty handle has NID_undef, for which OpenSSL does have a short name, so this answers "UNDEF"
// and not an error.
Result<std::string> Cipher::ShortName() const { return Nid2ShortName(Nid()); }

int Cipher::BlockSize() const { return ptr_ ? EVP_CIPHER_get_block_size(ptr_) : 0; }
int Cipher::KeySize() const { return ptr_ ? EVP_CIPHER_get_key_length(ptr_) : 0; }
int Cipher::IVSize() const { return ptr_ ? EVP_CIPHER_get_iv_length(ptr_) : 0; }

Result<Cipher> GetCipherByName(std::string_view name) {
  Init();
  const EVP_CIPHER* c = lookupCipher(name);
  if (c == nullptr) return Errf("Cipher {} not found", name);
  return Cipher(c);
}

Result<std::string> Nid2ShortName(NID nid) {
  const char* sn = OBJ_nid2sn(nid);
  if (sn == nullptr) {
    ERR_clear_error();
    return Errf("NID {} not found", nid);
  }
  return std::string(sn);
}

int cipherCtx::BlockSize() const { return EVP_CIPHER_CTX_get_block_size(ctx_.get()); }
int cipherCtx::KeySize() const { return EVP_CIPHER_CTX_get_key_length(ctx_.get()); }
int cipherCtx::IVSize() const { return EVP_CIPHER_CTX_get_iv_length(ctx_.get()); }
openssl::Cipher cipherCtx::Cipher() const { return openssl::Cipher(EVP_CIPHER_CTX_get0_cipher(ctx_.get())); }
void cipherCtx::SetPadding(bool pad) { EVP_CIPHER_CTX_set_padding(ctx_.get(), pad ? 1 : 0); }

Result<size_t> EncryptionCipherCtx::EncryptUpdateTo(ByteView in, uint8_t* out) {
  if (in.empty()) return 0;
  return updateAll(ctx_.get(), in, out, EVP_EncryptUpdate, "encrypt");
}

Result<size_t> EncryptionCipherCtx::EncryptFinalTo(uint8_t* out) {
  int outl = 0;
  // With padding on, a full block comes out even when the input ended on a block boundary: 16
  // bytes of AES-CBC input give 16 from the update and 16 more here. With padding off, a leftover
  // partial block is an error.
  if (EVP_EncryptFinal_ex(ctx_.get(), out, &outl) != 1) return fromQueue("fail to encrypt final, ");
  return static_cast<size_t>(outl);
}

Result<Bytes> EncryptionCipherCtx::EncryptUpdate(ByteView in) {
  if (in.empty()) return Bytes{};
  // Up to one block less a byte may be waiting from earlier calls: 15 held plus 17 new bytes give
  // 32, within the 33 allocated.
  Bytes out(in.size() + static_cast<size_t>(BlockSize()));
  auto n = EncryptUpdateTo(in, out.data());
  if (!n) return std::unexpected(std::move(n.error()));
  out.resize(*n);
  return out;
}

Result<Bytes> EncryptionCipherCtx::EncryptFinal() {
  Bytes out(static_cast<size_t>(BlockSize()));
  auto n = EncryptFinalTo(out.data());
  if (!n) return std::unexpected(std::move(n.error()));
  out.resize(*n);
  return out;
}

Result<void> EncryptionCipherCtx::Reset(const uint8_t* iv) { return resetCtx(ctx_.get(), iv); }

Result<size_t> DecryptionCipherCtx::DecryptUpdateTo(ByteView in, bool padding, uint8_t* out) {
  // Set before the empty check, so even an empty update changes what the final does. It also
  // overrides an earlier SetPadding.
  EVP_CIPHER_CTX_set_padding(ctx_.get(), padding ? 1 : 0);
  if (in.empty()) return 0;
  return updateAll(ctx_.get(), in, out, EVP_DecryptUpdate, "decrypt");
}

Result<size_t> DecryptionCipherCtx::DecryptFinalTo(uint8_t* out) {
  int outl = 0;
  // Fails on an incomplete last block or, with padding on, on bad padding. The update keeps the
  // last full block back in that case, so 32 bytes of ciphertext give 16 there and 0 to 15 here.
  if (EVP_DecryptFinal_ex(ctx_.get(), out, &outl) != 1) return fromQueue("fail to decrypt final, ");
  return static_cast<size_t>(outl);
}

Result<Bytes> DecryptionCipherCtx::DecryptUpdate(ByteView in, bool padding) {
  // No shortcut for empty input here, unlike EncryptUpdate, because the padding choice still has
  // to reach the context.
  Bytes out(in.size() + static_cast<size_t>(BlockSize()));
  auto n = DecryptUpdateTo(in, padding, out.data());
  if (!n) return std::unexpected(std::move(n.error()));
  out.resize(*n);
  return out;
}

Result<Bytes> DecryptionCipherCtx::DecryptFinal() {
  Bytes out(static_cast<size_t>(BlockSize()));
  auto n = DecryptFinalTo(out.data());
  if (!n) return std::unexpected(std::move(n.error()));
  out.resize(*n);
  return out;
}

Result<void> DecryptionCipherCtx::Reset(const uint8_t* iv) { return resetCtx(ctx_.get(), iv); }

Result<EncryptionCipherCtx> NewEncryptionCipherCtx(const Cipher& c, std::optional<ByteView> key,
                                                   std::optional<ByteView> iv) {
  // Ctx appears only in newCtx's return type and cannot be deduced, so it is named here; the
  // lambda then moves the finished context into the wrapper.
  return newCtx<EncryptionCipherCtx>(c, key, iv, true,
                                     [](CipherCtxPtr p) { return EncryptionCipherCtx(std::move(p)); });
}

Result<DecryptionCipherCtx> NewDecryptionCipherCtx(const Cipher& c, std::optional<ByteView> key,
                                                   std::optional<ByteView> iv) {
  return newCtx<DecryptionCipherCtx>(c, key, iv, false,
                                     [](CipherCtxPtr p) { return DecryptionCipherCtx(std::move(p)); });
}

}  // namespace nuvaro::openssl
