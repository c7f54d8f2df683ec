#include "local/console.h"

#include <array>
#include <cstring>
#include <filesystem>

#include "platform/file_modes.h"
#include "platform/files.h"
#include "platform/folder_file.h"
#include "platform/paths.h"
#include "platform/spawn.h"
#include "platform/stdio_file.h"

namespace kv::local {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kNoise = {
    "press any key to continue",
    "home-hosting fxserver is not recommended",
    "you need to open the fxserver port",
    "set up port forwarding on your router",
};

inline char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool matchesAt(std::string_view line, size_t at, std::string_view phrase) {
  if (line.size() - at < phrase.size()) return false;
  for (size_t i = 0; i < phrase.size(); ++i) {
    if (lowerASCII(line[at + i]) != phrase[i]) return false;
  }
  return true;
}

}  // namespace

bool isConsoleNoise(std::string_view line) {
  // This runs for every output line of every server, so it looks only where a phrase could
  // be: at the rare letter each phrase holds ('k', 'x' or 'w'), found with memchr.
  struct Anchor {
    char letter;
    std::string_view phrase;
  };
  static constexpr std::array<Anchor, 4> kAnchors = {{
      {'k', kNoise[0]},
      {'x', kNoise[1]},
      {'x', kNoise[2]},
      {'w', kNoise[3]},
  }};
  constexpr size_t shortest = 25;
  if (line.size() < shortest) return false;
  for (char letter : {'k', 'x', 'w'}) {
    for (char c : {letter, static_cast<char>(letter - 32)}) {
      const char* begin = line.data();
      const char* end = begin + line.size();
      for (const char* hit = begin;
           (hit = static_cast<const char*>(std::memchr(hit, c, static_cast<size_t>(end - hit))));
           ++hit) {
        size_t at = static_cast<size_t>(hit - begin);
        for (const auto& a : kAnchors) {
          if (a.letter != letter) continue;
          size_t offset = a.phrase.find(letter);
          if (at >= offset && matchesAt(line, at - offset, a.phrase)) return true;
        }
      }
    }
  }
  return false;
}

void LineSplitter::emitLine(std::string_view line, std::vector<std::string>& out) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (isConsoleNoise(line)) return;
  out.emplace_back(line);
}

void LineSplitter::Feed(std::string_view chunk, std::vector<std::string>& out) {
  while (!chunk.empty()) {
    const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
    if (nl == nullptr) {
      partial_.append(chunk);
      while (partial_.size() > kMaxLineBytes) {
        emitLine(std::string_view(partial_).substr(0, kMaxLineBytes), out);
        partial_.erase(0, kMaxLineBytes);
      }
      return;
    }
    size_t len = static_cast<size_t>(static_cast<const char*>(nl) - chunk.data());
    if (partial_.empty() && len <= kMaxLineBytes) {
      emitLine(chunk.substr(0, len), out);
    } else {
      partial_.append(chunk.substr(0, len));
      while (partial_.size() > kMaxLineBytes) {
        emitLine(std::string_view(partial_).substr(0, kMaxLineBytes), out);
        partial_.erase(0, kMaxLineBytes);
      }
      emitLine(partial_, out);
      partial_.clear();
    }
    chunk.remove_prefix(len + 1);
  }
}

void LineSplitter::Finish(std::vector<std::string>& out) {
  if (!partial_.empty()) emitLine(partial_, out);
  partial_.clear();
}

void pumpLines(platform::PipeReader& in, const std::function<void(std::vector<std::string>&)>& fn) {
  std::vector<char> buf(256 * 1024);
  LineSplitter splitter;
  std::vector<std::string> lines;
  for (;;) {
    auto n = in.Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    lines.clear();
    splitter.Feed(std::string_view(buf.data(), *n), lines);
    if (!lines.empty()) fn(lines);
  }
  lines.clear();
  splitter.Finish(lines);
  if (!lines.empty()) fn(lines);
}

// --- CrossStreamDuplicateFilter ---

CrossStreamDuplicateFilter::CrossStreamDuplicateFilter(std::chrono::milliseconds window,
                                                       std::shared_ptr<const base::Clock> clock)
    : window_(window), clock_(std::move(clock)) {}

