#include "automation/timing.h"

#include <gtest/gtest.h>

#include <ctime>

#include "platform/timezone.h"
#include "support/temp_config.h"

namespace kv::automation {
namespace {

// Every case runs in a zone with daylight saving: 2026-03-29 02:00 -> 03:00 (CET -> CEST).
// Windows takes its zone from the system's settings: its C runtime reads TZ only as a fixed
// offset with US rules, so the cases run there where the system keeps Central European time.
class TimingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::tzset();
#ifdef _WIN32
    const auto hour = [](std::int64_t unix) { return platform::ToLocalClock(unix).hour; };
    // 2026-01-10 09:00Z, 2026-06-01 08:00Z, 2026-03-29 01:30Z, 2026-10-25 01:30Z.
    if (hour(1768035600) != 10 || hour(1780300800) != 10 || hour(1774747800) != 3 ||
        hour(1792891800) != 2) {
      GTEST_SKIP() << "the system's time zone is not Central European time";
    }
#endif
  }
  void TearDown() override {
    tz_.reset();
    ::tzset();
  }
#ifdef _WIN32
  std::unique_ptr<kv::testing::ScopedEnv> tz_ =
      std::make_unique<kv::testing::ScopedEnv>("TZ", nullptr);
#else
  std::unique_ptr<kv::testing::ScopedEnv> tz_ =
      std::make_unique<kv::testing::ScopedEnv>("TZ", "Europe/Berlin");
#endif
};

