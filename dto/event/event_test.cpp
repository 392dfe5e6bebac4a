/*
 * Checks what the event code does without a database: name lookup, JSON output, the clean-up
 * cut-off, list parameters and the refusal of a null handle. The cut-off cases switch the
 * process's time zone through LocalZone and give their expected instants in UTC, so the results do
 * not depend on where the tests run.
 */
#include "dto/event/event.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

namespace nuvaro::event {
namespace {

using nlohmann::json;

TEST(Event, NewEventCanonicalisesNames) {
  struct Case {
    const char* category;
    const char* type;
    // Refused cases leave out the two members below, which are then null pointers; the loop must
    // move on before it reads them.
    std::string err;  // empty: accepted
    const char* wantCategory;
    const char* wantType;
  };
  // Letter case is ignored but spaces are not trimmed: " admin" is refused, and its error shows
  // two spaces because the text is quoted as passed.
  const Case cases[] = {
      {"admin", "login", "", "ADMIN", "LOGIN"},
      {"User", "Shared_Add", "", "USER", "SHARED_ADD"},
      {"SAMBA", "mobile_backup", "", "SAMBA", "MOBILE_BACKUP"},
      {"user", "shared_update", "", "USER", "SHARED_UPDATE"},
      {"guest", "login", "no such event category, guest"},
      {"admin", "Log_In", "no such event type, Log_In"},
      {"admin", "", "no such event type, "},
      {" admin", "login", "no such event category,  admin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.category) + "/" + c.type);
    auto e = NewEvent("u1", "10.0.0.9", c.category, c.type, json{{"k", 1}}, "d", 77);
    if (!c.err.empty()) {
      ASSERT_FALSE(e.has_value());
      EXPECT_EQ(e.error().msg, c.err);
      continue;
    }
    ASSERT_TRUE(e.has_value()) << e.error().msg;
    EXPECT_EQ(e->Category, c.wantCategory);
    EXPECT_EQ(e->Event, c.wantType);
    EXPECT_EQ(e->UserID, "u1");
    EXPECT_EQ(e->Time, 77);
  }
}

TEST(Event, AllTypesByName) {
  // Guards the rule that a name's position equals its enumerator's value, on which both lookup and
  // String depend.
  for (size_t i = 0; i < kTypeNames.size(); ++i) {
    auto t = NewEventType(kTypeNames[i]);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(static_cast<size_t>(*t), i);
    EXPECT_EQ(String(*t), kTypeNames[i]);
  }
  // Pins the count and one late value, so inserting a type in the middle of the list shows up
  // here.
  EXPECT_EQ(kTypeNames.size(), 11u);
  EXPECT_EQ(String(EventType::DISK_FULL), "DISK_FULL");
  EXPECT_EQ(static_cast<int>(EventType::SHARED_ADD), 8);
}

TEST(Event, JSONForm) {
  auto e = NewEvent("u1", "1.2.3.4", "admin", "user_add", nullptr, "", 5);
  ASSERT_TRUE(e.has_value());
  // The keys appear in the order toJSON assigns them, not alphabetically, and an absent detail is
  // written as null.
  EXPECT_EQ(
      e->String(),
      R"({"userID":"u1","ip":"1.2.3.4","category":"ADMIN","event":"USER_ADD","desc":"","detail":null,"timeCreated":5})");
  e->Detail = json{{"id", "u1"}};
  EXPECT_EQ(e->StringPretty(),
            "{\n  \"userID\": \"u1\",\n  \"ip\": \"1.2.3.4\",\n  \"category\": \"ADMIN\",\n  \"event\": \"USER_ADD\",\n"
            "  \"desc\": \"\",\n  \"detail\": {\n    \"id\": \"u1\"\n  },\n  \"timeCreated\": 5\n}");
}

// Local time zone for the duration of a test.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the changed TZ; localtime_r alone need not do so.
    tzset();
  }
  ~LocalZone() {
    // old_ stays empty when TZ was not set, and the variable is then removed again.
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

// Takes calendar numbers as people write them, while tm counts years from 1900 and months from 0:
// 2025 and 8 become 125 and 7. timegm ignores TZ, so an active LocalZone does not shift the
// result.
std::time_t UTC(int y, int mon, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return timegm(&tm);
}

TEST(Event, CleanBeforeIsLocalMidnightMinusDays) {
  struct Case {
    const char* tz;
    int days;
    std::time_t now;
    std::time_t want;
  };
  // In the spring case, 2 April less 5 days is 28 March, whose midnight in CET is 23:00 UTC on the
  // 27th. Subtracting 5 times 86400 seconds from the midnight of 2 April would land an hour
  // earlier.
  const Case cases[] = {
      // 15:00 on 19 August, 90 days: midnight starting 21 May.
      {"Europe/Berlin", 90, UTC(2025, 8, 19, 13, 0, 0), UTC(2025, 5, 20, 22, 0, 0)},
      {"Asia/Seoul", 90, UTC(2025, 8, 19, 6, 0, 0), UTC(2025, 5, 20, 15, 0, 0)},
      // 0 days: the last local midnight.
      {"Europe/Berlin", 0, UTC(2025, 8, 19, 13, 0, 0), UTC(2025, 8, 18, 22, 0, 0)},
      // Across the spring change: the earlier day keeps its own midnight (CET).
      {"Europe/Berlin", 5, UTC(2024, 4, 2, 8, 0, 0), UTC(2024, 3, 27, 23, 0, 0)},
      // Just after local midnight, already the new day.
      {"Asia/Seoul", 1, UTC(2024, 12, 31, 15, 0, 1), UTC(2024, 12, 30, 15, 0, 0)},
      // Across a year.
      {"UTC", 3, UTC(2025, 1, 2, 12, 0, 0), UTC(2024, 12, 30, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.days));
    // Lives for one pass of the loop, so the old zone is back before the next case sets its own.
    LocalZone z(c.tz);
    EXPECT_EQ(CleanBefore(c.days, c.now), c.want);
  }

  // Retentions beyond an int: never a wrap to "today" or to the future.
  LocalZone z("UTC");
  const std::time_t now = UTC(2025, 8, 19, 13, 0, 0);
  // A negative retention moves the cut-off forward: -1 gives tomorrow's midnight.
  EXPECT_EQ(CleanBefore(-1, now), UTC(2025, 8, 20, 0, 0, 0));
  // The first value is one more than an int holds, and the second would become 0 if cut to 32
  // bits.
  for (int64_t days : {int64_t{2147483648}, int64_t{4294967296}, INT64_MAX}) {
    SCOPED_TRACE(days);
    EXPECT_LT(CleanBefore(days, now), 0);  // before every event: nothing goes
  }
  for (int64_t days : {int64_t{-2147483649}, INT64_MIN}) {
    SCOPED_TRACE(days);
    EXPECT_GT(CleanBefore(days, now), now);  // after every event, as any negative retention
  }
}

TEST(Event, ListParamValidatesEventKeys) {
  // The body parses even with a boolean for a text key; it is Validate that refuses it.
  auto q = ListParam::FromJSON(json::parse(R"({"items":[{"key":"desc","value":true}]})"));
  ASSERT_TRUE(q.has_value());
  auto v = q->Validate();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().msg, "unsupported type: bool");

  q = ListParam::FromJSON(json::parse(R"({"sort":"event"})"));
  ASSERT_TRUE(q.has_value());
  ASSERT_TRUE(q->Validate().has_value());
  // The body gave no size, so 10 is the default.
  EXPECT_EQ(q->Size, 10);
  EXPECT_EQ(q->String(), R"({"items":null,"or":false,"from":0,"size":10,"sort":"event","asc":false})");
}

TEST(EventInit, MissingHandle) {
  auto r = Init(nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg, "db is nil");
}

}  // namespace
}  // namespace nuvaro::event