bool CrossStreamDuplicateFilter::shouldEmit(int stream, const std::string& line) {
  std::lock_guard lk(mu_);
  auto now = clock_->Now();
  while (!pending_.empty() && now - pending_.front().at > window_) pending_.pop_front();
  for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
    if (it->stream != stream && it->line == line) {
      pending_.erase(std::next(it).base());
      return false;
    }
  }
  pending_.push_back({stream, line, now});
  while (pending_.size() > 512) pending_.pop_front();
  return true;
}

// --- Subscription ---

Subscription::Subscription(LineFunc fn, size_t max_queued) : max_queued_(max_queued) {
  if (auto* sink = fn.target<LineSink>()) {
    sink_ = std::move(sink->fn);
    return;
  }
  fn_ = std::move(fn);
  thread_ = std::jthread([this] { run(); });
}

Subscription::~Subscription() { Cancel(); }

void Subscription::Push(const Batch& batch) {
  if (cancelled_.load() || batch->empty()) return;
  if (!fn_) {
    std::lock_guard lk(sink_mu_);
    if (cancelled_.load() || !sink_) return;
    thread_id_.store(std::this_thread::get_id());
    try {
      sink_(*batch);
    } catch (...) {
      // A failing subscriber loses this batch; the console goes on.
    }
    thread_id_.store(std::thread::id());
    if (cancelled_.load()) sink_ = nullptr;  // cancelled from inside: released now
    return;
  }
  {
    std::lock_guard lk(mu_);
    if (queued_ + batch->size() > max_queued_) {
      dropped_ += batch->size();
      return;
    }
    queue_.push_back(batch);
    queued_ += batch->size();
  }
  cv_.notify_one();
}

void Subscription::Hold() {
  if (!fn_) {
    sink_mu_.lock();
    return;
  }
  std::lock_guard lk(mu_);
  held_ = true;
}

void Subscription::Release() {
  if (!fn_) {
    sink_mu_.unlock();
    return;
  }
  {
    std::lock_guard lk(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

void Subscription::Cancel() {
  if (!fn_) {
    cancelled_.store(true);
    finished_.store(true);  // nothing of its own to wait for
    // From inside the sink the lock is held by this very call; Push releases the sink after it.
    if (OnOwnThread()) return;
    std::lock_guard lk(sink_mu_);
    sink_ = nullptr;
    return;
  }
  {
    std::lock_guard lk(mu_);
    cancelled_.store(true);
    queue_.clear();
    queued_ = 0;
  }
  cv_.notify_all();
  if (OnOwnThread()) return;
  std::lock_guard lk(join_mu_);
  if (thread_.joinable()) thread_.join();
}

void Subscription::run() {
  thread_id_.store(std::this_thread::get_id());
  std::deque<Batch> work;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return (!queue_.empty() && !held_) || cancelled_.load(); });
      if (cancelled_.load()) break;
      work.swap(queue_);
      queued_ = 0;
    }
    for (const auto& batch : work) {
      for (const auto& line : *batch) {
        if (cancelled_.load()) break;
        try {
          fn_(line);
        } catch (...) {
          // A failing subscriber loses this line; the console goes on.
        }
      }
    }
    work.clear();
  }
  finished_.store(true);
}

// --- Console log ---

std::string consoleLogPath(const std::string& server_folder) {
  return (platform::PathFromUTF8(server_folder) / "logs" / std::string(kConsoleLogName)).string();
}

LogFile openConsoleLog(const std::string& server_folder) {
  // The folder and the log are made and opened beneath the server folder: a link planted
  // there would have the console appended to a file elsewhere, and a pipe would hold the start.
  auto dir = platform::ConfinedDir::Open(server_folder);
  if (!dir || !dir->MkdirAll("logs", platform::kSharedDirMode)) return nullptr;
  const std::string rel = "logs/" + std::string(kConsoleLogName);
  if (auto info = dir->Stat(rel); info && info->type == platform::FileType::kFile &&
                                  info->size > kConsoleLogRotateBytes) {
    (void)dir->Remove(rel + ".old");
    (void)dir->Rename(rel, rel + ".old");
  }
  auto f = dir->OpenAppend(rel, platform::kSharedFileMode);
  if (!f) return nullptr;
  return std::make_unique<platform::File>(std::move(*f));
}

}  // namespace kv::local
