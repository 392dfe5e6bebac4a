#pragma once
// List queries: one engine that pages through the users and the event log.
//
// A query is a list of conditions (key, value, optional comparison) joined by
// "and" or "or", a sort field and a page. Each list is described by a Schema:
// the keys it accepts with the column behind each, its sort keys and how it
// reads list values. Column names in a statement come only from the schema;
// every value from the request is bound with "?".
//
// The user list and the event list each wrap Query in their own ListParam and
// call Validate before Run.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/db/db.h"
#include "common/logger/logger.h"
#include "platform/error/error.h"

namespace nuvaro::list {

struct Column {
  std::string_view key;
  std::string_view col;
};

// How a condition whose value is a JSON list is read.
enum class ListValues {
  // The first element decides: texts make an "or" group of text terms,
  // exactly two numbers make a range on a time key.
  TextsOrTimeRange,
  // Numbers only (other elements count as 0): a range on a time key.
  TimeRange,
};

struct Schema {
  std::string_view table;  // "tbl_user"
  std::span<const Column> keys;
  std::span<const Column> timeKeys;
  std::span<const Column> sortKeys;  // besides the empty text
  ListValues lists;
  // A true, false, null or object value is refused by Validate (true), or
  // only when the statement is built (false).
  bool refuseOtherInValidate;
  std::string_view select;  // the select text before the ordered part
  // The debug line before the statements: its prefix, and whether it shows
  // the ordered text and comes right before the list statement (true), or
  // shows the base and comes before the count (false).
  std::string_view debugPrefix;
  bool debugOrdered;
  // The text before ", <db error>" when the list statement (or the caller's
  // reading of its rows) fails.
  std::string_view listFail;
};

extern const Schema Users;
extern const Schema Events;

// The fields of a list query, as the JSON body names them.
struct Query {
  std::vector<nlohmann::json> Items;  // each a JSON object: key, value, cond
  bool Or = false;
  int64_t From = 0;
  int64_t Size = 0;
  std::string Sort;
  bool Asc = false;
  // The values bound to the placeholders, in order; refilled by Build.
  std::vector<db::Value> values;
};

// Reads a query from a JSON body; null and {} give the empty query. A member
// of the wrong type is an error (the body is malformed).
Result<Query> FromJSON(const nlohmann::json& j);
nlohmann::ordered_json ToJSON(const Query& q);
std::string String(const Query& q);
std::string StringPretty(const Query& q);

// Normalises the page and checks every condition and the sort field.
Result<void> Validate(const Schema& s, Query& q);

// A query bound to its list: the user list and the event list each name one.
template <const Schema& S>
struct Param : Query {
  static Result<Param> FromJSON(const nlohmann::json& j) {
    auto q = list::FromJSON(j);
    if (!q) return std::unexpected(q.error());
    Param p;
    static_cast<Query&>(p) = std::move(*q);
    return p;
  }
  Result<void> Validate() { return list::Validate(S, *this); }
  std::string String() const { return list::String(*this); }
  std::string StringPretty() const { return list::StringPretty(*this); }
};

// The texts of one run, with q.values refilled for them.
struct Statements {
  std::string where;    // " WHERE ..." or empty
  std::string base;     // "FROM tbl ..." + where
  std::string count;    // "SELECT count(f_seq) " + base
  std::string ordered;  // base + order + page
  std::string list;     // select + ordered
};
Result<Statements> Build(const Schema& s, Query& q);

// Runs the count and the list statements; the rows come back in order for the
// caller to convert. Errors: the term building's own, "fail to get total
// count, %s, SELECT count(f_seq) %s", and the schema's listFail text.
struct Page {
  std::vector<db::Row> rows;
  int64_t total = 0;
};
Result<Page> Run(const logger::Log& log, db::Querier& db, const Schema& s, Query& q);

// A JSON number as a signed 64-bit integer, fraction dropped toward zero;
// nullopt for a value that is no number or lies outside the 64-bit range.
std::optional<int64_t> ToInt64(const nlohmann::json& v);

// "%v" of bound values: [a 3 b].
std::string FormatValues(std::span<const db::Value> vs);

// The name of a JSON value's type in error texts.
std::string_view TypeName(const nlohmann::json& v);

}  // namespace nuvaro::list
