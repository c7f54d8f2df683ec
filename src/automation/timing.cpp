#include "automation/timing.h"

#include <fmt/format.h>

#include <cctype>

#include "base/strings.h"
#include "platform/timezone.h"

namespace kv::automation {

namespace {

using std::chrono::seconds;

constexpr int kTimingMinYear = 1700;
constexpr int kTimingMaxYear = 2200;

struct CivilDate {
  int year = 1970;
  int month = 1;
  int day = 1;
};

// Days since 1970-01-01 of a proleptic Gregorian date.
long long timingDaysFromCivil(int y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate timingCivilFromDays(long long z) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0)), m, d};
}

// 1 Monday .. 7 Sunday.
int timingIsoWeekday(const CivilDate& d) {
  long long days = timingDaysFromCivil(d.year, d.month, d.day);
  long long w = ((days % 7) + 7 + 3) % 7;  // 1970-01-01 was a Thursday
  return static_cast<int>(w) + 1;
}

CivilDate timingAddDays(const CivilDate& d, int n) {
  return timingCivilFromDays(timingDaysFromCivil(d.year, d.month, d.day) + n);
}

int timingDaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

TimePoint timingFromUnix(std::int64_t s) { return TimePoint(seconds(s)); }

CivilDate timingLocalDate(TimePoint t) {
  // Whole seconds toward the past, so an instant before the epoch keeps its date.
  auto secs = std::chrono::floor<seconds>(t.time_since_epoch()).count();
  auto l = platform::ToLocalClock(secs);
  return {l.year, l.month, l.day};
}

// Reads exactly `n` decimal digits.
bool timingDigits(std::string_view& s, int n, int& out) {
  if (s.size() < static_cast<size_t>(n)) return false;
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  s.remove_prefix(n);
  return true;
}

bool timingExpect(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

TimePoint timingPlainLocal(const CivilDate& d, int hour, int minute) {
  return timingFromUnix(platform::FromLocalClock(d.year, d.month, d.day, hour, minute, 0));
}

const std::string timingType(const api::Schedule& s) {
  return base::ToLower(base::TrimSpace(s.schedule_type));
}

}  // namespace

std::optional<TimePoint> ParseScheduleTime(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.empty()) return std::nullopt;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!timingDigits(s, 4, y) || !timingExpect(s, '-') || !timingDigits(s, 2, mo) ||
      !timingExpect(s, '-') || !timingDigits(s, 2, d)) {
    return std::nullopt;
  }
  if (s.empty() || (s.front() != 'T' && s.front() != ' ')) return std::nullopt;
  const bool t_sep = s.front() == 'T';
  s.remove_prefix(1);
  if (!timingDigits(s, 2, h) || !timingExpect(s, ':') || !timingDigits(s, 2, mi)) {
    return std::nullopt;
  }
  bool has_seconds = false;
  if (!s.empty() && s.front() == ':') {
    s.remove_prefix(1);
    if (!timingDigits(s, 2, sec)) return std::nullopt;
    has_seconds = true;
  }
  long long nanos = 0;
  bool has_fraction = false;
  if (has_seconds && !s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    int n = 0;
    long long scale = 100'000'000;
    while (!s.empty() && std::isdigit(static_cast<unsigned char>(s.front()))) {
      if (scale > 0) nanos += (s.front() - '0') * scale;
      scale /= 10;
      s.remove_prefix(1);
      ++n;
    }
    if (n == 0) return std::nullopt;
    has_fraction = true;
  }
  std::optional<int> offset_seconds;
  if (!s.empty()) {
    if (s == "Z") {
      offset_seconds = 0;
      s = {};
    } else if (s.front() == '+' || s.front() == '-') {
      int sign = s.front() == '-' ? -1 : 1;
      s.remove_prefix(1);
      int oh = 0, om = 0;
      if (!timingDigits(s, 2, oh) || !timingExpect(s, ':') || !timingDigits(s, 2, om) ||
          !s.empty() || oh > 23 || om > 59) {
        return std::nullopt;
      }
      offset_seconds = sign * (oh * 3600 + om * 60);
    } else {
      return std::nullopt;
    }
  }
  // Which of the six layouts: a zone needs "T" and seconds; a fraction needs a zone.
  if (offset_seconds) {
    if (!t_sep || !has_seconds) return std::nullopt;
  } else if (has_fraction) {
    return std::nullopt;
  }
  // The clock counts nanoseconds: instants outside its range cannot be held. The bound is on
  // the instant, not on the year the text shows, so that every time this reads is written back
  // (in the local zone, which may show the year after the last) as a text it reads again.
  if (y < kTimingMinYear - 1 || y > kTimingMaxYear + 1) return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > timingDaysInMonth(y, mo) || h > 23 || mi > 59 || sec > 59) {
    return std::nullopt;
  }
  const long long secs =
      offset_seconds
          ? timingDaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - *offset_seconds
          : platform::FromLocalClock(y, mo, d, h, mi, sec);
  if (secs < timingDaysFromCivil(kTimingMinYear, 1, 1) * 86400 ||
      secs >= timingDaysFromCivil(kTimingMaxYear + 1, 1, 1) * 86400) {
    return std::nullopt;
  }
  return timingFromUnix(secs) +
         std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(nanos));
}