TimePoint At(const char* text) {
  auto t = ParseScheduleTime(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(TimePoint{});
}

std::string Utc(std::optional<TimePoint> t) {
  if (!t) return "none";
  std::time_t s = std::chrono::system_clock::to_time_t(*t);
  std::tm tm{};
#ifdef _WIN32
  ::gmtime_s(&tm, &s);
#else
  ::gmtime_r(&s, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

TEST_F(TimingTest, TimeTextsInSixLayouts) {
  struct Case {
    const char* text;
    const char* utc;  // "none": not a time
  };
  const Case cases[] = {
      {"2026-06-01T10:00:00.250+02:00", "2026-06-01T08:00:00Z"},
      {"2026-06-01T10:00:00Z", "2026-06-01T10:00:00Z"},
      {"2026-01-10T10:00:00-05:30", "2026-01-10T15:30:00Z"},
      {"2026-01-10 10:00:00", "2026-01-10T09:00:00Z"},  // wall clock, CET
      {"2026-06-01T10:00:00", "2026-06-01T08:00:00Z"},  // wall clock, CEST
      {"2026-06-01T10:00", "2026-06-01T08:00:00Z"},
      {"  2026-06-01 10:00  ", "2026-06-01T08:00:00Z"},
      {"", "none"},
      {"   ", "none"},
      {"2026-06-01 10:00:00Z", "none"},  // a zone needs the T layout
      {"2026-06-01T10:00Z", "none"},     // and seconds
      {"2026-06-01 10:00:00.5", "none"},
      {"2026-02-30 10:00", "none"},
      {"2026-06-01 24:00", "none"},
      {"2026-6-01 10:00", "none"},
      {"0001-01-01 00:00:00", "none"},  // beyond what the clock can count
      // The bound is the instant's: a local text of the year after the last reads while its
      // instant is inside, and an offset cannot carry a time past it.
      {"2201-01-01 00:30:00", "2200-12-31T23:30:00Z"},
      {"2200-12-31T23:59:00-05:00", "none"},
      {"1700-01-01T00:30:00+01:00", "none"},
      {"yesterday", "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utc(ParseScheduleTime(c.text)), c.utc) << c.text;
  }
  EXPECT_EQ(FormatScheduleTime(At("2026-06-01T08:00:07Z")), "2026-06-01 10:00:07");
  // What is written at the last instant reads back as that instant.
  const auto last = At("2200-12-31T23:59:59Z");
  EXPECT_EQ(FormatScheduleTime(last), "2201-01-01 00:59:59");
  EXPECT_EQ(Utc(ParseScheduleTime(FormatScheduleTime(last))), "2200-12-31T23:59:59Z");
}

TEST_F(TimingTest, RunsAreWrittenAsInstantsThatTheRepeatedHourCannotMove) {
  // 2026-10-25 03:00 CEST -> 02:00 CET: the wall clock shows 02:00 to 02:59 twice.
  const TimePoint first = At("2026-10-25T00:30:00Z");
  const TimePoint second = At("2026-10-25T01:30:00Z");
  EXPECT_EQ(FormatScheduleInstant(first), "2026-10-25T02:30:00+02:00");
  EXPECT_EQ(FormatScheduleInstant(second), "2026-10-25T02:30:00+01:00");
  EXPECT_EQ(FormatScheduleInstant(At("2026-01-10T09:00:05Z")), "2026-01-10T10:00:05+01:00");
  for (TimePoint t : {first, second}) {
    EXPECT_EQ(Utc(ParseScheduleTime(FormatScheduleInstant(t))), Utc(t));
  }
  // An interval schedule that ran at either 02:30 is due 5 minutes after that very run.
  api::Schedule s;
  s.schedule_type = "interval";
  s.interval_minutes = 5;
  s.created_at = "2026-10-24 12:00:00";
  for (TimePoint t : {first, second}) {
    s.last_run = FormatScheduleInstant(t);
    EXPECT_EQ(Utc(ScheduleOccurrence(t + std::chrono::minutes(5), s)),
              Utc(t + std::chrono::minutes(5)));
    EXPECT_EQ(Utc(NextScheduleOccurrence(t, s)), Utc(t + std::chrono::minutes(5)));
  }
  // Runs written before in the local layout are still read.
  s.last_run = "2026-06-01 10:00:00";
  EXPECT_EQ(Utc(ScheduleOccurrence(At("2026-06-01T08:07:00Z"), s)), "2026-06-01T08:05:00Z");
}

TEST_F(TimingTest, ClocksAndWeekdays) {
  struct ClockCase {
    const char* text;
    int hour, minute;  // -1: invalid
  };
  const ClockCase clocks[] = {{"3:00", 3, 0},   {"07:30:00", 7, 30}, {" 23:59 ", 23, 59},
                              {"24:00", -1, 0}, {"12:60", -1, 0},    {"7", -1, 0},
                              {"a:10", -1, 0},  {"", -1, 0}};
  for (const auto& c : clocks) {
    auto got = ParseClock(c.text);
    if (c.hour < 0) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->hour, c.hour) << c.text;
      EXPECT_EQ(got->minute, c.minute) << c.text;
    }
  }
  EXPECT_EQ(WeeklyDays("1, 3 ,x,3"), (std::set<int>{1, 3}));
  EXPECT_EQ(WeeklyDays("0,8"), std::set<int>{});
  EXPECT_EQ(WeeklyDays("7"), std::set<int>{7});
}

TEST_F(TimingTest, WallClockInTheSpringGapMovesToTheFirstShownMinute) {
  EXPECT_EQ(Utc(LocalWallClock(2026, 3, 29, 2, 30)), "2026-03-29T01:00:00Z");  // 03:00 CEST
  EXPECT_EQ(Utc(LocalWallClock(2026, 3, 29, 1, 30)), "2026-03-29T00:30:00Z");
  EXPECT_EQ(Utc(LocalWallClock(2026, 3, 29, 3, 30)), "2026-03-29T01:30:00Z");
}

api::Schedule Sched(std::string type, std::string created, std::string last = "") {
  api::Schedule s;
  s.id = 1;
  s.schedule_type = std::move(type);
  s.created_at = std::move(created);
  s.last_run = std::move(last);
  return s;
}

TEST_F(TimingTest, LatestDueOccurrenceAfterTheBaseline) {
  struct Case {
    const char* name;
    api::Schedule s;
    const char* now;
    const char* due;  // UTC, or "none"
  };
  auto daily = [](const char* clock, const char* created, const char* last = "") {
    auto s = Sched(" Daily ", created, last);
    s.time_of_day = clock;
    return s;
  };
  auto weekly = [](const char* days, const char* clock) {
    auto s = Sched("weekly", "2026-03-01 00:00:00");
    s.days_of_week = days;
    s.time_of_day = clock;
    return s;
  };
  auto interval = [](long long minutes, const char* last) {
    auto s = Sched("interval", "2026-03-01 00:00:00", last);
    s.interval_minutes = minutes;
    return s;
  };
  auto once = [](const char* run_at, const char* created, const char* last = "") {
    auto s = Sched("ONCE", created, last);
    s.run_at = run_at;
    return s;
  };
  const Case cases[] = {
      {"daily created after today's time", daily("3:00", "2026-03-18 10:00:00"),
       "2026-03-18 23:00:00", "none"},
      {"daily first due next morning", daily("3:00", "2026-03-18 10:00:00"), "2026-03-19 03:00:00",
       "2026-03-19T02:00:00Z"},
      {"daily in the spring gap", daily("2:30", "2026-03-28 12:00:00"), "2026-03-29 09:00:00",
       "2026-03-29T01:00:00Z"},
      {"daily ran seconds after its time",
       daily("03:00", "2026-03-01 00:00:00", "2026-03-18 03:00:20"), "2026-03-18 12:00:00", "none"},
      {"daily after a long pause: only the latest",
       daily("02:00", "2026-03-01 00:00:00", "2026-03-10 02:00:05"), "2026-03-18 09:00:00",
       "2026-03-18T01:00:00Z"},
      {"weekly on Sundays", weekly("7", "10:00"), "2026-03-18 12:00:00", "2026-03-15T09:00:00Z"},
      {"weekly with no valid day", weekly("0,8", "10:00"), "2026-03-18 12:00:00", "none"},
      {"weekly Monday and Wednesday", weekly("1, 3 ,x", "10:00"), "2026-03-18 09:00:00",
       "2026-03-16T09:00:00Z"},
      {"weekly without a clock", weekly("1", "x"), "2026-03-18 09:00:00", "none"},
      {"interval 15 from 10:00 at 10:52", interval(15, "2026-03-18 10:00:00"),
       "2026-03-18 10:52:00", "2026-03-18T09:45:00Z"},
      {"interval not yet one period", interval(15, "2026-03-18 10:00:00"), "2026-03-18 10:14:59",
       "none"},
      {"interval of one minute", interval(1, "2026-03-18 10:00:00"), "2026-03-18 11:00:00", "none"},
      {"interval beyond the clock", interval(1LL << 40, "2026-03-18 10:00:00"),
       "2026-03-18 11:00:00", "none"},
      {"once due", once("2026-03-18 08:00", "2026-03-17 10:00:00"), "2026-03-18 09:00:00",
       "2026-03-18T07:00:00Z"},
      {"once already run", once("2026-03-18 08:00", "2026-03-17 10:00:00", "2026-03-18 08:00:01"),
       "2026-03-18 09:00:00", "none"},
      {"once before its creation", once("2026-03-17 08:00", "2026-03-17 10:00:00"),
       "2026-03-18 09:00:00", "none"},
      {"unknown type", Sched("hourly", "2026-03-01 00:00:00"), "2026-03-18 09:00:00", "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utc(ScheduleOccurrence(At(c.now), c.s)), c.due) << c.name;
  }
}

TEST_F(TimingTest, NextOccurrence) {
  auto s = Sched("daily", "2026-03-01 00:00:00");
  s.time_of_day = "03:00";
  EXPECT_EQ(Utc(NextScheduleOccurrence(At("2026-03-18 03:00:20"), s)), "2026-03-19T02:00:00Z");
  EXPECT_EQ(Utc(NextScheduleOccurrence(At("2026-03-18 02:59:00"), s)), "2026-03-18T02:00:00Z");

  auto i = Sched("interval", "2026-03-01 00:00:00");
  i.interval_minutes = 30;
  EXPECT_EQ(Utc(NextScheduleOccurrence(At("2026-03-18 10:05:00"), i)), "2026-03-18T09:35:00Z");

  auto w = Sched("weekly", "2026-03-01 00:00:00");
  w.time_of_day = "10:00";
  w.days_of_week = "3";  // Wednesday
  EXPECT_EQ(Utc(NextScheduleOccurrence(At("2026-03-18 10:00:00"), w)), "2026-03-25T09:00:00Z");
  w.days_of_week = "0";
  EXPECT_EQ(Utc(NextScheduleOccurrence(At("2026-03-18 10:00:00"), w)), "none");

  auto o = Sched("once", "2026-03-01 00:00:00");
  o.run_at = "2026-04-01 10:00";
  EXPECT_EQ(Utc(NextScheduleOccurrence(At("2026-03-18 10:00:00"), o)), "none");
}

}  // namespace
}  // namespace kv::automation
