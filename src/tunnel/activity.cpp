#include "tunnel/activity.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdio>
#include <filesystem>

#include "api/client.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/private_file.h"
#include "platform/stdio_file.h"
#include "tunnel/registry.h"

namespace kv::tunnel {

namespace {

constexpr std::size_t kMaxLine = 16384;
constexpr std::string_view kTruncated = "\n[truncated]";

// The longest prefix of at most `max` bytes that is valid UTF-8 as a whole.
std::size_t validUTF8Prefix(std::string_view s, std::size_t max) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    if (c < 0x80) {
      n = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
    } else {
      break;
    }
    if (i + n > s.size() || i + n > max) break;
    bool ok = true;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) ok = false;
    }
    if (ok && n == 3) {
      auto c1 = static_cast<unsigned char>(s[i + 1]);
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) ok = false;
    }
    if (ok && n == 4) {
      auto c1 = static_cast<unsigned char>(s[i + 1]);
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) ok = false;
    }
    if (!ok) break;
    i += n;
  }
  return i;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string trimSpace(std::string s) {
  std::size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", secs);
  if (nanos > 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

}  // namespace

Scrubber::Scrubber(std::string token_prefix) {
  RE2::Options o;
  o.set_log_errors(false);
  bearer_ = std::make_unique<RE2>(R"((?i)\bbearer\s+[A-Za-z0-9\-._~+/=]{8,})", o);
  named_ = std::make_unique<RE2>(
      R"(((?i:"?\b(?:control[_-]?token|service[_-]?token|api[_-]?key|api[_-]?token|)"
      R"(access[_-]?token|refresh[_-]?token|set-cookie|token|secret|password|passwd|)"
      R"(credential|authorization|cookie)\b"?\s*[:=]\s*)))"
      R"((?:"(?:[^"\\]|\\.)*"|'[^']*'|[^\s,;&)}\]]+))",
      o);
  token_ =
      std::make_unique<RE2>(R"(\b)" + RE2::QuoteMeta(token_prefix) + R"([A-Za-z0-9_\-]{8,})", o);
  jwt_ = std::make_unique<RE2>(R"(\beyJ[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\b)", o);
}

Scrubber::~Scrubber() = default;

std::string Scrubber::operator()(std::string_view text) const {
  std::string s(text);
  RE2::GlobalReplace(&s, *bearer_, "Bearer [redacted]");
  RE2::GlobalReplace(&s, *named_, R"(\1[redacted])");
  RE2::GlobalReplace(&s, *token_, "[redacted]");
  RE2::GlobalReplace(&s, *jwt_, "[redacted]");
  if (s.size() > kMaxLine) {
    s.resize(validUTF8Prefix(s, kMaxLine));
    s += kTruncated;
  }
  return trimSpace(std::move(s));
}

base::OrderedJson ActivityEntryJson(const ActivityEntry& e) {
  base::OrderedJson j;
  j["sequence"] = e.sequence;
  j["time_utc"] = rfc3339(e.time_utc);
  j["text"] = e.text;
  if (e.server_id != 0) j["server_id"] = e.server_id;
  if (!e.tunnel_id.empty()) j["tunnel_id"] = e.tunnel_id;
  j["is_general"] = e.is_general;
  return j;
}

ActivityOwner CaptureActivityOwner(const Registry& m) {
  auto client = m.AccountClient();
  if (!client) return {};
  std::uint64_t gen = client->Generation();
  if (client->Token().empty()) return {};
  std::int64_t id = client->VerifiedAccountID();
  if (id <= 0 || client->Generation() != gen) return {};
  if (m.AccountClient() != client) return {};
  return {&m, base::HexLower(base::Sha256(std::to_string(id)))};
}

ActivityOwner CaptureActivityOwnerAsking(const Registry& m, const Context& ctx) {
  auto client = m.AccountClient();
  if (!client) return {};
  std::uint64_t gen = client->Generation();
  if (client->Token().empty()) return {};
  std::int64_t id = client->VerifiedAccountID();
  if (id <= 0) {
    auto [me_ctx, cancel] = WithTimeout(ctx, std::chrono::seconds(5));
    auto me = client->GetMe(me_ctx);
    if (!me || !me->user) return {};
    id = me->user->id.Int();
  }
  if (id <= 0 || client->Generation() != gen) return {};
  if (m.AccountClient() != client) return {};
  return {&m, base::HexLower(base::Sha256(std::to_string(id)))};
}

ActivityLog::ActivityLog(Options opts) : opts_(std::move(opts)), scrub_(opts_.token_prefix) {}

void ActivityLog::Record(const Registry* m, const std::string& owner_id, std::int64_t server_id,
                         const std::string& tunnel_id, bool general, std::string_view text) {
  if (m == nullptr || owner_id.empty()) return;
  if (!general && server_id <= 0 && tunnel_id.empty()) return;
  std::string clean = scrub_(text);
  if (clean.empty()) return;
  auto now = std::chrono::system_clock::now();
  std::lock_guard lk(mu_);
  ActivityEntry e{.sequence = ++sequence_,
                  .time_utc = now,
                  .text = std::move(clean),
                  .server_id = server_id,
                  .tunnel_id = tunnel_id,
                  .account_id = owner_id,
                  .is_general = general};
  bytes_ += e.text.size();
  recs_.push_back(Rec{m, std::move(e)});
  while (!recs_.empty() && (recs_.size() > opts_.max_entries || bytes_ > opts_.max_bytes)) {
    bytes_ -= recs_.front().entry.text.size();
    recs_.pop_front();
  }
}

