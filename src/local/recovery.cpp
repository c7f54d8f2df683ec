// Runs adopted from an earlier run of the program: their console comes from the console log,
// and their end is noticed by watching the recorded process.
#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "local/pidstore.h"
#include "local/process.h"
#include "platform/confined.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace kv::local {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kSeedBytes = 256 * 1024;
constexpr size_t kSeedLines = 200;

std::optional<std::int64_t> fileSize(const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(platform::PathFromUTF8(path), ec);
  if (ec) return std::nullopt;
  return static_cast<std::int64_t>(size);
}

std::optional<std::string> readRange(const std::string& path, std::int64_t from, std::int64_t to) {
  // The log lies in the server folder: opened beneath its folder, never through a link, and a
  // pipe in its place is no log.
  fs::path p = platform::PathFromUTF8(path);
  auto dir = platform::ConfinedDir::Open(p.parent_path().string());
  if (!dir) return std::nullopt;
  auto f = dir->OpenRead(p.filename().string());
  if (!f || from < 0 || to < from) return std::nullopt;
  if (!f->Seek(static_cast<std::uint64_t>(from))) return std::nullopt;
  std::string out(static_cast<size_t>(to - from), '\0');
  size_t got = 0;
  while (got < out.size()) {
    auto n = f->Read(out.data() + got, out.size() - got);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

}  // namespace

std::shared_ptr<Process> Process::newRecoveredProcess(const RunningEntry& entry, Manager* owner) {
  std::string folder = platform::PathFromUTF8(entry.script).parent_path().string();
  auto p = std::make_shared<Process>(entry.server_id, folder, entry.game_slug, entry.port);
  p->setManager(owner);
  auto [tail_ctx, tail_cancel] = WithCancel(p->tasks_.Ctx());
  {
    std::lock_guard lk(p->mu_);
    p->recovered_ = true;
    p->recovered_pid_ = entry.pid;
    p->recovered_name_ = entry.proc_name;
    p->recovered_token_ = entry.start_token;
    p->started_at_ = entry.started_at;
    p->tail_cancel_ = std::move(tail_cancel);
  }
  // Without a start script there is no server folder, and so no log to follow.
  std::string log = folder.empty() ? "" : consoleLogPath(folder);
  std::int64_t pos = p->seedFromLog(log);
  p->EmitSystem(fmt::format("recovered from previous session (pid {})", entry.pid));
  Process* raw = p.get();
  p->goBackground(
      [raw, ctx = tail_ctx, log, pos](const Context&) { raw->tailRecoveredLog(ctx, log, pos); });
  return p;
}

bool Process::isRecovered() {
  std::lock_guard lk(mu_);
  return recovered_;
}

bool Process::recoveredAliveLocked() {
  if (!recovered_ || recovered_pid_ <= 0) return false;
  auto now = manager() != nullptr ? manager()->Clock()->Now() : base::SystemClock()->Now();
  if (alive_checked_at_ && now - *alive_checked_at_ < std::chrono::seconds(2)) return alive_cache_;
  alive_cache_ = recordedRunAlive(recovered_pid_, recovered_name_, recovered_token_);
  alive_checked_at_ = now;
  return alive_cache_;
}

std::int64_t Process::seedFromLog(const std::string& path) {
  auto size = fileSize(path);
  if (!size) return 0;
  std::int64_t from = *size > kSeedBytes ? *size - kSeedBytes : 0;
  auto text = readRange(path, from, *size);
  if (!text) return *size;
  std::string normal;
  normal.reserve(text->size());
  for (size_t i = 0; i < text->size(); ++i) {
    if ((*text)[i] == '\r' && i + 1 < text->size() && (*text)[i + 1] == '\n') continue;
    normal.push_back((*text)[i]);
  }
  auto pieces = base::Split(normal, '\n');
  // Reading began inside a line: its head is not ours to show.
  if (from > 0 && !pieces.empty()) pieces.erase(pieces.begin());
  std::erase_if(pieces, [](const std::string& s) { return base::TrimSpace(s).empty(); });
  size_t skip = pieces.size() > kSeedLines ? pieces.size() - kSeedLines : 0;
  std::lock_guard lk(mu_);
  for (size_t i = skip; i < pieces.size(); ++i) pushLineLocked(pieces[i]);
  return *size;
}

std::int64_t Process::appendLogSince(const std::string& path, std::int64_t pos) {
  auto size = fileSize(path);
  if (!size) return pos;
  if (*size < pos) pos = 0;  // rotated or cut: read it again from the start
  if (*size == pos) return pos;
  auto text = readRange(path, pos, *size);
  if (!text) return pos;
  auto nl = text->rfind('\n');
  // An unfinished last line waits for the next call.
  if (nl == std::string::npos) return pos;
  std::string done = text->substr(0, nl + 1);
  std::string_view body = done;
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  std::vector<std::string> lines;
  for (auto& piece : base::Split(body, '\n')) {
    while (!piece.empty() && piece.back() == '\r') piece.pop_back();
    if (!piece.empty()) lines.push_back(std::move(piece));
  }
  emitLines(std::move(lines));
  return pos + static_cast<std::int64_t>(done.size());
}

void Process::tailRecoveredLog(const Context& ctx, std::string path, std::int64_t pos) {
  for (;;) {
    if (ctx.WaitFor(std::chrono::seconds(1))) return;
    pos = appendLogSince(path, pos);
    if (!isRecovered()) return;
    if (!IsRunning()) break;
  }
  appendLogSince(path, pos);
  finishRecovered();
}

void Process::finishRecovered() {
  forgetRun();
  bool user_stop;
  CancelFunc tail;
  {
    std::lock_guard lk(mu_);
    if (!recovered_) return;
    user_stop = user_stop_;
    recovered_ = false;
    recovered_pid_ = 0;
    recovered_name_.clear();
    recovered_token_.clear();
    alive_checked_at_.reset();
    tail = std::move(tail_cancel_);
    started_at_ = {};
  }
  std::string fallback;
  if (!user_stop) {
    // No exit code can be read for a process of an earlier program run.
    recordCrash(-1, Tail(0));
    fallback = "crash";
  }
  reportPower("offline", powerReason(fallback));
  if (user_stop) EmitSystem("Server stopped.");
}

void Process::detachRecovered() {
  CancelFunc tail;
  {
    std::lock_guard lk(mu_);
    if (!recovered_) return;
    tail = std::move(tail_cancel_);
    recovered_ = false;
    recovered_pid_ = 0;
    recovered_name_.clear();
    recovered_token_.clear();
    alive_checked_at_.reset();
    started_at_ = {};
  }
  tail();
  forgetRun();
}

}  // namespace kv::local
