/*
 * Makes and checks time-based one-time codes. GenKey draws random bytes, turns them into base32
 * and sends the otpauth URI for them through QRPixels and EncodePNG; the secret and the image
 * leave together, or an error leaves alone. For checking, Validate adds the clock, ValidateAt
 * reduces the answer to yes or no, and MatchStep decodes the secret and compares the code with
 * HOTP for three neighbouring steps. Both directions read the same digit and period constants, so
 * the URI announces what the check expects. No secret or code is kept between calls.
 */
#include "common/totp/totp.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <png.h>
#include <qrencode.h>

#include "platform/strings/strings.h"

namespace nuvaro::totp {

namespace {

// HOTP has this length written into its format and its modulus as well; all three must change
// together, or MatchStep refuses every code.
constexpr int kDigits = 6;
constexpr int64_t kPeriod = 30;
// 20 bytes are 160 bits, exactly 32 base32 characters, so a generated secret needs no padding.
constexpr size_t kSecretSize = 20;
constexpr int kImageSize = 200;
constexpr int kQuietZone = 4;  // modules of light margin, when they fit
constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int Base32Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// Escapes s for a URL: unreserved characters and those in keep stay, every
// other byte becomes %XX.
std::string Escape(std::string_view s, std::string_view keep) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned bytes keep the table index below within 0 to 15 even above 0x7f: 0xC3 becomes %C3.
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                 c == '.' || c == '~' || (c != 0 && keep.find(static_cast<char>(c)) != keep.npos);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xf]);
    }
  }
  return out;
}

// The label of the path: every reserved character but "?" may stand.
std::string EscapePath(std::string_view s) { return Escape(s, "$&+,/:;=@"); }
// A query value: "&", "=" and "+" are escaped too, so a value can never end
// its pair early or read as a blank.
std::string EscapeQueryValue(std::string_view s) { return Escape(s, "$:@"); }

std::string OpenSSLErrorText() {
  unsigned long e = ERR_get_error();
  // The rest of this thread's error queue is dropped so that a later OpenSSL failure does not
  // report a stale entry.
  ERR_clear_error();
  if (e == 0) return "random source failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The grey-scale pixels of the QR code of text, scaled into the image square.
Result<std::vector<uint8_t>> QRPixels(const std::string& text) {
  // The encoder reports its reason through errno, so a value left by an earlier call must not be
  // mistaken for one.
  errno = 0;
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
                                                     &QRcode_free);
  if (!qr) {
    int e = errno != 0 ? errno : EINVAL;
    return Err(e == ERANGE ? Error(ErrKind::Other, "input data too long", e) : ErrnoError(e));
  }
  const int w = qr->width;
  int quiet = kQuietZone;
  while (quiet > 0 && kImageSize / (w + 2 * quiet) == 0) --quiet;
  // Whole pixels per module keep the edges sharp: a code 45 modules wide gives 200 / 53 = 3, and
  // its 135 pixels start at offset 32.
  const int scale = kImageSize / (w + 2 * quiet);
  if (scale == 0) {
    return Errf("can not scale barcode to an image smaller than {}x{}", kImageSize, kImageSize);
  }
  const int offset = (kImageSize - w * scale) / 2;
  std::vector<uint8_t> px(static_cast<size_t>(kImageSize) * kImageSize, 0xff);
  for (int y = 0; y < w; ++y) {
    for (int x = 0; x < w; ++x) {
      if ((qr->data[y * w + x] & 1) == 0) continue;
      for (int dy = 0; dy < scale; ++dy) {
        uint8_t* row = px.data() + static_cast<size_t>(offset + y * scale + dy) * kImageSize;
        std::memset(row + offset + x * scale, 0, static_cast<size_t>(scale));
      }
    }
  }
  return px;
}

Result<std::vector<uint8_t>> EncodePNG(const std::vector<uint8_t>& px) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = kImageSize;
  img.height = kImageSize;
  img.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  // With no buffer, the first call only works out the size in bytes that the second one needs.
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr)) {
    std::string msg = img.message;
    png_image_free(&img);
    return Err(msg);
  }
  std::vector<uint8_t> out(size);
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr)) {
    std::string msg = img.message;
    png_image_free(&img);
    return Err(msg);
  }
  out.resize(size);
  return out;
}

}  // namespace

std::string Base32Encode(std::span<const uint8_t> data) {
  std::string out;
  // Rounds up, so 11 bytes give 92 / 5 = 18 characters.
  out.reserve((data.size() * 8 + 4) / 5);
  uint32_t buf = 0;
  int bits = 0;
  for (uint8_t b : data) {
    buf = (buf << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kBase32Alphabet[(buf >> (bits - 5)) & 0x1f]);
      bits -= 5;
    }
  }
  // The last bits are filled up with zeros on the right: for "f" (0x66), 01100 gives M and the
  // remaining 110 becomes 11000, which is Y.
  if (bits > 0) out.push_back(kBase32Alphabet[(buf << (5 - bits)) & 0x1f]);
  return out;
}

