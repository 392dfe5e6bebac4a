#include "platform/path/path.h"

#include <algorithm>
#include <cstddef>

namespace nuvaro::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] cannot be backtracked over
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;  // empty element
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;  // "."
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;  // ".."
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && p[r] != '/') out.push_back(p[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinList(std::initializer_list<std::string_view> elems) {
  std::string s;
  bool any = false;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (any) s.push_back('/');
    s.append(e);
    any = true;
  }
  if (!any) return "";
  return Clean(s);
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 0 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  if (auto i = p.rfind('/'); i != std::string_view::npos) p.remove_prefix(i + 1);
  return std::string(p);
}

std::string Dir(std::string_view p) {
  auto i = p.rfind('/');
  std::string_view dir = i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1);
  return Clean(dir);
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

void PushElements(std::vector<std::string>& todo, std::string_view p) {
  const size_t first = todo.size();
  for (size_t i = 0; i <= p.size();) {
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    if (end > i) todo.emplace_back(p.substr(i, end - i));
    i = end + 1;
  }
  std::reverse(todo.begin() + static_cast<std::ptrdiff_t>(first), todo.end());
}

// Number of leading ".." elements of a cleaned relative path.
static size_t climbs(std::string_view c) {
  size_t k = 0;
  while (c == ".." || c.starts_with("../")) {
    ++k;
    c.remove_prefix(c.size() == 2 ? 2 : 3);
  }
  return k;
}

bool Within(std::string_view root, std::string_view p) {
  // A system call would see a NUL as the end of the name, and so a path
  // other than the one checked.
  if (p.find('\0') != std::string_view::npos || root.find('\0') != std::string_view::npos) return false;
  const std::string r = Clean(root);
  const std::string c = Clean(p);
  if (IsAbs(r) != IsAbs(c)) return false;
  if (r == "/") return true;
  // Relative paths: a path that climbs out further than the root (or less,
  // which cannot be decided without the working folder) is not inside.
  if (!IsAbs(r) && climbs(r) != climbs(c)) return false;
  if (r == ".") return true;
  return c == r || (c.size() > r.size() && c.starts_with(r) && c[r.size()] == '/');
}

bool IsSafeElement(std::string_view s) {
  if (s.empty() || s == "." || s == ".." || s[0] == '-') return false;
  for (unsigned char ch : s) {
    if (ch == '/' || ch < 0x20 || ch == 0x7f) return false;
  }
  return true;
}

}  // namespace nuvaro::path
