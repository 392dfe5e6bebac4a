/*
 * Maps a JSON value's type tag to the word that Set's decoding errors print, kept out of the
 * header so that every Set<T> shares one compiled function.
 */
#include "common/set/set.h"

namespace nuvaro::set::detail {

std::string_view JSONTypeName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    // Binary and discarded values end up here.
    default:
      return "value";
  }
}

}  // namespace nuvaro::set::detail
