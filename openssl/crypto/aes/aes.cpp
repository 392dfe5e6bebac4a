/*
 * Runs AES over two separate pairs of contexts: one for messages fed in chunks through Encrypt and
 * Decrypt, one for the self-contained calls EncryptBlocks and DecryptBlocks. Init only stores the
 * key, IV and cipher and raises the generation; contexts are built by start() when a call first
 * needs them. After that start() resets a context whose generation still matches and rebuilds one
 * that was keyed earlier. Init has to succeed before data can be processed.
 */
#include "openssl/crypto/aes/aes.h"

#include <algorithm>
#include <type_traits>

namespace nuvaro::aes {

namespace {
constexpr size_t kKeySize = 16;
}

Bytes normalizeKeySize(ByteView key) {
  Bytes k(kKeySize, '0');
  std::copy_n(key.begin(), std::min(key.size(), kKeySize), k.begin());
  return k;
}

Result<void> AES128::Init(ByteView key, std::optional<ByteView> iv) {
  key_ = normalizeKeySize(key);
  iv_ = iv ? std::optional<Bytes>(Bytes(iv->begin(), iv->end())) : std::nullopt;
  blockSize_ = 16;
  // Marks existing contexts as stale before the lookup can fail. The running flags stay as they
  // are, so a message already under way finishes with its old context and key.
  ++gen_;
  auto c = openssl::GetCipherByName(iv_ ? "aes-128-cbc" : "aes-128-ecb");
  if (!c) {
    // With an empty cipher the next start() fails instead of pairing the new key with the previous
    // cipher.
    cipher_ = openssl::Cipher{};
    return Wrap(c.error(), "fail to init AES, {}");
  }
  cipher_ = *c;
  return {};
}

void AES128::NewCtx() {
  encRunning_ = false;
  decRunning_ = false;
}

template <class Ctx>
Result<void> AES128::start(std::optional<Ctx>& ctx, unsigned& gen, bool padding) {
  // Reusing the allocated context is the common case: a reset keeps its key
  // schedule and only clears the message state.
  if (ctx && gen == gen_ && ctx->Reset(ivPtr())) return {};
  // Also reached when Reset fails. If creation then fails too, the slot stays empty and the next
  // call tries again.
  ctx.reset();
  Result<Ctx> made = [&] {
    if constexpr (std::is_same_v<Ctx, openssl::EncryptionCipherCtx>)
      return openssl::NewEncryptionCipherCtx(cipher_, ByteView(key_), ivView());
    else
      return openssl::NewDecryptionCipherCtx(cipher_, ByteView(key_), ivView());
  }();
  if (!made) return std::unexpected(std::move(made.error()));
  if (!padding) made->SetPadding(false);
  ctx.emplace(std::move(*made));
  gen = gen_;
  return {};
}

Result<Bytes> AES128::Encrypt(ByteView data, bool final) {
  if (!encRunning_) {
    if (auto r = start(ctxEnc_, encGen_, true); !r) return Wrap(r.error(), "fail to call NewEncryptionCipherCtx, {}");
    encRunning_ = true;
  }
  // Room for bytes held from earlier chunks plus a padding block. A fresh 20-byte final message
  // gets 52 bytes: update writes 16, final 16, and the resize leaves 32.
  Bytes out(data.size() + 2 * kKeySize);
  auto n = ctxEnc_->EncryptUpdateTo(data, out.data());
  if (!n) return Wrap(n.error(), "fail to call EncryptUpdate, {}");
  size_t total = *n;
  if (final) {
    auto f = ctxEnc_->EncryptFinalTo(out.data() + total);
    if (!f) return Wrap(f.error(), "fail to call EncryptFinal, {}");
    total += *f;
    encRunning_ = false;
    decRunning_ = false;
  }
  out.resize(total);
  return out;
}

Result<Bytes> AES128::Decrypt(ByteView data, bool final) {
  if (!decRunning_) {
    if (auto r = start(ctxDec_, decGen_, true); !r) return Wrap(r.error(), "fail to call NewDecryptionCipherCtx, {}");
    decRunning_ = true;
  }
  Bytes out(data.size() + 2 * kKeySize);
  auto n = ctxDec_->DecryptUpdateTo(data, final, out.data());
  if (!n) return Wrap(n.error(), "fail to call DecryptUpdate, {}");
  size_t total = *n;
  if (final) {
    auto f = ctxDec_->DecryptFinalTo(out.data() + total);
    // The running flag stays set on this path, so the caller needs NewCtx before starting another
    // message.
    if (!f) return Wrap(f.error(), "fail to call DecryptFinal, {}");
    total += *f;
    decRunning_ = false;
  }
  out.resize(total);
  return out;
}

Result<void> AES128::EncryptBlocks(const uint8_t* in, uint8_t* out, size_t len) {
  // Before Init the block size is 0; skipping the check avoids a modulo by zero and lets start()
  // report the missing cipher.
  if (blockSize_ != 0 && len % static_cast<size_t>(blockSize_) != 0)
    return Errf(ErrKind::Invalid, "fail to encrypt blocks, length {} is not whole blocks", len);
  // ECB keeps nothing between whole-block updates, so a context needs a reset
  // only after a failure; a chaining mode restarts from its IV every call.
  if (!blkEnc_ || blkEncGen_ != gen_ || blkEncDirty_ || iv_) {
    if (auto r = start(blkEnc_, blkEncGen_, false); !r)
      return Wrap(r.error(), "fail to call NewEncryptionCipherCtx, {}");
    blkEncDirty_ = false;
  }
  // Whole blocks without padding leave nothing held back, so no final call follows.
  auto n = blkEnc_->EncryptUpdateTo(ByteView(in, len), out);
  if (!n) {
    blkEncDirty_ = true;
    return Wrap(n.error(), "fail to call EncryptUpdate, {}");
  }
  return {};
}

Result<void> AES128::DecryptBlocks(const uint8_t* in, uint8_t* out, size_t len) {
  if (blockSize_ != 0 && len % static_cast<size_t>(blockSize_) != 0)
    return Errf(ErrKind::Invalid, "fail to decrypt blocks, length {} is not whole blocks", len);
  // With ECB and an unchanged key, a second call after a success skips start() entirely.
  if (!blkDec_ || blkDecGen_ != gen_ || blkDecDirty_ || iv_) {
    if (auto r = start(blkDec_, blkDecGen_, false); !r)
      return Wrap(r.error(), "fail to call NewDecryptionCipherCtx, {}");
    blkDecDirty_ = false;
  }
  auto n = blkDec_->DecryptUpdateTo(ByteView(in, len), false, out);
  if (!n) {
    blkDecDirty_ = true;
    return Wrap(n.error(), "fail to call DecryptUpdate, {}");
  }
  return {};
}

}  // namespace nuvaro::aes
