#pragma once
// Login and token refresh: POST /v1/auth checks an id and a password and
// hands out an access token and a refresh token; PATCH /v1/auth (behind the
// refresh-token check) turns the refresh token and the client's previous
// access token into a new access token.
//
// Access tokens carry the second factor's state: needOTP (the user has a TOTP
// key) from the login, otpVerified once the code was checked
// (restapi/totp); the refresh carries both over. Both tokens of a login carry
// the same "sid", and the refresh takes only an access token of its own
// refresh token's login.

#include "config/config.h"
#include "platform/http/context.h"

namespace nuvaro::restapi::auth {

// The codes of the two families.
enum Code : int {
  kAuth = 2001,
  kRefresh = 3002,
};

// The route handlers, over the token lifetimes.
http::Handler Auth(config::ExpireCfg expire);
http::Handler AuthRefresh(config::ExpireCfg expire);

}  // namespace nuvaro::restapi::auth
