// What the account's schedules hand the schedule runner: the run time, the clock, the weekdays,
// the interval and the last and created times, as a shared user or another PC wrote them. The
// input is those texts (and the current time); they are read as the runner reads them. Checked:
// an accepted time written out reads back as the same second (within an hour where the local
// zone shows a clock twice) and writes out the same; a clock is a real one; weekdays are 1..7;
// the due occurrence is never after now and the next one always after it, an interval's next
// one exactly an interval on.
#include <chrono>
#include <string>

#include "api/records.h"
#include "automation/timing.h"
#include "base/strings.h"
#include "fuzz.h"

KV_FUZZ_TOKENS("2026-03-29 02:30:00", "2026-03-29T02:30", "2026-10-25 02:30:00",
               "2024-02-29T23:59:59.999Z", "+01:00", "-0530", "Z", "T", " ", ":", ",", "1,3,5",
               "7", "0", "8", "23:59", "24:00", "9:5", "12:30:45", "once", "daily", "weekly",
               "interval", "2", "144000", "52704000", "-1", "1700-01-01 00:00:00",
               "2200-12-31 23:59:59")

namespace automation = kv::automation;
using std::chrono::seconds;

namespace {

void checkTime(std::string_view text) {
  auto t = automation::ParseScheduleTime(text);
  if (!t) return;
  std::string written = automation::FormatScheduleTime(*t);
  auto back = automation::ParseScheduleTime(written);
  if (!back) kv::fuzz::Fail("a written schedule time does not read back: " + written);
  auto off = *back - std::chrono::floor<seconds>(*t);
  if (off > std::chrono::hours(1) || off < -std::chrono::hours(1)) {
    kv::fuzz::Fail("a schedule time read back elsewhere: " + written);
  }
  if (automation::FormatScheduleTime(*back) != written) {
    kv::fuzz::Fail("a schedule time written twice differs: " + written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kv::fuzz::Input in(data, size);
  static const char* kTypes[] = {"once", "daily", "weekly", "interval", "Daily", " weekly "};
  const std::uint8_t type = in.Byte();
  kv::api::Schedule s;
  s.schedule_type = type < 6 ? kTypes[type] : std::string(in.Until("\n"));
  s.run_at = in.Until("\n");
  s.time_of_day = in.Until("\n");
  s.days_of_week = in.Until("\n");
  s.interval_minutes = kv::base::ParseInt(in.Until("\n")).value_or(0);
  s.last_run = in.Until("\n");
  s.created_at = in.Until("\n");
  std::string now_text(in.Rest());

  for (const std::string* text : {&s.run_at, &s.last_run, &s.created_at, &now_text}) {
    checkTime(*text);
  }
  if (auto c = automation::ParseClock(s.time_of_day)) {
    if (c->hour < 0 || c->hour > 23 || c->minute < 0 || c->minute > 59) {
      kv::fuzz::Fail("a clock that no clock shows");
    }
  }
  for (int d : automation::WeeklyDays(s.days_of_week)) {
    if (d < 1 || d > 7) kv::fuzz::Fail("a weekday outside 1..7");
  }

  auto now = automation::ParseScheduleTime(now_text)
                 .value_or(automation::TimePoint(seconds(1'790'000'000)));
  if (auto due = automation::ScheduleOccurrence(now, s); due && *due > now) {
    kv::fuzz::Fail("a schedule due after now");
  }
  auto next = automation::NextScheduleOccurrence(now, s);
  if (next && *next <= now) kv::fuzz::Fail("a schedule next due at or before now");
  long long minutes = s.interval_minutes.Int();
  if (s.schedule_type == "interval" && minutes >= automation::kMinIntervalMinutes &&
      minutes <= automation::kMaxIntervalMinutes) {
    if (next != now + std::chrono::minutes(minutes)) kv::fuzz::Fail("an interval not an interval on");
  }
  if (next && (s.schedule_type == "daily" || s.schedule_type == "weekly") &&
      *next - now > std::chrono::hours(8 * 24 + 2)) {
    kv::fuzz::Fail("a daily or weekly schedule next due more than a week on");
  }
  return 0;
}