bool ActivityLog::ownerCurrent(const Registry& m, const ActivityOwner& owner) const {
  return owner.registry == &m && !owner.id.empty() && CaptureActivityOwner(m) == owner;
}

std::vector<ActivityEntry> ActivityLog::ForOwner(const Registry& m, std::int64_t server_id,
                                                 const ActivityOwner& owner) const {
  if (server_id <= 0 || !ownerCurrent(m, owner)) return {};
  std::vector<ActivityEntry> out;
  {
    std::lock_guard lk(mu_);
    if (!ownerCurrent(m, owner)) return {};
    for (const auto& r : recs_) {
      if (r.registry == &m && r.entry.account_id == owner.id && r.entry.server_id == server_id) {
        out.push_back(r.entry);
      }
    }
  }
  if (!ownerCurrent(m, owner)) return {};
  return out;
}

std::vector<ActivityEntry> ActivityLog::ForTunnel(const Registry& m, std::int64_t server_id,
                                                  const std::string& tunnel_id,
                                                  const ActivityOwner& owner) const {
  if (server_id <= 0 || !ownerCurrent(m, owner)) return {};
  std::vector<ActivityEntry> out;
  {
    std::lock_guard lk(mu_);
    if (!ownerCurrent(m, owner)) return {};
    std::int64_t mark = 0;
    if (auto it = marks_.find({&m, owner.id, server_id}); it != marks_.end()) mark = it->second;
    for (const auto& r : recs_) {
      if (r.registry != &m || r.entry.account_id != owner.id) continue;
      const auto& e = r.entry;
      bool general = e.is_general && e.server_id == 0 && e.tunnel_id.empty() && e.sequence > mark;
      bool mine = e.server_id == server_id && (e.tunnel_id.empty() || e.tunnel_id == tunnel_id);
      if (general || mine) out.push_back(e);
    }
  }
  if (!ownerCurrent(m, owner)) return {};
  return out;
}

bool ActivityLog::ClearForTunnel(const Registry& m, std::int64_t server_id,
                                 const std::string& tunnel_id, const ActivityOwner& owner) {
  if (server_id <= 0 || tunnel_id.empty() || !ownerCurrent(m, owner)) return false;
  std::lock_guard lk(mu_);
  if (!ownerCurrent(m, owner)) return false;
  std::erase_if(recs_, [&](const Rec& r) {
    bool hit = r.registry == &m && r.entry.account_id == owner.id && !r.entry.is_general &&
               r.entry.server_id == server_id &&
               (r.entry.tunnel_id == tunnel_id || r.entry.tunnel_id.empty());
    if (hit) bytes_ -= r.entry.text.size();
    return hit;
  });
  // The general lines stay for the other servers; this one shows only those that come later.
  marks_[{&m, owner.id, server_id}] = sequence_;
  return true;
}

std::size_t ActivityLog::Size() const {
  std::lock_guard lk(mu_);
  return recs_.size();
}

std::size_t ActivityLog::TextBytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

DebugFile::DebugFile(Options opts) : opts_(std::move(opts)), scrub_(opts_.token_prefix) {
  std::string dir = opts_.dir;
  if (dir.empty()) {
    if (auto d = platform::ConfigDir()) dir = *d;
  }
  if (!dir.empty()) path_ = (platform::PathFromUTF8(dir) / opts_.name).string();
  writer_ = std::thread([this] { writerLoop(); });
}

DebugFile::~DebugFile() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void DebugFile::Append(std::string_view line) {
  if (path_.empty()) return;
  std::string clean = scrub_(line);
  {
    std::lock_guard lk(mu_);
    if (queue_.size() >= opts_.max_queued) return;
    queue_.push_back("[farwire] " + clean + "\n");
  }
  cv_.notify_one();
}

void DebugFile::Flush() {
  std::unique_lock lk(mu_);
  idle_cv_.wait(lk, [&] { return queue_.empty() && !writing_; });
}

void DebugFile::writerLoop() {
  for (;;) {
    std::vector<std::string> batch;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) {
        idle_cv_.notify_all();
        return;  // stopped with nothing left
      }
      while (!queue_.empty()) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      writing_ = true;
    }
    writeBatch(batch);
    {
      std::lock_guard lk(mu_);
      writing_ = false;
    }
    idle_cv_.notify_all();
  }
}

void DebugFile::writeBatch(std::vector<std::string>& lines) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path path = platform::PathFromUTF8(path_);
  if (!fs::exists(path.parent_path(), ec)) {
    if (!platform::MkdirAll(path.parent_path().string(), platform::kPrivateDirMode)) return;
  }
  std::uintmax_t size = fs::file_size(path, ec);
  if (ec) size = 0;
  std::FILE* f = nullptr;
  auto open = [&] {
    bool existed = fs::exists(path, ec);
    f = platform::OpenFile(path_, "ab");
    if (f && !existed) {
      (void)platform::MakePrivate(path.string());
    }
  };
  open();
  if (!f) return;  // a file that cannot be opened is skipped
  for (const auto& line : lines) {
    if (size > 0 && size + line.size() > opts_.rotate_at) {
      std::fclose(f);
      fs::rename(path, path_ + ".1", ec);
      size = 0;
      open();
      if (!f) return;
    }
    if (std::fwrite(line.data(), 1, line.size(), f) == line.size()) size += line.size();
  }
  std::fclose(f);
}

void ActivityScope::Record(std::string_view text) const {
  if (log) log->Record(owner.registry, owner.id, server_id, tunnel_id, false, text);
}

void ActivityScope::Debugf(std::string_view text) const {
  Record(text);
  if (debug) debug->Append(text);
}

}  // namespace kv::tunnel
