#include "webpanel/detail/console_outbox.h"

#include <algorithm>
#include <string_view>

namespace kv::webpanel::detail {

namespace {
constexpr size_t kChunkBytes = 64 * 1024;
}  // namespace

ConsoleOutbox::ConsoleOutbox(net::WebSocket& ws, std::function<bool()> still_valid,
                             size_t max_lines, size_t max_bytes)
    : ws_(ws),
      still_valid_(std::move(still_valid)),
      max_lines_(max_lines),
      max_bytes_(max_bytes),
      thread_([this] { run(); }) {}

ConsoleOutbox::~ConsoleOutbox() { Stop(); }

void ConsoleOutbox::Push(std::string_view line) {
  {
    std::lock_guard lk(mu_);
    if (dead_) return;
    if (lines_.size() < max_lines_ && bytes_ + line.size() <= max_bytes_) {
      if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < line.size()) {
        chunks_.emplace_back().reserve(std::max(kChunkBytes, line.size()));
      }
      std::string& chunk = chunks_.back();
      size_t at = chunk.size();
      chunk.append(line);  // within its capacity: earlier views stay valid
      lines_.emplace_back(chunk.data() + at, line.size());
      bytes_ += line.size();
      // The writer only ever sleeps on an empty queue.
      if (lines_.size() == 1) cv_.notify_one();
      return;
    }
  }
  Drop();
}

void ConsoleOutbox::Drop() {
  {
    std::lock_guard lk(mu_);
    dead_ = true;
    lines_.clear();
    chunks_.clear();
    bytes_ = 0;
  }
  cv_.notify_all();
  ws_.Abort();
}

bool ConsoleOutbox::Dropped() const {
  std::lock_guard lk(mu_);
  return dead_;
}

void ConsoleOutbox::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ConsoleOutbox::run() {
  std::vector<std::string> chunks;
  std::vector<std::string_view> lines;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !lines_.empty() || dead_ || stopping_; });
      if (dead_ || stopping_) return;
      chunks.swap(chunks_);
      lines.swap(lines_);
      bytes_ = 0;
    }
    if (still_valid_ && !still_valid_()) {
      Drop();
      return;
    }
    // The server's write time-out bounds how long one batch may take.
    if (!ws_.WriteTexts(lines)) {
      Drop();
      return;
    }
    lines.clear();
    chunks.clear();
  }
}

}  // namespace kv::webpanel::detail
