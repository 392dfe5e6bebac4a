#pragma once
// Bearer tokens of the REST API: JSON Web Tokens in the compact JWS form,
// signed with HMAC-SHA-256 under one process-wide secret.
//
// Init stores the secret once during start-up; afterwards every operation may
// run on any number of threads. Tokens made here carry "exp" (Unix seconds)
// and "uuid" (a random version-4 UUID) beside the caller's claims; header and
// claims are compact JSON with keys in byte order.

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/error/error.h"

namespace nuvaro::jwt {

// A claim name to its JSON value; keys kept in byte order.
using Claims = nlohmann::json;

// "token is expired" (kind TokenExpired), answered by Parse for a well-signed
// token whose exp has passed.
const Error& ErrTokenIsExpired();

// Takes the secret (standard base64 with padding) and fills in the token
// lifetimes: Access not positive becomes 30 minutes, Refresh not positive 24
// hours; a missing expire section is created with both defaults. Throws
// std::runtime_error: "JWT cfg is nil", the decoder's error, or
// "JWT secret is empty" for a secret that decodes to no bytes.
void Init(config::JWTCfg* cfg);

// A new HS256 token: exp = now + lifetime (whole seconds), uuid = a fresh
// UUID, then every claim of the caller (which may replace those two).
// Error: "not initialized" before Init. Throws when the random source fails.
Result<std::string> Build(std::chrono::nanoseconds lifetime, const Claims& claims);

// A new HS256 token with exactly these claims. Error: "not initialized".
Result<std::string> Update(const Claims& claims);

// Verifies a token and answers its claims. HS256, HS384 and HS512 are checked
// with the secret; any other alg, none included, is refused. exp, iat and nbf
// are checked when present (an exp that is not a number counts as expired, 0
// as no expiry). Errors: "token contains an invalid number of segments",
// "signature is invalid", ErrTokenIsExpired(), "Token used before issued",
// "Token is not valid yet", and decoding errors; a bad signature wins over
// the time claims.
Result<Claims> Parse(std::string_view token);

// The claims of a token WITHOUT checking its signature or time claims.
// Errors: "invalid token type, token=***" (the text itself is never
// repeated), "fail to decode base64 of JWT, %s",
// "fail to parse JWT, %s".
Result<Claims> ParseBody(std::string_view token);

// A random version-4 UUID: 36 characters, lower-case hexadecimal with
// hyphens. Throws when the random source fails.
std::string NewUUID();

}  // namespace nuvaro::jwt
