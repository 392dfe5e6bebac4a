#pragma once
// The second login factor: PUT /v1/totp/:userID makes a key and its QR image
// (nothing stored), PATCH /v1/totp/:userID stores or clears the key, GET
// /v1/totp/verify/:code checks a code against the caller's stored key and
// answers an access token marked otpVerified, POST /v1/totp/verify/:code
// checks a code against a key the client holds before it is stored.
//
// A code accepted by GET /v1/totp/verify is not accepted again for that user
// (the last accepted time step of each user is kept in memory), so a code
// seen over a shoulder or in a log cannot be replayed within its window.
// After five wrong codes in a row a user's codes are not checked for five
// minutes (answered as a wrong code), so they cannot be guessed.

#include <string>

#include "platform/http/context.h"

namespace nuvaro::restapi::totp {

// The codes of the four families.
enum Code : int {
  kGen = 51001,
  kGenKey = 51002,
  kUpdate = 52001,
  kUpdateKey = 52002,
  kVerifyWithKey = 53001,
  kVerifyWithKeyKey = 53002,
  kVerify = 54001,
  kVerifyNoKey = 54002,
};

// PUT /v1/totp/:userID, over the configured issuer.
http::Handler Gen(std::string issuer);
// PATCH /v1/totp/:userID.
void Update(http::Context& c);
// GET /v1/totp/verify/:code.
void Verify(http::Context& c);
// POST /v1/totp/verify/:code.
void VerifyWithKey(http::Context& c);

}  // namespace nuvaro::restapi::totp
