/*
 * Turns a JSON list query into SQL text with "?" placeholders plus the values to bind, then runs a
 * count and a page of rows. The path is FromJSON, Validate, then Run, which calls Build for the
 * statements. The Schema passed along decides which keys are known and which column stands behind
 * each, so users and events share the same code. Query::values is the shared state: Build refills
 * it in placeholder order, so a statement must run with the values of its own Build. Failures come
 * back as Result errors, and the first one found ends the work.
 */
#include "dto/list/list.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/json/json.h"

namespace nuvaro::list {

using nlohmann::json;

namespace {

// Terms on these keys form the group that "or" can join. The column text is copied into the
// statement as it stands, so an entry must be a plain column name.
constexpr Column kUserKeys[] = {
    {"id", "f_id"},
    {"name", "f_name"},
    {"more", "f_json"},
    {"svcMode", "f_svc_mode"},
    {"acctType", "f_acct_type"},
    {"authority", "f_authority"},
};
// Terms on these keys are joined with "and" whatever the query's "or" says, and a pair of numbers
// is accepted only here. A key listed in both tables would count as a plain key, because sqlWhere
// looks there first.
constexpr Column kUserTimeKeys[] = {
    {"timeBackup", "f_time_backup"},
    {"timeCreated", "f_time_created"},
    {"timeUpdated", "f_time_updated"},
};
// Sorting has its own table: "seq" can be sorted by but not filtered on, and "timeBackup" can be
// filtered on but not sorted by.
constexpr Column kUserSortKeys[] = {
    {"seq", "f_seq"},
    {"id", "f_id"},
    {"name", "f_name"},
    {"more", "f_json"},
    {"svcMode", "f_svc_mode"},
    {"acctType", "f_acct_type"},
    {"authority", "f_authority"},
    {"timeCreated", "f_time_created"},
    {"timeUpdated", "f_time_updated"},
};

// Both "detail" here and "more" in the user list read a column called f_json; the key words
// differ, so a query for one list can be refused by the other.
constexpr Column kEventKeys[] = {
    {"ip", "f_ip"}, {"desc", "f_desc"}, {"event", "f_event"}, {"detail", "f_json"}, {"userID", "f_userid"},
};
constexpr Column kEventTimeKeys[] = {
    {"timeCreated", "f_time_created"},
};
constexpr Column kEventSortKeys[] = {
    {"seq", "f_seq"},
    {"ip", "f_ip"},
    {"desc", "f_desc"},
    {"event", "f_event"},
    {"detail", "f_json"},
    {"userID", "f_userid"},
    {"timeCreated", "f_time_created"},
};

// The comparisons Validate accepts. The empty text is not among them, so "cond":"" is refused
// while a missing or null cond passes.
constexpr std::array<std::string_view, 7> kConds = {"gt", "lt", "gte", "lte", "range", "equals", "contains"};

// Exact, case-sensitive lookup; nullptr means the key is unknown. Callers put the matched entry's
// col in the statement, not the key they searched for, which keeps request text out of the SQL.
// The pointer leads into the caller's table, not into a copy.
const Column* find(std::span<const Column> cols, std::string_view key) {
  for (const auto& c : cols) {
    if (c.key == key) return &c;
  }
  return nullptr;
}

// Comparisons that make no sense for a text value; checkRunnable uses this to refuse them early.
bool isNumericCond(std::string_view c) { return c == "gt" || c == "lt" || c == "gte" || c == "lte" || c == "range"; }

// The member of an item; a missing member and JSON null are both absent.
const json* member(const json& item, const char* name) {
  if (!item.is_object()) return nullptr;
  auto it = item.find(name);
  if (it == item.end() || it->is_null()) return nullptr;
  // Points into the item itself, so it is good only while the item lives and is not changed.
  return &*it;
}

// "value" is absent only when the member is missing: null is a value.
const json* valueOf(const json& item) {
  if (!item.is_object()) return nullptr;
  auto it = item.find("value");
  return it == item.end() ? nullptr : &*it;
}

// A missing, null or non-text key reads as the empty text. That matches no column, so sqlWhere
// refuses the item even when Validate was not called.
std::string keyOf(const json& item) {
  const json* k = member(item, "key");
  return k && k->is_string() ? k->get<std::string>() : std::string();
}

// A missing, null or non-text cond reads as empty, which textTerm takes as "contains" and
// numberTerm as "equals".
std::string condOf(const json& item) {
  const json* c = member(item, "cond");
  return c && c->is_string() ? c->get<std::string>() : std::string();
}

// The range is half open: [100, 200] takes 100 but not 200, so adjoining ranges do not count a row
// twice. The term holds two placeholders, so the caller must add two values, start first.
std::string rangeTerm(std::string_view col) {
  return fmt::format("({} >= FROM_UNIXTIME(?) and {} < FROM_UNIXTIME(?))", col, col);
}

// The term of a single text.
Result<std::string> textTerm(std::string_view col, const std::string& text, std::string_view cond,
                             std::vector<db::Value>& vals) {
  // A text without a comparison is a substring search: "bo" is bound as "%bo%". The percent signs
  // belong to the bound value, and the statement shows only "like ?".
  if (cond.empty() || cond == "contains") {
    vals.emplace_back("%" + text + "%");
    return fmt::format("{} like ?", col);
  }
  if (cond == "equals") {
    vals.emplace_back(text);
    return fmt::format("{} = ?", col);
  }
  return Errf(ErrKind::Invalid, "invalid 'cond' in items, {}", cond);
}

// Converts the number first, then picks the operator, and adds the value only when both worked, so
// a refused term leaves vals as it was. For example 2.9 with "gte" gives "col >= ?" bound to 2.
Result<std::string> numberTerm(std::string_view col, const json& v, std::string_view cond,
                               std::vector<db::Value>& vals) {
  auto n = ToInt64(v);
  if (!n) return Errf(ErrKind::Invalid, "invalid 'value' in items, {}", nuvaro::json::Dump(v));
  std::string_view op;
  if (cond == "gt") {
    op = ">";
  } else if (cond == "lt") {
    op = "<";
  } else if (cond == "gte") {
    op = ">=";
  } else if (cond == "lte") {
    op = "<=";
  } else if (cond.empty() || cond == "equals" || cond == "contains") {
    // "contains" has no meaning of its own for a number, so it compares for equality like an empty
    // cond.
    op = "=";
  } else {
    // "range" ends here: a single number has no second bound.
    return Errf(ErrKind::Invalid, "invalid 'cond' in items, {}", cond);
  }
  vals.emplace_back(static_cast<long long>(*n));
  return fmt::format("{} {} ?", col, op);
}

// Tells apart two failures that ToInt64 reports alike: a value that is no number is named by its
// type, a number beyond 64 bits by its text.
Result<int64_t> convertToInt64(const json& v) {
  if (!v.is_number()) return Errf(ErrKind::Invalid, "unsupported numeric type: {}", TypeName(v));
  auto n = ToInt64(v);
  if (!n) return Errf(ErrKind::Invalid, "invalid 'value' in items, {}", nuvaro::json::Dump(v));
  return *n;
}

// A list value in the user list.
Result<std::string> convSlice(std::string_view col, bool isTime, const json& v, std::string_view cond,
                              std::vector<db::Value>& vals) {
  // Must come before front(), which is undefined on an empty array.
  if (v.empty()) return Err(ErrKind::Invalid, "empty slice provided");
  const json& first = v.front();
  if (first.is_string()) {
    // The parentheses keep this "or" apart from neighbouring "and" terms: ["a","b"] next to a name
    // condition gives "(f_id like ? or f_id like ?) and f_name like ?".
    std::string term = "(";
    for (size_t i = 0; i < v.size(); ++i) {
      // A mixed list can fail after values were added: ["a",1] has already added "%a%" when index
      // 1 is refused. The caller must drop vals on error, as sqlWhere does.
      if (!v[i].is_string()) {
        return Errf(ErrKind::Invalid, "element at index {} is not string: {}", i, TypeName(v[i]));
      }
      auto t = textTerm(col, v[i].get_ref<const std::string&>(), cond, vals);
      if (!t) return std::unexpected(t.error());
      if (i > 0) term += " or ";
      term += *t;
    }
    return term + ")";
  }
  if (first.is_number()) {
    // Two numbers only make sense as a time range, so a plain key refuses them whatever their
    // count.
    if (!isTime) return Errf(ErrKind::Invalid, "unsupported type for range operation: {}", TypeName(first));
    if (v.size() != 2) {
      return Errf(ErrKind::Invalid, "range operation requires exactly 2 values, got {}", v.size());
    }
    auto from = convertToInt64(v[0]);
    // The prefix says which end was bad: [1,"a"] answers "end value: unsupported numeric type:
    // string".
    if (!from) return Wrap(ErrKind::Invalid, from.error(), "start value: {}");
    auto to = convertToInt64(v[1]);
    if (!to) return Wrap(ErrKind::Invalid, to.error(), "end value: {}");
    // The comparison is not consulted for a pair of numbers; the pair alone makes the range.
    vals.emplace_back(static_cast<long long>(*from));
    vals.emplace_back(static_cast<long long>(*to));
    return rangeTerm(col);
  }
  return Errf(ErrKind::Invalid, "unsupported type for range operation: {}", TypeName(first));
}

// A list value in the event list.
Result<std::string> condRange(const Schema& s, std::string_view key, const json& v, std::vector<db::Value>& vals) {
  // Reads the whole list before counting, so the error can show what was read: [1,2.5,"x"] is
  // reported as "[1 2 0]".
  std::vector<int64_t> nums;
  nums.reserve(v.size());
  for (const auto& e : v) {
    if (e.is_number()) {
      auto n = ToInt64(e);
      if (!n) return Errf(ErrKind::Invalid, "invalid 'value' in items, {}", nuvaro::json::Dump(e));
      nums.push_back(*n);
    } else {
      nums.push_back(0);
    }
  }
  if (nums.size() != 2) return Errf(ErrKind::Invalid, "invalid range value, [{}]", fmt::join(nums, " "));
  // Looks only among the time keys, so two numbers on a plain key such as "desc" are refused as an
  // invalid key although the key itself is known.
  const Column* c = find(s.timeKeys, key);
  if (!c) return Errf(ErrKind::Invalid, "invalid 'key' in items, {}", key);
  vals.emplace_back(static_cast<long long>(nums[0]));
  vals.emplace_back(static_cast<long long>(nums[1]));
  return rangeTerm(c->col);
}

// One condition's term (the table of value types and comparisons).
Result<std::string> sqlValue(const Schema& s, std::string_view key, std::string_view col, bool isTime, const json& v,
                             std::string_view cond, std::vector<db::Value>& vals) {
  if (v.is_string()) return textTerm(col, v.get_ref<const std::string&>(), cond, vals);
  if (v.is_number()) return numberTerm(col, v, cond, vals);
  if (v.is_array()) {
    if (s.lists == ListValues::TextsOrTimeRange) return convSlice(col, isTime, v, cond, vals);
    return condRange(s, key, v, vals);
  }
  // true, false, null, object: never a bare column in the statement.
  return Errf(ErrKind::Invalid, "unsupported type: {}", TypeName(v));
}

// Terms the database could not run, refused before anything is built.
Result<void> checkRunnable(const Schema& s, const json& v, std::string_view cond) {
  // textTerm would refuse this as well; checking here lets Validate answer before a statement is
  // built.
  if (v.is_string() && isNumericCond(cond)) return Errf(ErrKind::Invalid, "invalid 'cond' in items, {}", cond);
  if (v.is_number()) {
    if (cond == "range") return Errf(ErrKind::Invalid, "invalid 'cond' in items, {}", cond);
    if (!ToInt64(v)) return Errf(ErrKind::Invalid, "invalid 'value' in items, {}", nuvaro::json::Dump(v));
    return {};
  }
  if (v.is_array()) {
    // Only the first element is looked at because convSlice also decides by it. The event list
    // ignores the comparison for list values, so nothing is checked for it there.
    if (s.lists == ListValues::TextsOrTimeRange && !v.empty() && v.front().is_string() && isNumericCond(cond)) {
      return Errf(ErrKind::Invalid, "invalid 'cond' in items, {}", cond);
    }
    // Checks only the size of the numbers. A wrong count or a mixed list passes here and is
    // refused by Build.
    for (const auto& e : v) {
      if (e.is_number() && !ToInt64(e)) {
        return Errf(ErrKind::Invalid, "invalid 'value' in items, {}", nuvaro::json::Dump(e));
      }
    }
    return {};
  }
  if (!v.is_string() && s.refuseOtherInValidate) {
    return Errf(ErrKind::Invalid, "unsupported type: {}", TypeName(v));
  }
  return {};
}

// Builds the WHERE text in two passes, plain keys first and time keys second, each with its own
// terms and values. A timeCreated range [1,2] followed by name equals "x" gives "(f_name = ?) and
// " plus the range, bound to x, 1, 2: the order of the placeholders, not of the items.
Result<std::string> sqlWhere(const Schema& s, Query& q) {
  if (q.Items.empty()) return std::string();
  std::vector<std::string> group, times;
  std::vector<db::Value> groupVals, timeVals;
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& item : q.Items) {
      std::string key = keyOf(item);
      const Column* c = find(s.keys, key);
      const Column* t = c ? nullptr : find(s.timeKeys, key);
      // Tested before the pass filter, so an unknown key is caught in the first pass even when it
      // follows time conditions.
      if (!c && !t) return Errf(ErrKind::Invalid, "invalid 'key' in items, {}", key);
      // Pass 0 keeps items with a plain column, pass 1 those with a time column. A bad term on a
      // plain key is therefore reported before one on a time key, whatever their order in the
      // request.
      if ((pass == 0) != (c != nullptr)) continue;
      static const json kNull;
      // An item without a value is treated as null, which sqlValue refuses by type.
      const json* v = valueOf(item);
      auto term = sqlValue(s, key, c ? c->col : t->col, t != nullptr, v ? *v : kNull, condOf(item),
                           pass == 0 ? groupVals : timeVals);
      // Values still sit in the local vectors here, so a failed term leaves nothing of this run in
      // q.values.
      if (!term) return std::unexpected(term.error());
      (pass == 0 ? group : times).push_back(std::move(*term));
    }
  }
  // Group values go first because the group stands first in the text; swapping the two loops would
  // bind values to the wrong placeholders.
  for (auto& v : groupVals) q.values.push_back(std::move(v));
  for (auto& v : timeVals) q.values.push_back(std::move(v));
  std::string g = fmt::format("{}", fmt::join(group, q.Or ? " or " : " and "));
  std::string tm = fmt::format("{}", fmt::join(times, " and "));
  // "and" binds tighter than "or" in SQL. Without the parentheses "a or b and t" would let rows
  // matching a through outside the time range.
  if (!group.empty() && !times.empty()) return " WHERE (" + g + ") and " + tm;
  if (!group.empty()) return " WHERE " + g;
  if (!times.empty()) return " WHERE " + tm;
  return std::string();
}

