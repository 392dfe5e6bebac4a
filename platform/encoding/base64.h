#pragma once
// Base64 in the two alphabets the program speaks: standard with "=" fill
// (stored hashes and salts, keys in the configuration, images in answers) and
// URL-safe without fill (tokens).

#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace nuvaro::base64 {

// Standard alphabet, padded with "=" to a whole group of four.
std::string Encode(std::string_view bytes);
// Standard alphabet; refuses a missing or misplaced fill, stray bits in the
// last character, and any character outside the alphabet (line breaks too).
Result<std::string> Decode(std::string_view text);

// URL-safe alphabet ("-" and "_"), no fill.
std::string EncodeURL(std::string_view bytes);
// URL-safe alphabet without fill; refuses "=", a length that leaves one lone
// character, stray bits and any character outside the alphabet.
Result<std::string> DecodeURL(std::string_view text);

// Standard alphabet, lenient: answers the bytes whose bits all come before the
// first character that breaks the text (outside the alphabet, a misplaced
// fill), and sets *ok to whether the whole text was valid, as Decode judges.
std::string DecodePrefix(std::string_view text, bool* ok);

}  // namespace nuvaro::base64
