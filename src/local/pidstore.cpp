#include "local/pidstore.h"

#include <ctime>
#include <filesystem>
#include <limits>

#include "base/json.h"
#include "base/strings.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/timezone.h"

namespace kv::local {

namespace fs = std::filesystem;
using std::chrono::system_clock;

Result<std::string> runningPath() {
  auto dir = platform::ConfigDir();
  if (!dir) return Fail(dir.error());
  return (platform::PathFromUTF8(*dir) / "running.json").string();
}

namespace {

base::OrderedJson toJson(const RunningEntry& e) {
  base::OrderedJson j;
  j["server_id"] = e.server_id;
  j["pid"] = e.pid;
  j["proc_name"] = e.proc_name;
  base::SetIfNotEmpty(j, "start_token", e.start_token);
  j["script"] = e.script;
  base::SetIfNotEmpty(j, "game_slug", e.game_slug);
  base::SetIfNotEmpty(j, "port", e.port);
  j["started_at"] = FormatRFC3339Nano(e.started_at);
  return j;
}

std::optional<RunningEntry> fromJson(const base::Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto intField = [&](const char* key) -> std::optional<std::int64_t> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return 0;
    if (!it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
  };
  auto textField = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  RunningEntry e;
  auto id = intField("server_id"), pid = intField("pid"), port = intField("port");
  auto name = textField("proc_name"), token = textField("start_token"),
       script = textField("script"), slug = textField("game_slug"),
       started = textField("started_at");
  if (!id || !pid || !port || !name || !token || !script || !slug || !started) return std::nullopt;
  // Process ids and ports outside their ranges are not what this program wrote.
  if (*pid < 0 || *pid > std::numeric_limits<int>::max() || *port < 0 || *port > 65535) {
    return std::nullopt;
  }
  e.server_id = *id;
  e.pid = static_cast<int>(*pid);
  e.port = static_cast<int>(*port);
  e.proc_name = *name;
  e.start_token = *token;
  e.script = *script;
  e.game_slug = *slug;
  if (!started->empty()) {
    auto t = ParseRFC3339(*started);
    if (!t) return std::nullopt;
    e.started_at = *t;
  }
  return e;
}

std::vector<RunningEntry> loadRunning() {
  auto path = runningPath();
  if (!path) return {};
  auto text = platform::ReadFile(*path);
  if (!text) return {};
  auto j = base::ParseJson(*text);
  if (!j || !j->is_array()) return {};
  std::vector<RunningEntry> out;
  for (const auto& item : *j) {
    auto e = fromJson(item);
    if (!e) return {};
    out.push_back(std::move(*e));
  }
  return out;
}

Status saveRunning(const std::vector<RunningEntry>& entries) {
  auto path = runningPath();
  if (!path) return Fail(path.error());
  if (auto st = platform::MkdirAll(platform::PathFromUTF8(*path).parent_path().string(),
                                   platform::kPrivateDirMode);
      !st) {
    return st;
  }
  base::OrderedJson j = base::OrderedJson::array();
  for (const auto& e : entries) j.push_back(toJson(e));
  return platform::AtomicWrite(
      *path, base::DumpJson(j, 2),
      {.mode = platform::kPrivateFileMode, .temp_pattern = ".running-*.tmp"});
}

}  // namespace

std::vector<RunningEntry> RunningRecords::Load() const {
  std::lock_guard lk(mu_);
  return loadRunning();
}

Status RunningRecords::Save(const std::vector<RunningEntry>& entries) {
  std::lock_guard lk(mu_);
  return saveRunning(entries);
}

Status RunningRecords::Record(const RunningEntry& entry) {
  return Update([&](std::vector<RunningEntry>& list) {
    std::erase_if(list, [&](const RunningEntry& e) { return e.server_id == entry.server_id; });
    list.push_back(entry);
    return true;
  });
}

Status RunningRecords::Remove(std::int64_t server_id) {
  return Update([&](std::vector<RunningEntry>& list) {
    return std::erase_if(list, [&](const RunningEntry& e) { return e.server_id == server_id; }) > 0;
  });
}

Status RunningRecords::Update(const std::function<bool(std::vector<RunningEntry>&)>& change) {
  std::lock_guard lk(mu_);
  auto list = loadRunning();
  if (!change(list)) return Ok();
  return saveRunning(list);
}

bool recordedRunAlive(int pid, std::string_view proc_name, std::string_view token) {
  if (pid <= 0) return false;
  if (!token.empty()) return platform::PIDMatchesIdentity(pid, "", token);
  return platform::PIDAliveWithName(pid, proc_name);
}

bool entryRunAlive(RunningEntry& e) {
  if (e.start_token.empty()) return recordedRunAlive(e.pid, e.proc_name, e.start_token);
  e.start_token = platform::RenewedIdentityToken(e.pid, e.start_token, e.started_at);
  // A token that names no process here proves the run gone.
  return !e.start_token.empty() && recordedRunAlive(e.pid, e.proc_name, e.start_token);
}

std::string FormatRFC3339Nano(system_clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm = platform::LocalTime(tt);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos > 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%09lld", nanos);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long off = platform::UtcOffsetSeconds(tm);
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + zone;
}

std::optional<system_clock::time_point> ParseRFC3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)
  auto num = [&](size_t pos, size_t len) -> std::optional<int> {
    if (pos + len > s.size()) return std::nullopt;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2),
       se = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) nanos *= 10;
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    auto oh = num(pos + 1, 2), om = num(pos + 4, 2);
    if (!oh || !om || pos + 3 >= s.size() || s[pos + 3] != ':') return std::nullopt;
    offset = (*oh * 3600L + *om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  using namespace std::chrono;
  auto ymd = year{*y} / month{static_cast<unsigned>(*mo)} / day{static_cast<unsigned>(*d)};
  if (!ymd.ok()) return std::nullopt;
  auto tp = sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{*se} + nanoseconds{nanos} -
            seconds{offset};
  return time_point_cast<system_clock::duration>(tp);
}

}  // namespace kv::local
