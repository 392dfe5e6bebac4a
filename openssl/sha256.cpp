/*
 * Feeds a message piece by piece into one owned digest context. NewSHA256Hash allocates and
 * initialises it, Write adds input, and Sum finishes the digest and prepares the context for the
 * next message. After Close the context is null, which the methods report as ErrKind::Closed.
 */
#include "openssl/sha256.h"

#include <openssl/err.h>

#include "openssl/init.h"

namespace nuvaro::openssl {

namespace {
constexpr size_t kMaxPiece = size_t{1} << 30;
}

Result<SHA256Hash> NewSHA256Hash() {
  Init();
  SHA256Hash h;
  h.ctx_.reset(EVP_MD_CTX_new());
  if (!h.ctx_) {
    ERR_clear_error();
    return Err("openssl: sha256: unable to allocate ctx");
  }
  if (auto r = h.Reset(); !r) return std::unexpected(std::move(r.error()));
  return h;
}

Result<void> SHA256Hash::Reset() {
  if (!ctx_) return Err(ErrKind::Closed, "openssl: sha256: closed");
  if (EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
    return Wrap(errorFromErrorQueue(), "openssl: sha256: cannot init digest ctx, {}");
  return {};
}

Result<size_t> SHA256Hash::Write(std::span<const uint8_t> data) {
  // Tested before the context, so an empty write succeeds even after Close.
  if (data.empty()) return 0;
  if (!ctx_) return Err(ErrKind::Closed, "openssl: sha256: closed");
  for (size_t off = 0; off < data.size();) {
    // An input of 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB.
    const size_t piece = std::min(kMaxPiece, data.size() - off);
    if (EVP_DigestUpdate(ctx_.get(), data.data() + off, piece) != 1)
      return Wrap(errorFromErrorQueue(), "openssl: sha256: cannot update digest, {}");
    off += piece;
  }
  return data.size();
}

Result<SHA256Hash::Digest> SHA256Hash::Sum() {
  if (!ctx_) return Err(ErrKind::Closed, "openssl: sha256: closed");
  Digest d{};
  if (EVP_DigestFinal_ex(ctx_.get(), d.data(), nullptr) != 1)
    return Wrap(errorFromErrorQueue(), "openssl: sha256: cannot finalize ctx, {}");
  // A finalised context needs a new init before more input; if that fails, the digest is withheld.
  if (auto r = Reset(); !r) return std::unexpected(std::move(r.error()));
  return d;
}

}  // namespace nuvaro::openssl
