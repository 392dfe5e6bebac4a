#pragma once
// ConvertStructToMap: a record as a map from JSON keys to values, the record's
// non-zero fields only. Event details are built with it, so it decides which
// fields of a user, a disk usage or a request reach the event log.
//
// C++ has no reflection: a record takes part by listing its fields in a static
// fields() member, in declared order, each with its name, its JSON tag and the
// member pointer:
//
//   struct DiskUsage {
//     int64_t Total = 0, Free = 0, Usage = 0;
//     static constexpr auto fields() {
//       return std::tuple{util::Field{"Total", "total", &DiskUsage::Total},
//                         util::Field{"Free", "free", &DiskUsage::Free},
//                         util::Field{"Usage", "usage", &DiskUsage::Usage}};
//     }
//   };
//
// A name that begins with a lower-case letter is not exported: the field is
// never converted, but it counts in the zero test of its record. A tag whose
// name is "-" keeps a field out of the map (a secret, say); an empty tag uses the name;
// only the part before the first comma counts ("id,omitempty" gives "id").
//
// Field kinds and their zero values: texts "", numbers and enums 0, false,
// std::optional and pointers absent (a set one is read through), JSON values
// null, std::function empty (a set one is never stored: it has no JSON
// form), records when every listed field is zero. A container always exists,
// so it is never zero: an empty list is kept as []. Where a list may be
// absent, use std::optional<std::vector<...>>. A non-zero record is
// stored through its own JSON conversion (to_json for nlohmann::json or
// nlohmann::ordered_json); a zero one as the map of its fields (possibly {}).

#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

namespace nuvaro::util {

using Map = nlohmann::json;  // a JSON object

template <class R, class M>
struct Field {
  std::string_view name;
  std::string_view tag;
  M R::*member;
};

template <class T>
concept Record = std::is_class_v<T> && requires {
  T::fields();
};

namespace convert_detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_smart_ptr : std::false_type {};
template <class T>
struct is_smart_ptr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct is_smart_ptr<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct is_function : std::false_type {};
template <class T>
struct is_function<std::function<T>> : std::true_type {};

template <class T>
concept JsonValue = std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>;

template <class T>
concept Pointer = std::is_pointer_v<T> || is_smart_ptr<T>::value || is_optional<T>::value;

template <class T>
concept Container = requires(const T& t) {
  t.begin();
  t.end();
  { t.empty() } -> std::convertible_to<bool>;
}
&&!std::is_convertible_v<T, std::string_view> && !JsonValue<T>;

// The key of a field, or nullopt when the tag keeps it out ("-", also "-,...").
inline std::optional<std::string_view> KeyOf(std::string_view name, std::string_view tag) {
  std::string_view k = tag.substr(0, tag.find(','));
  if (k == "-") return std::nullopt;
  return k.empty() ? name : k;
}

inline bool Exported(std::string_view name) {
  return !name.empty() && std::isupper(static_cast<unsigned char>(name.front()));
}

// The value stored for a non-zero field.
template <class T>
nlohmann::json ToJSON(const T& v) {
  if constexpr (requires { nlohmann::json(v); }) {
    return nlohmann::json(v);
  } else {
    return nlohmann::json(nlohmann::ordered_json(v));
  }
}

}  // namespace convert_detail

template <class T>
bool IsZero(const T& v) {
  using namespace convert_detail;
  if constexpr (Record<T>) {
    return std::apply([&](const auto&... f) { return (IsZero(v.*(f.member)) && ...); }, T::fields());
  } else if constexpr (Pointer<T> || is_function<T>::value) {
    return !static_cast<bool>(v);
  } else if constexpr (JsonValue<T>) {
    return v.is_null();
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string_view(v).empty();
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (Container<T>) {
    return false;  // it exists, even when empty
  } else if constexpr (std::equality_comparable<T> && std::is_default_constructible_v<T>) {
    return v == T{};
  } else {
    return false;  // nothing to compare with: treat it as set
  }
}

template <class T>
std::optional<Map> ConvertStructToMap(const T& v, Map& into);

namespace convert_detail {

template <class T>
void StoreField(Map& m, const std::string& key, const T& v) {
  if constexpr (Pointer<T>) {
    if (v) StoreField(m, key, *v);  // a null pointer is zero and no record
  } else if constexpr (is_function<T>::value) {
    // A function has no JSON form: never stored.
  } else if (IsZero(v)) {
    if constexpr (Record<T>) {
      Map inner = Map::object();
      ConvertStructToMap(v, inner);
      m[key] = std::move(inner);
    }
  } else {
    m[key] = ToJSON(v);
  }
}

}  // namespace convert_detail

// Adds the fields of v (a record, or a pointer/optional holding one) to into,
// keeping every key into already holds, and returns the map. A null pointer
// or a value that is not a record gives nullopt and leaves into alone.
template <class T>
std::optional<Map> ConvertStructToMap(const T& v, Map& into) {
  using namespace convert_detail;
  if constexpr (Pointer<T>) {
    if (!v) return std::nullopt;
    return ConvertStructToMap(*v, into);
  } else if constexpr (Record<T>) {
    if (!into.is_object()) into = Map::object();
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            if (!Exported(field.name)) return;
            auto key = KeyOf(field.name, field.tag);
            if (!key) return;
            std::string k(*key);
            if (into.contains(k)) return;
            StoreField(into, k, v.*(field.member));
          };
          (one(f), ...);
        },
        T::fields());
    return into;
  } else {
    return std::nullopt;
  }
}

// As above, into a new map.
template <class T>
std::optional<Map> ConvertStructToMap(const T& v) {
  Map m = Map::object();
  return ConvertStructToMap(v, m);
}

}  // namespace nuvaro::util
