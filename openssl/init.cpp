#include "openssl/init.h"

#include <mutex>
#include <stdexcept>
#include <string>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "openssl/digest.h"

namespace nuvaro::openssl {

namespace {

std::once_flag g_once;
int g_ssl_ctx_idx = -1;
int g_ssl_idx = -1;
Method g_sha1 = nullptr;
Method g_sha256 = nullptr;
Method g_sha512 = nullptr;

void startup() {
  // The system's default OpenSSL configuration, error strings, and every
  // cipher and digest by name, from libcrypto alone: libssl starts itself
  // (and loads its error strings) with the first TLS context. OpenSSL 3
  // locks by itself, so no lock table or locking callback is handed over. A
  // failure here shows up as an error of the first operation that needs what
  // failed.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                          OPENSSL_INIT_ADD_ALL_DIGESTS,
                      nullptr);

  g_ssl_ctx_idx = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL_CTX, 0, nullptr, nullptr, nullptr, nullptr);
  g_sha1 = EVP_sha1();
  g_sha256 = EVP_sha256();
  g_sha512 = EVP_sha512();
  g_ssl_idx = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL, 0, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

void Init() { std::call_once(g_once, startup); }

void ShimInitFailed(int code) { throw std::runtime_error("x_shim_init failed with " + std::to_string(code)); }

Error errorFromErrorQueue() {
  std::string text;
  bool first = true;
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    const char* lib = ERR_lib_error_string(code);
    const char* reason = ERR_reason_error_string(code);
    if (!first) text += '\n';
    first = false;
    // library:function:reason; OpenSSL 3 names no function.
    text += lib ? lib : "";
    text += "::";
    text += reason ? reason : "";
  }
  return Error("ssl errors: " + text);
}

int get_ssl_ctx_idx() {
  Init();
  return g_ssl_ctx_idx;
}

int get_ssl_idx() {
  Init();
  return g_ssl_idx;
}

Method SHA1_Method() {
  Init();
  return g_sha1;
}

Method SHA256_Method() {
  Init();
  return g_sha256;
}

Method SHA512_Method() {
  Init();
  return g_sha512;
}

}  // namespace nuvaro::openssl
