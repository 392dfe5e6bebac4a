#pragma once
// Incremental SHA-256 over one OpenSSL digest context.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <openssl/evp.h>

#include "platform/error/error.h"

namespace nuvaro::openssl {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

class SHA256Hash {
 public:
  using Digest = std::array<uint8_t, 32>;

  // Adds the bytes; answers how many were taken (0 for an empty input).
  Result<size_t> Write(std::span<const uint8_t> data);
  Result<size_t> Write(std::string_view data) {
    return Write(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  // The digest of everything written since the last reset; the hasher is then
  // reset for the next message. On an error there is no digest.
  Result<Digest> Sum();
  // Starts a new digest, dropping all input so far.
  Result<void> Reset();
  // Frees the context; a second Close does nothing. Not usable afterwards.
  void Close() { ctx_.reset(); }

 private:
  friend Result<SHA256Hash> NewSHA256Hash();
  SHA256Hash() = default;
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx_;
};

Result<SHA256Hash> NewSHA256Hash();

}  // namespace nuvaro::openssl
