#include "platform/encoding/base64.h"

#include <array>
#include <cstdint>

namespace nuvaro::base64 {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<int8_t, 256>;

constexpr Table makeTable(std::string_view alphabet) {
  Table t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr Table kStdTable = makeTable(kStd);
constexpr Table kURLTable = makeTable(kURL);

std::string encode(std::string_view in, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

// Decodes characters up to the first one outside the table or the first "=".
// Answers the bytes complete by then; *used is how many characters were
// read, *tail the bits left over that never made a whole byte.
std::string decodeRun(std::string_view text, const Table& t, size_t* used, uint32_t* tail) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    int v = t[static_cast<unsigned char>(text[i])];
    if (v < 0) break;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  *used = i;
  *tail = acc & ((1u << bits) - 1);
  return out;
}

// Whether text, decoded by decodeRun up to `data` characters, is a whole valid
// encoding: a length that is not one past a group, no stray bits, and (padded)
// exactly the fill that completes the last group.
bool validEnd(std::string_view text, size_t data, uint32_t tail, bool padded) {
  if (data % 4 == 1 || tail != 0) return false;
  std::string_view rest = text.substr(data);
  if (!padded) return rest.empty();
  size_t fill = data % 4 == 0 ? 0 : 4 - data % 4;
  return rest.size() == fill && rest.find_first_not_of('=') == std::string_view::npos;
}

}  // namespace

std::string Encode(std::string_view bytes) { return encode(bytes, kStd, true); }
std::string EncodeURL(std::string_view bytes) { return encode(bytes, kURL, false); }

std::string DecodePrefix(std::string_view text, bool* ok) {
  size_t used = 0;
  uint32_t tail = 0;
  std::string out = decodeRun(text, kStdTable, &used, &tail);
  if (ok) *ok = validEnd(text, used, tail, true);
  return out;
}

Result<std::string> Decode(std::string_view text) {
  size_t used = 0;
  uint32_t tail = 0;
  std::string out = decodeRun(text, kStdTable, &used, &tail);
  if (!validEnd(text, used, tail, true)) {
    return Err(ErrKind::Invalid, fmt::format("illegal base64 data at input byte {}", used));
  }
  return out;
}

Result<std::string> DecodeURL(std::string_view text) {
  size_t used = 0;
  uint32_t tail = 0;
  std::string out = decodeRun(text, kURLTable, &used, &tail);
  if (!validEnd(text, used, tail, false)) {
    return Err(ErrKind::Invalid, fmt::format("illegal base64url data at input byte {}", used));
  }
  return out;
}

}  // namespace nuvaro::base64
