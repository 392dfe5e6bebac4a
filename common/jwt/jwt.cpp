/*
 * Signs JSON claims into three-part HMAC tokens and reads them back. Init must run first: it
 * decodes the key, fills missing lifetimes into the caller's config and sets the ready flag that
 * signing and Parse require. Build adds an expiry and a random id to the claims, Update signs them
 * as given, and both end in sign, which uses HS256. Parse hands out claims only after the
 * signature and then the time claims pass. ParseBody merely decodes the middle part, so its claims
 * are unverified and may be expired.
 */
#include "common/jwt/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <cstdint>
#include <atomic>
#include <cmath>
#include <ctime>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "platform/strings/strings.h"
#include "platform/encoding/base64.h"
#include "platform/json/json.h"

namespace nuvaro::jwt {

namespace {

// Half an hour and one day, used by Init where a lifetime is unset, zero or negative.
constexpr std::chrono::seconds kDefaultAccess{1800};
constexpr std::chrono::seconds kDefaultRefresh{86400};

// Written once by Init before any other thread uses the package.
std::string gSecret;
// Set after gSecret is filled. The release store pairs with the acquire loads, so a thread that
// sees true also sees the complete key.
std::atomic<bool> gReady{false};

// The match is exact, so "none", an empty name and "hs256" all give null, and Parse refuses the
// token.
const EVP_MD* digestFor(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// Returns raw digest bytes, 32 for SHA-256, not text. A failure throws, so no caller can take an
// empty string for a signature.
std::string hmac(const EVP_MD* md, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int n = 0;
  if (HMAC(md, gSecret.data(), static_cast<int>(gSecret.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out.data(), &n) == nullptr) {
    throw std::runtime_error("jwt: HMAC failed");
  }
  return std::string(reinterpret_cast<const char*>(out.data()), n);
}

Result<std::string> sign(const Claims& claims) {
  if (!gReady.load(std::memory_order_acquire)) return Err("not initialized");
  static const std::string header = base64::EncodeURL(R"({"alg":"HS256","typ":"JWT"})");
  // The signature covers the encoded text, not the JSON, so Parse can check the received
  // characters without serializing anything again.
  std::string signing = header + "." + base64::EncodeURL(json::Dump(claims));
  std::string sig = base64::EncodeURL(hmac(EVP_sha256(), signing));
  return signing + "." + sig;
}

// Splits a token at its dots; false unless there are exactly three parts.
bool split3(std::string_view t, std::array<std::string_view, 3>& parts) {
  // The parts are views into t and may be empty: ".." splits into three empty ones.
  size_t a = t.find('.');
  if (a == std::string_view::npos) return false;
  size_t b = t.find('.', a + 1);
  if (b == std::string_view::npos || t.find('.', b + 1) != std::string_view::npos) return false;
  parts = {t.substr(0, a), t.substr(a + 1, b - a - 1), t.substr(b + 1)};
  return true;
}

// A segment in the URL-safe alphabet; a padded one is accepted as well, as
// other signers write them.
Result<std::string> decodeSegment(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  return base64::DecodeURL(s);
}

Result<Claims> decodeObject(std::string_view seg) {
  auto raw = decodeSegment(seg);
  if (!raw) return Err(raw.error());
  auto j = json::Parse(*raw);
  if (!j) return Err(j.error());
  // Valid JSON such as 5 or [] stops here, so callers can look up claims by key.
  if (!j->is_object()) return Err(ErrKind::Invalid, "json: cannot unmarshal into a map");
  return std::move(*j);
}

int64_t nowUnix() { return static_cast<int64_t>(::time(nullptr)); }

// A claim's number as whole seconds; values beyond the range saturate.
int64_t seconds(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  double d = v.get<double>();
  // NaN compares false with both bounds below and would reach the cast, so it is caught first.
  // 9.2e18 lies just under 2^63 (about 9.223e18); casting a double beyond the int64_t range is
  // undefined, so 1e300 becomes INT64_MAX instead.
  if (std::isnan(d)) return 0;
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// The time claims: the last failing check names the error.
std::string timeClaimsError(const Claims& c) {
  std::string err;
  const int64_t now = nowUnix();
  if (auto it = c.find("exp"); it != c.end()) {
    if (!it->is_number()) {
      err = "Token is expired";
    } else {
      int64_t exp = seconds(*it);
      // Zero means no expiry, and the second named by exp still counts as valid: with exp 1000,
      // time 1000 passes and 1001 fails.
      if (exp != 0 && now > exp) err = "Token is expired";
    }
  }
  // Unlike exp, an iat or nbf that is not a number is ignored.
  if (auto it = c.find("iat"); it != c.end() && it->is_number()) {
    if (now < seconds(*it)) err = "Token used before issued";
  }
  if (auto it = c.find("nbf"); it != c.end() && it->is_number()) {
    if (now < seconds(*it)) err = "Token is not valid yet";
  }
  return err;
}

}  // namespace

const Error& ErrTokenIsExpired() {
  static const Error e(ErrKind::TokenExpired, "token is expired");
  return e;
}

void Init(config::JWTCfg* cfg) {
  if (cfg == nullptr) throw std::runtime_error("JWT cfg is nil");
  auto secret = base64::Decode(cfg->SecretB64);
  if (!secret) throw std::runtime_error(secret.error().msg);
  // An empty key would let anyone sign tokens.
  if (secret->empty()) throw std::runtime_error("JWT secret is empty");
  // The defaults are written into the caller's config, so code reading it after Init sees the
  // lifetimes in effect.
  if (!cfg->Expire) cfg->Expire = config::ExpireCfg{};
  if (cfg->Expire->Access <= config::Duration::zero()) cfg->Expire->Access = kDefaultAccess;
  if (cfg->Expire->Refresh <= config::Duration::zero()) cfg->Expire->Refresh = kDefaultRefresh;
  gSecret = std::move(*secret);
  gReady.store(true, std::memory_order_release);
}

std::string NewUUID() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("jwt: random source failed");
  // Marks a version 4 UUID: the high half of byte 6 becomes 4 and the top two bits of byte 8
  // become 10, so 0xff turns into 0x4f and 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string s;
  s.reserve(36);
  static constexpr char hex[] = "0123456789abcdef";
  for (size_t i = 0; i < b.size(); ++i) {
    // Dashes before these bytes give groups of 8-4-4-4-12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hex[b[i] >> 4]);
    s.push_back(hex[b[i] & 0x0f]);
  }
  return s;
}

Result<std::string> Build(std::chrono::nanoseconds lifetime, const Claims& claims) {
  if (!gReady.load(std::memory_order_acquire)) return Err("not initialized");
  Claims c = Claims::object();
  // The lifetime is cut to whole seconds, so 1500 ms adds 1.
  c["exp"] = nowUnix() + std::chrono::duration_cast<std::chrono::seconds>(lifetime).count();
  c["uuid"] = NewUUID();
  if (claims.is_object()) {
    // Copied last, so an exp or uuid given by the caller replaces the generated one.
    for (auto it = claims.begin(); it != claims.end(); ++it) c[it.key()] = it.value();
  }
  return sign(c);
}

// Adds no exp: claims without one give a token that does not expire.
Result<std::string> Update(const Claims& claims) {
  if (!claims.is_object()) return sign(Claims::object());
  return sign(claims);
}

Result<Claims> Parse(std::string_view token) {
  std::array<std::string_view, 3> parts;
  if (!split3(token, parts)) return Err(ErrKind::Invalid, "token contains an invalid number of segments");
  auto header = decodeObject(parts[0]);
  if (!header) return Err(header.error());
  auto alg = header->find("alg");
  std::string algName = alg != header->end() && alg->is_string() ? alg->get<std::string>() : "";
  const EVP_MD* md = digestFor(algName);
  if (md == nullptr) {
    if (strings::EqualFoldASCII(algName, "none")) return Err(ErrKind::Invalid, "'none' signature type is not allowed");
    return Err(ErrKind::Invalid, "signing method (alg) is unavailable.");
  }
  auto claims = decodeObject(parts[1]);
  if (!claims) return Err(claims.error());
  // Must come before hmac, which reads the key. A malformed token is reported as such even before
  // Init.
  if (!gReady.load(std::memory_order_acquire)) return Err("not initialized");

  auto sig = decodeSegment(parts[2]);
  // The signed text is the token up to its second dot: parts of 36 and 20 characters give the
  // first 57.
  std::string want = hmac(md, token.substr(0, parts[0].size() + 1 + parts[1].size()));
  // The sizes must match first because CRYPTO_memcmp reads want.size() bytes from both sides. Its
  // running time does not depend on where the bytes differ.
  if (!sig || sig->size() != want.size() || CRYPTO_memcmp(sig->data(), want.data(), want.size()) != 0) {
    return Err(ErrKind::Invalid, "signature is invalid");
  }
  std::string timeErr = timeClaimsError(*claims);
  if (!timeErr.empty()) {
    // The two texts differ only in case, and this match is what gives an expired token its own
    // error kind. Rewording either one would make it Invalid. If iat or nbf fails too, its text
    // has replaced the expiry and the kind is Invalid.
    if (strings::EqualFoldASCII(timeErr, ErrTokenIsExpired().msg)) return Err(ErrTokenIsExpired());
    return Err(ErrKind::Invalid, timeErr);
  }
  return claims;
}

Result<Claims> ParseBody(std::string_view token) {
  std::array<std::string_view, 3> parts;
  // The text may be a bearer secret, so the error never carries it.
  if (!split3(token, parts)) return Err(ErrKind::Invalid, "invalid token type, token=***");
  std::string seg(parts[1]);
  for (char& c : seg) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // Restores the padding that tokens leave out: 6 characters get "==", 7 get "=". A remainder of 1
  // is left for the decoder to judge.
  if (seg.size() % 4 == 2) seg += "==";
  if (seg.size() % 4 == 3) seg += "=";
  auto raw = base64::Decode(seg);
  if (!raw) return Wrap(ErrKind::Invalid, raw.error(), "fail to decode base64 of JWT, {}");
  auto j = json::Parse(*raw);
  if (!j) return Wrap(ErrKind::Invalid, j.error(), "fail to parse JWT, {}");
  if (!j->is_object()) return Errf(ErrKind::Invalid, "fail to parse JWT, {}", "json: cannot unmarshal into a map");
  return std::move(*j);
}

}  // namespace nuvaro::jwt
