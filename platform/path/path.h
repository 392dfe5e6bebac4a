#pragma once
// Slash-separated path handling with the semantics of a rooted, cleaned path:
// "/a/../../b" is "/b", a trailing "/" is dropped and "" is ".". Pure text
// work: nothing here touches the file system or resolves links.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace nuvaro::path {

// The shortest equivalent path by lexical processing: repeated slashes become
// one, "." elements go, ".." removes the element before it (at the root it is
// dropped; in a relative path a leading ".." stays). The empty text is ".".
std::string Clean(std::string_view p);

// Joins the non-empty elements with "/" and cleans the result; all elements
// empty gives "".
std::string JoinList(std::initializer_list<std::string_view> elems);
template <class... S>
std::string Join(const S&... elems) {
  return JoinList({std::string_view(elems)...});
}

// The last element, trailing slashes ignored: "/a/b/" -> "b", "/" -> "/",
// "" -> ".".
std::string Base(std::string_view p);

// Everything but the last element, cleaned: "/a/b" -> "/a", "a" -> ".",
// "/a" -> "/", "" -> ".".
std::string Dir(std::string_view p);

bool IsAbs(std::string_view p);

// Pushes the non-empty elements of p onto todo, last element first, so that
// todo.back() is the next one to walk: the stack of an element-by-element
// walk that may push a link's target in front of what is left.
void PushElements(std::vector<std::string>& todo, std::string_view p);

// Whether p, once cleaned, is root itself or lies below it (root cleaned as
// well). Both must be absolute or both relative; "/ab" is not inside "/a".
// A path holding a NUL is inside nothing.
bool Within(std::string_view root, std::string_view p);

// Whether s can stand as one path element named by a client (a user id, a
// share name): not empty, not "." or "..", no "/", no NUL or other control
// character, and no leading "-" (it would read as an option to a program).
bool IsSafeElement(std::string_view s);

}  // namespace nuvaro::path
