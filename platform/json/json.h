#pragma once
// The one way JSON text is written. File names and other outside texts need
// not be valid UTF-8: invalid bytes come out as U+FFFD instead of throwing.
// Other characters are written as they are (no \u escapes for non-ASCII).

#include <string>

#include <nlohmann/json.hpp>

namespace nuvaro::json {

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