std::optional<std::vector<uint8_t>> Base32Decode(std::string_view text) {
  if (text.size() % 8 != 0) return std::nullopt;
  size_t data = text.find('=');
  if (data == text.npos) data = text.size();
  // Padding only at the end, within the last block, and only after 2, 4, 5
  // or 7 characters of it.
  if (text.find_first_not_of('=', data) != text.npos) return std::nullopt;
  if (text.size() - data >= 8) return std::nullopt;
  switch (data % 8) {
    case 0:
    case 2:
    case 4:
    case 5:
    case 7:
      break;
    default:
      return std::nullopt;
  }
  std::vector<uint8_t> out;
  out.reserve(data * 5 / 8);
  uint32_t buf = 0;
  int bits = 0;
  for (size_t i = 0; i < data; ++i) {
    int v = Base32Value(text[i]);
    if (v < 0) return std::nullopt;
    buf = (buf << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<uint8_t>(buf >> (bits - 8)));
      bits -= 8;
    }
  }
  return out;
}

std::string HOTP(std::span<const uint8_t> key, uint64_t counter) {
  std::array<uint8_t, 8> msg;
  for (int i = 7; i >= 0; --i) {
    // Lowest byte last: HOTP hashes the counter as 8 big-endian bytes.
    msg[static_cast<size_t>(i)] = static_cast<uint8_t>(counter & 0xff);
    counter >>= 8;
  }
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac;
  unsigned int len = 0;
  // An empty key is a valid HMAC key, but OpenSSL wants a non-null pointer.
  static const uint8_t none = 0;
  if (HMAC(EVP_sha1(), key.empty() ? &none : key.data(), static_cast<int>(key.size()), msg.data(), msg.size(),
           mac.data(), &len) == nullptr ||
      len != 20) {
    // An empty text marks failure; MatchStep's length test keeps it from matching.
    return {};
  }
  // The offset is at most 15, so the last byte read is mac[18] of 20. Masking the top bit keeps
  // the number below 2^31.
  size_t off = mac[19] & 0x0f;
  uint32_t bin = (static_cast<uint32_t>(mac[off] & 0x7f) << 24) | (static_cast<uint32_t>(mac[off + 1]) << 16) |
                 (static_cast<uint32_t>(mac[off + 2]) << 8) | static_cast<uint32_t>(mac[off + 3]);
  // The padding keeps leading zeros: 5924 comes out as "005924".
  return fmt::format("{:06d}", bin % 1000000);
}

std::optional<int64_t> MatchStep(std::string_view code, std::string_view secret, int64_t unixSeconds) {
  code = strings::TrimSpace(code);
  if (code.size() != kDigits) return std::nullopt;
  secret = strings::TrimSpace(secret);
  // No secret, no second factor to pass.
  if (secret.empty()) return std::nullopt;
  std::string padded = strings::ToUpperASCII(secret);
  // Base32Decode takes whole blocks only: 18 characters get 6 more to make 24.
  if (padded.size() % 8 != 0) padded.append(8 - padded.size() % 8, '=');
  auto key = Base32Decode(padded);
  if (!key || key->empty()) return std::nullopt;

  int64_t t = unixSeconds / kPeriod;
  // -1 / 30 is 0 in C++, but second -1 lies in step -1.
  if (unixSeconds % kPeriod < 0) --t;  // floor for times before the epoch
  for (int64_t step : {t, t + 1, t - 1}) {
    std::string want = HOTP(*key, static_cast<uint64_t>(step));
    // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not
    // tell how many digits fit.
    if (want.size() == code.size() && CRYPTO_memcmp(want.data(), code.data(), code.size()) == 0) return step;
  }
  return std::nullopt;
}

bool ValidateAt(std::string_view code, std::string_view secret, int64_t unixSeconds) {
  return MatchStep(code, secret, unixSeconds).has_value();
}

bool Validate(std::string_view code, std::string_view secret) {
  return ValidateAt(code, secret, static_cast<int64_t>(std::time(nullptr)));
}

std::string KeyURI(std::string_view issuer, std::string_view account, std::string_view secret) {
  std::string label;
  label.reserve(issuer.size() + 1 + account.size());
  label.append(issuer).append(":").append(account);
  // The issuer goes out twice, in the label and as a parameter, each time with the escaping of its
  // place.
  return fmt::format("otpauth://totp/{}?algorithm=SHA1&digits={}&issuer={}&period={}&secret={}", EscapePath(label),
                     kDigits, EscapeQueryValue(issuer), kPeriod, EscapeQueryValue(secret));
}

Result<Key> GenKey(std::string_view issuer, std::string_view account) {
  if (issuer.empty()) return Err("fail to generate otp key, Issuer must be set");
  if (account.empty()) return Err("fail to generate otp key, AccountName must be set");
  std::array<uint8_t, kSecretSize> raw;
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return Errf("fail to generate otp key, {}", OpenSSLErrorText());
  }
  Key k;
  k.Secret = Base32Encode(raw);
  // Wipes the raw bytes from the stack with a call the compiler will not drop; k.Secret still
  // carries the secret.
  OPENSSL_cleanse(raw.data(), raw.size());

  auto px = QRPixels(KeyURI(issuer, account, k.Secret));
  if (!px) return Wrap(px.error(), "fail to generate QR Code image, {}");
  auto png = EncodePNG(*px);
  if (!png) return Wrap(png.error(), "fail to generate QR Code PNG image, {}");
  k.PNG = std::move(*png);
  return k;
}

}  // namespace nuvaro::totp