// Missing and null read as 0. A number written with a fraction or exponent is refused, even 1.0,
// because the parser stores it as a float.
Result<int64_t> readInt(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return 0;
  if (it->is_number_integer()) {
    // The JSON library keeps non-negative integers as unsigned, and reading one above INT64_MAX as
    // signed would wrap to a negative. 9223372036854775808 is refused here.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return Errf(ErrKind::Invalid, "invalid '{}', {}", name, nuvaro::json::Dump(*it));
    }
    return it->get<int64_t>();
  }
  return Errf(ErrKind::Invalid, "invalid '{}', {}", name, nuvaro::json::Dump(*it));
}

Result<bool> readBool(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return false;
  if (!it->is_boolean()) return Errf(ErrKind::Invalid, "invalid '{}', {}", name, nuvaro::json::Dump(*it));
  return it->get<bool>();
}

}  // namespace

// The select text ends in a space because the ordered text, starting with "FROM", is appended
// directly. The extern declaration in the header gives this const object external linkage, which
// Param needs to take it as a template argument across files.
const Schema Users{
    .table = "tbl_user",
    .keys = kUserKeys,
    .timeKeys = kUserTimeKeys,
    .sortKeys = kUserSortKeys,
    .lists = ListValues::TextsOrTimeRange,
    .refuseOtherInValidate = false,
    .select =
        "SELECT *, UNIX_TIMESTAMP(f_time_backup) as timeBackup, UNIX_TIMESTAMP(f_time_created) as "
        "timeCreated, UNIX_TIMESTAMP(f_time_updated) as timeUpdated ",
    .debugPrefix = "SELECT *",
    .debugOrdered = false,
    .listFail = "fail to get user list from DB",
};

