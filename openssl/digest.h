#pragma once
// Digest handles. A handle borrows OpenSSL's static digest object; nothing is
// freed when it goes.

#include <openssl/evp.h>

namespace nuvaro::openssl {

using Method = const EVP_MD*;

// The handles the start-up makes for the key signing operations.
Method SHA1_Method();
Method SHA256_Method();
Method SHA512_Method();

}  // namespace nuvaro::openssl
