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
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Finds the deepest nesting without building anything: brackets inside texts
// do not count. Malformed text is left for the parser to report.
bool tooDeep(std::string_view text) {
  int depth = 0;
  bool inText = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inText) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inText = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inText = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxDepth) return true;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

template <class J>
Result<J> parse(std::string_view text) {
  if (tooDeep(text)) return Errf(ErrKind::Invalid, "exceeded max depth of {}", kMaxDepth);
  try {
    return J::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Err(ErrKind::Invalid, e.what());
  }
}

}  // namespace

Result<nlohmann::json> Parse(std::string_view text) { return parse<nlohmann::json>(text); }
Result<nlohmann::ordered_json> ParseOrdered(std::string_view text) { return parse<nlohmann::ordered_json>(text); }

std::string Dump(const nlohmann::json& j) { return dump(j, -1); }
std::string Dump(const nlohmann::ordered_json& j) { return dump(j, -1); }
std::string DumpPretty(const nlohmann::json& j) { return dump(j, 2); }
std::string DumpPretty(const nlohmann::ordered_json& j) { return dump(j, 2); }
std::string DumpWeb(const nlohmann::json& j) { return escapeHTML(dump(j, -1)); }
std::string DumpWeb(const nlohmann::ordered_json& j) { return escapeHTML(dump(j, -1)); }

}  // namespace nuvaro::json