// The debug prefix has no trailing space, unlike the select, since the log format puts one after
// it.
const Schema Events{
    .table = "tbl_event_log",
    .keys = kEventKeys,
    .timeKeys = kEventTimeKeys,
    .sortKeys = kEventSortKeys,
    .lists = ListValues::TimeRange,
    .refuseOtherInValidate = true,
    .select =
        "SELECT f_userid, f_ip, f_category, f_event, f_desc, f_json, UNIX_TIMESTAMP(f_time_created) as "
        "timeCreated ",
    .debugPrefix =
        "SELECT f_userid, f_ip, f_category, f_event, f_desc, f_json, UNIX_TIMESTAMP(f_time_created) "
        "as timeCreated",
    .debugOrdered = true,
    .listFail = "fail to get event list from DB",
};

std::optional<int64_t> ToInt64(const json& v) {
  // Must come before the integer test, which is true for unsigned numbers too and would skip the
  // range check.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    // [-2^63, 2^63): both bounds are exact doubles; NaN fails both tests.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
    // The range test has to come first: casting a double that does not fit is undefined behaviour.
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// The three ways the library stores a number share one name, so error texts do not depend on
// whether a client sent 1 or 1.0.
std::string_view TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "float64";
    default:
      return "unknown";
  }
}

// Texts are written without quotes, so "a b" and 3 print as "[a b 3]". That suits a log line but
// cannot be split back into values.
std::string FormatValues(std::span<const db::Value> vs) {
  std::string out = "[";
  for (size_t i = 0; i < vs.size(); ++i) {
    if (i > 0) out += ' ';
    switch (vs[i].kind()) {
      case db::Value::Kind::Null:
        out += "<nil>";
        break;
      case db::Value::Kind::Int:
        out += fmt::format("{}", vs[i].Int());
        break;
      case db::Value::Kind::Double:
        out += fmt::format("{}", vs[i].Double());
        break;
      case db::Value::Kind::Text:
        out += vs[i].Text();
        break;
    }
  }
  return out + "]";
}

