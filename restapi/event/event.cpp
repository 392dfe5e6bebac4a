#include "restapi/event/event.h"

#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "dto/event/event.h"
#include "restapi/core/core.h"
#include "restapi/core/list_query.h"

namespace nuvaro::restapi::event {

namespace {

namespace core = restapi::core;
namespace store = ::nuvaro::event;

struct AddParam {
  std::string event;  // from the path
  std::string category;
  std::string desc;
  std::optional<nlohmann::json> detail;
  void FromPath(const http::Context& c) { event = c.Param("eventName"); }
  std::optional<core::CodeMsg> Validate() const {
    if (event.empty()) return core::CodeMsg{kAddName, "eventName is empty"};
    if (category.empty()) return core::CodeMsg{kAddCategory, "category is empty"};
    return std::nullopt;
  }
};
template <class J>
void to_json(J& j, const AddParam& p) {
  j = J::object();
  j["category"] = p.category;
  j["desc"] = p.desc;
  j["detail"] = p.detail ? J(*p.detail) : J(nullptr);
}
template <class J>
void from_json(const J& j, AddParam& p) {
  core::JSONGet(j, "category", p.category);
  core::JSONGet(j, "desc", p.desc);
  // The detail is stored and listed as a JSON object: nothing else is taken.
  if (auto it = j.find("detail"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) throw std::invalid_argument("detail is not a JSON object");
    p.detail = nlohmann::json(*it);
  }
}

using ListParam = core::ListQuery<store::ListParam, kList>;

}  // namespace

void Add(http::Context& c) {
  core::Serve<AddParam>(c, {}, [](core::RestAPI& api, AddParam& p) -> core::Answer {
    // Always under the caller's own id and the request's address.
    auto ev = store::NewEvent(api.UserID, api.RemoteIP, p.category, p.event, p.detail.value_or(nullptr), p.desc,
                              static_cast<int64_t>(std::time(nullptr)));
    if (!ev) {
      api.Error(ev.error().msg);
      return core::Fail(400, kAddRefused, ev.error().msg);
    }
    if (auto r = ev->Add(); !r) {
      api.Errorf("fail to add event, {}", r.error().msg);
      return core::Fail(500, kAdd, "fail to add event, " + r.error().msg);
    }
    return core::Ok();
  });
}

void List(http::Context& c) {
  core::Serve<ListParam>(
      c, {.rule = core::Rule::AdminOnly, .code = kList, .op = "fail to get event list", .ruleFirst = true},
      [](core::RestAPI& api, ListParam& p) -> core::Answer {
        auto page = store::List(api, p.q);
        if (!page) {
          api.Errorf("fail to get event list, {}", page.error().msg);
          return core::Fail(500, kList, "fail to get event list");
        }
        auto items = nlohmann::ordered_json::array();
        for (const auto& e : page->Items) items.push_back(nlohmann::ordered_json(e));
        return core::Ok({{"total", page->Total}, {"items", std::move(items)}});
      });
}

}  // namespace nuvaro::restapi::event
