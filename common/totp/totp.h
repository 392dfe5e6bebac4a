#pragma once
// TOTP keys and codes for the optional second login factor: RFC 6238 time
// steps of 30 s over RFC 4226 HOTP with HMAC-SHA-1 and 6 digits, 20-byte
// secrets in base32 without padding, and the otpauth key URI as a QR code in
// a 200x200 PNG image.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace nuvaro::totp {

struct Key {
  std::string Secret;        // 32 base32 characters
  std::vector<uint8_t> PNG;  // the QR code of the key URI
};

// A fresh key for account at issuer. Errors: "fail to generate otp key, %s"
// ("Issuer must be set", "AccountName must be set", the random source's
// failure), "fail to generate QR Code image, %s", "fail to generate QR Code
// PNG image, %s".
Result<Key> GenKey(std::string_view issuer, std::string_view account);

// Whether code is the code of secret for the current 30 s step, the one
// after or the one before. Malformed codes and secrets never match.
bool Validate(std::string_view code, std::string_view secret);
// As Validate, at the given Unix time.
bool ValidateAt(std::string_view code, std::string_view secret, int64_t unixSeconds);
// The 30 s step whose code matched (the current one, the one after or the
// one before, tried in that order); nullopt when none did. A caller that
// must not accept a code twice keeps the last step it accepted.
std::optional<int64_t> MatchStep(std::string_view code, std::string_view secret, int64_t unixSeconds);

// The otpauth URI that the QR image carries.
std::string KeyURI(std::string_view issuer, std::string_view account, std::string_view secret);

// The 6-digit HOTP code of key for counter.
std::string HOTP(std::span<const uint8_t> key, uint64_t counter);

// RFC 4648 base32, standard alphabet. Encode writes no padding; Decode takes
// upper-case text padded to a multiple of 8 and fails on anything else.
std::string Base32Encode(std::span<const uint8_t> data);
std::optional<std::vector<uint8_t>> Base32Decode(std::string_view text);

}  // namespace nuvaro::totp
