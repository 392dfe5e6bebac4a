// libFuzzer target for list queries, over both lists. Whatever the JSON body:
// reading, checking and building answer without a fault; the statements
// hold only the schema's own columns, fixed words and placeholders, with
// exactly one bound value per placeholder; a checked query reads back from
// its JSON form unchanged.
//
// Input: the JSON text of a list query body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "dto/list/list.h"
#include "platform/json/json.h"

namespace {

namespace list = nuvaro::list;

void check(bool ok) {
  if (!ok) abort();
}

// The words a WHERE text may hold besides the schema's columns.
const std::set<std::string_view> kWords = {"WHERE", "and", "or", "like",         "=", ">", "<",
                                           ">=",    "<=",  "?",  "FROM_UNIXTIME"};

// Splits at spaces and parentheses; every word must be a column or a fixed one.
void checkWhere(const list::Schema& s, std::string_view where) {
  std::set<std::string_view> cols(kWords);
  for (const auto& c : s.keys) cols.insert(c.col);
  for (const auto& c : s.timeKeys) cols.insert(c.col);
  size_t i = 0;
  while (i < where.size()) {
    if (where[i] == ' ' || where[i] == '(' || where[i] == ')') {
      ++i;
      continue;
    }
    size_t j = where.find_first_of(" ()", i);
    if (j == std::string_view::npos) j = where.size();
    check(cols.contains(where.substr(i, j - i)));
    i = j;
  }
}

size_t placeholders(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += c == '?';
  return n;
}

void run(const list::Schema& s, const nlohmann::json& body) {
  auto q = list::FromJSON(body);
  if (!q) {
    check(q.error().Is(nuvaro::ErrKind::Invalid));
    return;
  }
  (void)list::String(*q);  // logged as it came
  auto built = list::Build(s, *q);
  if (built) {
    check(placeholders(built->list) == q->values.size());
    checkWhere(s, built->where);
  } else {
    check(q->values.empty());
  }
  if (!list::Validate(s, *q)) return;
  check(q->From >= 0 && q->Size != 0);
  auto again = list::FromJSON(nlohmann::json(list::ToJSON(*q)));
  check(again && again->Items == q->Items && again->Or == q->Or && again->From == q->From && again->Size == q->Size &&
        again->Sort == q->Sort && again->Asc == q->Asc);
  built = list::Build(s, *q);
  if (!built) return;
  check(placeholders(built->list) == q->values.size());
  checkWhere(s, built->where);
  // The sort column and the page are the only other parts.
  const list::Column* sort = nullptr;
  for (const auto& c : s.sortKeys) {
    if (c.key == q->Sort) sort = &c;
  }
  check(q->Sort.empty() || sort != nullptr);
  std::string tail = std::string(" order by ") + std::string(sort ? sort->col : "f_seq") + (q->Asc ? " asc" : " desc");
  if (q->Size > 0) tail += " LIMIT " + std::to_string(q->Size) + " OFFSET " + std::to_string(q->From);
  check(built->ordered == "FROM " + std::string(s.table) + built->where + tail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto body = nuvaro::json::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!body) return 0;
  run(list::Users, *body);
  run(list::Events, *body);
  return 0;
}
