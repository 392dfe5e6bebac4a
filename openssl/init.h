#pragma once
// Start-up of our OpenSSL binding and the one way its parts turn OpenSSL's
// error queue into an Error.

#include "platform/error/error.h"

namespace nuvaro::openssl {

// Runs the binding's start-up once (later calls do nothing); a failure ends
// the process. Every other operation of the binding calls it first.
void Init();

// Stops the start-up when a step of it fails (code = the failing step):
// raises "x_shim_init failed with <code>", which ends the process.
[[noreturn]] void ShimInitFailed(int code);

// Drains the calling thread's OpenSSL error queue into one error
// "ssl errors: ..." (never fails, always answers an error).
Error errorFromErrorQueue();

// Ex-data indexes for the SSL_CTX and SSL slots that hold our objects.
int get_ssl_ctx_idx();
int get_ssl_idx();

}  // namespace nuvaro::openssl
