#include "webpanel/detail/console_outbox.h"

namespace kv::webpanel::detail {

ConsoleOutbox::ConsoleOutbox(net::WebSocket& ws, std::function<bool()> still_valid,
                             size_t max_lines, size_t max_bytes)
    : ws_(ws),
      still_valid_(std::move(still_valid)),
      max_lines_(max_lines),
      max_bytes_(max_bytes),
      thread_([this](std::stop_token st) { run(st); }) {}

ConsoleOutbox::~ConsoleOutbox() { Stop(); }

void ConsoleOutbox::Push(std::string line) {
  {
    std::lock_guard lk(mu_);
    if (dead_) return;
    if (queue_.size() < max_lines_ && bytes_ + line.size() <= max_bytes_) {
      bytes_ += line.size();
      queue_.push_back(std::move(line));
      cv_.notify_one();
      return;
    }
  }
  Drop();
}

void ConsoleOutbox::Drop() {
  {
    std::lock_guard lk(mu_);
    dead_ = true;
    queue_.clear();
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
  thread_.request_stop();
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ConsoleOutbox::run(std::stop_token st) {
  std::vector<std::string> batch;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, st, [&] { return !queue_.empty() || dead_; });
      if (dead_ || st.stop_requested()) return;
      batch.swap(queue_);
      bytes_ = 0;
    }
    if (still_valid_ && !still_valid_()) {
      Drop();
      return;
    }
    // The server's write time-out bounds how long one batch may take.
    if (!ws_.WriteTexts(batch)) {
      Drop();
      return;
    }
    batch.clear();
  }
}

}  // namespace kv::webpanel::detail