// Checks only the shape of the body and ignores unknown members; keys, values and comparisons
// inside the items are left to Validate.
Result<Query> FromJSON(const json& j) {
  Query q;
  if (j.is_null()) return q;
  if (!j.is_object()) return Errf(ErrKind::Invalid, "invalid list query, {}", TypeName(j));
  if (auto it = j.find("items"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Errf(ErrKind::Invalid, "invalid 'items', {}", TypeName(*it));
    for (const auto& item : *it) {
      if (!item.is_object() && !item.is_null()) {
        return Errf(ErrKind::Invalid, "invalid 'items', element is {}", TypeName(item));
      }
      // A null item is kept as an empty object, so each entry is an object and Validate reports
      // its missing key.
      q.Items.push_back(item.is_null() ? json::object() : item);
    }
  }
  auto orv = readBool(j, "or");
  if (!orv) return std::unexpected(orv.error());
  q.Or = *orv;
  auto from = readInt(j, "from");
  if (!from) return std::unexpected(from.error());
  q.From = *from;
  auto size = readInt(j, "size");
  if (!size) return std::unexpected(size.error());
  q.Size = *size;
  if (auto it = j.find("sort"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Errf(ErrKind::Invalid, "invalid 'sort', {}", nuvaro::json::Dump(*it));
    q.Sort = it->get<std::string>();
  }
  auto asc = readBool(j, "asc");
  if (!asc) return std::unexpected(asc.error());
  q.Asc = *asc;
  return q;
}

// Uses ordered_json so members keep the order they are added in. An empty condition list is
// written as null, which FromJSON reads back as empty; the bound values are left out.
nlohmann::ordered_json ToJSON(const Query& q) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["items"] = nullptr;
  if (!q.Items.empty()) {
    j["items"] = nlohmann::ordered_json::array();
    for (const auto& item : q.Items) j["items"].push_back(nlohmann::ordered_json(item));
  }
  j["or"] = q.Or;
  j["from"] = q.From;
  j["size"] = q.Size;
  j["sort"] = q.Sort;
  j["asc"] = q.Asc;
  return j;
}

std::string String(const Query& q) { return nuvaro::json::Dump(ToJSON(q)); }
std::string StringPretty(const Query& q) { return nuvaro::json::DumpPretty(ToJSON(q)); }

// Changes the query as well as checking it: From -5 becomes 0 and Size 0 becomes 10. A negative
// Size is kept, and Build takes it as no limit. The page is already adjusted when an error is
// returned.
Result<void> Validate(const Schema& s, Query& q) {
  if (q.From < 0) q.From = 0;
  if (q.Size == 0) q.Size = 10;
  for (const auto& item : q.Items) {
    const json* key = member(item, "key");
    if (!key) return Err(ErrKind::Invalid, "not found 'key' in items");
    if (!key->is_string()) return Errf(ErrKind::Invalid, "invalid 'key' in items, {}", nuvaro::json::Dump(*key));
    const auto& k = key->get_ref<const std::string&>();
    if (!find(s.keys, k) && !find(s.timeKeys, k)) return Errf(ErrKind::Invalid, "invalid 'key' in items, {}", k);
    const json* v = valueOf(item);
    if (!v) return Err(ErrKind::Invalid, "not found 'value' in items");
    std::string cond;
    if (const json* c = member(item, "cond")) {
      if (!c->is_string()) return Errf(ErrKind::Invalid, "invalid 'cond' in items, {}", nuvaro::json::Dump(*c));
      cond = c->get<std::string>();
      if (std::find(kConds.begin(), kConds.end(), cond) == kConds.end()) {
        return Errf(ErrKind::Invalid, "invalid 'cond' in items, {}", cond);
      }
    }
    if (auto r = checkRunnable(s, *v, cond); !r) return r;
  }
  if (!q.Sort.empty() && !find(s.sortKeys, q.Sort)) return Errf(ErrKind::Invalid, "invalid 'sort', {}", q.Sort);
  return {};
}

Result<Statements> Build(const Schema& s, Query& q) {
  // Starting from empty lets the same query be built again without piling up values from the
  // earlier run.
  q.values.clear();
  auto where = sqlWhere(s, q);
  if (!where) {
    q.values.clear();
    return std::unexpected(where.error());
  }
  Statements st;
  st.where = std::move(*where);
  // The where text is empty or starts with its own space, so no separator is written after the
  // table.
  st.base = fmt::format("FROM {}{}", s.table, st.where);
  st.count = "SELECT count(f_seq) " + st.base;
  // A sort field not in the table falls back to f_seq, so its text stays out of the statement even
  // when Validate was skipped.
  const Column* sc = q.Sort.empty() ? nullptr : find(s.sortKeys, q.Sort);
  st.ordered =
      fmt::format("{} order by {} {}", st.base, sc ? sc->col : std::string_view("f_seq"), q.Asc ? "asc" : "desc");
  // Size and From are 64-bit integers, so printing them directly can add only digits and a sign.
  // Size 20 and From 40 give " LIMIT 20 OFFSET 40"; with Size 0 or less both parts are left out.
  if (q.Size > 0) st.ordered += fmt::format(" LIMIT {} OFFSET {}", q.Size, q.From);
  st.list = std::string(s.select) + st.ordered;
  return st;
}

// Builds once and uses q.values for both statements. That works because they share the same base
// and neither select text has a placeholder. The total covers all matching rows, while the rows
// hold one page.
Result<Page> Run(const logger::Log& log, db::Querier& db, const Schema& s, Query& q) {
  auto st = Build(s, q);
  if (!st) return std::unexpected(st.error());
  if (!s.debugOrdered) log.Debugf("{} {} {}", s.debugPrefix, st->base, FormatValues(q.values));
  Page page;
  auto cnt = db.QueryRow(st->count, db::Args(q.values));
  // The error's own text comes after the given arguments, so {0} is the base and {1} the database
  // error.
  if (!cnt) return Wrap(cnt.error(), "fail to get total count, {1}, SELECT count(f_seq) {0}", st->base);
  // The total stays 0 when there is no row, no column, or a NULL in the first column.
  if (cnt->has_value() && !(*cnt)->Values().empty() && (*cnt)->Values()[0]) {
    page.total = std::strtoll((*cnt)->Values()[0]->c_str(), nullptr, 10);
  }
  if (s.debugOrdered) log.Debugf("{} {} {}", s.debugPrefix, st->ordered, FormatValues(q.values));
  auto rows = db.Query(st->list, db::Args(q.values));
  if (!rows) return Wrap(rows.error(), "{}, {}", s.listFail);
  page.rows = std::move(*rows);
  return page;
}

}  // namespace nuvaro::list
