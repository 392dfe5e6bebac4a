// libFuzzer target for bearer tokens. Whatever the text, Parse and ParseBody
// answer without a fault; a token Parse accepts gives the same claims to
// ParseBody; and claims signed here come back unchanged, while the same
// token with other claims or another signature is refused.
//
// Input: byte 0 picks the mode, the rest is a token (even) or the JSON text
// of claims to sign (odd).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/jwt/jwt.h"
#include "platform/encoding/base64.h"
#include "platform/json/json.h"

namespace {

using nuvaro::jwt::Claims;

void check(bool ok) {
  if (!ok) abort();
}

void init() {
  static bool done = [] {
    static nuvaro::config::JWTCfg cfg{.SecretB64 = "ZnV6ei10b2tlbi1zZWNyZXQtMzItYnl0ZXMtbG9uZyE=", .Expire = {}};
    nuvaro::jwt::Init(&cfg);
    return true;
  }();
  (void)done;
}

// Only the URL-safe alphabet and the dots: ParseBody also takes the
// standard alphabet and Parse also padding, each beyond what the other does.
bool plainToken(std::string_view t) {
  for (char c : t) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

void parseText(std::string_view token) {
  auto claims = nuvaro::jwt::Parse(token);
  auto body = nuvaro::jwt::ParseBody(token);
  if (claims) {
    check(claims->is_object());
    if (plainToken(token)) check(body && *body == *claims);
  }
  if (body) check(body->is_object());
}

void signClaims(std::string_view text) {
  auto j = nuvaro::json::Parse(text);
  if (!j || !j->is_object()) return;
  // Time claims decide by the clock; the rest must come back as signed.
  if (j->contains("exp") || j->contains("iat") || j->contains("nbf")) return;
  auto token = nuvaro::jwt::Update(*j);
  check(token.has_value());
  auto back = nuvaro::jwt::Parse(*token);
  check(back && *back == *j);
  auto body = nuvaro::jwt::ParseBody(*token);
  check(body && *body == *j);

  const size_t dot1 = token->find('.'), dot2 = token->rfind('.');
  // Other claims under the same signature.
  Claims other = *j;
  other["fuzz"] = other.contains("fuzz") ? Claims(nullptr) : Claims(1);
  std::string forged =
      token->substr(0, dot1 + 1) + nuvaro::base64::EncodeURL(nuvaro::json::Dump(other)) + token->substr(dot2);
  check(!nuvaro::jwt::Parse(forged));
  // The same claims under another signature.
  auto sig = nuvaro::base64::DecodeURL(std::string_view(*token).substr(dot2 + 1));
  check(sig.has_value() && !sig->empty());
  (*sig)[text.size() % sig->size()] ^= 1;
  forged = token->substr(0, dot2 + 1) + nuvaro::base64::EncodeURL(*sig);
  check(!nuvaro::jwt::Parse(forged));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  init();
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    parseText(rest);
  } else {
    signClaims(rest);
  }
  return 0;
}
