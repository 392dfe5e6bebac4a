#include "platform/json/json.h"

namespace nuvaro::json {

namespace {

constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

template <class J>
std::string dump(const J& j, int indent) {
  return j.dump(indent, ' ', false, kReplace);
}

// <, > and & never appear in JSON outside of texts, so escaping every one of
// them in the written form escapes exactly those inside keys and values.
std::string escapeHTML(std::string s) {
  size_t extra = 0;
  for (char c : s) {
    if (c == '<' || c == '>' || c == '&') extra += 5;
  }
  if (extra == 0) return s;
  std::string out;
  out.reserve(s.size() + extra);
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string Dump(const nlohmann::json& j) { return dump(j, -1); }
std::string Dump(const nlohmann::ordered_json& j) { return dump(j, -1); }
std::string DumpPretty(const nlohmann::json& j) { return dump(j, 2); }
std::string DumpPretty(const nlohmann::ordered_json& j) { return dump(j, 2); }
std::string DumpWeb(const nlohmann::json& j) { return escapeHTML(dump(j, -1)); }
std::string DumpWeb(const nlohmann::ordered_json& j) { return escapeHTML(dump(j, -1)); }

}  // namespace nuvaro::json
