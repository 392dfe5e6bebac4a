#pragma once
// The one way JSON text is written. File names and other outside texts need
// not be valid UTF-8: invalid bytes come out as U+FFFD instead of throwing.
// Other characters are written as they are (no \u escapes for non-ASCII).

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error/error.h"

namespace nuvaro::json {

// Deepest nesting of arrays and objects that Parse accepts: [[1]] is two.
inline constexpr int kMaxDepth = 64;

// The one way JSON text from outside (request bodies) or from storage (stored
// records, queries, event details) is read. Text nested deeper than kMaxDepth
// is refused before it is parsed, so no input can exhaust the stack of
// whatever later walks the value. Errors are ErrKind::Invalid; nothing throws.
// Parse gives sorted keys; ParseOrdered keeps the order of the text.
Result<nlohmann::json> Parse(std::string_view text);
Result<nlohmann::ordered_json> ParseOrdered(std::string_view text);

// Compact: no blanks between members.
std::string Dump(const nlohmann::json& j);
std::string Dump(const nlohmann::ordered_json& j);

// Indented by two blanks, one member per line.
std::string DumpPretty(const nlohmann::json& j);
std::string DumpPretty(const nlohmann::ordered_json& j);

// Compact, with <, > and & inside texts written as \u003c, \u003e and \u0026,
// for answers a browser may read.
std::string DumpWeb(const nlohmann::json& j);
std::string DumpWeb(const nlohmann::ordered_json& j);

}  // namespace nuvaro::json
