#pragma once
// The request record of a list route: the list query of one table, refused
// with the route's own code when it does not validate.

#include <optional>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "dto/list/list.h"
#include "restapi/core/core.h"

namespace nuvaro::restapi::core {

template <class Query, int Code>
struct ListQuery {
  Query q;
  std::optional<CodeMsg> Validate() {
    if (auto r = q.Validate(); !r) return CodeMsg{Code, "invalid param, " + r.error().msg};
    return std::nullopt;
  }
};

template <class J, class Query, int Code>
void to_json(J& j, const ListQuery<Query, Code>& p) {
  j = J(::nuvaro::list::ToJSON(p.q));
}

template <class J, class Query, int Code>
void from_json(const J& j, ListQuery<Query, Code>& p) {
  auto q = Query::FromJSON(nlohmann::json(j));
  if (!q) throw std::invalid_argument(q.error().msg);
  p.q = std::move(*q);
}

}  // namespace nuvaro::restapi::core
