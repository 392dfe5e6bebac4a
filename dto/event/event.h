#pragma once
// The event log: what happened on the server, in tbl_event_log.
//
// Recording code builds an Event with NewEvent (which checks and canonicalises
// the category and type) and stores it with Add. Administrators page through
// the log with List; an hourly task removes old events with Cleaner.

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/db/db.h"
#include "common/logger/logger.h"
#include "dto/list/list.h"
#include "platform/error/error.h"

namespace nuvaro::event {

enum class EventCategory : int { ADMIN = 0, USER = 1, SAMBA = 2 };

enum class EventType : int {
  LOGIN = 0,
  USER_ADD,
  USER_DELETE,
  USER_UPDATE,
  USER_DISABLE,
  SVC_MODE_UPDATE,
  MOBILE_BACKUP,
  DISK_FULL,
  SHARED_ADD,
  SHARED_DELETE,
  SHARED_UPDATE,
};

inline constexpr std::array<std::string_view, 3> kCategoryNames = {"ADMIN", "USER", "SAMBA"};
inline constexpr std::array<std::string_view, 11> kTypeNames = {
    "LOGIN",         "USER_ADD",  "USER_DELETE", "USER_UPDATE",   "USER_DISABLE",  "SVC_MODE_UPDATE",
    "MOBILE_BACKUP", "DISK_FULL", "SHARED_ADD",  "SHARED_DELETE", "SHARED_UPDATE",
};

std::string_view String(EventCategory c) noexcept;
std::string_view String(EventType t) noexcept;

// Any letter case. Errors: "no such event category, %s" / "no such event
// type, %s" with the text as passed.
Result<EventCategory> NewEventCategory(std::string_view text);
Result<EventType> NewEventType(std::string_view text);

struct Event {
  std::string UserID;
  std::string IP;
  std::string Category;  // name in capitals
  std::string Event;     // the type's name in capitals
  std::string Desc;
  nlohmann::json Detail;  // a JSON object, or null when absent
  int64_t Time = 0;       // Unix seconds

  // Inserts the event (the database stamps its time); a MOBILE_BACKUP event
  // also stamps the user's backup time. Errors: "fail to write event log,
  // %s, %s", "fail to update mobile backup time in user table, %s, %s".
  Result<void> Add() const;

  std::string String() const;        // compact JSON
  std::string StringPretty() const;  // indented by two spaces
};

void to_json(nlohmann::ordered_json& j, const Event& e);
void to_json(nlohmann::json& j, const Event& e);

// Checks and canonicalises category and type; the rest is kept as given.
Result<Event> NewEvent(std::string userID, std::string ip, std::string_view category, std::string_view type,
                       nlohmann::json detail, std::string desc, int64_t time);

// Gives the package its database handle. Error: "db is nil" (start-up stops).
Result<void> Init(std::shared_ptr<db::DB> db);

// Deletes every event created up to and including local midnight `days`
// calendar days before today's; returns the number deleted. Error: "fail to
// clean event log, %s".
// Days beyond a million either way count as a million (before every event,
// or after every event).
Result<int64_t> Cleaner(int64_t days);
Result<int64_t> Cleaner(int64_t days, std::time_t now);
// The cut-off instant of Cleaner at the given time.
std::time_t CleanBefore(int64_t days, std::time_t now);

// The event-list query.
using ListParam = list::Param<list::Events>;

struct Page {
  std::vector<struct Event> Items;
  int64_t Total = 0;
};

// One page of the log and the number of all matching events. Errors: the
// query's own, "fail to get total count, %s, SELECT count(f_seq) %s", "fail
// to get event list from DB, %s", "fail to convert event from db event, %s".
Result<Page> List(const logger::Log& log, ListParam& q);

}  // namespace nuvaro::event
