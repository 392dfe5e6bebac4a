/*
 * Turns event records into table rows and back, around one database handle shared by the whole
 * process. Until Init has stored that handle, Add, List and Cleaner return an error instead of
 * running a statement. Writing goes from NewEvent, which checks both names, to Add, which inserts
 * the row. Reading goes the other way: List has list::Run fetch a page, then passes its rows
 * through readRow and toEvent, so stored names face the same check as new ones. Cleaner deletes by
 * a cut-off that CleanBefore works out in local time.
 */
#include "dto/event/event.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "platform/json/json.h"
#include "platform/strings/strings.h"

namespace nuvaro::event {

namespace {

// Callers share this one pointer, which is empty until Init assigns it. It is deliberately not
// deleted, so code that runs during exit cannot meet a destroyed handle.
std::shared_ptr<db::DB>& handle() {
  static auto* h = new std::shared_ptr<db::DB>();  // lives until the process ends
  return *h;
}

// The index of the matching name becomes the enum value, so the name arrays must keep the order of
// their enumerators: "disk_full" matches index 7, which is EventType::DISK_FULL.
template <class E, size_t N>
std::optional<E> lookup(const std::array<std::string_view, N>& names, std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    if (strings::EqualFoldASCII(names[i], text)) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The image of one row of the event list.
struct DBEvent {
  std::string UserID, IP, Category, Event, Desc, Json;
  int64_t Time = 0;
};

Result<DBEvent> readRow(const db::Row& r) {
  DBEvent d;
  struct Col {
    const char* name;
    std::string* into;
  };
  // Pairs each text column with the member it fills, so one loop applies the same NULL check to
  // all six.
  const Col cols[] = {{"f_userid", &d.UserID}, {"f_ip", &d.IP},     {"f_category", &d.Category},
                      {"f_event", &d.Event},   {"f_desc", &d.Desc}, {"f_json", &d.Json}};
  for (const auto& c : cols) {
    auto v = r.Get(c.name);
    if (!v) return Errf("converting NULL to text is unsupported: {}", c.name);
    *c.into = std::move(*v);
  }
  // The query must expose the creation time under this name, not as f_time_created.
  auto t = r.Get("timeCreated");
  if (!t) return Err("converting NULL to int64 is unsupported: timeCreated");
  d.Time = r.Int("timeCreated");
  return d;
}

// event of dbEvent.
Result<Event> toEvent(const DBEvent& d) {
  // Null stands in for the detail until the stored text has been parsed below.
  auto e = NewEvent(d.UserID, d.IP, d.Category, d.Event, nullptr, d.Desc, d.Time);
  if (!e) return Wrap(e.error(), "fail to convert event from db event, {}");
  auto j = json::Parse(d.Json);
  // JSON null must pass, because Add stores an event without detail as the text null. An array
  // such as [1] is refused.
  if (!j || !(j->is_object() || j->is_null())) {
    return Errf("fail to convert event from db event, {}", "detail is not a JSON object");
  }
  e->Detail = std::move(*j);
  return e;
}

// With ordered_json the keys keep the order of the assignments below; plain json sorts them by
// name.
template <class J>
J toJSON(const Event& e) {
  J j = J::object();
  j["userID"] = e.UserID;
  j["ip"] = e.IP;
  j["category"] = e.Category;
  j["event"] = e.Event;
  j["desc"] = e.Desc;
  j["detail"] = J(e.Detail);
  j["timeCreated"] = e.Time;
  return j;
}

}  // namespace

std::string_view String(EventCategory c) noexcept {
  // A negative value turns into a huge index here, so the single comparison below catches both
  // ends of the range.
  auto i = static_cast<size_t>(c);
  return i < kCategoryNames.size() ? kCategoryNames[i] : "UNKNOWN";
}

std::string_view String(EventType t) noexcept {
  auto i = static_cast<size_t>(t);
  return i < kTypeNames.size() ? kTypeNames[i] : "UNKNOWN";
}

Result<EventCategory> NewEventCategory(std::string_view text) {
  if (auto c = lookup<EventCategory>(kCategoryNames, text)) return *c;
  return Errf(ErrKind::Invalid, "no such event category, {}", text);
}

Result<EventType> NewEventType(std::string_view text) {
  if (auto t = lookup<EventType>(kTypeNames, text)) return *t;
  return Errf(ErrKind::Invalid, "no such event type, {}", text);
}

Result<Event> NewEvent(std::string userID, std::string ip, std::string_view category, std::string_view type,
                       nlohmann::json detail, std::string desc, int64_t time) {
  // The category is checked first, so when both names are wrong the error speaks of the category.
  auto c = NewEventCategory(category);
  if (!c) return std::unexpected(c.error());
  auto t = NewEventType(type);
  if (!t) return std::unexpected(t.error());
  Event e;
  e.UserID = std::move(userID);
  e.IP = std::move(ip);
  // Stores the table's spelling, not the caller's: "user_add" becomes USER_ADD. Add relies on this
  // when it compares the type exactly.
  e.Category = std::string(String(*c));
  e.Event = std::string(String(*t));
  e.Desc = std::move(desc);
  e.Detail = std::move(detail);
  e.Time = time;
  return e;
}

void to_json(nlohmann::ordered_json& j, const Event& e) { j = toJSON<nlohmann::ordered_json>(e); }
void to_json(nlohmann::json& j, const Event& e) { j = toJSON<nlohmann::json>(e); }

std::string Event::String() const { return json::Dump(toJSON<nlohmann::ordered_json>(*this)); }
std::string Event::StringPretty() const { return json::DumpPretty(toJSON<nlohmann::ordered_json>(*this)); }

Result<void> Event::Add() const {
  const auto& db = handle();
  if (!db) return Errf("fail to write event log, {}, {}", String(), "db is nil");
  std::string detail = json::Dump(Detail);
  auto r = db->Exec(
      "insert into tbl_event_log(f_userid, f_ip, f_category, f_event, f_desc, f_json) values(?, ?, ?, ?, ?, ?)",
      {std::string_view(UserID), std::string_view(IP), std::string_view(Category), std::string_view(Event),
       std::string_view(Desc), std::string_view(detail)});
  if (!r) return Wrap(r.error(), "fail to write event log, {}, {}", String());
  if (Event == kTypeNames[static_cast<size_t>(EventType::MOBILE_BACKUP)]) {
    // Runs after the insert, and nothing here undoes that insert if the update fails.
    auto u = db->Exec("update tbl_user set f_time_backup=now() where f_id=?", {std::string_view(UserID)});
    if (!u) return Wrap(u.error(), "fail to update mobile backup time in user table, {}, {}", String());
  }
  return {};
}

Result<void> Init(std::shared_ptr<db::DB> db) {
  if (!db) return Err("db is nil");
  // A null argument has been turned away by now, so it cannot replace an earlier handle.
  handle() = std::move(db);
  return {};
}

std::time_t CleanBefore(int64_t days, std::time_t now) {
  // Some 2700 years: far beyond any event, and the date arithmetic stays in range.
  constexpr int64_t kMaxDays = 1000000;
  // Must come before the cast to int below: 4294967296 would otherwise shrink to 0 and mean today.
  days = std::clamp(days, -kMaxDays, kMaxDays);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // For 19 August and 90 days the day becomes -71, which mktime turns into 21 May.
  tm.tm_mday -= static_cast<int>(days);  // mktime normalises across months and years
  tm.tm_isdst = -1;                      // let the date decide daylight saving
  return std::mktime(&tm);
}

Result<int64_t> Cleaner(int64_t days) { return Cleaner(days, std::time(nullptr)); }

Result<int64_t> Cleaner(int64_t days, std::time_t now) {
  const auto& db = handle();
  if (!db) return Errf("fail to clean event log, {}", "db is nil");
  auto r = db->Exec("delete from tbl_event_log where f_time_created <= FROM_UNIXTIME(?)",
                    {static_cast<long long>(CleanBefore(days, now))});
  if (!r) return Wrap(r.error(), "fail to clean event log, {}");
  return r->RowsAffected;
}

Result<Page> List(const logger::Log& log, ListParam& q) {
  const auto& db = handle();
  if (!db) return Errf("{}, {}", list::Events.listFail, "db is nil");
  auto page = list::Run(log, *db, list::Events, q);
  if (!page) return std::unexpected(page.error());
  Page out;
  out.Total = page->total;
  out.Items.reserve(page->rows.size());
  for (const auto& row : page->rows) {
    auto d = readRow(row);
    // One unreadable row fails the whole page. This error needs the list prefix, while toEvent's
    // errors already carry their own.
    if (!d) return Wrap(d.error(), "{}, {}", list::Events.listFail);
    auto e = toEvent(*d);
    if (!e) return std::unexpected(e.error());
    out.Items.push_back(std::move(*e));
  }
  return out;
}

}  // namespace nuvaro::event