std::string FormatScheduleTime(TimePoint t) {
  auto l = platform::ToLocalClock(std::chrono::floor<seconds>(t.time_since_epoch()).count());
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", l.year, l.month, l.day, l.hour,
                     l.minute, l.second);
}

std::string FormatScheduleInstant(TimePoint t) {
  const long long unix = std::chrono::floor<seconds>(t.time_since_epoch()).count();
  auto l = platform::ToLocalClock(unix);
  long long offset = timingDaysFromCivil(l.year, l.month, l.day) * 86400 + l.hour * 3600 +
                     l.minute * 60 + l.second - unix;
  const char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", l.year, l.month, l.day,
                     l.hour, l.minute, l.second, sign, offset / 3600, offset % 3600 / 60);
}

std::optional<Clock> ParseClock(std::string_view text) {
  auto parts = base::Split(base::TrimSpace(text), ':');
  if (parts.size() < 2) return std::nullopt;
  auto h = base::ParseInt(parts[0]);
  auto m = base::ParseInt(parts[1]);
  if (!h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59) return std::nullopt;
  return Clock{static_cast<int>(*h), static_cast<int>(*m)};
}

std::set<int> WeeklyDays(std::string_view text) {
  std::set<int> days;
  for (const auto& entry : base::Split(text, ',')) {
    auto v = base::ParseInt(base::TrimSpace(entry));
    if (v && *v >= 1 && *v <= 7) days.insert(static_cast<int>(*v));
  }
  return days;
}

TimePoint LocalWallClock(int year, int month, int day, int hour, int minute) {
  std::int64_t built = platform::FromLocalClock(year, month, day, hour, minute, 0);
  for (int tries = 1; tries < 180; ++tries) {
    auto shown = platform::ToLocalClock(built);
    if (shown.hour == hour && shown.minute == minute) break;
    if (++minute > 59) {
      minute = 0;
      if (++hour > 23) break;
    }
    built = platform::FromLocalClock(year, month, day, hour, minute, 0);
  }
  return timingFromUnix(built);
}

std::optional<TimePoint> ScheduleOccurrence(TimePoint now, const api::Schedule& s) {
  auto last = ParseScheduleTime(s.last_run);
  auto created = ParseScheduleTime(s.created_at);
  std::optional<TimePoint> baseline = last ? last : created;

  std::optional<TimePoint> candidate;
  const std::string type = timingType(s);
  if (type == "once") {
    if (!last) candidate = ParseScheduleTime(s.run_at);
  } else if (type == "daily") {
    if (auto c = ParseClock(s.time_of_day)) {
      CivilDate today = timingLocalDate(now);
      TimePoint t = LocalWallClock(today.year, today.month, today.day, c->hour, c->minute);
      if (t > now) {
        CivilDate y = timingAddDays(today, -1);
        t = LocalWallClock(y.year, y.month, y.day, c->hour, c->minute);
      }
      candidate = t;
    }
  } else if (type == "weekly") {
    auto c = ParseClock(s.time_of_day);
    auto days = WeeklyDays(s.days_of_week);
    if (c && !days.empty()) {
      CivilDate today = timingLocalDate(now);
      for (int i = 0; i <= 7; ++i) {
        CivilDate d = timingAddDays(today, -i);
        if (!days.contains(timingIsoWeekday(d))) continue;
        TimePoint t = LocalWallClock(d.year, d.month, d.day, c->hour, c->minute);
        if (t > now) continue;
        candidate = t;
        break;
      }
    }
  } else if (type == "interval") {
    long long minutes = s.interval_minutes.Int();
    std::optional<TimePoint> anchor = last ? last : created;
    if (minutes >= kMinIntervalMinutes && minutes <= kMaxIntervalMinutes && anchor) {
      auto interval = std::chrono::minutes(minutes);
      auto since = now - *anchor;
      if (since < interval) {
        candidate = *anchor + interval;
      } else {
        candidate = *anchor + interval * (since / interval);
      }
    }
  }
  if (!candidate || *candidate > now) return std::nullopt;
  if (baseline && *candidate <= *baseline) return std::nullopt;
  return candidate;
}

std::optional<TimePoint> NextScheduleOccurrence(TimePoint now, const api::Schedule& s) {
  const std::string type = timingType(s);
  if (type == "daily") {
    auto c = ParseClock(s.time_of_day);
    if (!c) return std::nullopt;
    CivilDate today = timingLocalDate(now);
    TimePoint t = timingPlainLocal(today, c->hour, c->minute);
    if (t <= now) t = timingPlainLocal(timingAddDays(today, 1), c->hour, c->minute);
    return t;
  }
  if (type == "weekly") {
    auto c = ParseClock(s.time_of_day);
    auto days = WeeklyDays(s.days_of_week);
    if (!c || days.empty()) return std::nullopt;
    CivilDate today = timingLocalDate(now);
    for (int i = 0; i <= 7; ++i) {
      CivilDate d = timingAddDays(today, i);
      if (!days.contains(timingIsoWeekday(d))) continue;
      TimePoint t = timingPlainLocal(d, c->hour, c->minute);
      if (t > now) return t;
    }
    return std::nullopt;
  }
  if (type == "interval") {
    long long minutes = s.interval_minutes.Int();
    if (minutes < kMinIntervalMinutes || minutes > kMaxIntervalMinutes) return std::nullopt;
    return now + std::chrono::minutes(minutes);
  }
  return std::nullopt;
}

}  // namespace kv::automation
